#include "common/sync/task.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/blocking.hpp"
#include "common/sync/detail/services.hpp"
#include "common/sync/join_set.hpp"
#include "common/sync/mutex.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/oneshot.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/sync/semaphore.hpp"
#include "common/sync/sync_test_peer.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"

namespace common::sync::detail {

// Runs a job's body as a pool thread does, without the pool: what the job still holds after `take`
// can then be seen whatever the pool thread's timing.
struct BlockingJobTestPeer {
  template <typename F>
  static auto executed(F fn) {
    auto job = std::make_shared<BlockingJob<F, std::invoke_result_t<F&>>>(std::move(fn));
    job->execute();
    return job;
  }
};

}  // namespace common::sync::detail

namespace common::sync {
namespace {

using namespace testing;

awaitable<int> answer_after(Duration delay, int value) {
  co_await sleep(delay);
  co_return value;
}

template <typename T>
awaitable<bool> task_joins_in_time(JoinHandle<T>& handle, Duration limit = 2min) {
  auto result = co_await timeout(limit, handle.join());
  co_return result.has_value() && result->has_value();
}

awaitable<void> wait_forever_tracked(std::atomic<int>& live) {
  Tracked tracked(live);
  Notify never;
  co_await never.notified();
}

TEST(Task, JoinOfAFinishedTaskAnswersAtOnce) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    auto task = spawn(rt.executor(), answer_after(0ms, 42));
    EXPECT_TRUE(co_await eventually([&] { return task.is_finished(); }));
    auto joined = co_await select_biased(task.join(), []() -> awaitable<void> { co_return; }());
    ZELK_CO_ASSERT_TRUE(joined.index() == 0 && std::get<0>(joined).has_value());
    EXPECT_EQ(*std::get<0>(joined), 42);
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
        co_await wait_forever_tracked(live);
      }(mutex, live));
      EXPECT_TRUE(co_await eventually([&] { return live.load() == 1; }));
      EXPECT_FALSE(SyncTestPeer::try_lock(mutex));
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
      EXPECT_TRUE(SyncTestPeer::try_lock(mutex).has_value());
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
// still occupies its strand (here by spinning on the thread, which real code must never do). With
// spread_handlers only: by default the child's first step waits in the spinning thread's own queue
// until the parent's handler returns (RuntimeOptions).
TEST(Task, ChildSpawnedOnTheCurrentExecutorRunsInParallel) {
  Runtime rt(RuntimeOptions{.worker_threads = 2, .spread_handlers = true});
  const bool child_ran = rt.block_on([]() -> awaitable<bool> {
    std::atomic<bool> ran = false;
    auto child = spawn(co_await boost::asio::this_coro::executor,
                       [](std::atomic<bool>& ran) -> awaitable<void> {
                         co_await sleep(1ms);
                         ran = true;
                       }(ran));
    // Bounded only so that a child that never runs beside its parent ends the test: a loaded
    // machine may keep the other worker off the CPU for a long while.
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (!ran && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const bool in_time = ran.load();
    (void)co_await child.join();
    co_return in_time;
  }());
  EXPECT_TRUE(child_ran);
}

// The callable is moved into the task: a coroutine lambda with owning captures, passed as it is,
// lives as long as the coroutine it started, after the full expression that made it is gone.
TEST(Task, SpawnOwnsItsCallableAndArguments) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    auto ex = rt.executor();
    auto captures =
        spawn(ex, [text = std::make_unique<std::string>("captured")]() -> awaitable<std::string> {
          co_await sleep(2ms);
          co_return *text;
        });
    auto arguments = spawn(
        ex,
        [](std::unique_ptr<std::string> text, std::string suffix) -> awaitable<std::string> {
          co_await sleep(2ms);
          co_return *text + suffix;
        },
        std::make_unique<std::string>("moved"), std::string(" in"));
    std::string named = "named";
    auto copied_callable = [copy = named]() -> awaitable<std::string> {
      co_await sleep(2ms);
      co_return copy;
    };
    auto from_lvalue = spawn(ex, copied_callable);
    auto void_task = spawn(ex, [flag = std::make_shared<int>(3)]() -> awaitable<void> {
      co_await sleep(2ms);
      *flag += 1;
    });
    JoinSet<std::string> set;
    set.spawn(ex, [text = std::make_unique<std::string>("in a set")]() -> awaitable<std::string> {
      co_await sleep(2ms);
      co_return *text;
    });

    struct Case {
      const char* name;
      JoinHandle<std::string>* handle;
      std::string expected;
    };
    Case cases[] = {{"lambda with owning captures", &captures, "captured"},
                    {"callable with moved arguments", &arguments, "moved in"},
                    {"lvalue callable is copied", &from_lvalue, "named"}};
    for (auto& c : cases) {
      auto joined = co_await c.handle->join();
      EXPECT_TRUE(joined && *joined == c.expected) << c.name;
    }
    EXPECT_TRUE((co_await void_task.join()).has_value());
    auto from_set = co_await set.join_next();
    EXPECT_TRUE(from_set && *from_set && **from_set == "in a set");
  }());
}

