/*
 * Drives the workers manager with scripted workers: a Plan chooses how each one behaves and a
 * Record counts the calls made on it. The manager tests run a coroutine to its end on a
 * multi-threaded runtime, so effects that happen in a worker's own task are polled with
 * `eventually`, while those an awaited call has completed are checked directly. Workers parked in
 * their run stay indexed until a kill or shutdown, which makes collisions and teardown repeatable.
 */
#include "daemon/core/workers/workers_manager.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/task_index/testing.hpp"
#include "daemon/core/workers/workers_manager_test_peer.hpp"

namespace zelkd::core::workers {
namespace {

using boost::asio::awaitable;
using common::sync::Runtime;
using common::sync::RuntimeOptions;
using common::sync::sleep;
using common::sync::testing::eventually;
using namespace std::chrono_literals;

using task_index::testing::Plan;
using task_index::testing::Record;

// Turns the outcomes of the scripted steps into a worker type's own errors. The fixed texts "no
// init", "no destroy" and "no exec" are what the tests look for at the end of the manager's
// messages.
class TestWorker {
 public:
  using Error = task_index::testing::TextError;
  using Result = std::expected<void, Error>;

  explicit TestWorker(task_index::testing::Steps steps) : steps_(std::move(steps)) {}

  std::string_view id() const { return steps_.plan().id; }

  awaitable<Result> init() {
    if (!co_await steps_.init()) co_return std::unexpected(Error("no init"));
    co_return Result{};
  }

  awaitable<Result> destroy() {
    if (!steps_.destroy()) co_return std::unexpected(Error("no destroy"));
    co_return Result{};
  }

  awaitable<Result> exec() const {
    // The step is awaited before the failure is chosen, so a failing run still counts as a run;
    // the first manager test expects `runs` to be 1 either way.
    co_await steps_.run();
    if (steps_.plan().fail_exec) co_return std::unexpected(Error("no exec"));
    co_return Result{};
  }

  const Plan& plan() const { return steps_.plan(); }

