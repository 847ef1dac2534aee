#pragma once
// Debian's nginx as a real peer: a server on a loopback port serving one folder, started by the test
// with its configuration in a folder of the test's own, stopped at the end of the scope.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace vq::test {

class Nginx {
 public:
  static constexpr const char* PROGRAM = "/usr/sbin/nginx";
  static bool installed();

  // Serves `home`/www; configuration, logs and temporary files stay in `home`.
  explicit Nginx(std::filesystem::path home);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool running() const { return pid_ > 0; }
  // "http://127.0.0.1:{port}/" followed by `path` (without a leading slash).
  std::string url(std::string_view path) const;
  std::filesystem::path root() const { return home_ / "www"; }
  std::filesystem::path error_log() const { return home_ / "error.log"; }

 private:
  void start();

  std::filesystem::path home_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vq::test
