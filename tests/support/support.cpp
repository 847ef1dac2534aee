// The shared test helpers: temporary folders, environment variables for a scope, files read and written,
// SHA-256 texts, the id of an ended process, the calling thread pinned to one core, an address-space limit
// with room for a number of thread stacks, and bounded waits.

#include "support/support.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/crypto/crypto.hpp"

namespace vq::test {
namespace {

// The address space this process has mapped, in bytes.
std::size_t mapped_bytes() {
  // VmSize is given in kB, so a line such as "VmSize:   204800 kB" yields 204800 × 1024 bytes;
  // std::stoul skips the leading spaces and stops at " kB". Without the line (no /proc) the result
  // is 0, and the limit then covers only the stacks and the extra room.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoul(line.substr(7)) * 1024;
  }
  return 0;
}

// Reads the stack size that new threads get by default from the process-wide default attributes.
// It stays 0 when those cannot be read.
std::size_t thread_stack_bytes() {
  pthread_attr_t attributes;
  std::size_t size = 0;
  if (pthread_getattr_default_np(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
  return size;
}

}  // namespace

// The limit is what is mapped now, plus `stacks` default stacks, plus 1 MiB: with 200 MiB mapped,
// 8 MiB stacks and stacks = 2 it is 217 MiB. Only the soft limit is set; the hard one stays
// unlimited. Anything mapped after the call uses up the room.
void leave_room_for(double stacks) {
  const rlimit limit{static_cast<rlim_t>(mapped_bytes() + thread_stack_bytes() * stacks + (1 << 20)),
                     RLIM_INFINITY};
  // std::_Exit ends the death test's child at once, without atexit handlers or destructors, so the
  // parent sees code 10.
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(10);
}

OnOneCore::OnOneCore() {
  // The mask is saved before it changes, so the destructor can put it back.
  if (::sched_getaffinity(0, sizeof before_, &before_) != 0) throw std::runtime_error("sched_getaffinity");
  cpu_set_t one;
  CPU_ZERO(&one);
  // Keeps the lowest-numbered core in the mask: {2, 5} becomes {2}.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before_)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  if (::sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("sched_setaffinity");
}

OnOneCore::~OnOneCore() {
  ::sched_setaffinity(0, sizeof before_, &before_);
}

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of a
  // std::string.
  std::string pattern = (std::filesystem::temp_directory_path() / "vq-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Every call here takes an error_code, so the destructor never throws. Each entry gets owner
  // permissions before the iterator descends into it, so a folder the test made unreadable can
  // still be listed and then emptied by remove_all.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // When the variable was unset, old_ stays nullopt and the destructor unsets it instead of
  // setting it to an empty text.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  // An empty file gives "", because only the input stream is checked.
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Parent folders are made first. The single check after the write catches both a failed open and
  // a failed write.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error (a missing folder, for one) ends the listing quietly. The sort makes the order
  // independent of the file system.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string sha256_hex(std::string_view bytes) {
  return crypto::to_hex(crypto::sha256(bytes));
}

pid_t ended_process() {
  const pid_t child = ::fork();
  // The parent reaps the child, so the id no longer names even a zombie. The system may hand it
  // out again later.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  // With a limit of zero the loop never runs, and done() is asked once at the end. After the
  // deadline done() is asked one last time, so a condition that came true during the last sleep
  // still counts.
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace vq::test
