#pragma once
// Servers on 127.0.0.1 for the suites: a cpp-httplib server for ordinary replies, and a scripted TCP
// server for the faults a real HTTP server never makes on purpose (a silence, a stalled body).

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vq::test {

// A cpp-httplib server on a port of the system's choosing, running until the end of the scope.
class LocalServer {
 public:
  explicit LocalServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() {
    server_.stop();
    thread_.join();
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  int port() const { return port_; }
  // "http://127.0.0.1:{port}" and that followed by `path`.
  std::string origin() const;
  std::string url(std::string_view path = "/") const { return origin() + std::string(path); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A TCP server that reads each request's head and then runs a script of its own on the connection.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, ScriptedServer& server)>;

  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string origin() const;
  std::string url(std::string_view path = "/") const { return origin() + std::string(path); }
  // Number of connections accepted so far.
  int connections();

  // Waits until the server is torn down: a peer that never answers.
  void stall();
  static void send_all(int fd, std::string_view bytes);
  // Ends the connection with a reset instead of an orderly close.
  static void reset(int fd);

 private:
  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  int connections_ = 0;
};

}  // namespace vq::test
