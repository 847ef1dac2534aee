// Starting another program with posix_spawn; the child is not waited for, but reaped.

#include "platform/process/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "platform/runtime/runtime.hpp"

extern char** environ;

namespace vq::process {
namespace {

// The started program begins with the signal state any freshly started program has: nothing blocked
// and a broken pipe ending it. Our own process may differ (a transfer library or a window toolkit may
// ignore SIGPIPE, a thread may block signals), and a child would otherwise inherit that.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

}  // namespace

Status start(const std::filesystem::path& program, const std::vector<std::string>& args) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return last_os_failure();
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IXUSR)) {
    // A failure here is reported by the start itself (permission denied).
    ::chmod(program.c_str(), st.st_mode | S_IXUSR);
  }

  std::string path = program.string();
  std::vector<std::string> owned(args);
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The C library reports a program that cannot be executed (not a program, no permission) as the
  // result of the call and reaps that child itself.
  const SpawnAttributes attributes;
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, attributes.get(), argv.data(), environ);
  if (rc != 0) return os_failure(rc);

  // Reap the child whenever it ends; nobody waits for its result. The wait has a thread of its own,
  // never the caller's: without a thread to spare the child still runs, and only stays a zombie until
  // this process ends.
  (void)runtime::start_thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

}  // namespace vq::process
