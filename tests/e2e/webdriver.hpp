#pragma once
// A small W3C WebDriver client for the end-to-end tests: it starts WebKitWebDriver on a free
// loopback port, opens one session on the launcher window and offers the few commands the tests
// use. Failures throw std::runtime_error with the driver's message, so a test stops at the first one.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace vq::test {

class WebDriver {
 public:
  // Starts the driver and a session whose browser is `binary` with `args`. The browser inherits this
  // process's environment (through the driver).
  WebDriver(const std::filesystem::path& binary, std::vector<std::string> args);
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Loads `url` in the window and waits for it.
  void navigate(const std::string& url);
  // Runs `script` (a function body) in the page and returns what it returns.
  json::Value execute(const std::string& script);
  // Runs `script` (a function body) that calls its last argument when done, and waits for that.
  json::Value execute_async(const std::string& script);
  // The rendered text of the first element matching the CSS selector.
  std::string text(const std::string& css);
  void click(const std::string& css);
  void type(const std::string& css, const std::string& keys);
  std::string screenshot_png();

  // Polls `script` (a function body returning true or false) until it is true; throws with
  // `what` after `limit`.
  void wait_until(const std::string& script, const std::string& what,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Ends the session (the driver closes the browser when it is still running).
  void quit();

 private:
  json::Value call(const std::string& method, const std::string& path, const std::string& body);
  std::string element(const std::string& css);

  pid_t driver_ = -1;
  int port_ = 0;
  std::string session_;
};

// The string member `name` of a JSON object, or "" when missing.
std::string member_text(const json::Value& object, std::string_view name);

}  // namespace vq::test