 private:
  task_index::testing::Steps steps_;
};

// Checks the concept here, so a mismatch shows up at the type itself and not inside box_worker.
static_assert(Worker<TestWorker>);

// A worker without an id of its own is called "w".
AnyWorkerBox worker(Plan plan, const std::shared_ptr<Record>& record) {
  // Tests lean on this default for collisions: two plans without an id compete for the same slot.
  if (plan.id.empty()) plan.id = "w";
  return box_worker(TestWorker(task_index::testing::Steps(std::move(plan), record)));
}

WorkersManagerOptions fast() { return WorkersManagerOptions{.kill_timeout = 5s}; }

TEST(WorkersManager, ElapsedTimeFormat) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::string text;
  };
  // 12,344 µs has the remainder 344,000 ns, and (34,400,000 + 500,000) / 1,000,000 gives 34, hence
  // "12.34ms". For 999'995 ns the remainder rounds up to 100 hundredths, so 99,900 + 100 prints as
  // "1000.00µs".
  const Case cases[] = {
      {1500ms, "1.50s"},
      {std::chrono::microseconds(12345), "12.35ms"},  // half up
      {std::chrono::microseconds(12344), "12.34ms"},
      {3us, "3.00µs"},
      {999ns, "999.00ns"},
      {0ns, "0.00ns"},
      {1s, "1.00s"},
      {std::chrono::nanoseconds(999'995), "1000.00µs"},  // stays in the unit it is at least 1 of
      {125s, "125.00s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(c.elapsed), c.text) << c.elapsed.count();
}

// After its one run, successful or failed, a worker is destroyed once and its id is free again.
TEST(WorkersManager, RunsOnceThenDestroysItselfAndFreesTheId) {
  common::log::CaptureSink capture;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  // The closure is a temporary that lives until block_on returns, so the coroutine may use its
  // captured references throughout.
  rt.block_on([&]() -> awaitable<void> {
    WorkersManager manager(co_await boost::asio::this_coro::executor, fast());
    // Both rounds use one manager and the id "w", so the second insertion succeeds only if the
    // first worker has given the id back.
    for (bool fail : {false, true}) {
      capture.clear();
      auto record = std::make_shared<Record>();
      auto inserted = co_await manager.spawn_worker(worker({.fail_exec = fail}, record));
      // gtest's own ASSERT_TRUE contains a plain return, which a coroutine body does not allow.
      // The check matters because `inserted` is dereferenced below.
      ZELK_CO_ASSERT_TRUE(inserted.has_value());
      EXPECT_TRUE(co_await eventually([&] { return record->destroys == 1; }));
      // Expiry comes after the destroy count: the worker's task still holds a strong pointer while
      // destroy runs and drops it only as it ends.
      EXPECT_TRUE(co_await eventually([&] { return inserted->expired(); }));
      EXPECT_FALSE(co_await WorkersManagerTestPeer::has_worker(manager, "w"));
      EXPECT_EQ(record->runs, 1) << "failing run: " << fail;
      EXPECT_EQ(record->inits, 1) << "failing run: " << fail;
      EXPECT_EQ(record->destroys, 1) << "failing run: " << fail;

      std::vector<std::string> order;
      for (const auto& line : capture.lines("zelkd::core::workers::manager")) {
        if (line.message.starts_with("Worker: w execution") ||
            line.message.starts_with("Worker: w executed for ") ||
            line.message == "Worker: w is now killed.") {
          // Twenty characters cut off the parts that vary: "Worker: w execution " fits both the
          // completed and the failed line, and "Worker: w executed f" leaves out the duration. One
          // expected list then serves both rounds.
          order.push_back(line.message.substr(0, 20));
        }
      }
      EXPECT_EQ(order, (std::vector<std::string>{"Worker: w execution ", "Worker: w executed f",
                                                 "Worker: w is now kil"}));
      // Checks both ways: the failure line must appear in the failing round and must be absent
      // from the successful one.
      EXPECT_EQ(capture.contains("Worker: w execution failed. Received error: no exec"), fail);
    }
    co_await manager.shutdown();
  }());
}

TEST(WorkersManager, InsertionErrors) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    WorkersManager manager(co_await boost::asio::this_coro::executor, fast());
    auto parked = std::make_shared<Record>();
    auto first = co_await manager.spawn_worker(worker({.park_in_run = true}, parked));
    ZELK_CO_ASSERT_TRUE(first.has_value());

    // The concrete worker is reachable through the weak reference.
    if (auto cell = first->lock()) {
      // The parked run holds a read lock itself, so a second reader gets in. A write lock would
      // wait here for a run that does not end on its own.
      auto guard = co_await cell->lock.read();
      const TestWorker* concrete = worker_cast<TestWorker>(*cell->worker);
      ZELK_CO_ASSERT_TRUE(concrete != nullptr);
      EXPECT_TRUE(concrete->plan().park_in_run);
    }

    auto duplicate = std::make_shared<Record>();
    auto refused = co_await manager.spawn_worker(worker({}, duplicate));
    ZELK_CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().kind(), WorkersManagerError::Kind::WorkerAlreadyExists);
    EXPECT_EQ(refused.error().display(),
              "Worker: `w` already exists inside the workers manager's index.");
    // The id is refused before init, so a duplicate is never touched.
    EXPECT_EQ(duplicate->inits, 0);

    auto broken = std::make_shared<Record>();
    auto failed = co_await manager.spawn_worker(worker({.id = "b", .fail_init = true}, broken));
    ZELK_CO_ASSERT_TRUE(!failed);
    EXPECT_EQ(failed.error().kind(), WorkersManagerError::Kind::Init);
    EXPECT_EQ(failed.error().display(), "Failed to initialize worker due to error: no init");
    EXPECT_EQ(broken->runs + broken->destroys, 0);
    EXPECT_FALSE(co_await WorkersManagerTestPeer::has_worker(manager, "b"));

    co_await manager.shutdown();
    EXPECT_EQ(parked->destroys, 1);

    auto late = std::make_shared<Record>();
    auto after = co_await manager.spawn_worker(worker({.id = "late"}, late));
    ZELK_CO_ASSERT_TRUE(!after);
    EXPECT_EQ(after.error().kind(), WorkersManagerError::Kind::Spawn);
    EXPECT_EQ(after.error().display(), "Failed to spawn worker: `late`");
    // After shutdown an insertion still initialises the worker and is refused only when its task
    // should start. The worker is then dropped with neither a run nor a destroy.
    EXPECT_EQ(late->inits, 1);
    EXPECT_EQ(late->runs + late->destroys, 0);
    EXPECT_EQ((co_await manager.kill_worker("w")).error().kind(),
              WorkersManagerError::Kind::WorkerMissing);
  }());
}

