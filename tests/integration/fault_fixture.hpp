#pragma once
// Shared pieces of the crash and failure suites: client archives, a launcher with its own folders and a
// release server, the on-disk checks of an installed client, and the syscall trap that kills the
// bridge driver at one exact file operation.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/bridge.hpp"
#include "support/release.hpp"
#include "support/support.hpp"

namespace vq::test {

// A client archive of one version: the program, a file named after the version (so that a folder
// mixing two versions shows), and a block of random bytes, stored, so that a download takes many
// chunks and the archive's size is what the test asks for.
struct ClientArchive {
  std::string version;
  std::string zip;
  std::string payload;  // content of data/payload.bin
};
// With `top_folder` every entry lies in that one folder, which the installation hoists.
ClientArchive make_client_archive(const std::string& version, std::size_t payload_bytes, std::uint64_t seed,
                                  const std::string& top_folder = "");

inline constexpr const char* CLIENT_EXECUTABLE = "bin/game";

struct Progress {
  unsigned percent = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};
Progress parse_progress(const std::string& payload_json);

// One launcher installation: its data folder and home in a fresh temporary folder, and the release
// server its manifest comes from.
class Launcher {
 public:
  static constexpr const char* PAYLOAD = "/files/client.zip";

  Launcher();

  // Publishes a signed manifest naming `archive` and serves `served` (the archive itself when absent)
  // at `target`. `declared_size` replaces the size the manifest gives.
  void publish(const ClientArchive& archive, std::optional<std::string> served = std::nullopt,
               std::optional<std::uint64_t> declared_size = std::nullopt, const std::string& target = PAYLOAD);

  BridgeDriver::Env env() const;
  std::unique_ptr<BridgeDriver> start() const;
  // One PLAY's first step in a fresh driver: download_client, then the driver's input is closed.
  BridgeDriver::Answer play() const;

  // The requests for PAYLOAD so far, and the Range header of the last one ("" without one).
  std::vector<SeenRequest> payload_requests() const;
  std::string last_range() const;

  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path client() const { return data() / "client"; }
  std::filesystem::path downloads() const { return data() / "downloads"; }
  // "client-windows-x86_64-{version}.zip" and the same with ".partial".
  std::filesystem::path archive_path(const std::string& version) const;
  std::filesystem::path partial_path(const std::string& version) const;

  ReleaseServer server;

 private:
  TempDir root_;
};

// The client folder holds `archive`'s version whole: its files and nothing else, with both records.
::testing::AssertionResult holds_client(const std::filesystem::path& client, const ClientArchive& archive);

// The Range header of a request; "" when it had none.
std::string range_of(const SeenRequest& request);

// The folders of an installation ("client.staging-{pid}", "client.backup-{pid}") in the data folder.
std::vector<std::string> installation_folders(const std::filesystem::path& data);

// Runs build/bin/syscall-trap on a running process. The constructor returns once every thread of the
// process is traced (`attached()`), or once the trap gave up (`attached()` false, `output()` says why).
class SyscallTrap {
 public:
  SyscallTrap(pid_t pid, const std::string& rule);
  ~SyscallTrap();
  SyscallTrap(const SyscallTrap&) = delete;
  SyscallTrap& operator=(const SyscallTrap&) = delete;

  bool attached() const { return attached_; }
  // Waits (at most 60 s) for the trap to end; its exit code (or -1 when it had to be killed).
  int wait();
  // Everything it wrote to standard output and standard error.
  const std::string& output() const { return output_; }

 private:
  // Reads output until `line` came (or, without one, until the trap closed its output), bounded.
  void read_until(const std::optional<std::string>& line, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_ = -1;
  bool attached_ = false;
  std::string output_;
};

// Sends `cmd` to a fresh driver of `launcher` running under a trap for `rule`, and returns once the
// trap has killed it (the command never answered). Skips the test where the driver cannot be traced, or
// fails it where CI is set.
void kill_during(const Launcher& launcher, const std::string& rule, std::string_view cmd,
                 std::string_view args = "{}");

}  // namespace vq::test
