// The task threads, the pool for blocking work and the pause between download attempts.

#include "platform/runtime/runtime.hpp"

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
#include <system_error>
#include <thread>
#include <vector>

namespace vq::runtime {
namespace {

constexpr int LOWEST_PRIORITY = 19;

// The niceness a thread started with `options` takes: the starting thread's, plus the step.
int niceness_for(const ThreadOptions& options) {
  errno = 0;
  const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  return std::min(LOWEST_PRIORITY, (errno == 0 ? base : 0) + options.niceness);
}

// The one place where the program starts a thread. Nothing when the system cannot start one (no
// thread or no memory to spare); the body then has not run, and stays with the caller, who runs it
// elsewhere.
std::optional<std::thread> start_thread(const std::shared_ptr<std::function<void()>>& body,
                                        const ThreadOptions& options) {
  const int niceness = options.niceness == 0 ? 0 : niceness_for(options);
  try {
    return std::thread([body, niceness, lower = options.niceness != 0] {
      if (lower) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
      (*body)();
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// A small fixed pool; threads are started on first use and live until the process ends. Threads that
// cannot be started are tried again when more work comes.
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
  // Starts the threads still missing; whether the pool has any.
  bool has_threads() {
    if (complete_.load(std::memory_order_acquire)) return true;
    std::lock_guard lock(start_mutex_);
    if (wanted_ == 0) wanted_ = std::max(4u, usable_cores());
    const auto work = std::make_shared<std::function<void()>>([this] { this->work(); });
    for (; started_ < wanted_; ++started_) {
      auto thread = start_thread(work, {});
      if (!thread) break;
      thread->detach();
    }
    if (started_ == wanted_) complete_.store(true, std::memory_order_release);
    return started_ > 0;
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

  std::atomic<bool> complete_{false};  // every thread started
  std::mutex start_mutex_;
  unsigned wanted_ = 0, started_ = 0;  // guarded by start_mutex_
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
  if (auto thread = start_thread(body, {})) {
    thread->detach();
  } else {
    (*body)();
  }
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
  std::vector<std::thread> threads;
  threads.reserve(count);  // nothing left to fail once the first thread runs
  for (unsigned i = 0; i < count; ++i) {
    auto thread = start_thread(body, options);
    if (!thread) break;
    threads.push_back(std::move(*thread));
  }
  if (threads.empty()) (*body)();
  for (auto& thread : threads) thread.join();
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