TEST(WorkersManager, ConcurrentInsertionsOfOneIdHaveOneWinner) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  rt.block_on([&]() -> awaitable<void> {
    // The 2 ms init holds the insertion open long enough for the rivals to arrive while the id is
    // taken but the worker is not yet running. Parking the winner keeps the id occupied; if its
    // run ended, a late rival could win the freed id and the count would be wrong.
    co_await task_index::testing::expect_one_winner_per_round(
        [](const boost::asio::any_io_executor& executor) {
          return std::make_shared<WorkersManager>(executor, fast());
        },
        [](std::shared_ptr<WorkersManager> manager,
           std::shared_ptr<Record> record) -> awaitable<bool> {
          co_return (co_await manager->spawn_worker(
                         worker({.init_time = 2ms, .park_in_run = true}, record)))
              .has_value();
        });
  }());
}

TEST(WorkersManager, KillStopsARunAndDestroysOnce) {
  common::log::CaptureSink capture;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    WorkersManager manager(co_await boost::asio::this_coro::executor, fast());
    auto record = std::make_shared<Record>();
    ZELK_CO_ASSERT_TRUE(
        (co_await manager.spawn_worker(worker({.park_in_run = true}, record))).has_value());
    // Waits for the run to begin, so the abort hits a worker inside exec and not a task that has
    // yet to start.
    EXPECT_TRUE(co_await eventually([&] { return record->in_run.load(); }));
    EXPECT_TRUE((co_await manager.kill_worker("w")).has_value());
    // Needs no polling, because kill_worker returns only after the destroy.
    EXPECT_EQ(record->destroys, 1);
    EXPECT_FALSE(co_await WorkersManagerTestPeer::has_worker(manager, "w"));
    EXPECT_EQ((co_await manager.kill_worker("w")).error().kind(),
              WorkersManagerError::Kind::WorkerMissing);
    const std::vector<std::string> wanted = {
        "Aborting worker: w", "Waiting for worker: w to finish.",
        "Worker: w has now finished and will be destroyed.", "Successfully killed worker: w."};
    EXPECT_EQ(
        task_index::testing::logged_in_order(capture, "zelkd::core::workers::manager", wanted),
        wanted);

    // A failed destroy during a kill is reported, and the worker is gone all the same.
    auto stubborn = std::make_shared<Record>();
    ZELK_CO_ASSERT_TRUE((co_await manager.spawn_worker(worker(
                             {.id = "d", .fail_destroy = true, .park_in_run = true}, stubborn)))
                            .has_value());
    auto killed = co_await manager.kill_worker("d");
    ZELK_CO_ASSERT_TRUE(!killed);
    EXPECT_EQ(killed.error().kind(), WorkersManagerError::Kind::Destroy);
    EXPECT_EQ(killed.error().display(), "Failed to destroy worker due to error: no destroy");
    EXPECT_FALSE(co_await WorkersManagerTestPeer::has_worker(manager, "d"));
    co_await manager.shutdown();
    // Counted again after shutdown, to show that a worker already killed, even one whose destroy
    // failed, is not destroyed a second time.
    EXPECT_EQ(record->destroys, 1);
    EXPECT_EQ(stubborn->destroys, 1);
  }());
}

