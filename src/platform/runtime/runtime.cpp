// The task threads, the pool for blocking work, the threads whose start is answered, and the pause
// between download attempts.

#include "platform/runtime/runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/os_error.hpp"

namespace vq::runtime {
namespace {

constexpr int LOWEST_PRIORITY = 19;
// How long the pool waits after a refused start before it tries again, unless a thread ends sooner.
constexpr std::chrono::seconds RETRY_PAUSE{1};

std::atomic<std::uint64_t> refused_starts{0};
std::atomic<std::uint64_t> ended_threads{0};

// The niceness a thread started with `options` takes: the starting thread's, plus the step.
int niceness_for(const ThreadOptions& options) {
  errno = 0;
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return std::min(LOWEST_PRIORITY, (errno == 0 ? base : 0) + options.niceness);
}

// What a new thread takes with it. Made by the starter, so that the new thread allocates nothing
// before its body runs.
struct Start {
  std::shared_ptr<std::function<void()>> body;
  std::string name;
  std::optional<int> niceness;
};

// An exception that leaves a thread's body ends the program, as it would on a thread of the standard
// library.
void* run_start(void* arg) noexcept {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) ::pthread_setname_np(::pthread_self(), start->name.c_str());
  if (start->niceness) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), *start->niceness);
  (*start->body)();
  start.reset();
  ended_threads.fetch_add(1, std::memory_order_release);
  return nullptr;
}

// The one place where the program starts a thread: detached, or joinable by the id it answers. The
// system's failure when it cannot start one (no thread or no memory to spare, or a stack size it does
// not take); the body has then not run.
Result<pthread_t> start_native(std::shared_ptr<std::function<void()>> body, const ThreadOptions& options,
                               bool detached) {
  std::unique_ptr<Start> start;
  try {
    start = std::make_unique<Start>(Start{std::move(body), options.name, std::nullopt});
  } catch (const std::bad_alloc&) {
    refused_starts.fetch_add(1, std::memory_order_relaxed);
    return os_failure(ENOMEM);
  }
  if (options.niceness != 0) start->niceness = niceness_for(options);
  pthread_attr_t attributes;
  int err = ::pthread_attr_init(&attributes);
  if (err == 0) {
    if (options.stack_size != 0) err = ::pthread_attr_setstacksize(&attributes, options.stack_size);
    if (err == 0 && detached) err = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t id{};
    if (err == 0) err = ::pthread_create(&id, &attributes, run_start, start.get());
    ::pthread_attr_destroy(&attributes);
    if (err == 0) {
      (void)start.release();  // the thread's own now
      return id;
    }
  }
  refused_starts.fetch_add(1, std::memory_order_relaxed);
  return os_failure(err);
}

// A small fixed pool; threads are started on first use and live until the process ends. Threads that
// cannot be started are tried again when more work comes, once RETRY_PAUSE has passed since the last
// refusal or a thread has ended since (which may have freed what the refused start lacked).
class BlockingPool {
 public:
  void submit(std::function<void()> job) {
    if (!has_threads()) {
      job();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Starts the threads still missing, when it is time to try; whether the pool has any.
  bool has_threads() {
    if (complete_.load(std::memory_order_acquire)) return true;
    std::lock_guard lock(start_mutex_);
    if (wanted_ == 0) wanted_ = std::max(4u, usable_cores());
    if (refused_ && !time_to_try_again()) return started_ > 0;
    const auto work = std::make_shared<std::function<void()>>([this] { this->work(); });
    for (; started_ < wanted_; ++started_) {
      if (!start_native(work, {}, true)) {
        refused_ = Refusal{Clock::now(), ended_threads.load(std::memory_order_acquire)};
        break;
      }
    }
    if (started_ == wanted_) complete_.store(true, std::memory_order_release);
    return started_ > 0;
  }

  bool time_to_try_again() const {
    return Clock::now() - refused_->at >= RETRY_PAUSE ||
           ended_threads.load(std::memory_order_acquire) != refused_->ended;
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  // The last refused start: when, and how many threads had ended by then.
  struct Refusal {
    Clock::time_point at;
    std::uint64_t ended = 0;
  };

  std::atomic<bool> complete_{false};  // every thread started
  std::mutex start_mutex_;
  unsigned wanted_ = 0, started_ = 0;  // guarded by start_mutex_
  std::optional<Refusal> refused_;     // guarded by start_mutex_
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

BlockingPool& pool() {
  // Never destroyed: pool threads may still be parked when the process exits.
  static auto* instance = new BlockingPool;
  return *instance;
}

}  // namespace

void spawn(std::function<void()> task) {
  const auto body = std::make_shared<std::function<void()>>(std::move(task));
  if (!start_native(body, {}, true)) (*body)();
}

Status start_thread(std::function<void()> body, ThreadOptions options) {
  auto started = start_native(std::make_shared<std::function<void()>>(std::move(body)), options, true);
  if (!started) return started.failure();
  return {};
}

Status run_on_thread(std::function<void()> body, ThreadOptions options) {
  auto started = start_native(std::make_shared<std::function<void()>>(std::move(body)), options, false);
  if (!started) return started.failure();
  ::pthread_join(*started, nullptr);
  return {};
}

std::uint64_t refused_thread_starts() {
  return refused_starts.load(std::memory_order_relaxed);
}

void run_side_by_side(unsigned count, const std::function<void()>& work, ThreadOptions options) {
  if (count == 0) return;
  std::mutex mutex;
  std::exception_ptr first;  // guarded by mutex
  const auto body = std::make_shared<std::function<void()>>([&] {
    try {
      work();
    } catch (...) {
      std::lock_guard lock(mutex);
      if (!first) first = std::current_exception();
    }
  });
  std::vector<pthread_t> threads;
  threads.reserve(count);  // nothing left to fail once the first thread runs
  for (unsigned i = 0; i < count; ++i) {
    auto thread = start_native(body, options, false);
    if (!thread) break;
    threads.push_back(*thread);
  }
  if (threads.empty()) (*body)();
  for (const pthread_t thread : threads) ::pthread_join(thread, nullptr);
  if (first) std::rethrow_exception(first);
}

unsigned usable_cores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                         ? CPU_COUNT(&cpus)
                         : static_cast<int>(std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(usable, 1));
}

void submit_blocking(std::function<void()> job) {
  pool().submit(std::move(job));
}

void sleep_for(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace vq::runtime