// A handle that has no task answers at once and does nothing.
TEST(Task, DefaultHandlesHaveNoTask) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  JoinHandle<int> empty;
  AbortHandle no_abort;
  empty.abort();
  no_abort.abort();
  EXPECT_TRUE(empty.is_finished());
  EXPECT_TRUE(no_abort.is_finished());
  EXPECT_TRUE(empty.abort_handle().is_finished());
  auto joined = rt.block_on(empty.join());
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled());
}

// Handles and sets may outlive the runtime their tasks ran on: aborting, asking and dropping them
// touches nothing of it, and the outcomes stay readable (joined here on another runtime).
TEST(Task, HandlesOutliveTheirRuntime) {
  std::atomic<int> live = 0;
  JoinHandle<std::string> finished;
  JoinHandle<void> unfinished;
  AbortHandle finished_abort;
  AbortHandle unfinished_abort;
  std::optional<JoinSet<int>> set;
  {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    finished = spawn(rt.executor(),
                     [text = std::string("kept")]() -> awaitable<std::string> { co_return text; });
    unfinished = spawn(rt.executor(), wait_forever_tracked, std::ref(live));
    finished_abort = finished.abort_handle();
    unfinished_abort = unfinished.abort_handle();
    set.emplace();
    AbortHandle quick = set->spawn(rt.executor(), answer_after(0ms, 5));
    set->spawn(rt.executor(), [](std::atomic<int>& live) -> awaitable<int> {
      co_await wait_forever_tracked(live);
      co_return 0;
    }(live));
    rt.block_on(eventually(
        [&] { return finished.is_finished() && quick.is_finished() && live.load() == 2; }));
  }
  EXPECT_EQ(live.load(), 0);
  for (const AbortHandle* handle : {&finished_abort, &unfinished_abort}) {
    handle->abort();
    EXPECT_TRUE(handle->is_finished());
  }
  finished.abort();
  unfinished.abort();
  set->abort_all();

  Runtime other(RuntimeOptions{.worker_threads = 1});
  auto value = other.block_on(finished.join());
  EXPECT_TRUE(value && *value == "kept");
  auto cancelled = other.block_on(unfinished.join());
  EXPECT_TRUE(!cancelled && cancelled.error().is_cancelled());
  int values = 0;
  int cancels = 0;
  while (auto next = set->try_join_next()) {
    if (*next) values += **next == 5 ? 1 : 0;
    if (!*next && next->error().is_cancelled()) ++cancels;
  }
  EXPECT_EQ(values, 1);
  EXPECT_EQ(cancels, 1);
  set.reset();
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
    never_finishing.spawn(rt.executor(), wait_forever_tracked(never_live));
    co_return;
  }());
  auto forever = spawn(rt.executor(), wait_forever_tracked(never_live));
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
    EXPECT_TRUE(SyncTestPeer::try_lock(mutex).has_value());
    reader.unlock();
    EXPECT_TRUE(co_await task_joins_in_time(writer));
    EXPECT_TRUE(SyncTestPeer::try_read(rw_lock).has_value());
    SyncTestPeer::add_permits(semaphore, 1);
    EXPECT_EQ(SyncTestPeer::available_permits(semaphore), 1u);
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
    for (int i = 0; i < 5; ++i) spawn(rt.executor(), wait_forever_tracked(live));
    rt.block_on(eventually([&] { return live.load() == 5; }));
  }
  EXPECT_EQ(live.load(), 0);
}

// A blocking job held until the test opens it, shared with the job so that it may outlive the
// test's frame (a cancelled caller no longer waits for its job).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> started = false;
  std::atomic<bool> finished = false;

  int pass() {
    started = true;
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return open; });
    finished = true;
    return 1;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

