// syscall-trap: kills a running program with SIGKILL at one exact file operation.
//
//   syscall-trap PID KIND:GLOB[@N]
//
// KIND is one of
//   open    a successful open of a file for writing (created, truncated or opened writable)
//   write   a successful write of at least one byte to a descriptor opened on such a file
//   rename  a successful rename whose target is the file
//   link    a successful hard link whose new name is the file
//   mkdir   a successful creation of a folder
// GLOB is matched (fnmatch) against the last component of the path; N counts matches (default 1).
//
// The program attaches to every thread of PID (and to every thread created later), lets each system
// call run, and at the exit of the N-th matching one sends SIGKILL while the thread that made the call
// is still held: that thread never runs another instruction, so the operation that would have
// followed (the next rename of an installation, the rename of a finished temporary file) cannot
// happen. Other threads run on until the signal lands, a few microseconds later.
//
// Output on standard output, one line each: "attached" once every thread is traced; then either
// "killed after SYSCALL PATH" (exit 0) or "ended without a match" (exit 1). Exit 3: the process
// cannot be traced here. The program ends itself after 120 seconds; the kernel then kills the traced
// process as well, so nothing is left running.

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

enum class Kind { Open, Write, Rename, Link, Mkdir };

struct Rule {
  Kind kind = Kind::Open;
  std::string glob;
  long count = 1;
};

bool parse_rule(const std::string& text, Rule& rule) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string kind = text.substr(0, colon);
  std::string rest = text.substr(colon + 1);
  static const std::map<std::string, Kind> kinds = {{"open", Kind::Open},
                                                    {"write", Kind::Write},
                                                    {"rename", Kind::Rename},
                                                    {"link", Kind::Link},
                                                    {"mkdir", Kind::Mkdir}};
  const auto it = kinds.find(kind);
  if (it == kinds.end()) return false;
  rule.kind = it->second;
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    char* end = nullptr;
    rule.count = std::strtol(rest.c_str() + at + 1, &end, 10);
    if (*end != '\0' || rule.count < 1) return false;
    rest.resize(at);
  }
  rule.glob = rest;
  return !rule.glob.empty();
}

