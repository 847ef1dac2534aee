// The task threads, the pool for blocking work and the pause between download attempts.

#include "platform/runtime/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace vq::runtime {
namespace {

// A small fixed pool; threads are started on first use and live until the process ends.
class BlockingPool {
 public:
  void submit(std::function<void()> job) {
    std::call_once(started_, [this] {
      const unsigned n = std::max(4u, std::thread::hardware_concurrency());
      for (unsigned i = 0; i < n; ++i) std::thread([this] { work(); }).detach();
    });
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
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

  std::once_flag started_;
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

void spawn(std::function<void()> task) { std::thread(std::move(task)).detach(); }

void submit_blocking(std::function<void()> job) { pool().submit(std::move(job)); }

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace vq::runtime