bool ends_within(const std::function<bool()>& done, Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The runtime's end is bounded by its shutdown time even while a blocking job runs on: the end
// comes while the job is still held, the job queued behind it never runs, both tasks' frames are
// unwound, and the held job still ends later on its own thread.
TEST(Runtime, DestructionIsBoundedWhileABlockingJobRunsOn) {
  auto running = std::make_shared<Gate>();
  auto queued_ran = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> live = 0;
  {
    Runtime rt(RuntimeOptions{.worker_threads = 2,
                              .blocking_threads = 1,
                              .shutdown_timeout = std::chrono::milliseconds(50)});
    spawn(rt.executor(), [running, &live]() -> awaitable<void> {
      Tracked tracked(live);
      co_await blocking([running] { running->pass(); });
    });
    rt.block_on(eventually([&] { return running->started.load(); }));
    spawn(rt.executor(), [queued_ran, &live]() -> awaitable<void> {
      Tracked tracked(live);
      co_await blocking([queued_ran] { *queued_ran = true; });
    });
    rt.block_on(eventually([&] { return live.load() == 2; }));
  }
  EXPECT_FALSE(running->finished.load()) << "the runtime's end waited for the blocking job";
  EXPECT_EQ(live.load(), 0);
  running->release();
  EXPECT_TRUE(ends_within([&] { return running->finished.load(); }, 30s));
  EXPECT_FALSE(queued_ran->load());
}

// The runtime's end sits out its whole shutdown time only when a task escapes its abort, which the
// runtime notes (testing::last_end_waited_out); set to minutes, so that a test with that fault
// ends at all, but in time.
constexpr auto kNeverEndingShutdown = std::chrono::minutes(2);

// Tasks that keep spawning children while the runtime ends: a child spawned after the runtime
// started aborting is aborted too, so the end does not sit out the whole shutdown time. The
// parents keep a bounded crowd of children (refilled as the abort removes them), so the cost of
// the end does not grow with how long a loaded machine keeps the test thread from getting there.
TEST(Runtime, DestructionAbortsTasksSpawnedWhileItAborts) {
  constexpr int kCrowd = 400;
  std::atomic<int> live = 0;
  std::optional<Runtime> rt;
  rt.emplace(RuntimeOptions{.worker_threads = 4, .shutdown_timeout = kNeverEndingShutdown});
  for (int i = 0; i < 4; ++i) {
    spawn(rt->executor(), [](std::atomic<int>& live) -> awaitable<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      for (;;) {
        if (live.load() < kCrowd) spawn(executor, wait_forever_tracked(live));
        co_await settle(1);
      }
    }(live));
  }
  rt->block_on(eventually([&] { return live.load() > 100; }));
  rt.reset();
  EXPECT_FALSE(common::sync::testing::last_end_waited_out())
      << "the runtime's end waited out its shutdown time for a task that escaped the abort";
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

// By default a handler that a runtime thread posts stays on that thread: a chain of hand-offs
// wakes no idle worker (RuntimeOptions::spread_handlers).
TEST(Runtime, AHandlerPostedOnAWorkerRunsOnThatWorker) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  const bool same = rt.block_on([]() -> awaitable<bool> {
    auto executor = co_await boost::asio::this_coro::executor;
    const auto first = std::this_thread::get_id();
    bool same = true;
    for (int i = 0; i < 200; ++i) {
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      same = same && std::this_thread::get_id() == first;
    }
    co_return same;
  }());
  EXPECT_TRUE(same);
}

// With spread_handlers the runtime is Asio's default: tasks handing wake-ups to each other across
// threads still lose none.
TEST(Runtime, SpreadHandlersRunsTasksAcrossItsWorkers) {
  Runtime rt(RuntimeOptions{.worker_threads = 4, .spread_handlers = true});
  const int rounds = rt.block_on([&rt]() -> awaitable<int> {
    Notify ping;
    Notify pong;
    auto peer = spawn(rt.executor(), [&ping, &pong]() -> awaitable<void> {
      for (int i = 0; i < 500; ++i) {
        co_await ping.notified();
        pong.notify_one();
      }
    });
    int done = 0;
    for (int i = 0; i < 500; ++i) {
      ping.notify_one();
      co_await pong.notified();
      ++done;
    }
    co_await peer.join();
    co_return done;
  }());
  EXPECT_EQ(rounds, 500);
}

// block_on on a thread of a runtime (its own or another's) is refused before the work runs, rather
// than blocking a worker that the work may need.
TEST(Runtime, BlockOnFromARuntimeThreadIsAnError) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  Runtime other(RuntimeOptions{.worker_threads = 2});
  struct Case {
    const char* name;
    Runtime* target;
  };
  const Case cases[] = {{"its own runtime", &rt}, {"another runtime", &other}};
  for (const auto& c : cases) {
    std::atomic<bool> ran = false;
    const bool refused = rt.block_on([&]() -> awaitable<bool> {
      try {
        c.target->block_on([](std::atomic<bool>& ran) -> awaitable<void> {
          ran = true;
          co_return;
        }(ran));
      } catch (const std::logic_error&) {
        co_return true;
      }
      co_return false;
    }());
    EXPECT_TRUE(refused) << c.name;
    EXPECT_FALSE(ran.load()) << c.name;
  }
}

