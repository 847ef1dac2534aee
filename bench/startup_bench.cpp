// The window's start-up and its idle cost, under Xvfb:
// - start-up: from starting vantor-quell-launcher to the page being loaded. The page asks for an
//   update check as soon as its script has run, so the observable is the first request for the
//   manifest reaching a local release server (polled every millisecond);
// - idle: the processor time (user + system, /proc/PID/stat) the launcher and every process it started
//   (the web content and network processes) use over 5 seconds after the page has finished its check.
//
//   startup_bench [work folder] [runs]   (default: a temporary folder, 5 runs after one warm-up run)
//
// Without an X display of its own making the program starts itself again under `xvfb-run -a`, so the
// display server is up before the first measured start and is not part of the time. Prints the
// median start-up and the median idle use; exits 1 when the idle bar is missed.

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "product/constants.hpp"
#include "support/release.hpp"
#include "support/support.hpp"
#include "work_folder.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* UNDER_XVFB = "VQ_STARTUP_BENCH_UNDER_XVFB";
constexpr auto IDLE_SPAN = 5s;
// The processor time the launcher may use while idle, as a share of one core: 50 ms over 5 s, five
// of the kernel's 10 ms ticks. The program's own threads do not wake at all when idle; what remains
// is the web engine's housekeeping (its memory-pressure poller in the launcher process, collector
// timers in the web process), a few ticks.
constexpr double IDLE_BAR_PERCENT = 1.0;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The name, the parent process and the processor ticks (user + system) of a process, from
// /proc/PID/stat.
struct ProcStat {
  std::string name;
  pid_t parent = 0;
  unsigned long long ticks = 0;
};

bool read_stat(pid_t pid, ProcStat& out) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(in, text)) return false;
  // The command name is in parentheses and may hold blanks; the fields are counted after it.
  const auto close = text.rfind(')');
  const auto open = text.find('(');
  if (close == std::string::npos || open == std::string::npos || open > close) return false;
  out.name = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  std::vector<std::string> values;
  while (fields >> field) values.push_back(field);
  // After the name: state(3) ppid(4) … utime(14) stime(15).
  if (values.size() < 13) return false;
  out.parent = static_cast<pid_t>(std::stol(values[1]));
  out.ticks = std::stoull(values[11]) + std::stoull(values[12]);
  return true;
}

// `root` and all its descendants now alive.
std::map<pid_t, ProcStat> process_tree(pid_t root) {
  std::map<pid_t, ProcStat> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcStat stat;
    if (read_stat(static_cast<pid_t>(std::stol(name)), stat)) all[static_cast<pid_t>(std::stol(name))] = stat;
  }
  std::map<pid_t, ProcStat> tree;
  std::set<pid_t> members{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, stat] : all) {
      if (!members.count(pid) && members.count(stat.parent)) members.insert(pid), grew = true;
    }
  }
  for (pid_t pid : members) {
    if (all.count(pid)) tree[pid] = all[pid];
  }
  return tree;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> args, vars;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), vars.data()) != 0) return -1;
  return pid;
}

