#include "platform/process/process.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "lib/os_error.hpp"

extern char** environ;

namespace vq::process {

Status start(const std::filesystem::path& program, const std::vector<std::string>& args) {
  struct stat st{};
  if (::stat(program.c_str(), &st) != 0) return fail(last_os_error_text());
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IXUSR)) {
    // A failure here is reported by the start itself (permission denied).
    ::chmod(program.c_str(), st.st_mode | S_IXUSR);
  }

  std::vector<char*> argv;
  std::string path = program.string();
  argv.push_back(path.data());
  std::vector<std::string> owned(args);
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));

  // Reap the child whenever it ends; nobody waits for its result.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace vq::process