// A task on a connection shard: where it runs, and whether the kit works there as on the main
// context.
struct ShardVisit {
  std::thread::id thread;
  std::thread::id main_thread;  // where a task it spawned on the main context ran
  bool stayed = false;          // resumed on its own thread after a blocking call and a join
  bool block_on_refused = false;
  int blocking_result = 0;
};

awaitable<void> visit_shard(Runtime& rt, ShardVisit& visit, std::atomic<int>& visited,
                            std::atomic<int>& live) {
  Tracked tracked(live);
  visit.thread = std::this_thread::get_id();
  try {
    rt.block_on(settle(1));
  } catch (const std::logic_error&) {
    visit.block_on_refused = true;
  }
  visit.blocking_result = co_await blocking([] { return 7; });
  auto on_main =
      co_await spawn(rt.executor(),
                     []() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); }())
          .join();
  if (on_main) visit.main_thread = *on_main;
  visit.stayed = std::this_thread::get_id() == visit.thread;
  visited.fetch_add(1);
  Notify never;
  co_await never.notified();
}

// Connections handed out in turn land on as many shards, each its own thread apart from the main
// context's; there the blocking pool, a hop to the main context and back, and the refusal of
// block_on work as on the main context, and the runtime's end aborts and awaits shard tasks too.
// A bare io_context has no shards: its own executor is handed out.
TEST(Runtime, ConnectionShardsRunTasksOnThreadsOfTheirOwnAndEndWithTheRuntime) {
  constexpr int kShards = 4;  // min(worker_threads, 4)
  std::atomic<int> live = 0;
  std::atomic<int> visited = 0;
  std::vector<ShardVisit> visits(2 * kShards);
  std::optional<Runtime> rt;
  rt.emplace(RuntimeOptions{.worker_threads = 4, .shutdown_timeout = kNeverEndingShutdown});
  for (auto& visit : visits) {
    spawn(connection_executor(rt->executor()), visit_shard(*rt, visit, visited, live));
  }
  rt->block_on(eventually([&] { return visited.load() == 2 * kShards; }));
  EXPECT_EQ(live.load(), 2 * kShards);
  std::set<std::thread::id> shard_threads;
  for (const auto& visit : visits) shard_threads.insert(visit.thread);
  EXPECT_EQ(shard_threads.size(), static_cast<std::size_t>(kShards));
  for (int i = 0; i < 2 * kShards; ++i) {
    const auto& visit = visits[static_cast<std::size_t>(i)];
    EXPECT_EQ(visit.thread, visits[static_cast<std::size_t>(i % kShards)].thread)
        << "connection " << i << " is not on shard " << i % kShards;
    EXPECT_TRUE(visit.block_on_refused) << i;
    EXPECT_EQ(visit.blocking_result, 7) << i;
    EXPECT_TRUE(visit.stayed) << i;
    EXPECT_FALSE(shard_threads.contains(visit.main_thread)) << i;
    EXPECT_NE(visit.main_thread, std::thread::id{}) << i;
  }
  rt.reset();
  EXPECT_FALSE(common::sync::testing::last_end_waited_out())
      << "the runtime's end waited out its shutdown time for a shard's task";
  EXPECT_EQ(live.load(), 0);

  boost::asio::io_context bare;
  const boost::asio::any_io_executor executor = bare.get_executor();
  EXPECT_TRUE(connection_executor(executor) == executor);
}

// ---- JoinSet ----

// The tasks are let finish one by one in an order unlike the spawn order; join_next follows the
// finishing order (ordered by events, not by timers), then answers empty.
TEST(JoinSet, JoinsInFinishingOrderThenAnswersEmpty) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  rt.block_on([&]() -> awaitable<void> {
    JoinSet<int> set;
    std::vector<oneshot::Sender<int>> releases;
    std::vector<AbortHandle> tasks;
    for (int i = 0; i < 3; ++i) {
      auto [tx, rx] = oneshot::channel<int>();
      releases.push_back(std::move(tx));
      tasks.push_back(set.spawn(
          rt.executor(),
          [](oneshot::Receiver<int> rx) -> awaitable<int> {
            auto value = co_await rx.receive();
            co_return value ? *value : -1;
          },
          std::move(rx)));
    }
    EXPECT_EQ(set.len(), 3u);
    EXPECT_FALSE(set.try_join_next().has_value());
    for (int i : {1, 2, 0}) {
      EXPECT_TRUE(releases[static_cast<std::size_t>(i)].send(i).has_value());
      EXPECT_TRUE(
          co_await eventually([&] { return tasks[static_cast<std::size_t>(i)].is_finished(); }));
    }
    std::vector<int> order;
    while (auto next = co_await set.join_next()) {
      EXPECT_TRUE(next->has_value());
      if (next->has_value()) order.push_back(**next);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(set.len(), 0u);
    EXPECT_FALSE((co_await set.join_next()).has_value());
  }());
}

