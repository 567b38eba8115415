#include "common/sync/task.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/sync/blocking.hpp"
#include "common/sync/join_set.hpp"
#include "common/sync/mutex.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/oneshot.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/sync/semaphore.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"

namespace common::sync {
namespace {

using namespace testing;

awaitable<int> answer_after(Duration delay, int value) {
  co_await sleep(delay);
  co_return value;
}

template <typename T>
awaitable<bool> joins_in_time(JoinHandle<T>& handle, Duration limit = 5s) {
  auto result = co_await timeout(limit, handle.join());
  co_return result.has_value() && result->has_value();
}

awaitable<void> wait_forever(std::atomic<int>& live) {
  Tracked tracked(live);
  Notify never;
  co_await never.notified();
}

TEST(Task, JoinOfAFinishedTaskAnswersAtOnce) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    auto task = spawn(rt.executor(), answer_after(0ms, 42));
    EXPECT_TRUE(co_await eventually([&] { return task.is_finished(); }));
    auto joined = co_await timeout(10s, task.join());
    ZELK_CO_ASSERT_TRUE(joined.has_value() && joined->has_value());
    EXPECT_EQ(**joined, 42);
  }());
}

TEST(Task, ExceptionBecomesPanickedWithTheException) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto result = rt.block_on([&]() -> awaitable<std::expected<int, JoinError>> {
    auto task = spawn(rt.executor(), []() -> awaitable<int> {
      co_await sleep(1ms);
      throw std::runtime_error("boom");
    }());
    co_return co_await task.join();
  }());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_panic());
  EXPECT_EQ(result.error().display(), "task panicked");
  EXPECT_THROW(std::rethrow_exception(result.error().panic()), std::runtime_error);
}

// Abort through each handle kind ends the task as Cancelled, unwinds its frame and releases its
// lock.
TEST(Task, AbortUnwindsTheTaskAndReleasesWhatItHolds) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  for (const bool via_abort_handle : {false, true}) {
    SCOPED_TRACE(via_abort_handle ? "AbortHandle copy" : "JoinHandle");
    Mutex mutex;
    std::atomic<int> live = 0;
    rt.block_on([&]() -> awaitable<void> {
      auto task = spawn(rt.executor(), [](Mutex& m, std::atomic<int>& live) -> awaitable<void> {
        auto guard = co_await m.lock();
        co_await wait_forever(live);
      }(mutex, live));
      EXPECT_TRUE(co_await eventually([&] { return live.load() == 1; }));
      EXPECT_FALSE(mutex.try_lock());
      if (via_abort_handle) {
        AbortHandle copy = task.abort_handle();
        AbortHandle other = copy;
        other.abort();
      } else {
        task.abort();
      }
      auto joined = co_await timeout(30s, task.join());
      ZELK_CO_ASSERT_TRUE(joined.has_value());
      EXPECT_TRUE(!*joined && joined->error().is_cancelled());
      EXPECT_EQ(joined->error().display(), "task was cancelled");
      EXPECT_EQ(live.load(), 0);
      EXPECT_TRUE(mutex.try_lock().has_value());
    }());
  }
}

// An abort that comes before the task's first step: the task ends Cancelled without its body ever
// running (the lone worker is held by the caller until both the spawn and the abort are queued).
TEST(Task, AbortBeforeTheFirstStepEndsTheTaskUnstarted) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  std::atomic<bool> ran = false;
  rt.block_on([&]() -> awaitable<void> {
    auto task = spawn(rt.executor(), [](std::atomic<bool>& ran) -> awaitable<int> {
      ran.store(true);
      co_return 7;
    }(ran));
    task.abort();
    EXPECT_FALSE(task.is_finished());
    auto joined = co_await timeout(30s, task.join());
    ZELK_CO_ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(!*joined && joined->error().is_cancelled());
  }());
  EXPECT_FALSE(ran.load());
}

TEST(Task, AbortAfterTheEndKeepsTheValue) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    auto task = spawn(rt.executor(), answer_after(0ms, 7));
    EXPECT_TRUE(co_await eventually([&] { return task.is_finished(); }));
    task.abort();
    auto joined = co_await task.join();
    EXPECT_TRUE(joined && *joined == 7);
  }());
}

// A child spawned on the parent's own executor gets a strand of its own: it runs while the parent
// still occupies its strand (here by spinning on the thread, which real code must never do).
TEST(Task, ChildSpawnedOnTheCurrentExecutorRunsInParallel) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  const bool child_ran = rt.block_on([]() -> awaitable<bool> {
    std::atomic<bool> ran = false;
    auto child = spawn(co_await boost::asio::this_coro::executor,
                       [](std::atomic<bool>& ran) -> awaitable<void> {
                         co_await sleep(1ms);
                         ran = true;
                       }(ran));
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const bool in_time = ran.load();
    (void)co_await child.join();
    co_return in_time;
  }());
  EXPECT_TRUE(child_ran);
}

