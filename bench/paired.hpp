#pragma once
// Paired rounds, the one way every benchmark here compares the program with its peers.
//
// This machine is shared, and its page-cache writes are randomly several times slower for a while, for
// every program alike. A best-of-N taken separately per tool, in a fixed order, therefore gave PASS one
// hour and MISS the next for the same code. Instead, each round runs every side once, in an order that
// rotates from round to round (round r starts with side r mod n), the ratio is taken within the round,
// and the row reports the median of those ratios. User and system time are printed beside it, because
// they are much less disturbed by other load than elapsed time, and the load average of the rounds too,
// so that a disturbed figure shows as one.
//
// A benchmark prints one line per row for scripts/bench:
//   ROW<TAB>what<TAB>measured<TAB>bar<TAB>PASS|MISS<TAB>ours<TAB>peer<TAB>load
// A row shown for its figure alone has "-" for its bar and its result.

#include <fmt/format.h>
#include <sched.h>
#include <sys/resource.h>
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

namespace vq::bench {

// Elapsed, user and system seconds of one piece of work (or, from `now`, totals since some start).
struct Times {
  double elapsed = 0, user = 0, system = 0;
};

inline Times operator-(const Times& a, const Times& b) {
  return {a.elapsed - b.elapsed, a.user - b.user, a.system - b.system};
}
inline Times operator+(const Times& a, const Times& b) {
  return {a.elapsed + b.elapsed, a.user + b.user, a.system + b.system};
}

inline double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// The clock, and the processor time of this process and of the children it has waited for.
inline Times now() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
          seconds(self.ru_utime) + seconds(children.ru_utime),
          seconds(self.ru_stime) + seconds(children.ru_stime)};
}

// Runs `work` (which reports failure by returning false) here and returns its times; a failed run ends
// the benchmark, since a ratio with a failed side means nothing.
inline Times run_here(const std::function<bool()>& work) {
  const Times start = now();
  if (!work()) {
    std::fprintf(stderr, "a measured run failed\n");
    std::exit(2);
  }
  return now() - start;
}

// Runs a shell command and returns its times.
inline Times run_command(const std::string& command) {
  return run_here([&] {
    if (std::system(command.c_str()) == 0) return true;
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return false;
  });
}

// Runs `work` with this thread limited to cores 0 and 1, as `taskset -c 0,1` limits a program: the
// threads it starts and the programs it spawns meanwhile inherit the limit.
inline bool on_two_cores(const std::function<bool()>& work) {
  cpu_set_t before, two;
  CPU_ZERO(&two);
  CPU_SET(0, &two);
  CPU_SET(1, &two);
  if (sched_getaffinity(0, sizeof before, &before) != 0 || sched_setaffinity(0, sizeof two, &two) != 0) {
    std::fprintf(stderr, "cannot limit the benchmark to cores 0 and 1\n");
    std::exit(2);
  }
  const bool ok = work();
  sched_setaffinity(0, sizeof before, &before);
  return ok;
}

// How many cores this process may run on.
inline int usable_cores() {
  cpu_set_t cpus;
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
}

// The one-minute load average now.
inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

// One side of a comparison. A round of it returns the times of its phases, each counted from the start
// of the side's round (one phase for most sides; the whole update has body, verified and installed).
struct Side {
  std::string name;
  std::function<std::vector<Times>()> run;
};

struct Rounds {
  // times[side][round][phase]
  std::vector<std::vector<std::vector<Times>>> times;
  double load_min = 0, load_max = 0;

  const Times& at(std::size_t side, std::size_t round, std::size_t phase = 0) const {
    return times.at(side).at(round).at(phase);
  }
  std::size_t count() const { return times.empty() ? 0 : times.front().size(); }
};

// Runs `rounds` rounds of all sides in rotating order; `before_each` runs before every side's run
// (fresh folders, sync), outside the measurement. Every round is printed as it ends.
inline Rounds paired_rounds(int rounds, const std::vector<Side>& sides,
                            const std::function<void()>& before_each = {}) {
  Rounds result;
  result.times.resize(sides.size());
  result.load_min = result.load_max = load_average();
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t side = (static_cast<std::size_t>(round) + k) % sides.size();
      if (before_each) before_each();
      result.times[side].push_back(sides[side].run());
    }
    const double load = load_average();
    result.load_min = std::min(result.load_min, load);
    result.load_max = std::max(result.load_max, load);
    std::printf("round %d (load %.1f):", round + 1, load);
    for (std::size_t side = 0; side < sides.size(); ++side) {
      std::printf("  %s", sides[side].name.c_str());
      for (const Times& t : result.times[side].back()) std::printf(" %.2fs", t.elapsed);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return result;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median of a per-round figure.
inline double median_of(const Rounds& rounds, const std::function<double(std::size_t round)>& figure) {
  std::vector<double> values;
  for (std::size_t r = 0; r < rounds.count(); ++r) values.push_back(figure(r));
  return median(values);
}

// Medians of elapsed, user and system time of a per-round Times.
inline Times median_times(const Rounds& rounds, const std::function<Times(std::size_t round)>& times) {
  return {median_of(rounds, [&](std::size_t r) { return times(r).elapsed; }),
          median_of(rounds, [&](std::size_t r) { return times(r).user; }),
          median_of(rounds, [&](std::size_t r) { return times(r).system; })};
}

inline std::string describe(const Times& t) {
  return fmt::format("{:.2f}s (user {:.2f}, sys {:.2f})", t.elapsed, t.user, t.system);
}

// Prints the row for scripts/bench and returns whether it passed.
inline bool row(const std::string& what, const std::string& measured, const std::string& bar, bool pass,
                const std::string& ours, const std::string& peer, const Rounds& rounds) {
  std::printf("ROW\t%s\t%s\t%s\t%s\t%s\t%s\t%.1f-%.1f\n", what.c_str(), measured.c_str(), bar.c_str(),
              pass ? "PASS" : "MISS", ours.c_str(), peer.c_str(), rounds.load_min, rounds.load_max);
  std::fflush(stdout);
  return pass;
}

// Prints a row without a bar, for the figure alone.
inline void info_row(const std::string& what, const std::string& measured, const std::string& ours,
                     const std::string& peer, const Rounds& rounds) {
  std::printf("ROW\t%s\t%s\t-\t-\t%s\t%s\t%.1f-%.1f\n", what.c_str(), measured.c_str(), ours.c_str(),
              peer.c_str(), rounds.load_min, rounds.load_max);
  std::fflush(stdout);
}

}  // namespace vq::bench
