// The client update as a player waits for it, against peer tools, in paired rounds on this machine.
// The client is the 1 GiB, 2,000-file archive of make_client_archive.py, served by Debian's nginx on
// 127.0.0.1. One side of a round is bridge-driver's download_client on a fresh data folder (progress
// events on, read as fast as they come); the other is `curl -o` into a fresh folder, then
// `openssl dgst -sha256` of the file, then `bsdtar -xf` of it into a fresh folder. Both sides run
// once on all usable cores and once limited to cores 0 and 1 (`taskset -c 0,1` for each peer). From
// the same rounds:
// - the body: curl's time over the driver's until its last body chunk was reported (a speed ratio);
// - the download with its digest and size checks, against curl followed by openssl;
// - the whole update, answer included, against all three peers one after the other, on all cores and
//   on two;
// - the driver's peak resident memory during the update, against its resident memory when idle.
// Then, in rounds of their own, sha256_file against `openssl dgst -sha256` on the archive.
//
//   build/bin/download_bench [work folder [rounds]]   (default: a temporary folder, 5 rounds)
//
// Exits 1 when a bar is missed.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "download/download.hpp"
#include "paired.hpp"
#include "product/constants.hpp"
#include "support/nginx.hpp"
#include "support/release.hpp"
#include "support/support.hpp"
#include "work_folder.hpp"

