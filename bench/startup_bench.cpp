// The window's start-up and its idle cost, under Xvfb:
// - start-up: from starting vantor-quell-launcher to the page being loaded. The page asks for an
//   update check as soon as its script has run, so the observable is the first request for the
//   manifest reaching a local release server (polled every millisecond). The peer, in paired rounds
//   with it, is minimal-window: a WebKitGTK window whose page, loaded from memory, asks the same server
//   for something as soon as its script has run. Bar: at most 1.15x the peer's time;
// - idle: the processor time (user + system, /proc/PID/stat) the launcher and every process it started
//   (the web content and network processes) use over 5 seconds after the page has finished its check.
//
//   startup_bench [work folder] [rounds]   (default: a temporary folder, 7 rounds after one warm-up)
//
// Without an X display of its own making the program starts itself again under `xvfb-run -a`, so the
// display server is up before the first measured start and is not part of the time. Exits 1 when a
// bar is missed.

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

#include "paired.hpp"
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
  unsigned long long ticks = 0;  // user + system
  unsigned long long user = 0, system = 0;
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
  out.user = std::stoull(values[11]);
  out.system = std::stoull(values[12]);
  out.ticks = out.user + out.system;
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
  vq::bench::Times loaded;  // from the start to the first request; processor time of the whole tree
  double checked = 0;       // seconds to the request of the manifest's signature (launcher only)
  double idle_percent = 0;  // processor time over the idle span, percent of one core (launcher only)
  std::string idle_by_process;
};

vq::bench::Times tree_times(pid_t root) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  vq::bench::Times t;
  for (const auto& [pid, stat] : process_tree(root)) {
    t.user += static_cast<double>(stat.user) / tick;
    t.system += static_cast<double>(stat.system) / tick;
  }
  return t;
}

std::vector<std::string> environment(const fs::path& home, const vq::test::ReleaseServer& server) {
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
  env.push_back(fmt::format("{}={}", vq::product::ENV_MANIFEST_URL, server.manifest_url()));
  env.push_back(fmt::format("{}={}", vq::product::ENV_DATA_DIR, (home / "data").string()));
  return env;
}

// Starts `argv` and waits for the first new request of `target`; for the launcher (`launcher` set)
// also for the update check's end and then the idle span.
bool measure(const std::vector<std::string>& argv, const fs::path& home,
             const vq::test::ReleaseServer& server, const std::string& target, bool launcher, Run& run) {
  const std::string manifest = std::string(vq::test::ReleaseServer::MANIFEST_PATH);
  const std::size_t seen_before = server.request_count(target);
  const std::size_t signatures_before = server.request_count(manifest + ".minisig");
  fs::remove_all(home / "data");

  const auto start = Clock::now();
  const pid_t pid = spawn(argv, environment(home, server));
  if (pid < 0) return std::fprintf(stderr, "cannot start %s\n", argv[0].c_str()), false;
  const auto deadline = start + 60s;
  const auto count_above = [&](const std::string& what, std::size_t before) {
    while (server.request_count(what) <= before) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  bool ok = count_above(target, seen_before);
  run.loaded = tree_times(pid);
  run.loaded.elapsed = seconds(Clock::now() - start);
  if (launcher) {
    ok = ok && count_above(manifest + ".minisig", signatures_before);
    run.checked = seconds(Clock::now() - start);
  }
  if (ok && launcher) {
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
  } else if (!ok) {
    std::fprintf(stderr, "%s: no request of %s within 60 s\n", argv[0].c_str(), target.c_str());
  }
  stop(pid);
  return ok;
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

  const fs::path launcher = fs::path(VQ_LAUNCHER), peer = fs::path(VQ_MINIMAL_WINDOW);
  for (const auto& program : {launcher, peer}) {
    if (!fs::exists(program)) return std::fprintf(stderr, "%s is not built\n", program.c_str()), 2;
  }
  const vq::bench::WorkFolder work_folder(argc, argv);
  const fs::path& work = work_folder.path();
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  fs::create_directories(work / "home");

  // A release whose launcher is the running version and whose client nothing serves: the check finds
  // a client to install and the page shows it, as on a first start.
  vq::test::ReleaseServer server;
  server.publish(vq::test::make_manifest("1.4.0", std::string(vq::product::LAUNCHER_VERSION)));
  const std::string manifest = std::string(vq::test::ReleaseServer::MANIFEST_PATH), probe = "/probe";
  const std::string probe_url = server.url(probe);

  std::vector<Run> launcher_runs;
  const auto side = [&](std::vector<std::string> argv, const std::string& target, bool is_launcher) {
    return [&, argv, target, is_launcher] {
      Run run;
      if (!measure(argv, work / "home", server, target, is_launcher, run)) std::exit(2);
      if (is_launcher) launcher_runs.push_back(run);
      return std::vector{run.loaded};
    };
  };
  const std::vector<vq::bench::Side> sides{
      {"launcher", side({launcher.string()}, manifest, true)},
      {"minimal window", side({peer.string(), probe_url}, probe, false)},
  };
  // One warm-up round, not counted, brings both programs and the web engine into the page cache.
  vq::bench::paired_rounds(1, sides);
  launcher_runs.clear();
  const auto r = vq::bench::paired_rounds(rounds, sides);
  for (const auto& run : launcher_runs) {
    std::printf("launcher: page loaded %.3fs, update check answered %.3fs, idle %.2f%% of a core (%s)\n",
                run.loaded.elapsed, run.checked, run.idle_percent, run.idle_by_process.c_str());
  }

  std::vector<double> idle;
  for (const auto& run : launcher_runs) idle.push_back(run.idle_percent);
  const double worst_idle = *std::max_element(idle.begin(), idle.end());
  const double ratio =
      vq::bench::median_of(r, [&](std::size_t n) { return r.at(0, n).elapsed / r.at(1, n).elapsed; });
  const auto times = [&](std::size_t s) {
    return vq::bench::describe(vq::bench::median_times(r, [&](std::size_t n) { return r.at(s, n); }));
  };
  bool ok = vq::bench::row(
      fmt::format("start-up to page loaded vs a minimal WebKitGTK window (Xvfb, median of {} paired rounds)",
                  rounds),
      fmt::format("{:.2f}x", ratio), "<= 1.15x", ratio <= 1.15, times(0), times(1), r);
  ok &= vq::bench::row(fmt::format("idle CPU after load (5 s, median of {})", rounds),
                       fmt::format("{:.2f}% of a core (worst {:.2f}%)", vq::bench::median(idle), worst_idle),
                       fmt::format("<= {:.1f}%", IDLE_BAR_PERCENT),
                       vq::bench::median(idle) <= IDLE_BAR_PERCENT, "-", "-", r);
  return ok ? 0 : 1;
}
