// Unpacks a 1 GiB, 2,000-file archive with extract_archive, `unzip -q` and `bsdtar -xf`, in turns, and
// prints the time of extract_archive as a ratio to each peer (below 1.0: faster than the peer). The
// bars are on elapsed time; the processor time (user + system) of each run is printed beside it,
// because it is much less disturbed by other load on a shared machine.
//
//   extract_bench [work folder]   (default: bench-work under the system's temporary folder)
//
// The archive is made once by make_client_archive.py next to this file and kept in the work folder.
// Exits 1 when a bar is missed.

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "install/extract.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int ROUNDS = 5;

bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

struct Times {
  double elapsed, processor;
};

// Processor time used so far by this process and by its waited-for children.
double processor_seconds() {
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    getrusage(who, &usage);
    for (const timeval& t : {usage.ru_utime, usage.ru_stime}) total += t.tv_sec + t.tv_usec / 1e6;
  }
  return total;
}

Times measure(const std::function<bool()>& work) {
  const double cpu = processor_seconds();
  const auto start = std::chrono::steady_clock::now();
  if (!work()) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          processor_seconds() - cpu};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::absolute(argv[1]) : fs::temp_directory_path() / "bench-work";
  fs::create_directories(work);
  const fs::path archive = work / "client-1gib.zip";
  if (!fs::exists(archive)) {
    std::printf("making %s …\n", archive.c_str());
    const fs::path script = fs::path(VQ_BENCH_SOURCE_DIR) / "make_client_archive.py";
    if (!run(fmt::format("python3 '{}' '{}'", script.string(), archive.string()))) return 1;
  }
  const fs::path out = work / "out";
  const std::string q_archive = "'" + archive.string() + "'", q_out = "'" + out.string() + "'";

  struct Tool {
    const char* name;
    std::function<bool()> extract;
    std::vector<Times> times;
  } tools[] = {
      {"extract_archive",
       [&] {
         auto status = vq::extract_archive(archive, out);
         if (!status) std::fprintf(stderr, "%s\n", status.error().c_str());
         return status.ok();
       },
       {}},
      {"unzip -q", [&] { return run(fmt::format("unzip -q {} -d {}", q_archive, q_out)); }, {}},
      {"bsdtar -xf", [&] { return run(fmt::format("bsdtar -xf {} -C {}", q_archive, q_out)); }, {}},
  };

  run(fmt::format("cat {} > /dev/null", q_archive));  // the archive comes from the page cache for everyone
  for (int round = 0; round < ROUNDS; ++round) {
    for (auto& tool : tools) {
      fs::remove_all(out);
      fs::create_directories(out);
      run("sync");
      tool.times.push_back(measure(tool.extract));
    }
    std::printf("round %d:", round + 1);
    for (const auto& tool : tools) std::printf("  %s %.3fs", tool.name, tool.times.back().elapsed);
    std::printf("\n");
    std::fflush(stdout);
  }
  fs::remove_all(out);

  const auto best = [](const Tool& t, double Times::*field) {
    double b = t.times.front().*field;
    for (const auto& time : t.times) b = std::min(b, time.*field);
    return b;
  };
  std::printf("unpacking %s (%.0f MiB, best of %d)\n", archive.filename().c_str(),
              static_cast<double>(fs::file_size(archive)) / (1 << 20), ROUNDS);
  std::printf("  %-16s %9s %9s\n", "", "elapsed", "processor");
  for (const auto& tool : tools) {
    std::printf("  %-16s %8.3fs %8.3fs\n", tool.name, best(tool, &Times::elapsed),
                best(tool, &Times::processor));
  }
  const auto ratio = [&](const Tool& peer, double Times::*field) {
    return best(tools[0], field) / best(peer, field);
  };
  const double to_unzip = ratio(tools[1], &Times::elapsed), to_bsdtar = ratio(tools[2], &Times::elapsed);
  std::printf("ratio to unzip -q:   %.3f elapsed (bar: below 1.0), %.3f processor\n", to_unzip,
              ratio(tools[1], &Times::processor));
  std::printf("ratio to bsdtar -xf: %.3f elapsed (bar: at most 1.1), %.3f processor\n", to_bsdtar,
              ratio(tools[2], &Times::processor));
  const bool faster_than_unzip = to_unzip < 1.0, near_bsdtar = to_bsdtar <= 1.1;
  std::printf("ROW\textraction time vs unzip -q (best of %d)\t%.2fx\t< 1.00x\t%s\n", ROUNDS, to_unzip,
              faster_than_unzip ? "PASS" : "MISS");
  std::printf("ROW\textraction time vs bsdtar -xf (best of %d)\t%.2fx\t<= 1.10x\t%s\n", ROUNDS, to_bsdtar,
              near_bsdtar ? "PASS" : "MISS");
  return faster_than_unzip && near_bsdtar ? 0 : 1;
}
