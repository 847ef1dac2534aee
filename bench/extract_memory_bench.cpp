// Peak resident memory of unpacking an archive of 120,000 tiny files (make_client_archive.py's shape
// "120000") with extract_archive on its workers, against unpacking the same archive one entry after
// the other on one thread. Tiny files cost little to write, so what the workers' way holds per entry
// (its plan of the archive) shows here as nowhere else.
//
//   extract_memory_bench [work folder [rounds]]   (default: a temporary folder, 3 rounds)
//
// Each run is a child process of its own, forked while the benchmark holds little, and its peak is the
// child's own high-water mark of resident memory as the kernel reports it when the child has ended.
// Bar on the median of the per-round ratios: at most 1.20x. Exits 1 when the bar is missed.

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "install/extract.hpp"
#include "paired.hpp"
#include "work_folder.hpp"

namespace fs = std::filesystem;

namespace {

constexpr double BAR = 1.20;

// Unpacks the archive in a child process with `workers` workers (none: as many as the program takes)
// and returns the child's times; its peak resident memory, in KiB, is added to `peaks`.
vq::bench::Times unpack_in_child(const fs::path& archive, const fs::path& out,
                                 std::optional<unsigned> workers, std::vector<long>& peaks) {
  const vq::bench::Times start = vq::bench::now();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    std::exit(2);
  }
  if (child == 0) {
    const vq::Status status = workers ? vq::install::extract_archive(archive, out, *workers)
                                      : vq::install::extract_archive(archive, out);
    if (!status) std::fprintf(stderr, "%s\n", status.error().c_str());
    std::fflush(stderr);
    ::_exit(status ? 0 : 1);
  }
  int code = 0;
  rusage usage{};
  if (::wait4(child, &code, 0, &usage) != child || !WIFEXITED(code) || WEXITSTATUS(code) != 0) {
    std::fprintf(stderr, "a measured run failed\n");
    std::exit(2);
  }
  peaks.push_back(usage.ru_maxrss);
  return {vq::bench::now().elapsed - start.elapsed, vq::bench::seconds(usage.ru_utime),
          vq::bench::seconds(usage.ru_stime)};
}

}  // namespace

int main(int argc, char** argv) {
  const vq::bench::WorkFolder work(argc, argv);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const fs::path archive = work.client_archive("120000");
  const fs::path out = work.path() / "out";
  const unsigned workers = vq::install::extraction_workers();
  std::printf("unpacking %s: %.0f MiB, 120,000 tiny files; %d paired rounds, %u workers against one thread\n",
              archive.filename().c_str(), static_cast<double>(fs::file_size(archive)) / (1 << 20), rounds,
              workers);
  std::fflush(stdout);

  std::vector<long> side_by_side, in_order;
  const std::vector<vq::bench::Side> sides{
      {"extract_archive on workers",
       [&] { return std::vector{unpack_in_child(archive, out, std::nullopt, side_by_side)}; }},
      {"extract_archive one entry after the other",
       [&] { return std::vector{unpack_in_child(archive, out, 0u, in_order)}; }},
  };
  const auto done = vq::bench::paired_rounds(rounds, sides, [&] {
    fs::remove_all(out);
    fs::create_directories(out);
  });
  fs::remove_all(out);

  const auto peak_in = [&](const std::vector<long>& peaks, std::size_t round) {
    return static_cast<double>(peaks.at(round)) / 1024.0;
  };
  const double ratio = vq::bench::median_of(
      done, [&](std::size_t r) { return peak_in(side_by_side, r) / peak_in(in_order, r); });
  const auto describe = [&](const std::vector<long>& peaks, std::size_t side) {
    const double mib = vq::bench::median_of(done, [&](std::size_t r) { return peak_in(peaks, r); });
    const auto times = vq::bench::median_times(done, [&](std::size_t r) { return done.at(side, r); });
    return fmt::format("peak {:.1f} MiB, {}", mib, vq::bench::describe(times));
  };
  const bool ok = vq::bench::row(
      fmt::format("peak memory of unpacking 120,000 tiny files, {} workers vs one entry after the other "
                  "(median of {} paired rounds)",
                  workers, rounds),
      fmt::format("{:.2f}x", ratio), fmt::format("<= {:.2f}x", BAR), ratio <= BAR, describe(side_by_side, 0),
      describe(in_order, 1), done);
  return ok ? 0 : 1;
}
