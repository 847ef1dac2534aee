#pragma once
// Loopback servers for the suites: a free port for a program that must be told one, and a cpp-httplib
// server for the suites that need ordinary replies with routes of their own (faults on the wire are the
// release server's part, support/release.hpp).

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace vq::test {

// A port on 127.0.0.1 that the system handed out a moment ago and that is free again, for a program
// that binds it itself (nginx, WebKitWebDriver). Another process may take it in between, so a caller
// that must be sure retries. Throws std::runtime_error when the system hands out none.
int free_port();

// Runs on a port of the system's choosing until the end of the scope.
class LocalServer {
 public:
  using Routes = std::function<void(httplib::Server&)>;
  // How long the constructor waits for the server to run before it gives up.
  static constexpr std::chrono::seconds START_LIMIT{10};

  // Throws std::runtime_error when the server cannot listen, or does not run within START_LIMIT, so
  // that a server that never starts fails its test instead of holding up the suite.
  explicit LocalServer(const Routes& routes);
  // The same for a server of the test's own making (an httplib::SSLServer with its certificate).
  LocalServer(std::shared_ptr<httplib::Server> server, const Routes& routes);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:{port}", and that followed by `path`.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path = "/") const { return origin() + std::string(path); }

 private:
  // Shared with the thread that serves it, so that a server that failed to start can be left to it.
  std::shared_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vq::test
