#pragma once
// Shared helpers of the C++ test suites.

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vq::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope; the old value comes back.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Limits the calling thread to the first core it may run on, as `taskset -c` would, for the scope; the
// cores of before come back. Threads started meanwhile inherit the limit.
class OnOneCore {
 public:
  OnOneCore();
  ~OnOneCore();
  OnOneCore(const OnOneCore&) = delete;
  OnOneCore& operator=(const OnOneCore&) = delete;

 private:
  cpu_set_t before_;
};

// Limits the address space of this process so that `stacks` more thread stacks and `bytes` more fit
// (by default a little), and starting a thread or taking memory beyond them fails as it does when a
// system runs out. For a death test's child only. Ends the process with code 10 when the limit cannot
// be set.
void leave_room_for(double stacks, std::size_t bytes = 1 << 20);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Names in `folder` (not recursive), sorted; empty when it does not exist.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// The SHA-256 digest of `bytes` in lower-case hex, as a manifest gives it.
std::string sha256_hex(std::string_view bytes);

// A result in the form a test compares it: the failure's text, or on success "ok" or what `describe`
// makes of the value.
template <class T, class Describe>
std::string outcome(const Result<T>& result, const Describe& describe) {
  return result.ok() ? std::string(describe(*result)) : result.error();
}
template <class T>
std::string outcome(const Result<T>& result) {
  return outcome(result, [](const T&) { return "ok"; });
}

// A process id that named a process a moment ago and names none now.
pid_t ended_process();

// Polls `done` every 10 ms until it holds or `limit` has passed; the last answer of `done`.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vq::test
