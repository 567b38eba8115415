#include "common/sync/task_manager.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/sync/notify.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"

namespace common::sync {
namespace {

using namespace testing;

awaitable<void> well_behaved(TaskHandle handle, Duration cleanup) {
  co_await handle.shutdown_requested();
  co_await sleep(cleanup);
}

// Keeps its handle (a parameter, alive in the frame) and never looks at the shutdown.
awaitable<void> ignores_shutdown(TaskHandle /*handle*/) {
  Notify never;
  co_await never.notified();
}

TEST(TaskManager, DrainsWhenEveryTaskDropsItsHandle) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  rt.block_on([&]() -> awaitable<void> {
    // A drain limit far beyond the bound below: only the handles being dropped can end it in time.
    TaskManager manager(rt.executor(), 120s);
    for (int i = 0; i < 3; ++i)
      spawn(rt.executor(), well_behaved(manager.handle(), std::chrono::milliseconds(5 * i)));
    co_await sleep(5ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await manager.wait());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  }());
}

TEST(TaskManager, DrainTimesOutWhenATaskIgnoresShutdown) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    TaskManager manager(rt.executor(), 50ms);
    spawn(rt.executor(), well_behaved(manager.handle(), 0ms));
    auto stubborn = spawn(rt.executor(), ignores_shutdown(manager.handle()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(co_await manager.wait());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    // Once the stubborn task is gone, a second wait drains.
    stubborn.abort();
    (void)co_await stubborn.join();
    EXPECT_TRUE(co_await manager.wait());
  }());
}

TEST(TaskManager, EveryCopyCountsAndShutdownIsSeenLate) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    // A drain limit of minutes: only the last handle's drop ends the drain in the bound below.
    TaskManager manager(rt.executor(), std::chrono::minutes(10));
    std::optional<TaskHandle> original = manager.handle();
    std::optional<TaskHandle> copy = *original;
    EXPECT_FALSE(copy->is_shutdown());
    auto waiting = spawn(rt.executor(), [](TaskManager& m) -> awaitable<bool> {
      co_return co_await m.wait();
    }(manager));
    EXPECT_TRUE(co_await eventually([&] { return copy->is_shutdown(); }));
    // Shutdown already broadcast: completes at once, also for a handle taken afterwards.
    EXPECT_TRUE(co_await answers_at_once(copy->shutdown_requested()));
    TaskHandle late = manager.handle();
    EXPECT_TRUE(late.is_shutdown());
    EXPECT_TRUE(co_await answers_at_once(late.shutdown_requested()));
    {
      TaskHandle drop = std::move(late);
    }
    original.reset();
    co_await sleep(20ms);
    EXPECT_FALSE(waiting.is_finished()) << "drained while a copy was still alive";
    copy.reset();
    // Far short of the manager's drain limit: a drain on the last handle, not a timed-out one.
    auto drained = co_await timeout(std::chrono::minutes(2), waiting.join());
    EXPECT_TRUE(drained && *drained && **drained);
  }());
}

// Handles dropped on other threads at about the moment the shutdown is broadcast, some before
// `wait` looks at the count and some after: the last drop must always end the drain, never the
// drain time. `wait` answers true only when the drops ended it, so a drain time of minutes tells
// a missed drop from any delay a loaded machine adds.
TEST(TaskManager, HandlesDroppedAroundTheBroadcastAreAllSeen) {
  Runtime rt(RuntimeOptions{.worker_threads = 8});
  rt.block_on([&]() -> awaitable<void> {
    for (int round = 0; round < 100; ++round) {
      TaskManager manager(rt.executor(), std::chrono::minutes(2));
      for (int t = 0; t < 6; ++t) {
        spawn(rt.executor(), [](TaskHandle /*held*/, int rounds) -> awaitable<void> {
          co_await settle(rounds);  // the handle is dropped when the frame ends
        }(manager.handle(), (round + t) % 4));
      }
      spawn(rt.executor(), well_behaved(manager.handle(), 0ms));
      const bool drained = co_await manager.wait();
      EXPECT_TRUE(drained) << "round " << round << ": the drain ended at its time, not a drop";
      if (!drained) co_return;
    }
  }());
}

}  // namespace
}  // namespace common::sync
