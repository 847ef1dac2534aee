#pragma once
// The task runtime: every command call runs as a task on a thread of its own; blocking file work
// is handed to a pool and waited for; work can be shared out to threads side by side; a sleep serves
// the pause between download attempts; and a mutex carries the poisoned mark.
//
// Every thread of the program starts here; only the libraries start their own (the window toolkit and
// the web view, the transfer library's name lookups). The threads are of four kinds:
// - a task (spawn): a command call;
// - the pool's threads for blocking work (submit_blocking, blocking), started on first use and kept
//   until the process ends;
// - threads that share out work side by side (run_side_by_side), all ended when the call returns;
// - a thread whose start its caller must know of (start_thread, run_on_thread): start-up's context
//   thread with its larger stack, the reaper that waits for a started program to end, and the reader
//   that follows a download's writes, which must not queue behind the pool's jobs and whose caller
//   reads the file itself when it cannot start.
// A thread of the first three kinds that cannot be started is done without: the threads that did start
// do the work, and when none did, the calling thread does it itself, so work never waits for a thread
// that does not exist. The pool tries again to start the threads it lacks at most once a second, and
// at once after a thread has ended, so that a process short of threads does not spend its time on
// refused starts. A thread of the fourth kind that cannot be started is its caller's failure: its work
// has not run, and the caller answers for it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace vq::runtime {

// How a thread is started.
struct ThreadOptions {
  // Added to the starting thread's niceness (at most 19 in all): work that should yield the cores to
  // the window's thread runs at a lower priority.
  int niceness = 0;
  // The size of the thread's stack in bytes; 0 takes the system's default (as a rule the stack limit,
  // 8 MiB).
  std::size_t stack_size = 0;
  // The thread's name as the system shows it (at most 15 bytes), given before its work begins; empty
  // keeps the name it inherits.
  std::string name = {};
};

// Starts `body` on a thread of its own, detached, and returns at once. A thread that cannot be started
// is the system's failure, "{message} (os error N)"; `body` has then not run.
Status start_thread(std::function<void()> body, ThreadOptions options = {});

// Runs `body` on a thread of its own and waits for it to end; a thread that cannot be started is the
// failure as start_thread gives it, and `body` has not run.
Status run_on_thread(std::function<void()> body, ThreadOptions options = {});

// How many thread starts the system has refused since the process began. A process that runs short
// of threads or memory shows it here, and the pool's pace of trying again can be counted.
std::uint64_t refused_thread_starts();

// Starts a detached task; it runs to its end on its own thread, or on the calling thread when no
// thread can be started.
void spawn(std::function<void()> task);

// Runs `work` on `count` threads side by side and returns once every one has ended; with a count of 0
// it returns at once. Since fewer threads may start, `work` takes its share from what is left to do
// until nothing is, rather than a fixed part. An exception that ends `work` on a thread is thrown again
// here once all have ended (the first of them); the other threads are not stopped by it.
void run_side_by_side(unsigned count, const std::function<void()>& work, ThreadOptions options = {});

// The cores the calling thread may run on, as its affinity mask says (`taskset` limits them); at least 1.
unsigned usable_cores();

// Runs `work` on the pool for blocking work and waits for it. When the work ends by an exception
// instead of a result, the failure text names it (the text of a failed task, "task panicked").
template <class T>
Result<T> blocking(std::function<T()> work);

// The pool itself, type-erased: runs `job` on a pool thread, or on the calling thread when the pool
// has none and none can be started (so a job that waits for its submitter to go on needs a pool thread).
// After a refused start the pool tries again once a second has passed or a thread has ended, not
// before.
void submit_blocking(std::function<void()> job);

// The pause between attempts: the only timed wait of the program apart from HTTP timeouts.
void sleep_for(std::chrono::milliseconds duration);

// A mutual-exclusion lock with a poisoned mark: set when a holder leaves its scope by an exception;
// the lock still guards its data and can still be taken; nothing clears the mark.
template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(PoisonMutex& owner) : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Whether an earlier holder ended by a fatal error while holding the lock.
    bool poisoned() const { return owner_.poisoned_; }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    PoisonMutex& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // written and read only under mutex_
  T value_;
};

template <class T>
Result<T> blocking(std::function<T()> work) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  submit_blocking([promise, work = std::move(work)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        work();
        promise->set_value();
      } else {
        promise->set_value(work());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    if constexpr (std::is_void_v<T>) {
      future.get();
      return {};
    } else {
      return future.get();
    }
  } catch (const std::exception& e) {
    return fail(std::string("task panicked: ") + e.what());
  } catch (...) {
    return fail("task panicked");
  }
}

}  // namespace vq::runtime
