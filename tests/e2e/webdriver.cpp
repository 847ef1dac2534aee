// The WebDriver client: WebKitWebDriver started on a free loopback port, one session on the launcher window,
// and each command sent as an HTTP request whose failure throws the driver's message.

#include "webdriver.hpp"

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "platform/crypto/crypto.hpp"
#include "support/servers.hpp"

// The spawned driver gets this process's environment through posix_spawnp, and the browser it
// starts inherits it from there.
extern char** environ;

namespace vq::test {
namespace {

// The fixed key under which W3C WebDriver replies carry an element reference.
constexpr const char* ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf";

// Linear search that returns the first member with that key. It returns null for a non-object or a
// missing key.
const json::Value* find(const json::Value& object, std::string_view name) {
  if (object.kind != json::Kind::Object) return nullptr;
  for (const auto& m : object.members) {
    if (m.key == name) return &m.value;
  }
  return nullptr;
}

// Builds {"capabilities":{"alwaysMatch":{"webkitgtk:browserOptions":{"binary":…,"args":[…]}}}},
// which is the body of the new-session request.
std::string capabilities(const std::filesystem::path& binary, const std::vector<std::string>& args) {
  std::vector<json::Value> list;
  for (const auto& a : args) list.push_back(json::string(a));
  auto options =
      json::object({{"binary", json::string(binary.string())}, {"args", json::array(std::move(list))}});
  auto always = json::object({{"webkitgtk:browserOptions", std::move(options)}});
  return json::write(json::object({{"capabilities", json::object({{"alwaysMatch", std::move(always)}})}}));
}

}  // namespace

// A missing member and a non-string member both give "", so callers cannot tell either apart from
// a real empty string.
std::string member_text(const json::Value& object, std::string_view name) {
  const json::Value* v = find(object, name);
  return v && v->kind == json::Kind::String ? v->text : std::string();
}

WebDriver::WebDriver(const std::filesystem::path& binary, std::vector<std::string> args) {
  // The port is chosen here and then handed to the driver on its command line.
  port_ = free_port();
  const std::string port_arg = "--port=" + std::to_string(port_);
  const std::string host_arg = "--host=127.0.0.1";
  char* argv[] = {const_cast<char*>("WebKitWebDriver"), const_cast<char*>(port_arg.c_str()),
                  const_cast<char*>(host_arg.c_str()), nullptr};
  if (posix_spawnp(&driver_, "WebKitWebDriver", nullptr, nullptr, argv, environ) != 0) {
    throw std::runtime_error("cannot start WebKitWebDriver");
  }
  httplib::Client probe("127.0.0.1", port_);
  probe.set_connection_timeout(std::chrono::milliseconds(200));
  bool up = false;
  // Any HTTP answer to /status counts, whatever its status code. With 100 tries, a 100 ms pause
  // and a 200 ms connect timeout, the wait lasts at least about 10 s.
  for (int i = 0; i < 100 && !up; ++i) {
    up = static_cast<bool>(probe.Get("/status"));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    // session_ is still empty at this point, so quit only stops and reaps the driver.
    quit();
    throw std::runtime_error("WebKitWebDriver did not answer on port " + std::to_string(port_));
  }
  // A constructor that throws runs no destructor, so the driver is ended here on every failure.
  try {
    const json::Value reply = call("POST", "/session", capabilities(binary, std::move(args)));
    // call already returned the reply's "value" object, so the session id is read directly from
    // it.
    session_ = member_text(reply, "sessionId");
    if (session_.empty()) throw std::runtime_error("the driver opened no session: " + json::write(reply));
  } catch (...) {
    quit();
    throw;
  }
}

WebDriver::~WebDriver() {
  try {
    quit();
  } catch (...) {
    // The session may already be gone with its browser.
  }
}

// Safe to repeat: session_ and driver_ are reset as soon as each is ended, so a second call, or
// the destructor after an explicit quit, does nothing.
void WebDriver::quit() {
  if (!session_.empty()) {
    const std::string session = std::move(session_);
    // Clearing leaves session_ reliably empty; a moved-from string has no guaranteed contents.
    session_.clear();
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(10));
    // The reply is ignored, so a session that is already gone does not stop the driver from being
    // ended below.
    c.Delete("/session/" + session);
  }
  // The process is reaped after SIGTERM so that no zombie is left and the port is freed.
  if (driver_ > 0) {
    ::kill(driver_, SIGTERM);
    int status = 0;
    ::waitpid(driver_, &status, 0);
    driver_ = -1;
  }
}

