// The runtime's threads: side-by-side work that runs at once on threads of its own, the first exception
// passed on, the niceness they run at, the usable cores, and work done without threads that cannot start.

#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/support.hpp"

namespace vq {
namespace {

// Work shared out as the runtime expects: every call takes items until none is left, and notes the
// threads that took them.
struct SharedWork {
  std::atomic<int> next{0};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  int done = 0;

  void operator()(int items) {
    for (; next.fetch_add(1) < items;) {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      ++done;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

// Every thread asked for runs at the same time as the others, none of them the caller's.
TEST(RunSideBySide, RunsTheWorkOnThreadsOfItsOwnAtOnce) {
  std::mutex mutex;
  std::condition_variable all_there;
  std::set<std::thread::id> threads;
  runtime::run_side_by_side(4, [&] {
    std::unique_lock lock(mutex);
    threads.insert(std::this_thread::get_id());
    all_there.notify_all();
    all_there.wait_for(lock, std::chrono::seconds(10), [&] { return threads.size() == 4; });
  });
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));

  bool ran = false;
  runtime::run_side_by_side(0, [&] { ran = true; });
  EXPECT_FALSE(ran);
}

// An exception on one thread reaches the caller once the others have ended their share.
TEST(RunSideBySide, PassesTheFirstExceptionOnAfterAllThreadsEnded) {
  std::atomic<int> calls{0}, finished{0};
  EXPECT_THROW(runtime::run_side_by_side(3,
                                         [&] {
                                           if (calls.fetch_add(1) == 0) throw std::runtime_error("broken");
                                           std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                           ++finished;
                                         }),
               std::runtime_error);
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(finished.load(), 2);
}

TEST(RunSideBySide, ThreadsRunAtTheNicenessAskedForRelativeToTheStarter) {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  for (const int step : {0, 5, 40}) {
    std::atomic<int> seen{-100};
    runtime::run_side_by_side(1, [&] { seen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); },
                              {.niceness = step});
    EXPECT_EQ(seen.load(), std::min(19, own + step)) << step;
  }
}

TEST(UsableCores, FollowsTheAffinityMask) {
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  EXPECT_EQ(runtime::usable_cores(), static_cast<unsigned>(CPU_COUNT(&cpus)));
  const test::OnOneCore one;
  EXPECT_EQ(runtime::usable_cores(), 1u);
}

// A thread that cannot start is done without: the threads that did start do the work, and when none
// did, the calling thread does it, for side-by-side work, for a spawned task and for the pool alike.
// Each case runs in a fresh process of its own, whose address space is limited.
TEST(ThreadsThatCannotStart, LeaveTheWorkToThoseThatDidOrToTheCaller) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::leave_room_for(1.5);
        SharedWork work;
        runtime::run_side_by_side(4, [&] { work(50); });
        const bool one_other = work.threads.size() == 1 && !work.threads.contains(std::this_thread::get_id());
        std::_Exit(work.done == 50 && one_other ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        test::leave_room_for(0);
        SharedWork work;
        runtime::run_side_by_side(4, [&] { work(50); });
        if (work.done != 50 || work.threads != std::set{std::this_thread::get_id()}) std::_Exit(1);
        std::thread::id spawned;
        runtime::spawn([&] { spawned = std::this_thread::get_id(); });
        if (spawned != std::this_thread::get_id()) std::_Exit(2);
        const auto pooled = runtime::blocking<std::thread::id>([] { return std::this_thread::get_id(); });
        std::_Exit(pooled.ok() && *pooled == std::this_thread::get_id() ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vq
