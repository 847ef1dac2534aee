// The crash and failure suites' shared pieces: client archives with a random payload, a launcher with its
// folders and release server, the check of an installed client, and the syscall trap that kills the bridge
// driver at one file operation.

#include "fault_fixture.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "product/constants.hpp"
#include "support/skip.hpp"
#include "support/zip_builder.hpp"

// The environment handed to posix_spawn, so the trap runs with the same variables as the test.
extern char** environ;

namespace vq::test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A shell script that prints its version; holds_client compares the installed executable with this
// same text, so the two stay in step.
std::string program_text(const std::string& version) {
  return "#!/bin/sh\necho client " + version + "\n";
}

// One file per version, so a client folder that mixes two versions shows up as a wrong set of
// names.
std::string marker_name(const std::string& version) {
  return "release-" + version + ".txt";
}

}  // namespace

ClientArchive make_client_archive(const std::string& version, std::size_t payload_bytes, std::uint64_t seed,
                                  const std::string& top_folder) {
  ClientArchive archive;
  archive.version = version;
  // Seeded, so the same seed always yields the same payload bytes and a failing archive can be
  // rebuilt.
  std::mt19937_64 random(seed);
  archive.payload.resize(payload_bytes);
  // One 64-bit draw per byte, keeping only its low eight bits.
  for (auto& c : archive.payload) c = static_cast<char>(random() & 0xff);
  // An empty top_folder puts entries at the archive root; "VantorQuell" turns "bin/" into
  // "VantorQuell/bin/".
  const std::string top = top_folder.empty() ? "" : top_folder + "/";
  std::vector<ZipEntry> entries = {
      zip_folder(top + "bin/"),
      zip_file(top + CLIENT_EXECUTABLE, program_text(version)),
      zip_file(top + marker_name(version), version),
      zip_folder(top + "data/"),
      zip_file(top + "data/payload.bin", archive.payload),
  };
  // The top folder's own entry goes before every entry inside it.
  if (!top.empty()) entries.insert(entries.begin(), zip_folder(top));
  archive.zip = build_zip(entries);
  return archive;
}

Progress parse_progress(const std::string& payload_json) {
  Progress p;
  unsigned long long done = 0, total = 0;
  // The format matches only this exact compact JSON with keys in this order. On a mismatch a
  // non-fatal failure is recorded, and the fields sscanf did not reach stay zero.
  if (std::sscanf(payload_json.c_str(), R"({"percent":%u,"bytes_done":%llu,"bytes_total":%llu})", &p.percent,
                  &done, &total) != 3) {
    ADD_FAILURE() << "not a progress record: " << payload_json;
  }
  p.bytes_done = done;
  p.bytes_total = total;
  return p;
}

Launcher::Launcher() {
  // Only data and home are made here; the client and downloads folders are left for the program to
  // create.
  fs::create_directories(data());
  fs::create_directories(root_ / "home");
}

void Launcher::publish(const ClientArchive& archive, std::optional<std::string> served,
                       std::optional<std::uint64_t> declared_size, const std::string& target) {
  manifest::Manifest manifest = make_manifest(archive.version);
  manifest::ClientPayload payload = client_payload_of(server.url(target), archive.zip, CLIENT_EXECUTABLE);
  // Overrides whatever size client_payload_of filled in, so the manifest can disagree with the
  // served bytes.
  if (declared_size) payload.size = *declared_size;
  manifest.client.platforms[std::string(product::PLATFORM_KEY)] = payload;
  // The manifest always describes archive.zip, even when different bytes are served here.
  server.put(target, served ? std::move(*served) : archive.zip);
  server.publish(manifest);
}

BridgeDriver::Env Launcher::env() const {
  // Three variables: the data folder, a HOME inside the temporary root, and this launcher's
  // manifest URL.
  return {{product::ENV_DATA_DIR, data().string()},
          {"HOME", (root_ / "home").string()},
          {product::ENV_MANIFEST_URL, server.manifest_url()}};
}

std::unique_ptr<BridgeDriver> Launcher::start() const {
  return std::make_unique<BridgeDriver>(env());
}

// The answer is returned even when the exit check fails, since EXPECT_EQ does not stop the test;
// closing input is what lets the driver exit.
BridgeDriver::Answer Launcher::play() const {
  auto driver = start();
  auto answer = driver->call("download_client");
  driver->close_input();
  EXPECT_EQ(driver->wait_exit(), 0) << driver->stderr_text();
  return answer;
}

fs::path Launcher::archive_path(const std::string& version) const {
  // For version "2.0.0" this gives downloads/client-<PLATFORM_KEY>-2.0.0.zip; partial_path appends
  // ".partial", whose stem is this name again.
  return downloads() / fmt::format("client-{}-{}.zip", product::PLATFORM_KEY, version);
}

fs::path Launcher::partial_path(const std::string& version) const {
  return fs::path(archive_path(version).string() + ".partial");
}

std::vector<SeenRequest> Launcher::payload_requests() const {
  std::vector<SeenRequest> out;
  for (auto& request : server.requests()) {
    // Requests for other targets, such as the manifest, are dropped.
    if (request.target == PAYLOAD) out.push_back(std::move(request));
  }
  return out;
}

std::string Launcher::last_range() const {
  const auto seen = payload_requests();
  // "(no request)" differs from "", so a missing request is not mistaken for a request sent
  // without a Range header.
  return seen.empty() ? "(no request)" : range_of(seen.back());
}

