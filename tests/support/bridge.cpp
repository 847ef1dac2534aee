// BridgeDriver: the bridge driver started with pipes on its standard streams, a thread reading each of its
// outputs, and its lines sorted into answers, events and the exit request.

#include "support/bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/json/json.hpp"

extern char** environ;

namespace vq::test {
namespace {

using Clock = std::chrono::steady_clock;

// Linear search over the members in order, so with a duplicated key the first one wins; returns
// null when the key is absent, and callers take that as "this kind of line does not carry that
// member".
const json::Value* member(const json::Value& object, std::string_view key) {
  for (const auto& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Reads errno when called, so it must run right after the failing call, before anything else can
// change errno.
std::string system_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

BridgeDriver::BridgeDriver(Env env, std::chrono::milliseconds timeout)
    : BridgeDriver(std::move(env), {VQ_BRIDGE_DRIVER}, timeout) {}

BridgeDriver::BridgeDriver(Env env, std::vector<std::string> command, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  // A driver that died must show up as a failed write, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  // The inherited variables only fill gaps: a value the test put in `env` for one of these names
  // is kept.
  for (const char* inherited : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(inherited); value && !env.count(inherited)) env[inherited] = value;
  }
  // `envp` points into the buffers of `entries`, so `entries` must stay alive and unchanged until
  // posix_spawn has run below.
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the parent's ends out of the driver; the dup2 actions give the driver its own
  // copies on 0, 1 and 2, which do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(system_error("pipe"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn takes argv[0] as a path and does not search PATH; it returns an error number
  // rather than setting errno, which is why strerror(rc) is used below.
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends were closed just above, so the readers see end of file once the driver, and
  // any program holding its descriptors, has closed them.
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // The readers are not started yet, so the three parent ends are closed here before throwing; the
  // destructor does not run for a constructor that throws.
  if (rc != 0) {
    ::close(in_);
    ::close(out_);
    ::close(err_);
    throw std::runtime_error("cannot start " + command[0] + ": " + std::strerror(rc));
  }
  out_thread_ = std::thread([this] { read_stdout(); });
  err_thread_ = std::thread([this] { read_stderr(); });
}

// The order matters: closing the input lets the driver see end of input; kill returns at once for
// a driver already reaped; stop_ lets both readers return at their next idle poll; and the
// descriptors are closed only after the joins, once no thread reads them.
BridgeDriver::~BridgeDriver() {
  close_input();
  kill();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  out_thread_.join();
  err_thread_.join();
  ::close(out_);
  ::close(err_);
}

std::uint64_t BridgeDriver::send(std::string_view cmd, std::string_view args_json,
                                 std::string_view extra_members) {
  // Ids start at 1 and rise by one per request; next_id_ is not under the lock. For example,
  // send("get_status") writes {"id":1,"cmd":"get_status","args":{}}.
  const std::uint64_t id = next_id_++;
  std::string line = "{\"id\":" + std::to_string(id) + ",\"cmd\":" + json::quote(cmd) + ",\"args\":";
  line += args_json;
  if (!extra_members.empty()) {
    line += ",";
    line += extra_members;
  }
  line += "}";
  send_line(line);
  return id;
}

void BridgeDriver::send_line(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  std::string_view rest = bytes;
  while (!rest.empty()) {
    // After close_input, in_ is -1 and no write is tried; that case is treated as a failed write.
    // give_up throws, so the loop never goes on with n <= 0; the lock is taken because give_up
    // reads lines_ and stderr_.
    const ssize_t n = in_ < 0 ? -1 : ::write(in_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::lock_guard lock(mutex_);
      give_up("cannot send " + bytes + (in_ < 0 ? "(input closed)" : system_error("")));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

BridgeDriver::Answer BridgeDriver::wait_answer(std::uint64_t id) {
  const std::string key = std::to_string(id);
  std::unique_lock lock(mutex_);
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    // Answers are never removed, so waiting twice for the same id returns the same answer.
    if (auto it = answers_.find(key); it != answers_.end()) return it->second;
    if (out_done_) give_up("the answer to request " + key + " (the driver ended)");
    // The deadline is fixed before the loop, so repeated wake-ups do not extend it; a wake-up by
    // notification loops back to check the map, and only a timeout past the deadline throws.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      give_up("the answer to request " + key + " (timed out)");
    }
  }
}

BridgeDriver::Answer BridgeDriver::call(std::string_view cmd, std::string_view args_json,
                                        std::string_view extra_members) {
  return wait_answer(send(cmd, args_json, extra_members));
}

BridgeDriver::Event BridgeDriver::next_event() {
  std::unique_lock lock(mutex_);
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    // events_taken_ is a cursor over events_, so events() still returns the events already taken
    // here.
    if (events_taken_ < events_.size()) return events_[events_taken_++];
    if (out_done_) give_up("event " + std::to_string(events_taken_ + 1) + " (the driver ended)");
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      give_up("event " + std::to_string(events_taken_ + 1) + " (timed out)");
    }
  }
}

std::vector<BridgeDriver::Event> BridgeDriver::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<int> BridgeDriver::exit_request() const {
  std::lock_guard lock(mutex_);
  return exit_request_;
}

std::vector<std::string> BridgeDriver::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string BridgeDriver::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

void BridgeDriver::close_input() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
}

// With block false, it polls every 5 ms until the deadline; with block true, waitpid waits and the
// deadline is ignored. A status of "killed by signal 9" is stored as 128 + 9 = 137. Returns false
// when waitpid fails with anything other than EINTR.
bool BridgeDriver::reap(bool block, Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (exit_status_) return true;
    }
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      std::lock_guard lock(mutex_);
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      changed_.notify_all();
      return true;
    }
    if (r < 0 && errno != EINTR) return false;
    if (!block) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