TEST(JoinSet, TryJoinNextSeesAFinishedTaskAndAbortAllCancelsTheRest) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  std::atomic<int> live = 0;
  rt.block_on([&]() -> awaitable<void> {
    JoinSet<void> set;
    set.spawn(rt.executor(), []() -> awaitable<void> { co_return; }());
    for (int i = 0; i < 3; ++i) set.spawn(rt.executor(), wait_forever_tracked(live));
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
      for (int i = 0; i < 4; ++i) set.spawn(rt.executor(), wait_forever_tracked(live));
      EXPECT_TRUE(co_await eventually([&] { return live.load() == 4; }));
    }
    EXPECT_TRUE(co_await eventually([&] { return live.load() == 0; }));
  }());
}

// Handles and sets dropped while their tasks finish on other threads: a task that ends after its
// JoinHandle or JoinSet is gone still ends cleanly, and one still in a set is aborted with it.
TEST(JoinSet, DroppedWhileItsTasksFinishOnOtherThreads) {
  // Declared before the runtime, so they outlive it: a detached task of the last round may not
  // have started yet when `live` first reads 0, and runs while the runtime winds down.
  std::atomic<int> live = 0;
  std::atomic<int> finished = 0;
  Runtime rt(RuntimeOptions{.worker_threads = 8});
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

// wait_next does not answer "empty": it waits through an empty set until a task of it finishes.
// Beside another branch of a select that wins, it takes no finished task's result. Handlers spread
// over the workers, so that either branch wins in some rounds (on one thread, the other always).
TEST(JoinSet, WaitNextWaitsThroughAnEmptySetAndLosesNothingInASelect) {
  Runtime rt(RuntimeOptions{.worker_threads = 4, .spread_handlers = true});
  rt.block_on([&]() -> awaitable<void> {
    JoinSet<int> set;
    auto idle = co_await select(set.wait_next(), sleep(20ms));
    EXPECT_EQ(idle.index(), 1u) << "wait_next answered on an empty set";
    set.spawn(rt.executor(), answer_after(1ms, 4));
    auto first = co_await set.wait_next();
    EXPECT_TRUE(first && *first == 4);

    int wins[2] = {0, 0};
    for (int i = 0; i < 60; ++i) {
      set.spawn(rt.executor(), answer_after(0ms, i));
      auto result = co_await select(set.wait_next(), answer_after(0ms, -1));
      ++wins[result.index()];
      if (result.index() == 0) {
        auto& joined = std::get<0>(result);
        EXPECT_TRUE(joined && *joined == i) << "round " << i;
      } else {
        EXPECT_EQ(set.len(), 1u) << "round " << i;
        auto kept = co_await set.wait_next();
        EXPECT_TRUE(kept && *kept == i)
            << "the result was taken by the branch that lost, round " << i;
      }
      EXPECT_EQ(set.len(), 0u);
    }
    EXPECT_GT(wins[0], 0);
    EXPECT_GT(wins[1], 0);
  }());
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

std::size_t threads_of_this_process() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

// The pool starts a thread only for a job that finds every thread it has busy, and no more than
// its most: a runtime that makes no blocking call starts none, four jobs held at once take four,
// and a fifth waits for one of them instead of starting a thread of its own.
TEST(Blocking, ThePoolStartsThreadsAsJobsNeedThemUpToItsMost) {
  // A sanitizer's own thread, started with the process's first other thread, is counted before.
  std::thread([] {}).join();
  const std::size_t before = threads_of_this_process();
  Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 4});
  // One worker and its one connection shard.
  EXPECT_EQ(threads_of_this_process(), before + 2);

  std::mutex mu;
  std::condition_variable changed;
  std::size_t running = 0;
  bool release = false;
  auto held_job = [&] {
    std::unique_lock lock(mu);
    ++running;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  auto job = [&]() -> awaitable<void> { co_await blocking(held_job); };
  std::vector<common::sync::JoinHandle<void>> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back(common::sync::spawn(rt.executor(), job()));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return running == 4; }));
  }
  EXPECT_EQ(threads_of_this_process(), before + 2 + 4);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(running, 4u);
    release = true;
  }
  changed.notify_all();
  for (auto& j : jobs) EXPECT_TRUE(rt.block_on(j.join()));
  EXPECT_EQ(running, 5u);
  EXPECT_EQ(threads_of_this_process(), before + 2 + 4);
}