TEST(WorkersManager, KillGivesUpOnATaskThatDoesNotEnd) {
  common::log::CaptureSink capture;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    WorkersManagerOptions options = fast();
    // Short enough to run out quickly, and the number reappears in the log line checked below.
    options.kill_timeout = 50ms;
    WorkersManager manager(co_await boost::asio::this_coro::executor, options);
    auto record = std::make_shared<Record>();
    // Deaf until the test lets it go, however long the kill waits.
    auto deaf = std::make_shared<common::sync::Notify>();
    ZELK_CO_ASSERT_TRUE(
        (co_await manager.spawn_worker(worker({.deaf_until = deaf}, record))).has_value());
    EXPECT_TRUE(co_await eventually([&] { return record->in_run.load(); }));
    auto killed = co_await manager.kill_worker("w");
    ZELK_CO_ASSERT_TRUE(!killed);
    EXPECT_EQ(killed.error().kind(), WorkersManagerError::Kind::KillTimeout);
    EXPECT_TRUE(capture.contains("Worker: w did not finish within 50 ms of its abort."));
    // The stuck task may still be using the worker, so the kill leaves it undestroyed when it
    // gives up.
    EXPECT_EQ(record->destroys, 0);
    // A new worker under the freed id keeps its slot when the stuck task finally ends.
    auto next = std::make_shared<Record>();
    EXPECT_TRUE((co_await manager.spawn_worker(worker({.park_in_run = true}, next))).has_value());
    // Lets the old task reach its retirement under the id "w", which now belongs to `next`.
    deaf->notify_one();
    // `next` is parked, so the only task that can finish here is the stuck one.
    EXPECT_TRUE((co_await common::sync::timeout(2min, manager.task_finished())).has_value())
        << "the stuck task did not end once let go";
    EXPECT_TRUE(co_await WorkersManagerTestPeer::has_worker(manager, "w"));
    co_await manager.shutdown();
    EXPECT_EQ(next->destroys, 1);
  }());
}

TEST(WorkersManager, ManagerTaskShutsDownEveryWorkerOnTheSignal) {
  common::log::CaptureSink capture;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    common::sync::TaskManager tasks(executor, 5s);
    auto manager = std::make_shared<WorkersManager>(executor, fast());
    common::sync::spawn(executor, spawn_workers_manager(tasks.handle(), manager));
    std::vector<std::shared_ptr<Record>> records;
    for (const char* id : {"a", "b"}) {
      records.push_back(std::make_shared<Record>());
      EXPECT_TRUE(
          (co_await manager->spawn_worker(worker({.id = id, .park_in_run = true}, records.back())))
              .has_value());
    }
    // A killed worker's task is reaped by the manager task as aborted.
    auto killed = std::make_shared<Record>();
    // A third worker, killed before the signal, so that the manager task has an aborted task to
    // reap while it is still running.
    EXPECT_TRUE((co_await manager->spawn_worker(worker({.id = "k", .park_in_run = true}, killed)))
                    .has_value());
    EXPECT_TRUE((co_await manager->kill_worker("k")).has_value());
    // Also fixes the order for the count below: once this line is logged, the task of "k" has left
    // the join set.
    EXPECT_TRUE(co_await eventually([&] {
      return capture.contains(
          "Failed to join a task from the workers manager's join set. Received error: ");
    }));
    // Once this returns, the manager task has finished its shutdown, so the counts are read
    // without polling.
    EXPECT_TRUE(co_await tasks.wait());
    for (const auto& record : records) EXPECT_EQ(record->destroys, 1);
    EXPECT_EQ(killed->destroys, 1);
    // Two, not three: "a" and "b" remain, and "k" has already been joined.
    EXPECT_TRUE(capture.contains("Shutting down the 2 workers in the workers manager's join set."));
    EXPECT_TRUE(capture.contains("The workers manager is now terminated."));
    EXPECT_FALSE(co_await WorkersManagerTestPeer::has_worker(*manager, "a"));
    // Repeats the shutdown on a manager that is already down, which must return and log that
    // nothing is left to join.
    co_await manager->shutdown();
    EXPECT_TRUE(capture.contains("The workers manager's join set is already empty."));
  }());
}

}  // namespace
}  // namespace zelkd::core::workers