std::string last_component(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A NUL-terminated text from the stopped thread's memory (at most 4096 bytes).
std::string read_text(pid_t tid, std::uint64_t address) {
  std::string out;
  while (out.size() < 4096) {
    errno = 0;
    const long word = ::ptrace(PTRACE_PEEKDATA, tid, reinterpret_cast<void*>(address + out.size()), nullptr);
    if (errno != 0) break;
    char bytes[sizeof word];
    std::memcpy(bytes, &word, sizeof word);
    for (char c : bytes) {
      if (c == '\0') return out;
      out.push_back(c);
    }
  }
  return out;
}

std::uint64_t read_word(pid_t tid, std::uint64_t address) {
  errno = 0;
  const long word = ::ptrace(PTRACE_PEEKDATA, tid, reinterpret_cast<void*>(address), nullptr);
  return errno == 0 ? static_cast<std::uint64_t>(word) : 0;
}

std::string syscall_name(long nr) {
  static const std::map<long, const char*> names = {
      {SYS_open, "open"},         {SYS_creat, "creat"},     {SYS_openat, "openat"},     {SYS_openat2, "openat2"},
      {SYS_write, "write"},       {SYS_pwrite64, "pwrite64"}, {SYS_writev, "writev"},   {SYS_pwritev, "pwritev"},
      {SYS_pwritev2, "pwritev2"}, {SYS_rename, "rename"},   {SYS_renameat, "renameat"}, {SYS_renameat2, "renameat2"},
      {SYS_link, "link"},         {SYS_linkat, "linkat"},   {SYS_mkdir, "mkdir"},       {SYS_mkdirat, "mkdirat"},
  };
  const auto it = names.find(nr);
  return it == names.end() ? std::to_string(nr) : it->second;
}

bool opens_for_writing(std::uint64_t flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

// What a call that is under way will do, noted at its entry and judged at its exit.
struct Pending {
  long nr = -1;
  Kind kind = Kind::Open;
  bool relevant = false;  // one of the kinds above (or a close, which only updates the table)
  std::string path;       // the path the rule is matched against
  bool writable_open = false;
  int fd = -1;            // write and close: the descriptor
};

class Tracer {
 public:
  Tracer(pid_t pid, Rule rule) : pid_(pid), rule_(std::move(rule)) {}

  // Attaches to every thread; threads created meanwhile are found by listing again.
  bool attach() {
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL;
    for (bool found = true; found;) {
      found = false;
      const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
      DIR* d = ::opendir(dir.c_str());
      if (!d) return false;
      while (const dirent* e = ::readdir(d)) {
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (tid <= 0 || traced_.count(tid)) continue;
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, reinterpret_cast<void*>(options)) != 0) {
          if (errno == ESRCH) continue;
          std::fprintf(stderr, "syscall-trap: cannot trace %d: %s\n", tid, std::strerror(errno));
          ::closedir(d);
          return false;
        }
        ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
        traced_.insert(tid);
        found = true;
      }
      ::closedir(d);
    }
    return true;
  }

  // Runs until the rule matched (0) or every traced thread ended (1).
  int run() {
    for (;;) {
      int status = 0;
      const pid_t tid = ::waitpid(-1, &status, __WALL);
      if (tid < 0) {
        if (errno == EINTR) continue;
        break;  // ECHILD: nothing traced is left
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        traced_.erase(tid);
        pending_.erase(tid);
        continue;
      }
      if (!WIFSTOPPED(status)) continue;
      traced_.insert(tid);
      const int sig = WSTOPSIG(status);
      const int event = status >> 16;
      int inject = 0;
      if (sig == (SIGTRAP | 0x80)) {
        if (on_syscall_stop(tid)) return finish();
      } else if (event == 0 && sig != SIGTRAP) {
        inject = sig;  // an ordinary signal: deliver it as it would have been
      }
      ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(inject)));
    }
    std::printf("ended without a match\n");
    std::fflush(stdout);
    return 1;
  }

 private:
  // True when this stop is the exit of the matching call.
  bool on_syscall_stop(pid_t tid) {
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) <= 0) return false;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      pending_[tid] = note_entry(tid, static_cast<long>(info.entry.nr), info.entry.args);
      return false;
    }
    if (info.op != PTRACE_SYSCALL_INFO_EXIT) return false;
    const auto it = pending_.find(tid);
    if (it == pending_.end()) return false;
    const Pending call = it->second;
    pending_.erase(it);
    if (!call.relevant || info.exit.is_error) return false;
    const std::int64_t rval = info.exit.rval;

    if (call.nr == SYS_close) {
      fds_.erase(call.fd);
      return false;
    }
    if (call.kind == Kind::Open) {
      // Every successful open is noted, so that writes can be traced back to their file.
      fds_[static_cast<int>(rval)] = call.path;
      if (!call.writable_open || rule_.kind != Kind::Open) return false;
      return matches(call.nr, call.path);
    }
    if (call.kind == Kind::Write) {
      const auto f = fds_.find(call.fd);
      if (rval <= 0 || f == fds_.end() || rule_.kind != Kind::Write) return false;
      return matches(call.nr, f->second);
    }
    if (call.kind != rule_.kind) return false;
    return matches(call.nr, call.path);
  }

  bool matches(long nr, const std::string& path) {
    if (::fnmatch(rule_.glob.c_str(), last_component(path).c_str(), 0) != 0) return false;
    if (++seen_ < rule_.count) return false;
    ::kill(pid_, SIGKILL);
    matched_ = syscall_name(nr) + " " + path;
    return true;
  }

  Pending note_entry(pid_t tid, long nr, const std::uint64_t* a) {
    Pending p;
    p.nr = nr;
    p.relevant = true;
    switch (nr) {
      case SYS_open:
        p.path = read_text(tid, a[0]);
        p.writable_open = opens_for_writing(a[1]);
        break;
      case SYS_creat:
        p.path = read_text(tid, a[0]);
        p.writable_open = true;
        break;
      case SYS_openat:
        p.path = read_text(tid, a[1]);
        p.writable_open = opens_for_writing(a[2]);
        break;
      case SYS_openat2:
        p.path = read_text(tid, a[1]);
        p.writable_open = opens_for_writing(read_word(tid, a[2]));  // struct open_how starts with flags
        break;
      case SYS_write:
      case SYS_pwrite64:
      case SYS_writev:
      case SYS_pwritev:
      case SYS_pwritev2:
        p.kind = Kind::Write;
        p.fd = static_cast<int>(a[0]);
        break;
      case SYS_close:
        p.fd = static_cast<int>(a[0]);
        break;
      case SYS_rename:
        p.kind = Kind::Rename;
        p.path = read_text(tid, a[1]);
        break;
      case SYS_renameat:
      case SYS_renameat2:
        p.kind = Kind::Rename;
        p.path = read_text(tid, a[3]);
        break;
      case SYS_link:
        p.kind = Kind::Link;
        p.path = read_text(tid, a[1]);
        break;
      case SYS_linkat:
        p.kind = Kind::Link;
        p.path = read_text(tid, a[3]);
        break;
      case SYS_mkdir:
        p.kind = Kind::Mkdir;
        p.path = read_text(tid, a[0]);
        break;
      case SYS_mkdirat:
        p.kind = Kind::Mkdir;
        p.path = read_text(tid, a[1]);
        break;
      default:
        p.relevant = false;
    }
    return p;
  }

  // The process is being killed; wait until every thread is gone, so that the caller finds the files
  // exactly as the kill left them.
  int finish() {
    for (;;) {
      int status = 0;
      const pid_t tid = ::waitpid(-1, &status, __WALL);
      if (tid < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (WIFSTOPPED(status)) ::ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr);
    }
    std::printf("killed after %s\n", matched_.c_str());
    std::fflush(stdout);
    return 0;
  }

  pid_t pid_;
  Rule rule_;
  std::set<pid_t> traced_;
  std::map<pid_t, Pending> pending_;
  std::map<int, std::string> fds_;  // the threads of one process share their descriptors
  long seen_ = 0;
  std::string matched_;
};

}  // namespace

int main(int argc, char** argv) {
  Rule rule;
  if (argc != 3 || !parse_rule(argv[2], rule)) {
    std::fprintf(stderr, "usage: syscall-trap PID open|write|rename|link|mkdir:GLOB[@N]\n");
    return 2;
  }
  ::alarm(120);
  Tracer tracer(static_cast<pid_t>(std::atoi(argv[1])), rule);
  if (!tracer.attach()) return 3;
  std::printf("attached\n");
  std::fflush(stdout);
  return tracer.run();
}
