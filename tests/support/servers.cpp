// A free loopback port, and a cpp-httplib server on 127.0.0.1 on a thread of its own, whose start is waited
// for within a limit and which stops when its scope ends.

#include "support/servers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace vq::test {

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("no free loopback port");
  return ntohs(addr.sin_port);
}

LocalServer::LocalServer(const Routes& routes) : LocalServer(std::make_shared<httplib::Server>(), routes) {}

LocalServer::LocalServer(std::shared_ptr<httplib::Server> server, const Routes& routes)
    : server_(std::move(server)) {
  routes(*server_);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([server = server_, ended] {
    server->listen_after_bind();
    *ended = true;
  });
  // stop() does nothing to a server that has not begun to run, so the destructor could wait for ever
  // on one that never did: the wait for it to run is bounded instead.
  const auto until = std::chrono::steady_clock::now() + START_LIMIT;
  while (!server_->is_running()) {
    const bool gave_up = *ended;
    if (gave_up || std::chrono::steady_clock::now() >= until) {
      // The thread holds its own share of the server, so one that is still starting can be left to it.
      if (gave_up) {
        thread_.join();
      } else {
        thread_.detach();
      }
      throw std::runtime_error("test server on port " + std::to_string(port_) + " did not start within " +
                               std::to_string(START_LIMIT.count()) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

LocalServer::~LocalServer() {
  server_->stop();
  thread_.join();
}

}  // namespace vq::test