// Ends the launcher and whatever it started that outlives it.
void stop(pid_t launcher) {
  const auto tree = process_tree(launcher);
  ::kill(launcher, SIGTERM);
  const auto deadline = Clock::now() + 5s;
  int status = 0;
  while (::waitpid(launcher, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(launcher, SIGKILL);
      ::waitpid(launcher, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  for (const auto& [pid, stat] : tree) {
    if (pid != launcher) ::kill(pid, SIGKILL);
  }
}

struct Run {
  double loaded = 0;        // seconds from the start to the manifest request
  double checked = 0;       // seconds to the request of the manifest's signature
  double idle_percent = 0;  // processor time over the idle span, percent of one core
  std::string idle_by_process;
};

bool measure(const fs::path& launcher, const fs::path& home, const vq::test::ReleaseServer& server,
             Run& run) {
  const std::string manifest = std::string(vq::test::ReleaseServer::MANIFEST_PATH);
  const std::size_t seen_before = server.request_count(manifest);
  const std::size_t signatures_before = server.request_count(manifest + ".minisig");
  fs::remove_all(home / "data");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    for (const char* replaced : {"HOME=", "VANTOR_QUELL_", "XDG_"}) {
      if (var.rfind(replaced, 0) == 0) goto skip;
    }
    env.push_back(var);
  skip:;
  }
  env.push_back("HOME=" + home.string());
  env.push_back(fmt::format("{}={}", vq::ENV_MANIFEST_URL, server.manifest_url()));
  env.push_back(fmt::format("{}={}", vq::ENV_DATA_DIR, (home / "data").string()));

  const auto start = Clock::now();
  const pid_t pid = spawn({launcher.string()}, env);
  if (pid < 0) return std::fprintf(stderr, "cannot start %s\n", launcher.c_str()), false;
  const auto deadline = start + 60s;
  const auto count_above = [&](const std::string& target, std::size_t before) {
    while (server.request_count(target) <= before) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  bool ok = count_above(manifest, seen_before);
  run.loaded = seconds(Clock::now() - start);
  ok = ok && count_above(manifest + ".minisig", signatures_before);
  run.checked = seconds(Clock::now() - start);
  if (ok) {
    // The page shows the check's outcome right after the signature arrives; then it has nothing to do
    // but the engine's tidying up after a load.
    std::this_thread::sleep_for(3s);
    const auto before = process_tree(pid);
    const auto from = Clock::now();
    std::this_thread::sleep_for(IDLE_SPAN);
    const auto after = process_tree(pid);
    const double span = seconds(Clock::now() - from);
    const double tick_percent = 100.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / span;
    for (const auto& [p, stat] : after) {
      const auto was = before.find(p);
      const auto ticks = stat.ticks - (was == before.end() ? 0 : std::min(was->second.ticks, stat.ticks));
      run.idle_percent += static_cast<double>(ticks) * tick_percent;
      run.idle_by_process += fmt::format("{}{} {:.2f}%", run.idle_by_process.empty() ? "" : ", ", stat.name,
                                         static_cast<double>(ticks) * tick_percent);
    }
  } else {
    std::fprintf(stderr, "the page did not finish its update check within 60 s\n");
  }
  stop(pid);
  return ok;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv(UNDER_XVFB)) {
    ::setenv(UNDER_XVFB, "1", 1);
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                            const_cast<char*>("-screen 0 1280x1024x24")};
    std::string self = fs::canonical("/proc/self/exe").string();
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("xvfb-run", args.data());
    std::perror("xvfb-run");
    return 2;
  }

  const fs::path launcher = fs::path(VQ_LAUNCHER);
  if (!fs::exists(launcher)) return std::fprintf(stderr, "%s is not built\n", launcher.c_str()), 2;
  const vq::bench::WorkFolder work_folder(argc, argv);
  const fs::path& work = work_folder.path();
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  fs::create_directories(work / "home");

  // A release whose launcher is the running version and whose client nothing serves: the check finds
  // a client to install and the page shows it, as on a first start.
  vq::test::ReleaseServer server;
  server.publish(vq::test::make_manifest("1.4.0", std::string(vq::LAUNCHER_VERSION)));

  std::vector<Run> results;
  for (int i = 0; i <= runs; ++i) {
    Run run;
    if (!measure(launcher, work / "home", server, run)) return 2;
    std::printf("run %d%s: page loaded %.3fs, update check answered %.3fs, idle %.2f%% of a core (%s)\n", i,
                i == 0 ? " (warm-up, not counted)" : "", run.loaded, run.checked, run.idle_percent,
                run.idle_by_process.c_str());
    std::fflush(stdout);
    if (i > 0) results.push_back(run);
  }
  std::vector<double> loaded, checked, idle;
  for (const auto& r : results) {
    loaded.push_back(r.loaded);
    checked.push_back(r.checked);
    idle.push_back(r.idle_percent);
  }
  const double worst_idle = *std::max_element(idle.begin(), idle.end());
  std::printf(
      "\nmedian of %d runs: page loaded %.3fs, update check answered %.3fs; idle %.2f%% of a core (worst "
      "%.2f%%)\n",
      runs, median(loaded), median(checked), median(idle), worst_idle);
  std::printf("ROW\tstart-up to page loaded (Xvfb, median of %d)\t%.3f s\tno bar\t-\n", runs, median(loaded));
  const bool idle_ok = median(idle) <= IDLE_BAR_PERCENT;
  std::printf(
      "ROW\tidle CPU after load (5 s, median of %d)\t%.2f%% of a core (worst %.2f%%)\t<= %.1f%%\t%s\n", runs,
      median(idle), worst_idle, IDLE_BAR_PERCENT, idle_ok ? "PASS" : "MISS");
  return idle_ok ? 0 : 1;
}