// Every awaitable of the kit that can wait without bound ends at an abort: the task joins as
// Cancelled, its frame unwinds and what it held is free again.
TEST(Task, AbortEndsEveryKindOfWait) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  Mutex mutex;
  RwLock rw_lock;
  Semaphore semaphore(0);
  auto [tx, rx] = oneshot::channel<int>();
  TaskManager manager(rt.executor(), std::chrono::hours(1));
  TaskHandle manager_handle = manager.handle();
  JoinSet<void> never_finishing;
  std::atomic<int> never_live = 0;
  rt.block_on([&]() -> awaitable<void> {
    never_finishing.spawn(rt.executor(), wait_forever(never_live));
    co_return;
  }());
  auto forever = spawn(rt.executor(), wait_forever(never_live));
  Interval interval(rt.executor(), std::chrono::hours(1));

  struct Case {
    const char* name;
    std::function<awaitable<void>()> wait;
  };
  const Case cases[] = {
      {"Mutex::lock behind a holder", [&]() -> awaitable<void> { (void)co_await mutex.lock(); }},
      {"RwLock::write behind a reader",
       [&]() -> awaitable<void> { (void)co_await rw_lock.write(); }},
      {"RwLock::read behind a waiting writer",
       [&]() -> awaitable<void> { (void)co_await rw_lock.read(); }},
      {"Semaphore::acquire", [&]() -> awaitable<void> { (void)co_await semaphore.acquire(1); }},
      {"oneshot receive", [&]() -> awaitable<void> { (void)co_await rx.receive(); }},
      {"JoinHandle::join", [&]() -> awaitable<void> { (void)co_await forever.join(); }},
      {"JoinSet::join_next",
       [&]() -> awaitable<void> { (void)co_await never_finishing.join_next(); }},
      {"Interval::tick", [&]() -> awaitable<void> { co_await interval.tick(); }},
      {"TaskHandle::shutdown_requested",
       [&]() -> awaitable<void> { co_await manager_handle.shutdown_requested(); }},
  };

  rt.block_on([&]() -> awaitable<void> {
    auto held = co_await mutex.lock();
    auto reader = co_await rw_lock.read();
    // A writer queued behind the reader, so that a later reader waits too.
    auto writer = spawn(rt.executor(),
                        [](RwLock& l) -> awaitable<void> { (void)co_await l.write(); }(rw_lock));
    co_await interval.tick();  // the first tick is at once; the next one is an hour away
    EXPECT_TRUE(co_await eventually([&] { return never_live.load() == 2; }));
    for (const auto& c : cases) {
      // No SCOPED_TRACE: its record is per thread, and the coroutine may resume on another.
      std::atomic<int> live = 0;
      auto task =
          spawn(rt.executor(), [](const Case& c, std::atomic<int>& live) -> awaitable<void> {
            Tracked tracked(live);
            co_await c.wait();
            ADD_FAILURE() << c.name << ": the wait ended without the abort";
          }(c, live));
      EXPECT_TRUE(co_await eventually([&] { return live.load() == 1; })) << c.name;
      co_await sleep(2ms);
      EXPECT_FALSE(task.is_finished()) << c.name;
      task.abort();
      auto joined = co_await timeout(30s, task.join());
      EXPECT_TRUE(joined.has_value()) << c.name << ": the abort did not end the wait";
      if (!joined) continue;
      EXPECT_TRUE(!*joined && joined->error().is_cancelled()) << c.name;
      EXPECT_EQ(live.load(), 0) << c.name;
    }
    // Nothing the aborted waiters queued for was kept: each lock is still served in turn.
    held.unlock();
    EXPECT_TRUE(mutex.try_lock().has_value());
    reader.unlock();
    EXPECT_TRUE(co_await joins_in_time(writer));
    EXPECT_TRUE(rw_lock.try_read().has_value());
    semaphore.add_permits(1);
    EXPECT_EQ(semaphore.available_permits(), 1u);
    EXPECT_TRUE(tx.send(1).has_value()) << "the receiver went away with the aborted task";
    forever.abort();
    never_finishing.abort_all();
    (void)co_await forever.join();
    (void)co_await never_finishing.join_next();
  }());
}

