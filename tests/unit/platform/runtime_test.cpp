// The runtime's threads: side-by-side work that runs at once on threads of its own, the first exception
// passed on, the niceness they run at, a thread's stack size and name, the usable cores, and threads that
// cannot start: work done without them, starts that answer the refusal, and the pool's pace of retrying.

#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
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

// A thread of its own takes the stack size and the name asked for before its work begins; the
// detached one runs on while the caller goes on, the other is waited for.
TEST(ThreadOfItsOwn, HasTheStackAndTheNameAskedFor) {
  struct Seen {
    std::thread::id thread;
    std::string name;
    std::size_t stack = 0;
  };
  const auto look = [](Seen& seen) {
    seen.thread = std::this_thread::get_id();
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen.name = name;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen.stack);
    pthread_attr_destroy(&attr);
  };
  // Larger than the default, so that no stack of the default size could pass for it.
  constexpr std::size_t STACK = 32 << 20;
  Seen joined;
  ASSERT_TRUE(runtime::run_on_thread([&] { look(joined); }, {.stack_size = STACK, .name = "joined-one"}));
  EXPECT_NE(joined.thread, std::this_thread::get_id());
  EXPECT_EQ(joined.name, "joined-one");
  EXPECT_GE(joined.stack, STACK);

  std::promise<Seen> detached;
  ASSERT_TRUE(runtime::start_thread(
      [&] {
        Seen seen;
        look(seen);
        detached.set_value(seen);
      },
      {.stack_size = STACK, .name = "detached-one"}));
  auto future = detached.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const Seen seen = future.get();
  EXPECT_NE(seen.thread, std::this_thread::get_id());
  EXPECT_EQ(seen.name, "detached-one");
  EXPECT_GE(seen.stack, STACK);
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

// What a child of the tests below answers: 0 when the runtime behaved, else the step that went wrong.
// Each runs in a fresh process of its own, whose address space is limited.

// The starts that answer: both fail with the system's text and number, and the work has not run.
int starts_that_answer_refused() {
  test::leave_room_for(0);
  bool ran = false;
  const Status detached = runtime::start_thread([&] { ran = true; });
  const Status joined = runtime::run_on_thread([&] { ran = true; }, {.name = "never"});
  for (const Status& started : {detached, joined}) {
    if (started.error() != "Resource temporarily unavailable (os error 11)") return 1;
    if (started.error_number() != EAGAIN) return 2;
  }
  return ran ? 3 : 0;
}

// The refused starts of `step`.
std::uint64_t refused_during(const std::function<void()>& step) {
  const std::uint64_t before = runtime::refused_thread_starts();
  step();
  return runtime::refused_thread_starts() - before;
}

// The pool's pace of trying again.
int pool_pace_with_every_start_refused() {
  const auto submit = [] { (void)runtime::blocking<int>([] { return 0; }); };
  test::leave_room_for(0);

  // The first job tries; the jobs of the next second only run, on the caller.
  const auto began = std::chrono::steady_clock::now();
  const std::uint64_t storm = refused_during([&] {
    for (int i = 0; i < 2000; ++i) submit();
  });
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  if (storm < 1 || storm > 1 + static_cast<std::uint64_t>(seconds.count())) return 1;

  // A second later the next job tries again: one refused start, the first thread the pool lacks.
  runtime::sleep_for(std::chrono::milliseconds(1100));
  if (refused_during(submit) != 1) return 2;

  // A thread that has ended lets the next job try at once. It runs while the limit is lifted for a
  // moment; the pool may then start one thread on the stack it left behind, but not two.
  const rlimit lifted{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &lifted) != 0) return 10;
  if (!runtime::run_on_thread([] {})) return 3;
  test::leave_room_for(0);
  return refused_during(submit) == 1 ? 0 : 4;
}

// A thread whose start is answered is not made up for: the answer is the system's failure, with its
// number, and the work has not run.
TEST(ThreadsThatCannotStart, AreTheFailureOfAStartThatAnswers) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(starts_that_answer_refused()), testing::ExitedWithCode(0), "");
}

// With no thread to be had, the pool does not try to start one for every job: after a refused start
// it tries again once a second has passed, or once a thread has ended (which may have freed what the
// start lacked). The refused starts are counted, not timed: however slow the machine, a second holds
// at most one.
TEST(ThreadsThatCannotStart, AreTriedAgainByThePoolOnceASecondOrOnceAThreadHasEnded) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(pool_pace_with_every_start_refused()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vq