TEST(Blocking, ExceptionsReachTheCaller) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  EXPECT_THROW(rt.block_on(blocking([]() -> int { throw std::out_of_range("x"); })),
               std::out_of_range);
}

// An exception that holds a share of its thrower's state.
struct SharingError {
  std::shared_ptr<int> share;
};

// What a job captured, and the exception it threw, are gone when its caller resumes: the caller is
// the last owner of what it shared with the job, whether the job answered or threw.
TEST(Blocking, TheJobsCapturesAreGoneWhenTheCallerResumes) {
  Runtime rt(RuntimeOptions{.worker_threads = 4, .blocking_threads = 4});
  // Several callers at once, so that a pool thread is now and then descheduled between handing
  // back a value and letting go of its job.
  const auto caller = []() -> awaitable<int> {
    int kept = 0;
    for (int round = 0; round < 500; ++round) {
      auto shared = std::make_shared<int>(round);
      co_await blocking([shared] { return *shared; });
      if (shared.use_count() != 1) ++kept;
      try {
        co_await blocking([shared]() -> int { throw SharingError{shared}; });
      } catch (const SharingError&) {
      }
      if (shared.use_count() != 1) ++kept;
    }
    co_return kept;
  };
  std::vector<JoinHandle<int>> callers;
  for (int i = 0; i < 8; ++i) callers.push_back(spawn(rt.executor(), caller));
  for (auto& c : callers) {
    auto kept = rt.block_on(c.join());
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, 0) << "waits after which the job still held a share of the caller's state";
  }
}

// A job keeps nothing of what it handed back, however long a pool thread holds on to the job after
// its caller resumed: not a value whose type copies what it shares, not the exception it threw.
TEST(Blocking, TheJobKeepsNothingOfWhatItHandedBack) {
  auto shared = std::make_shared<int>(7);
  struct CopiedShare {
    const std::shared_ptr<int> share;  // const: moving the value copies it
  };
  auto answered = detail::BlockingJobTestPeer::executed([shared] { return CopiedShare{shared}; });
  EXPECT_EQ(*answered->take().share, 7);
  EXPECT_EQ(shared.use_count(), 1) << "the job still holds the value it handed back";

  auto threw =
      detail::BlockingJobTestPeer::executed([shared]() -> int { throw SharingError{shared}; });
  EXPECT_THROW(threw->take(), SharingError);
  EXPECT_EQ(shared.use_count(), 1) << "the job still holds the exception it handed back";
}

// A job on a thread of its own leaves the pool's threads to the others while it runs, and the
// runtime's end waits for it as for a job of the pool; once the pool has ended no such job starts.
TEST(Blocking, AJobOnItsOwnThreadTakesNoPoolThreadAndTheRuntimesEndWaitsForIt) {
  std::atomic<bool> ended{false};
  std::promise<void> release;
  {
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    auto held = std::make_shared<std::shared_future<void>>(release.get_future().share());
    ASSERT_TRUE(common::sync::start_on_own_thread(rt.executor(), [held, &ended] {
      held->wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ended = true;
    }));
    // The pool's one thread is free while the job is held.
    EXPECT_EQ(rt.block_on(blocking([] { return 7; })), 7);
    EXPECT_FALSE(ended);
    release.set_value();
  }
  EXPECT_TRUE(ended);

  boost::asio::io_context context;
  boost::asio::use_service<common::sync::detail::BlockingPool>(context).shutdown_within(
      std::chrono::seconds(1));
  bool ran = false;
  EXPECT_FALSE(common::sync::start_on_own_thread(context.get_executor(), [&ran] { ran = true; }));
  EXPECT_FALSE(ran);
}