// The runtime's end aborts what still runs and waits for it, so frames are unwound (nothing leaks).
TEST(Runtime, DestructionAbortsRunningTasks) {
  std::atomic<int> live = 0;
  {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    for (int i = 0; i < 5; ++i) spawn(rt.executor(), wait_forever(live));
    rt.block_on(eventually([&] { return live.load() == 5; }));
  }
  EXPECT_EQ(live.load(), 0);
}

// A task that outlives the runtime's shutdown time (its blocking job runs on), with another job
// queued behind it: the runtime still ends, the running job is waited for, the queued one is
// dropped, and both tasks' frames are unwound rather than leaked.
TEST(Runtime, DestructionPastItsShutdownTimeWithBlockingJobsStillThere) {
  std::atomic<int> live = 0;
  std::atomic<bool> job_started = false;
  std::atomic<bool> job_finished = false;
  std::atomic<bool> queued_job_ran = false;
  {
    Runtime rt(RuntimeOptions{.worker_threads = 2,
                              .blocking_threads = 1,
                              .shutdown_timeout = std::chrono::milliseconds(20)});
    spawn(rt.executor(),
          [](std::atomic<int>& live, std::atomic<bool>& started,
             std::atomic<bool>& finished) -> awaitable<void> {
            Tracked tracked(live);
            co_await blocking([&] {
              started = true;
              // Long enough that the runtime's end surely begins while it runs, loaded or not:
              // the queued job must be dropped, not run once this one is done.
              std::this_thread::sleep_for(1s);
              finished = true;
            });
          }(live, job_started, job_finished));
    rt.block_on(eventually([&] { return job_started.load(); }));
    spawn(rt.executor(), [](std::atomic<int>& live, std::atomic<bool>& ran) -> awaitable<void> {
      Tracked tracked(live);
      co_await blocking([&] { ran = true; });
    }(live, queued_job_ran));
    rt.block_on(eventually([&] { return live.load() == 2; }));
  }
  EXPECT_TRUE(job_finished.load());
  EXPECT_FALSE(queued_job_ran.load());
  EXPECT_EQ(live.load(), 0);
}

// Tasks that keep spawning children while the runtime ends: a child spawned after the runtime
// started aborting is aborted too, so the end does not sit out the whole shutdown time. The
// parents keep a bounded crowd of children (refilled as the abort removes them), so the cost of
// the end does not grow with how long a loaded machine keeps the test thread from getting there;
// the shutdown time is set far above that and the bound at half of it, so only a task that
// escapes the abort fails it.
TEST(Runtime, DestructionAbortsTasksSpawnedWhileItAborts) {
  constexpr int kCrowd = 400;
  std::atomic<int> live = 0;
  std::optional<Runtime> rt;
  rt.emplace(RuntimeOptions{.worker_threads = 4, .shutdown_timeout = 20s});
  for (int i = 0; i < 4; ++i) {
    spawn(rt->executor(), [](std::atomic<int>& live) -> awaitable<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      for (;;) {
        if (live.load() < kCrowd) spawn(executor, wait_forever(live));
        co_await settle(1);
      }
    }(live));
  }
  rt->block_on(eventually([&] { return live.load() > 100; }));
  const auto start = std::chrono::steady_clock::now();
  rt.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(live.load(), 0);
}

// One worker per CPU the process may use: the affinity mask counts, not the machine's CPU count.
TEST(Runtime, DefaultWorkersFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  std::size_t workers = 0;
  {
    Runtime rt;
    workers = rt.worker_threads();
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(workers, 1u);
}

TEST(Runtime, BlockOnRethrowsAndReturnsValues) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  EXPECT_EQ(rt.block_on(answer_after(1ms, 3)), 3);
  EXPECT_THROW(rt.block_on([]() -> awaitable<void> {
    co_await sleep(1ms);
    throw std::logic_error("bad");
  }()),
               std::logic_error);
  EXPECT_EQ(rt.worker_threads(), 1u);
}

// ---- JoinSet ----

TEST(JoinSet, JoinsInFinishingOrderThenAnswersEmpty) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  rt.block_on([&]() -> awaitable<void> {
    JoinSet<int> set;
    set.spawn(rt.executor(), answer_after(60ms, 3));
    set.spawn(rt.executor(), answer_after(1ms, 1));
    set.spawn(rt.executor(), answer_after(30ms, 2));
    EXPECT_EQ(set.len(), 3u);
    EXPECT_FALSE(set.try_join_next().has_value());
    std::vector<int> order;
    while (auto next = co_await set.join_next()) {
      EXPECT_TRUE(next->has_value());
      if (next->has_value()) order.push_back(**next);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(set.is_empty());
    EXPECT_FALSE((co_await set.join_next()).has_value());
  }());
}