int BridgeDriver::wait_exit() {
  const auto deadline = Clock::now() + timeout_;
  if (!reap(false, deadline)) {
    std::lock_guard lock(mutex_);
    give_up("the driver to end (timed out)");
  }
  std::unique_lock lock(mutex_);
  // The output written before the end is still in the pipe: wait until the reader has taken it.
  changed_.wait_until(lock, deadline, [this] { return out_done_; });
  // The status is returned even when the wait above ran out before the reader finished.
  return *exit_status_;
}

void BridgeDriver::kill() {
  {
    std::lock_guard lock(mutex_);
    // Once reaped, the pid is not signalled again.
    if (exit_status_) return;
  }
  ::kill(pid_, SIGKILL);
  reap(true, Clock::now());
}

void BridgeDriver::read_stdout() {
  std::string pending;
  char buffer[65536];
  for (;;) {
    pollfd fd{out_, POLLIN, 0};
    // The 20 ms limit lets the reader notice stop_ or the driver's end even when no output comes.
    const int ready = ::poll(&fd, 1, 20);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      bool ended;
      {
        std::lock_guard lock(mutex_);
        ended = stop_ || exit_status_;
      }
      // After the end everything the driver wrote is in the pipe; once it is read, stop, even when a
      // program the driver started keeps the pipe open.
      if (ended && ::poll(&fd, 1, 0) == 0) {
        std::lock_guard lock(mutex_);
        out_done_ = true;
        changed_.notify_all();
        return;
      }
      continue;
    }
    // A poll error other than EINTR is treated as the end of output, the same as a read that
    // returns 0.
    const ssize_t n = ready < 0 ? -1 : ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::lock_guard lock(mutex_);
      out_done_ = true;
      changed_.notify_all();
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Each complete line goes to take_line without its line feed, and a partial line stays in
    // pending for the next read. For example, "a\nb" gives the line "a" and leaves "b"; text
    // without a final line feed at the end of output is never taken.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      take_line(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
  }
}

void BridgeDriver::read_stderr() {
  char buffer[4096];
  for (;;) {
    pollfd fd{err_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, 20);
    if (ready < 0 && errno == EINTR) continue;
    // Unlike the stdout reader, this one stops only on stop_, end of file or an error, and sets no
    // flag that anyone waits on.
    if (ready == 0) {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      continue;
    }
    const ssize_t n = ready < 0 ? -1 : ::read(err_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(mutex_);
    stderr_.append(buffer, static_cast<std::size_t>(n));
  }
}

void BridgeDriver::take_line(const std::string& line) {
  // Parsing happens before the lock is taken. Every line is kept raw, even when it is not JSON;
  // "id" is checked before "event", and "event" before "exit".
  auto parsed = json::parse(line);
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
  if (parsed && parsed->kind == json::Kind::Object) {
    if (const json::Value* id = member(*parsed, "id")) {
      // With neither "ok" nor "err" present, the answer stays ok false with an empty value; a
      // second line with the same id replaces the first.
      Answer answer{json::write(*id), false, {}};
      if (const json::Value* ok = member(*parsed, "ok")) {
        answer.ok = true;
        answer.value = json::write(*ok);
      } else if (const json::Value* err = member(*parsed, "err")) {
        // A string error is stored unquoted, and any other kind is stored as compact JSON.
        answer.value = err->kind == json::Kind::String ? err->text : json::write(*err);
      }
      answers_[answer.id] = std::move(answer);
    } else if (const json::Value* event = member(*parsed, "event")) {
      const json::Value* payload = member(*parsed, "payload");
      events_.push_back(Event{event->text, payload ? json::write(*payload) : "null"});
    } else if (const json::Value* code = member(*parsed, "exit")) {
      // Negative codes are read from the signed field and all others from the unsigned one.
      exit_request_ = code->negative ? static_cast<int>(code->i64) : static_cast<int>(code->u64);
    }
  }
  changed_.notify_all();
}

void BridgeDriver::give_up(const std::string& what) const {
  // Called with mutex_ held.
  std::string text = "bridge driver: waited for " + what + "\n--- output ---\n";
  // The message carries every stdout line so far and all of standard error, so a failing test
  // shows what the driver said.
  for (const auto& l : lines_) text += l + "\n";
  text += "--- standard error ---\n" + stderr_;
  throw std::runtime_error(text);
}

}  // namespace vq::test