// A job posted to the pool, for a caller that can wait for nothing, runs on the pool's own threads
// (however many are posted, no thread is started for them) and lets go of what it captured there;
// the runtime's end waits for it as for any pool job. Once the pool has ended, or with no pool,
// nothing runs and what it captured goes on the caller's thread.
TEST(Blocking, APostedJobRunsOnThePoolsThreadsAndLetsGoThere) {
  struct Where {
    std::mutex mu;
    std::set<std::thread::id> ran;
    std::set<std::thread::id> let_go;
    std::atomic<int> done{0};
  };
  auto where = std::make_shared<Where>();
  // Notes the thread it is destroyed on, once it has been moved into a job.
  struct Noted {
    std::shared_ptr<Where> where;
    bool live = true;
    Noted(std::shared_ptr<Where> w) : where(std::move(w)) {}
    Noted(Noted&& o) noexcept : where(o.where), live(std::exchange(o.live, false)) {}
    ~Noted() {
      if (!live) return;
      const std::lock_guard lock(where->mu);
      where->let_go.insert(std::this_thread::get_id());
    }
  };
  constexpr int kJobs = 200;
  std::atomic<bool> ended{false};
  {
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
    const OwnThreads pool(rt.executor());
    for (int i = 0; i < kJobs; ++i) {
      ASSERT_TRUE(pool.post([noted = Noted(where)]() mutable {
        {
          const std::lock_guard lock(noted.where->mu);
          noted.where->ran.insert(std::this_thread::get_id());
        }
        ++noted.where->done;
      }));
    }
    // Bounded only so that jobs that never run end the test.
    for (int i = 0; i < 24000 && where->done < kJobs; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(where->done, kJobs);
    // The last one, once a thread has taken it: the runtime's end waits for it. (One still queued
    // when the runtime ends is let go unrun, as any pool job is.)
    std::atomic<bool> started{false};
    ASSERT_TRUE(pool.post([&ended, &started] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ended = true;
    }));
    for (int i = 0; i < 24000 && !started; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(started);
  }
  EXPECT_TRUE(ended);
  {
    const std::lock_guard lock(where->mu);
    EXPECT_LE(where->ran.size(), 2u) << "a thread was started for a posted job";
    EXPECT_FALSE(where->ran.contains(std::this_thread::get_id()));
    EXPECT_EQ(where->let_go, where->ran) << "what a job captured goes on the thread that ran it";
    where->let_go.clear();
  }

  boost::asio::io_context context;
  const OwnThreads ended_pool(context.get_executor());
  boost::asio::use_service<common::sync::detail::BlockingPool>(context).shutdown_within(
      std::chrono::seconds(1));
  bool ran = false;
  for (const OwnThreads& pool : {ended_pool, OwnThreads()}) {
    EXPECT_FALSE(pool.post([&ran, noted = Noted(where)] { ran = true; }));
  }
  EXPECT_FALSE(ran);
  const std::lock_guard lock(where->mu);
  EXPECT_EQ(where->let_go, std::set<std::thread::id>{std::this_thread::get_id()});
}

// A job on a thread of its own hands back what it answers, and what it throws as a pool job does:
// its waiter gets Panicked with the exception, and the process goes on, also when nobody waits.
TEST(Blocking, AJobOnItsOwnThreadHandsBackItsValueOrWhatItThrew) {
  std::atomic<bool> thrown{false};
  {
    Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    auto answered = start_on_own_thread(rt.executor(), [] { return 7; });
    ASSERT_TRUE(answered);
    auto value = rt.block_on(answered->join());
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, 7);

    auto shared = std::make_shared<int>(7);
    auto threw =
        start_on_own_thread(rt.executor(), [shared]() -> int { throw SharingError{shared}; });
    ASSERT_TRUE(threw);
    auto failed = rt.block_on(threw->join());
    ASSERT_FALSE(failed.has_value());
    ASSERT_TRUE(failed.error().is_panic());
    EXPECT_THROW(std::rethrow_exception(failed.error().panic()), SharingError);

    // Nobody waits: what it threw goes on its thread, and the runtime's end waits for it.
    EXPECT_TRUE(start_on_own_thread(rt.executor(), [&thrown] {
      thrown = true;
      throw std::runtime_error("no one waits");
    }));
  }
  EXPECT_TRUE(thrown);
}

