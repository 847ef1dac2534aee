// The client download against peer tools, in one run on this machine:
// - a payload fetched through bridge-driver's download_client (progress events on), against
//   `curl -o` from the same local server (Debian's nginx);
// - sha256_file on the same file, against `openssl dgst -sha256`;
// - the driver's peak resident memory during the update, against its resident memory when idle.
//
//   build/bin/download_bench [work folder [MiB [runs]]]
//
// (default: a temporary folder, 1024 MiB, 3 runs). The payload is made once in the work folder and
// kept there for the next run.
//
// Each measurement is the best of its runs, taken in turns so that a busy machine hurts both sides
// alike. Prints the ratios and the bars; exits 1 when a bar is missed.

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
#include <string>
#include <vector>

#include "download/client_update.hpp"
#include "download/download.hpp"
#include "product/constants.hpp"
#include "support/nginx.hpp"
#include "support/release.hpp"
#include "support/support.hpp"
#include "work_folder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double timed_shell(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(2);
  }
  return seconds_since(start);
}

// A file of `size` pseudo-random bytes, written a mebibyte at a time.
void write_noise(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
    for (auto& v : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      v = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, size - written)));
  }
}

// A line of /proc/PID/status in kilobytes ("VmRSS", "VmHWM").
long status_kb(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

struct DriverRun {
  double body = 0;      // request sent until the last body chunk was reported
  double verified = 0;  // until the report after the digest and size checks
  double answered = 0;  // until the answer (after the installation)
  long idle_kb = 0;
  long peak_kb = 0;
  std::size_t events = 0;
};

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
  void close_input() {
    ::close(in_);
    in_ = -1;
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

DriverRun run_driver(const fs::path& home, const std::string& manifest_url, std::uint64_t size) {
  fs::remove_all(home);
  fs::create_directories(home);
  Driver d({"VANTOR_QUELL_DATA_DIR=" + (home / "data").string(), "VANTOR_QUELL_MANIFEST_URL=" + manifest_url,
            "HOME=" + home.string(), std::string("PATH=") + std::getenv("PATH")});
  DriverRun run;
  d.send(R"({"id":1,"cmd":"get_status","args":{}})");
  d.read_lines([](std::string_view line) { return line.rfind(R"({"id":1,)", 0) != 0; });
  run.idle_kb = status_kb(d.pid(), "VmRSS");

  const std::string complete = fmt::format("\"bytes_done\":{},", size);
  const auto start = Clock::now();
  bool ok = false;
  d.send(R"({"id":2,"cmd":"download_client","args":{}})");
  d.read_lines([&](std::string_view line) {
    if (line.rfind(R"({"event":)", 0) == 0) {
      ++run.events;
      if (line.find(complete) != std::string_view::npos)
        (run.body == 0 ? run.body : run.verified) = seconds_since(start);
      return true;
    }
    if (line.rfind(R"({"id":2,)", 0) != 0) return true;
    ok = line == R"({"id":2,"ok":null})";
    if (!ok)
      std::fprintf(stderr, "download_client failed: %.*s\n", static_cast<int>(line.size()), line.data());
    return false;
  });
  run.answered = seconds_since(start);
  run.peak_kb = status_kb(d.pid(), "VmHWM");
  if (!ok) std::exit(2);
  d.close_input();
  return run;
}

double best(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

bool report(const char* what, double ratio, double bar) {
  const bool ok = ratio >= bar;
  std::printf("%-44s %6.2fx   (bar >= %.2fx)  %s\n", what, ratio, bar, ok ? "ok" : "BELOW BAR");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  if (!vq::test::Nginx::installed()) {
    std::fprintf(stderr, "nginx is not installed (scripts/setup installs it)\n");
    return 2;
  }
  const vq::bench::WorkFolder work_folder(argc, argv);
  const fs::path& work = work_folder.path();
  vq::test::Nginx nginx(work / "nginx");
  if (!nginx.running()) {
    std::fprintf(stderr, "nginx did not start; see %s\n", nginx.error_log().c_str());
    return 2;
  }

  // The client archive: one stored entry of noise and the program. The noise is the same in every
  // run, so an archive of this size from an earlier run is used again.
  const std::string archive_name = fmt::format("client-{}mib.zip", mib);
  const fs::path archive = nginx.root() / "files" / archive_name;
  if (!fs::exists(archive)) {
    const fs::path stage = work / "stage";
    fs::remove_all(stage);
    fs::create_directories(stage / "bin");
    vq::test::write_file(stage / "bin" / "game", "#!/bin/sh\nexit 0\n");
    write_noise(stage / "pack.bin", mib << 20);
    fs::create_directories(archive.parent_path());
    const fs::path partial = archive.string() + ".partial";
    timed_shell(
        fmt::format("cd '{}' && zip -q -0 -X -r '{}' bin pack.bin", stage.string(), partial.string()));
    fs::rename(partial, archive);
    fs::remove_all(stage);
  }
  const std::uint64_t size = fs::file_size(archive);

  auto digest = vq::sha256_file(archive);
  if (!digest) return std::fprintf(stderr, "%s\n", digest.error().c_str()), 2;
  vq::Manifest manifest = vq::test::make_manifest("2.0.0");
  manifest.client.platforms[std::string(vq::PLATFORM_KEY)] =
      vq::ClientPayload{nginx.url("files/" + archive_name), *digest, size, "bin/game"};
  const std::string text = vq::test::manifest_json(manifest);
  vq::test::write_file(nginx.root() / "manifest" / "manifest.json", text);
  vq::test::write_file(nginx.root() / "manifest" / "manifest.json.minisig", vq::test::minisign_sign(text));
  std::printf("payload: %.1f MiB client archive from nginx on 127.0.0.1\n", size / 1048576.0);

  std::vector<double> ours_hash, openssl_hash, curl, body, verified, answered;
  long idle_kb = 0, peak_kb = 0;
  std::size_t events = 0;
  for (int r = 0; r < runs; ++r) {
    openssl_hash.push_back(
        timed_shell(fmt::format("openssl dgst -sha256 '{}' >/dev/null", archive.string())));
    const auto start = Clock::now();
    if (!vq::sha256_file(archive)) return 2;
    ours_hash.push_back(seconds_since(start));

    const fs::path copy = work / "curl.out";
    curl.push_back(
        timed_shell(fmt::format("curl -s -o '{}' '{}'", copy.string(), nginx.url("files/" + archive_name))));
    fs::remove(copy);

    const DriverRun run = run_driver(work / "driver", nginx.url("manifest/manifest.json"), size);
    body.push_back(run.body);
    verified.push_back(run.verified);
    answered.push_back(run.answered);
    idle_kb = run.idle_kb;
    peak_kb = std::max(peak_kb, run.peak_kb);
    events = run.events;
    std::printf(
        "run %d: curl %.2fs | driver body %.2fs, verified %.2fs, installed %.2fs, %zu events | "
        "openssl %.2fs, sha256_file %.2fs\n",
        r + 1, curl.back(), run.body, run.verified, run.answered, run.events, openssl_hash.back(),
        ours_hash.back());
  }

  std::printf("\nbest of %d; events per download: %zu\n", runs, events);
  bool ok = true;
  ok &= report("download (body) vs curl -o", best(curl) / best(body), 1.0);
  std::printf("%-44s %6.2fx   (digest and size checks included; no bar)\n", "download (verified) vs curl -o",
              best(curl) / best(verified));
  ok &= report("sha256_file vs openssl dgst -sha256", best(openssl_hash) / best(ours_hash), 0.9);
  const double growth_mib = (peak_kb - idle_kb) / 1024.0;
  const bool memory_ok = growth_mib <= 64;
  std::printf("%-44s %6.1f MiB (idle %.1f MiB, peak %.1f MiB; bar <= 64 MiB)  %s\n",
              "peak resident memory growth", growth_mib, idle_kb / 1024.0, peak_kb / 1024.0,
              memory_ok ? "ok" : "BELOW BAR");
  std::printf("%-44s %6.2fs\n", "whole update (download + install), best", best(answered));
  fs::remove_all(work / "driver");

  const auto row = [&](const std::string& what, const std::string& measured, const char* bar, bool pass) {
    std::printf("ROW\t%s\t%s\t%s\t%s\n", what.c_str(), measured.c_str(), bar, pass ? "PASS" : "MISS");
  };
  const double download = best(curl) / best(body), hashing = best(openssl_hash) / best(ours_hash);
  row(fmt::format("download speed vs curl -o (best of {})", runs), fmt::format("{:.2f}x", download),
      ">= 1.00x", download >= 1.0);
  row(fmt::format("sha256_file speed vs openssl dgst -sha256 (best of {})", runs),
      fmt::format("{:.2f}x", hashing), ">= 0.90x", hashing >= 0.9);
  row(fmt::format("peak memory during a {} MiB update vs idle (largest of {})", mib, runs),
      fmt::format("+{:.1f} MiB (idle {:.1f}, peak {:.1f})", growth_mib, idle_kb / 1024.0, peak_kb / 1024.0),
      "<= +64 MiB", memory_ok);
  return ok && memory_ok ? 0 : 1;
}