namespace {

namespace fs = std::filesystem;
using vq::bench::Times;

// A line of /proc/PID/status in kilobytes ("VmRSS", "VmHWM").
long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// The user and system time a running process has used so far, from /proc/PID/stat.
Times process_times(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  std::getline(in, text);
  // After the command name in parentheses: state(3) … utime(14) stime(15).
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {0, std::stod(values.at(11)) / tick, std::stod(values.at(12)) / tick};
}

// bridge-driver with its output read as fast as it comes, in large reads, the way a page that keeps up
// would take it: the test helper's reader parses every line, which would measure the helper instead.
class Driver {
 public:
  explicit Driver(const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> owned = env;
    std::vector<char*> envp;
    for (auto& e : owned) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VQ_BRIDGE_DRIVER;
    char* argv[] = {program.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) std::exit(2);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Driver() {
    if (in_ >= 0) ::close(in_);
    ::close(out_);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  void send(const std::string& line) {
    const std::string with_end = line + "\n";
    if (::write(in_, with_end.data(), with_end.size()) != static_cast<ssize_t>(with_end.size())) std::exit(2);
  }
  // Reads lines until `take` returns false for one.
  void read_lines(const std::function<bool(std::string_view)>& take) {
    for (;;) {
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (!take(std::string_view(pending_).substr(start, nl - start))) {
          pending_.erase(0, nl + 1);
          return;
        }
      }
      pending_.erase(0, start);
      const std::size_t old = pending_.size();
      pending_.resize(old + (1 << 20));
      const ssize_t n = ::read(out_, pending_.data() + old, 1 << 20);
      if (n <= 0) std::exit(2);
      pending_.resize(old + static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
};

struct Update {
  std::vector<Times> phases;  // body in, verified, answered (installed)
  long idle_kb = 0, peak_kb = 0;
  std::size_t events = 0;
};

// One download_client on a fresh data folder under `home`, by a driver limited to cores 0 and 1 when
// `two_cores`.
Update update_once(const fs::path& home, const std::string& manifest_url, std::uint64_t size,
                   bool two_cores) {
  const std::vector<std::string> env{"VANTOR_QUELL_DATA_DIR=" + (home / "data").string(),
                                     "VANTOR_QUELL_MANIFEST_URL=" + manifest_url, "HOME=" + home.string(),
                                     std::string("PATH=") + std::getenv("PATH")};
  // The driver inherits the limit when it is started under it.
  std::optional<Driver> driver;
  const auto start_driver = [&] {
    driver.emplace(env);
    return true;
  };
  if (two_cores) {
    vq::bench::on_two_cores(start_driver);
  } else {
    start_driver();
  }
  Driver& d = *driver;
  Update run;
  d.send(R"({"id":1,"cmd":"get_status","args":{}})");
  d.read_lines([](std::string_view line) { return line.rfind(R"({"id":1,)", 0) != 0; });
  run.idle_kb = status_kb(d.pid(), "VmRSS");

  // The body is in with the first report of every byte; the second such report follows the checks.
  const std::string complete = fmt::format("\"bytes_done\":{},", size);
  const Times start = vq::bench::now();
  const Times before = process_times(d.pid());
  const auto mark = [&] {
    Times t = process_times(d.pid()) - before;
    t.elapsed = vq::bench::now().elapsed - start.elapsed;
    run.phases.push_back(t);
  };
  bool ok = false;
  d.send(R"({"id":2,"cmd":"download_client","args":{}})");
  d.read_lines([&](std::string_view line) {
    if (line.rfind(R"({"event":)", 0) == 0) {
      ++run.events;
      if (line.find(complete) != std::string_view::npos && run.phases.size() < 2) mark();
      return true;
    }
    if (line.rfind(R"({"id":2,)", 0) != 0) return true;
    ok = line == R"({"id":2,"ok":null})" && run.phases.size() == 2;
    if (!ok)
      std::fprintf(stderr, "download_client failed: %.*s\n", static_cast<int>(line.size()), line.data());
    return false;
  });
  mark();
  run.peak_kb = status_kb(d.pid(), "VmHWM");
  if (!ok) std::exit(2);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const vq::bench::WorkFolder work_folder(argc, argv);
  const fs::path& work = work_folder.path();
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (!vq::test::Nginx::installed()) {
    std::fprintf(stderr, "nginx is not installed (scripts/setup installs it)\n");
    return 2;
  }
  const fs::path client = work_folder.client_archive();
  vq::test::Nginx nginx(work / "nginx");
  if (!nginx.running()) {
    std::fprintf(stderr, "nginx did not start; see %s\n", nginx.error_log().c_str());
    return 2;
  }
  const fs::path served = nginx.root() / "files" / "client.zip";
  fs::create_directories(served.parent_path());
  fs::remove(served);
  fs::create_hard_link(client, served);
  const std::uint64_t size = fs::file_size(served);
  const std::string url = nginx.url("files/client.zip");

  auto digest = vq::download::sha256_file(served);
  if (!digest) return std::fprintf(stderr, "%s\n", digest.error().c_str()), 2;
  vq::manifest::Manifest manifest = vq::test::make_manifest("2.0.0");
  manifest.client.platforms[std::string(vq::product::PLATFORM_KEY)] =
      vq::manifest::ClientPayload{url, *digest, size, "bin/game"};
  const std::string text = vq::test::manifest_json(manifest);
  vq::test::write_file(nginx.root() / "manifest" / "manifest.json", text);
  vq::test::write_file(nginx.root() / "manifest" / "manifest.json.minisig", vq::test::minisign_sign(text));
  std::printf("client: %.1f MiB, 2,000 files, from nginx on 127.0.0.1; %d paired rounds\n", size / 1048576.0,
              rounds);

  const fs::path home = work / "driver", peer = work / "peer";
  std::vector<Update> updates;
  const auto ours = [&](bool two_cores) {
    return [&, two_cores] {
      updates.push_back(update_once(home, nginx.url("manifest/manifest.json"), size, two_cores));
      return updates.back().phases;
    };
  };
  const auto peers = [&](bool two_cores) {
    return [&, two_cores] {
      const std::string pin = two_cores ? "taskset -c 0,1 " : "";
      const fs::path file = peer / "client.zip";
      const Times curl =
          vq::bench::run_command(fmt::format("{}curl -s -o '{}' '{}'", pin, file.string(), url));
      const Times dgst =
          vq::bench::run_command(fmt::format("{}openssl dgst -sha256 '{}' >/dev/null", pin, file.string()));
      const Times tar = vq::bench::run_command(fmt::format(
          "mkdir '{0}/client' && {2}bsdtar -xf '{1}' -C '{0}/client'", peer.string(), file.string(), pin));
      return std::vector{curl, curl + dgst, curl + dgst + tar};
    };
  };
  const std::vector<vq::bench::Side> update_sides{
      {"download_client", ours(false)},
      {"curl+openssl+bsdtar", peers(false)},
      {"download_client on 2 cores", ours(true)},
      {"curl+openssl+bsdtar on 2 cores", peers(true)},
  };
  const auto update_rounds = vq::bench::paired_rounds(rounds, update_sides, [&] {
    fs::remove_all(home);
    fs::remove_all(peer);
    fs::create_directories(home);
    fs::create_directories(peer);
    ::sync();
  });
  fs::remove_all(home);
  fs::remove_all(peer);

  // Hashing a file that is in the page cache, as the download's check finds it.
  const std::vector<vq::bench::Side> hash_sides{
      {"sha256_file",
       [&] {
         return std::vector{vq::bench::run_here([&] { return vq::download::sha256_file(served).ok(); })};
       }},
      {"openssl dgst -sha256",
       [&] {
         return std::vector{
             vq::bench::run_command(fmt::format("openssl dgst -sha256 '{}' >/dev/null", served.string()))};
       }},
  };
  const auto hash_rounds = vq::bench::paired_rounds(2 * rounds + 1, hash_sides);

  const auto& u = update_rounds;
  const auto times = [](const vq::bench::Rounds& r, std::size_t side, std::size_t phase) {
    return vq::bench::describe(
        vq::bench::median_times(r, [&](std::size_t n) { return r.at(side, n, phase); }));
  };
  const auto ratio = [&](std::size_t phase, std::size_t side = 0) {
    return vq::bench::median_of(
        u, [&](std::size_t r) { return u.at(side, r, phase).elapsed / u.at(side + 1, r, phase).elapsed; });
  };
  const double body_speed = 1 / ratio(0), verified = ratio(1), whole = ratio(2), whole_two = ratio(2, 2);
  const double hashing = vq::bench::median_of(hash_rounds, [&](std::size_t r) {
    return hash_rounds.at(1, r).elapsed / hash_rounds.at(0, r).elapsed;
  });
  long idle_kb = 0, growth_kb = 0;
  std::size_t events = 0;
  for (const auto& update : updates) {
    if (update.peak_kb - update.idle_kb >= growth_kb)
      growth_kb = update.peak_kb - update.idle_kb, idle_kb = update.idle_kb;
    events = update.events;
  }
  // libcurl hands over at most 16 KiB at a time, so a download that reports every chunk sends at least this
  // many.
  std::printf("progress events per update: %zu (at least %llu chunks of at most 16 KiB each)\n", events,
              static_cast<unsigned long long>((size + 16383) / 16384));

  const std::string paired = fmt::format("median of {} paired rounds", rounds);
  bool ok = true;
  ok &= vq::bench::row(fmt::format("download body speed vs curl -o ({})", paired),
                       fmt::format("{:.2f}x", body_speed), ">= 1.50x", body_speed >= 1.5, times(u, 0, 0),
                       times(u, 1, 0), u);
  ok &= vq::bench::row(
      fmt::format("download + digest and size check vs curl -o + openssl dgst -sha256 ({})", paired),
      fmt::format("{:.2f}x", verified), "<= 0.75x", verified <= 0.75, times(u, 0, 1), times(u, 1, 1), u);
  ok &= vq::bench::row(
      fmt::format("whole update (download_client, fresh data folder), on all {} cores, vs curl -o + openssl "
                  "dgst + bsdtar -xf ({})",
                  vq::bench::usable_cores(), paired),
      fmt::format("{:.2f}x", whole), "<= 0.30x", whole <= 0.30, times(u, 0, 2), times(u, 1, 2), u);
  ok &= vq::bench::row(
      fmt::format("whole update (download_client, fresh data folder), on cores 0 and 1, vs the same peers "
                  "there ({})",
                  paired),
      fmt::format("{:.2f}x", whole_two), "<= 0.45x", whole_two <= 0.45, times(u, 2, 2), times(u, 3, 2), u);
  ok &= vq::bench::row(
      fmt::format("sha256_file speed vs openssl dgst -sha256 (median of {} paired rounds)", 2 * rounds + 1),
      fmt::format("{:.2f}x", hashing), ">= 0.95x", hashing >= 0.95, times(hash_rounds, 0, 0),
      times(hash_rounds, 1, 0), hash_rounds);
  const double growth_mib = growth_kb / 1024.0;
  ok &= vq::bench::row(
      fmt::format("peak memory during a 1 GiB update vs idle (largest of {})", updates.size()),
      fmt::format("+{:.1f} MiB", growth_mib), "<= +16 MiB", growth_mib <= 16,
      fmt::format("idle {:.1f} MiB, peak {:.1f} MiB", idle_kb / 1024.0, (idle_kb + growth_kb) / 1024.0), "-",
      u);
  return ok ? 0 : 1;
}