// A caller cancelled while its blocking job runs resumes at once, whichever way the cancellation
// comes, with its frame unwound; the job runs on to its end, detached, its value dropped.
TEST(Blocking, CancelledCallerResumesAtOnceAndTheJobRunsOn) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  struct Case {
    const char* name;
    // Starts a blocking job on `gate` and ends the caller's wait while the job is held; true when
    // the caller saw the cancellation the way this case expects.
    std::function<awaitable<bool>(std::shared_ptr<Gate>, std::atomic<int>&)> run;
  };
  const Case cases[] = {
      {"abort of the task",
       [&](std::shared_ptr<Gate> gate, std::atomic<int>& live) -> awaitable<bool> {
         auto task = spawn(rt.executor(), [gate, &live]() -> awaitable<int> {
           Tracked tracked(live);
           co_return co_await blocking([gate] { return gate->pass(); });
         });
         if (!co_await eventually([&] { return gate->started.load(); })) co_return false;
         task.abort();
         auto joined = co_await task.join();
         co_return !joined && joined.error().is_cancelled();
       }},
      {"timeout",
       [](std::shared_ptr<Gate> gate, std::atomic<int>& live) -> awaitable<bool> {
         Tracked tracked(live);
         auto result = co_await timeout(20ms, blocking([gate] { return gate->pass(); }));
         co_return !result && result.error() == TimeoutError::Elapsed;
       }},
      {"select won by another branch",
       [](std::shared_ptr<Gate> gate, std::atomic<int>& live) -> awaitable<bool> {
         Tracked tracked(live);
         auto result = co_await select(blocking([gate] { return gate->pass(); }),
                                       [](std::shared_ptr<Gate> gate) -> awaitable<void> {
                                         while (!gate->started.load()) co_await sleep(1ms);
                                       }(gate));
         co_return result.index() == 1;
       }},
  };
  for (const auto& c : cases) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> live = 0;
    const bool cancelled = rt.block_on(c.run(gate, live));
    EXPECT_TRUE(cancelled) << c.name;
    EXPECT_FALSE(gate->finished.load()) << c.name << ": the caller waited for its job";
    EXPECT_EQ(live.load(), 0) << c.name;
    gate->release();
    EXPECT_TRUE(ends_within([&] { return gate->finished.load(); }, 30s)) << c.name;
  }
}

// A caller of blocking_to_its_end cancelled while its job runs, whichever way the cancellation
// comes, waits for the job to end before it ends as cancelled: what it lent the job outlives the
// job. Once the job has ended, the caller's frame is unwound. One worker: handlers run one after
// another in the order they became ready, so a timer that falls due after the caller's deadline
// runs its handler after the time-out's, which has cancelled the caller by then, however late the
// machine runs both.
TEST(Blocking, ACallerWaitingToItsEndIsCancelledOnlyOnceTheJobHasEnded) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  struct Case {
    const char* name;
    // Starts a job on `gate`, cancels the caller while the job is held, then lets the job end;
    // true when the caller ended the way the case expects, and not before the job did.
    std::function<awaitable<bool>(std::shared_ptr<Gate>, std::atomic<int>&)> run;
  };
  // The caller: the job's end seen from its frame, when it gets there.
  auto caller = [](std::shared_ptr<Gate> gate, std::atomic<int>& live,
                   std::atomic<bool>& resumed) -> awaitable<int> {
    Tracked tracked(live);
    const int value = co_await blocking_to_its_end([gate] { return gate->pass(); });
    resumed = true;
    co_return value;
  };
  const Case cases[] = {
      {"abort of the task",
       [&](std::shared_ptr<Gate> gate, std::atomic<int>& live) -> awaitable<bool> {
         std::atomic<bool> resumed = false;
         auto task = spawn(rt.executor(), caller(gate, live, resumed));
         if (!co_await eventually([&] { return gate->started.load(); })) co_return false;
         task.abort();
         co_await sleep(50ms);
         const bool waited = !task.is_finished() && live.load() == 1;
         gate->release();
         auto joined = co_await task.join();
         co_return waited && !resumed && !joined && joined.error().is_cancelled() &&
             gate->finished.load();
       }},
      {"timeout",
       [&](std::shared_ptr<Gate> gate, std::atomic<int>& live) -> awaitable<bool> {
         std::atomic<bool> resumed = false;
         auto release = spawn(rt.executor(), [gate]() -> awaitable<void> {
           while (!gate->started.load()) co_await sleep(1ms);
           // Armed after the caller's time-out (armed in the turn that handed the job over) and
           // due later: its handler runs after the time-out's has cancelled the caller.
           co_await sleep(100ms);
           gate->release();
         });
         auto result = co_await timeout(20ms, caller(gate, live, resumed));
         (void)co_await release.join();
         co_return !result && result.error() == TimeoutError::Elapsed && !resumed &&
             gate->finished.load();
       }},
  };
  for (const auto& c : cases) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> live = 0;
    EXPECT_TRUE(rt.block_on(c.run(gate, live))) << c.name;
    EXPECT_EQ(live.load(), 0) << c.name;
  }
  // Left alone, it answers the job's value.
  std::atomic<int> live = 0;
  std::atomic<bool> resumed = false;
  auto gate = std::make_shared<Gate>();
  gate->release();
  EXPECT_EQ(rt.block_on(caller(gate, live, resumed)), 1);
  EXPECT_TRUE(resumed.load());
}

}  // namespace
}  // namespace common::sync
