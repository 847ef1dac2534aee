// Debian's nginx for the tests: its configuration written into the test's folder, one process of the calling
// user on a free loopback port, started again when the port was taken.

#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "support/servers.hpp"
#include "support/support.hpp"

namespace vq::test {
namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool Nginx::installed() {
  return ::access(PROGRAM, X_OK) == 0;
}

Nginx::Nginx(std::filesystem::path home) : home_(std::move(home)) {
  std::filesystem::create_directories(root());
  for (int tries = 0; tries < 5 && pid_ <= 0 && installed(); ++tries) start();
}

Nginx::~Nginx() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Nginx::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}/{}", port_, path);
}

void Nginx::start() {
  // nginx cannot be asked to choose a port itself, so a clash with another process is retried.
  port_ = free_port();
  const std::string h = home_.string();
  // One process as the calling user (no master, no workers switching users), everything in `home`.
  write_file(home_ / "nginx.conf",
             fmt::format("daemon off;\nmaster_process off;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
                         "events {{ worker_connections 64; }}\n"
                         "http {{\n  access_log off;\n  sendfile on;\n  client_body_temp_path {0}/t-body;\n"
                         "  proxy_temp_path {0}/t-proxy;\n  fastcgi_temp_path {0}/t-fcgi;\n"
                         "  uwsgi_temp_path {0}/t-uwsgi;\n  scgi_temp_path {0}/t-scgi;\n"
                         "  server {{ listen 127.0.0.1:{1}; root {0}/www; }}\n}}\n",
                         h, port_));
  std::vector<std::string> args = {PROGRAM, "-e", h + "/error.log", "-p", h, "-c", h + "/nginx.conf"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) return;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // it ended: most likely the port was taken
    if (accepts(port_)) {
      pid_ = pid;
      return;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace vq::test