TEST(JoinSet, TryJoinNextSeesAFinishedTaskAndAbortAllCancelsTheRest) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  std::atomic<int> live = 0;
  rt.block_on([&]() -> awaitable<void> {
    JoinSet<void> set;
    set.spawn(rt.executor(), []() -> awaitable<void> { co_return; }());
    for (int i = 0; i < 3; ++i) set.spawn(rt.executor(), wait_forever(live));
    std::optional<JoinSet<void>::Result> first;
    EXPECT_TRUE(co_await eventually([&] { return (first = set.try_join_next()).has_value(); }));
    EXPECT_TRUE(first && first->has_value());
    EXPECT_TRUE(co_await eventually([&] { return live.load() == 3; }));
    set.abort_all();
    int cancelled = 0;
    while (auto next = co_await set.join_next())
      cancelled += (!*next && next->error().is_cancelled()) ? 1 : 0;
    EXPECT_EQ(cancelled, 3);
    EXPECT_EQ(live.load(), 0);
  }());
}

TEST(JoinSet, DestructionAbortsItsTasks) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  std::atomic<int> live = 0;
  rt.block_on([&]() -> awaitable<void> {
    {
      JoinSet<void> set;
      for (int i = 0; i < 4; ++i) set.spawn(rt.executor(), wait_forever(live));
      EXPECT_TRUE(co_await eventually([&] { return live.load() == 4; }));
    }
    EXPECT_TRUE(co_await eventually([&] { return live.load() == 0; }));
  }());
}

// Handles and sets dropped while their tasks finish on other threads: a task that ends after its
// JoinHandle or JoinSet is gone still ends cleanly, and one still in a set is aborted with it.
TEST(JoinSet, DroppedWhileItsTasksFinishOnOtherThreads) {
  Runtime rt(RuntimeOptions{.worker_threads = 8});
  std::atomic<int> live = 0;
  std::atomic<int> finished = 0;
  rt.block_on([&]() -> awaitable<void> {
    for (int round = 0; round < 100; ++round) {
      auto finishing = [](std::atomic<int>& live, std::atomic<int>& finished,
                          int rounds) -> awaitable<int> {
        Tracked tracked(live);
        co_await settle(rounds);
        finished.fetch_add(1);
        co_return rounds;
      };
      {
        JoinSet<int> set;
        for (int t = 0; t < 4; ++t) set.spawn(rt.executor(), finishing(live, finished, t));
        auto dropped = spawn(rt.executor(), finishing(live, finished, round % 3));
        co_await settle(round % 4);
        (void)set.try_join_next();
      }
      EXPECT_TRUE(co_await eventually([&] { return live.load() == 0; })) << "round " << round;
    }
  }());
  EXPECT_GT(finished.load(), 0);
}

// ---- blocking ----

bool on_runtime_thread(Runtime& rt) {
  return rt.executor().target<boost::asio::io_context::executor_type>()->running_in_this_thread();
}

TEST(Blocking, RunsOffTheRuntimeThreadsAndResumesOnTheCallersStrand) {
  Runtime rt(RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    EXPECT_TRUE(on_runtime_thread(rt));
    const auto caller = std::this_thread::get_id();
    auto [value, off_runtime, other_thread] = co_await blocking([&] {
      return std::tuple{std::string("done"), !on_runtime_thread(rt),
                        std::this_thread::get_id() != caller};
    });
    EXPECT_EQ(value, "done");
    EXPECT_TRUE(off_runtime);
    EXPECT_TRUE(other_thread);
    auto executor = co_await boost::asio::this_coro::executor;
    auto* strand = executor.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
    EXPECT_TRUE(strand != nullptr && strand->running_in_this_thread());
  }());
}

TEST(Blocking, ExceptionsReachTheCaller) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  EXPECT_THROW(rt.block_on(blocking([]() -> int { throw std::out_of_range("x"); })),
               std::out_of_range);
}

// An aborted caller still waits for its job: the job is never abandoned half-way.
TEST(Blocking, AbortedCallerWaitsForTheJobToEnd) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  std::atomic<bool> started = false;
  std::atomic<bool> finished = false;
  rt.block_on([&]() -> awaitable<void> {
    auto task =
        spawn(rt.executor(),
              [](std::atomic<bool>& started, std::atomic<bool>& finished) -> awaitable<void> {
                co_await blocking([&] {
                  started = true;
                  std::this_thread::sleep_for(50ms);
                  finished = true;
                });
                co_await sleep(1ms);
              }(started, finished));
    EXPECT_TRUE(co_await eventually([&] { return started.load(); }));
    task.abort();
    auto joined = co_await task.join();
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(!joined && joined.error().is_cancelled());
  }());
}

}  // namespace
}  // namespace common::sync