std::string range_of(const SeenRequest& request) {
  // The header is looked up under the lowercase key only.
  const auto it = request.headers.find("range");
  return it == request.headers.end() ? "" : it->second;
}

std::vector<std::string> installation_folders(const fs::path& data) {
  std::vector<std::string> found;
  for (const auto& name : names_in(data)) {
    // Matched by prefix alone, so folders of any process id count, the running test's included.
    if (name.starts_with("client.staging-") || name.starts_with("client.backup-")) found.push_back(name);
  }
  return found;
}

::testing::AssertionResult holds_client(const fs::path& client, const ClientArchive& archive) {
  // Top-level names only; bin/game lies inside "bin". The list is sorted before the whole-list
  // comparison, so any extra or missing entry fails.
  std::vector<std::string> expected = {"bin", "data", "install.json", marker_name(archive.version),
                                       "version.txt"};
  std::sort(expected.begin(), expected.end());
  const auto names = names_in(client);
  if (names != expected) {
    return ::testing::AssertionFailure()
           << client << " holds [" << fmt::format("{}", fmt::join(names, ", ")) << "], expected ["
           << fmt::format("{}", fmt::join(expected, ", ")) << "]";
  }
  // The install record must match byte for byte, indentation and the null runtime_dir included;
  // doubled braces are fmt escapes.
  const std::string record = fmt::format(
      "{{\n  \"version\": \"{}\",\n  \"executable\": \"{}\",\n  \"platform\": \"{}\",\n  \"runtime_dir\": "
      "null\n}}",
      archive.version, CLIENT_EXECUTABLE, product::PLATFORM_KEY);
  const std::pair<std::string, std::string> files[] = {
      {"version.txt", archive.version + "\n"},
      {"install.json", record},
      {CLIENT_EXECUTABLE, program_text(archive.version)},
      {marker_name(archive.version), archive.version},
  };
  for (const auto& [name, content] : files) {
    const std::string found = read_file(client / name);
    if (found != content) {
      return ::testing::AssertionFailure()
             << name << " holds \"" << found << "\", expected \"" << content << "\"";
    }
  }
  // The payload is compared by SHA-256 digest, which keeps the failure message short for large
  // payloads.
  const std::string digest = sha256_hex(read_file(client / "data/payload.bin"));
  if (digest != sha256_hex(archive.payload)) {
    return ::testing::AssertionFailure()
           << "data/payload.bin has digest " << digest << ", expected " << sha256_hex(archive.payload);
  }
  return ::testing::AssertionSuccess();
}

// ---- Syscall trap ---------------------------------------------------------------------------------

SyscallTrap::SyscallTrap(pid_t pid, const std::string& rule) {
  int out[2];
  // O_CLOEXEC keeps the pipe out of other children. The dup2 actions give the trap its own stdout
  // and stderr on the write end, and stdin reads /dev/null.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  const std::string pid_text = std::to_string(pid);
  std::string program = VQ_BINARY_DIR "/bin/syscall-trap";
  char* argv[] = {program.data(), const_cast<char*>(pid_text.c_str()), const_cast<char*>(rule.c_str()),
                  nullptr};
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent closes the write end, so reads see end-of-file once the trap exits.
  out_ = out[0];
  // If the spawn failed, output_ carries the reason and attached_ stays false; out_ is still
  // closed by the destructor.
  if (rc != 0) {
    pid_ = -1;
    output_ = std::string("cannot start syscall-trap: ") + std::strerror(rc);
    return;
  }
  read_until("attached\n", Clock::now() + std::chrono::seconds(20));
  attached_ = output_.find("attached\n") != std::string::npos;
}

SyscallTrap::~SyscallTrap() {
  // A trap that is still running is killed and reaped, with waitpid retried on EINTR.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) ::close(out_);
}

void SyscallTrap::read_until(const std::optional<std::string>& line, Clock::time_point deadline) {
  // With no line given, the loop ends only at end-of-file, a read error or the deadline.
  while (!line || output_.find(*line) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{out_, POLLIN, 0};
    // A poll timeout or interruption loops back, so the remaining time is computed again.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return;
    output_.append(buf, static_cast<std::size_t>(n));
  }
}

int SyscallTrap::wait() {
  if (pid_ <= 0) return -1;
  // First drains output until the trap closes it, then polls waitpid every 10 ms for up to 5 s.
  // pid_ is reset so the destructor does not kill a reaped process.
  read_until(std::nullopt, Clock::now() + std::chrono::seconds(60));
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    ::usleep(10000);
  }
  pid_ = -1;
  // A trap ended by a signal also gives -1, just like one that timed out.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void kill_during(const Launcher& launcher, const std::string& rule, std::string_view cmd,
                 std::string_view args) {
  auto driver = launcher.start();
  // The trap is attached before the command is sent, so the command's first file operation is
  // already traced.
  SyscallTrap trap(driver->pid(), rule);
  if (!trap.attached()) VQ_SKIP_OUTSIDE_CI("cannot trace the bridge driver here: " << trap.output());
  driver->send(cmd, args);
  const int trap_exit = trap.wait();
  EXPECT_EQ(trap_exit, 0) << "the trap " << rule << " did not fire: " << trap.output();
  // 128 + 9 = 137, the driver's exit value for a child ended by SIGKILL.
  EXPECT_EQ(driver->wait_exit(), 128 + SIGKILL) << driver->stderr_text();
  // Equal counts mean every output line was an event and none was the command's answer.
  EXPECT_EQ(driver->lines().size(), driver->events().size()) << "the command answered before the kill";
}

}  // namespace vq::test