// Any method other than "GET" is sent as a JSON POST. The function returns the reply's "value"
// member and throws when there is no reply, the body is not JSON, the status is not 200 or "value"
// is missing.
json::Value WebDriver::call(const std::string& method, const std::string& path, const std::string& body) {
  httplib::Client c("127.0.0.1", port_);
  // 60 s leaves room for slow navigations and async scripts.
  c.set_read_timeout(std::chrono::seconds(60));
  httplib::Result r = method == "GET" ? c.Get(path) : c.Post(path, body, "application/json");
  if (!r) throw std::runtime_error("WebDriver " + method + " " + path + ": no answer");
  auto parsed = json::parse(r->body);
  if (!parsed) throw std::runtime_error("WebDriver " + path + ": " + r->body);
  const json::Value* value = find(*parsed, "value");
  if (r->status != 200 || value == nullptr) {
    throw std::runtime_error("WebDriver " + method + " " + path + " (" + std::to_string(r->status) +
                             "): " + r->body);
  }
  return *value;
}

std::string WebDriver::element(const std::string& css) {
  const std::string body =
      json::write(json::object({{"using", json::string("css selector")}, {"value", json::string(css)}}));
  return member_text(call("POST", "/session/" + session_ + "/element", body), ELEMENT_KEY);
}

void WebDriver::navigate(const std::string& url) {
  call("POST", "/session/" + session_ + "/url", json::write(json::object({{"url", json::string(url)}})));
}

json::Value WebDriver::execute(const std::string& script) {
  const std::string body =
      json::write(json::object({{"script", json::string(script)}, {"args", json::array({})}}));
  return call("POST", "/session/" + session_ + "/execute/sync", body);
}

json::Value WebDriver::execute_async(const std::string& script) {
  const std::string body =
      json::write(json::object({{"script", json::string(script)}, {"args", json::array({})}}));
  return call("POST", "/session/" + session_ + "/execute/async", body);
}

std::string WebDriver::text(const std::string& css) {
  const json::Value v = call("GET", "/session/" + session_ + "/element/" + element(css) + "/text", "");
  return v.text;
}

void WebDriver::click(const std::string& css) {
  // The click command has no parameters, but a POST still needs a JSON object as its body.
  call("POST", "/session/" + session_ + "/element/" + element(css) + "/click", "{}");
}

void WebDriver::type(const std::string& css, const std::string& keys) {
  call("POST", "/session/" + session_ + "/element/" + element(css) + "/value",
       json::write(json::object({{"text", json::string(keys)}})));
}

std::string WebDriver::screenshot_png() {
  const json::Value v = call("GET", "/session/" + session_ + "/screenshot", "");
  // The driver returns the PNG as base64 text.
  auto png = crypto::base64_decode(v.text);
  if (!png) throw std::runtime_error("screenshot: " + png.failure().text);
  return *png;
}

// The script runs once before the deadline is checked, so even a zero limit gets one try. With the
// default 20 s and a 50 ms pause, that is at most about 400 polls, fewer if scripts are slow. Only
// a boolean true ends the wait, and a script error throws from execute at once.
void WebDriver::wait_until(const std::string& script, const std::string& what,
                           std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const json::Value v = execute(script);
    if (v.kind == json::Kind::Bool && v.boolean) return;
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("timed out waiting for " + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace vq::test
