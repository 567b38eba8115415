/*
 * Runs a `Cron` on a multi-threaded runtime and checks what its jobs went through. A `Plan`
 * scripts how a job behaves, and a `Record` shared between the job and the test counts what was
 * done to it, so the counts stay readable after the job is gone. First runs and self-chosen ends
 * happen in the job's own task, so tests poll for them with `eventually`; a returned kill or
 * shutdown needs no polling. A second insertion under a used id gets a fresh record, which keeps
 * the two jobs' counts apart. The last two tests also run the cron task and end it through a
 * `TaskManager`.
 */
#include "daemon/core/cron/cron.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/test_support.hpp"
#include "daemon/core/task_index/testing.hpp"

namespace zelkd::core::cron {
namespace {

using boost::asio::awaitable;
using common::sync::Runtime;
using common::sync::RuntimeOptions;
using common::sync::sleep;
using common::sync::testing::eventually;
using namespace std::chrono_literals;

using task_index::testing::Plan;
using task_index::testing::Record;
using task_index::testing::TextError;

// Holds no behaviour of its own: the steps carry out the plan and write the record, and this class
// turns their outcomes into the answers `CronJob` asks for.
class TestJob : public CronJob {
 public:
  explicit TestJob(task_index::testing::Steps steps) : steps_(std::move(steps)) {}

  std::string_view id() const override { return steps_.plan().id; }
  common::sync::Duration period() const override { return steps_.plan().period; }

  awaitable<JobResult> init() override {
    // A false step is a failure the plan asked for. The text matters, since InsertionErrors
    // expects it at the end of the Init error's message.
    if (!co_await steps_.init()) co_return std::unexpected(std::make_unique<TextError>("no init"));
    co_return JobResult{};
  }

  awaitable<JobResult> destroy() override {
    if (!steps_.destroy()) co_return std::unexpected(std::make_unique<TextError>("no destroy"));
    co_return JobResult{};
  }

  awaitable<Verdict> exec() override {
    // The step answers the number of the run, counted from 1, so `kill_after = 1` ends the job
    // with its first run.
    const int run = co_await steps_.run();
    co_return run == steps_.plan().kill_after ? Verdict::Kill : Verdict::Continue;
  }

 private:
  task_index::testing::Steps steps_;
};

// A job without an id of its own is called "job".
std::unique_ptr<CronJob> job(Plan plan, const std::shared_ptr<Record>& record) {
  // The plan is taken by value so that the default can be filled in here. Tests that look up or
  // kill "job" depend on this name.
  if (plan.id.empty()) plan.id = "job";
  return std::make_unique<TestJob>(task_index::testing::Steps(std::move(plan), record));
}

// Half the default kill timeout: a kill that hangs is reported sooner, while a healthy one has
// ample time.
CronOptions fast() { return CronOptions{.kill_timeout = 5s}; }

TEST(Cron, RunsOnceAtInsertionAndNotAgainBeforeItsPeriod) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  // The closure is a temporary that lives until the end of this full expression, so the captures
  // the coroutine uses stay valid across its suspensions for as long as `block_on` runs it.
  rt.block_on([&]() -> awaitable<void> {
    auto cron = std::make_shared<Cron>(co_await boost::asio::this_coro::executor, fast());
    auto record = std::make_shared<Record>();
    auto inserted = co_await cron->spawn_cron_job(job({.period = 1h}, record));
    ZELK_CO_ASSERT_TRUE(inserted.has_value());
    EXPECT_FALSE(inserted->expired());
    EXPECT_TRUE(co_await eventually([&] { return record->runs == 1; }));
    // Leaves time for an unwanted second run to show up. With a period of one hour, no rightful
    // one can fall into this test.
    co_await sleep(100ms);
    EXPECT_EQ(record->runs, 1);
    EXPECT_EQ(record->inits, 1);
    EXPECT_TRUE(co_await cron->has_cron_job("job"));
    co_await cron->shutdown();
    EXPECT_EQ(record->destroys, 1);
    // Cron held the job's strong reference. After shutdown nothing does, so the weak one handed
    // out at insertion has expired.
    EXPECT_TRUE(inserted->expired());
  }());
}

// The pause is measured from the end of each run: with a 60 ms period and 40 ms runs, run starts
// are at least 100 ms apart (a period measured from run starts would give 60 ms).
TEST(Cron, NextRunComesOnePeriodAfterTheLastEnded) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    auto cron = std::make_shared<Cron>(co_await boost::asio::this_coro::executor, fast());
    auto record = std::make_shared<Record>();
    ZELK_CO_ASSERT_TRUE(
        (co_await cron->spawn_cron_job(job({.period = 60ms, .run_time = 40ms}, record)))
            .has_value());
    // Four runs give at least three gaps to measure.
    EXPECT_TRUE(co_await eventually([&] { return record->runs >= 4; }));
    // Shutting down first means that no run is still adding to the record when the starts are
    // read.
    co_await cron->shutdown();
    const auto starts = record->run_starts();
    // Only the lower bound is checked, as a busy machine may stretch a gap. 40 ms of running plus
    // the 60 ms pause makes 100 ms.
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 100ms);
  }());
}

TEST(Cron, KillVerdictDestroysOnceAndFreesTheId) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    auto cron = std::make_shared<Cron>(co_await boost::asio::this_coro::executor, fast());
    auto record = std::make_shared<Record>();
    ZELK_CO_ASSERT_TRUE(
        (co_await cron->spawn_cron_job(job({.period = 1ms, .kill_after = 1}, record))).has_value());
    EXPECT_TRUE(co_await eventually([&] { return record->destroys == 1; }));
    EXPECT_TRUE(co_await eventually([&]() { return record->runs == 1; }));
    // The count of destroys can reach 1 before the id has left the index, so this has to be polled
    // as well. `has_cron_job` must be awaited, which the plain predicates given to `eventually` do
    // not do, hence the loop by hand; the deadline keeps a failure from hanging the test.
    bool still_there = true;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (still_there && std::chrono::steady_clock::now() < deadline) {
      still_there = co_await cron->has_cron_job("job");
      if (still_there) co_await sleep(1ms);
    }
    EXPECT_FALSE(still_there);
    // A job that ended itself is unknown to a later kill, so the kill cannot destroy it a second
    // time.
    auto missing = co_await cron->kill_cron_job("job");
    ZELK_CO_ASSERT_TRUE(!missing);
    EXPECT_EQ(missing.error().kind(), CronError::Kind::JobMissing);
    EXPECT_EQ(missing.error().display(), "Job: `job` is missing from cron's job index.");
    // About twenty periods of 1 ms: a job still scheduled after its Kill verdict would have run
    // again by now.
    co_await sleep(20ms);
    EXPECT_EQ(record->runs, 1);
    EXPECT_EQ(record->destroys, 1);

    auto again = std::make_shared<Record>();
    EXPECT_TRUE((co_await cron->spawn_cron_job(job({}, again))).has_value());
    co_await cron->shutdown();
    EXPECT_EQ(again->destroys, 1);
  }());
}

TEST(Cron, InsertionErrors) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    auto cron = std::make_shared<Cron>(co_await boost::asio::this_coro::executor, fast());
    auto first = std::make_shared<Record>();
    ZELK_CO_ASSERT_TRUE((co_await cron->spawn_cron_job(job({}, first))).has_value());

    // A duplicate is refused before anything is called on it; the indexed job is untouched.
    auto duplicate = std::make_shared<Record>();
    auto refused = co_await cron->spawn_cron_job(job({}, duplicate));
    ZELK_CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().kind(), CronError::Kind::JobAlreadyExists);
    EXPECT_EQ(refused.error().display(), "Job: `job` already exists inside cron's job index.");
    // The duplicate has its own record, so a call on the refused job would show here and not be
    // lost among the first job's counts.
    EXPECT_EQ(duplicate->inits, 0);

    // A failed init is never run, indexed or destroyed, and leaves its id free.
    auto broken = std::make_shared<Record>();
    auto failed = co_await cron->spawn_cron_job(job({.id = "broken", .fail_init = true}, broken));
    ZELK_CO_ASSERT_TRUE(!failed);
    EXPECT_EQ(failed.error().kind(), CronError::Kind::Init);
    EXPECT_EQ(failed.error().display(), "Failed to initialize cron job due to error: no init");
    EXPECT_FALSE(co_await cron->has_cron_job("broken"));
    auto fixed = std::make_shared<Record>();
    // Inserting the same id again shows that the failed `init` gave its reservation back;
    // `has_cron_job` alone would not, as it does not report an id that is merely reserved.
    EXPECT_TRUE((co_await cron->spawn_cron_job(job({.id = "broken"}, fixed))).has_value());
    // Neither count can be negative, so a sum of 0 means that both are 0.
    EXPECT_EQ(broken->runs + broken->destroys, 0);

    co_await cron->shutdown();
    EXPECT_EQ(first->destroys, 1);
    EXPECT_EQ(fixed->destroys, 1);

    // After shutdown an insertion runs init and fails with Spawn, without destroy.
    auto late = std::make_shared<Record>();
    auto after = co_await cron->spawn_cron_job(job({.id = "late"}, late));
    ZELK_CO_ASSERT_TRUE(!after);
    EXPECT_EQ(after.error().kind(), CronError::Kind::Spawn);
    EXPECT_EQ(after.error().display(), "Failed to spawn cron job: `late`");
    // `init` comes before the attempt to schedule, so it has run once even though cron no longer
    // accepts the job.
    EXPECT_EQ(late->inits, 1);
    EXPECT_EQ(late->destroys, 0);
    EXPECT_EQ(late->runs, 0);
    EXPECT_FALSE(co_await cron->try_join_next());
    // Shutdown emptied the index, so the first job's id is missing too.
    EXPECT_EQ((co_await cron->kill_cron_job("job")).error().kind(), CronError::Kind::JobMissing);
  }());
}

// Two insertions of one id at once: the id is taken before init, so exactly one wins.
TEST(Cron, ConcurrentInsertionsOfOneIdHaveOneWinner) {
  // Four worker threads let the competing insertions really overlap.
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  rt.block_on([&]() -> awaitable<void> {
    co_await task_index::testing::expect_one_winner_per_round(
        [](const boost::asio::any_io_executor& executor) {
          return std::make_shared<Cron>(executor, fast());
        },
        [](std::shared_ptr<Cron> cron, std::shared_ptr<Record> record) -> awaitable<bool> {
          // The 2 ms `init` widens the gap between taking the id and scheduling the job. If the id
          // were checked only after `init`, both insertions could pass. The lambda captures
          // nothing and takes its pointers by value, so the coroutine's frame owns all it needs.
          co_return (co_await cron->spawn_cron_job(job({.init_time = 2ms}, record))).has_value();
        });
  }());
}

TEST(Cron, KillInTheMiddleOfARunDestroysOnceAndLogsInOrder) {
  // Declared before the runtime and therefore destroyed after it, so the sink is still there for
  // lines logged while the runtime winds down.
  common::log::CaptureSink capture;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    auto cron = std::make_shared<Cron>(co_await boost::asio::this_coro::executor, fast());
    auto record = std::make_shared<Record>();
    ZELK_CO_ASSERT_TRUE(
        (co_await cron->spawn_cron_job(job({.park_in_run = true}, record))).has_value());
    // Without this wait the kill could arrive before the run has begun, and the abort would not
    // hit a job in the middle of one.
    EXPECT_TRUE(co_await eventually([&] { return record->in_run.load(); }));
    auto killed = co_await cron->kill_cron_job("job");
    EXPECT_TRUE(killed.has_value());
    // Needs no polling, because the kill returns only after `destroy` has ended.
    EXPECT_EQ(record->destroys, 1);
    EXPECT_FALSE(co_await cron->has_cron_job("job"));

    const std::vector<std::string> wanted = {
        "Aborting cron job: job", "Waiting for cron job: job to finish.",
        "Cron job: job has now finished and will be destroyed.",
        "Successfully killed cron job: job."};
    // Comparing whole vectors checks the order of the four lines as well as their presence.
    EXPECT_EQ(task_index::testing::logged_in_order(capture, "zelkd::core::cron", wanted), wanted);
    co_await cron->shutdown();
    EXPECT_EQ(record->destroys, 1);
  }());
}

TEST(Cron, KillReportsAFailedDestroyAndTheIdIsGone) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    auto cron = std::make_shared<Cron>(co_await boost::asio::this_coro::executor, fast());
    auto record = std::make_shared<Record>();
    ZELK_CO_ASSERT_TRUE(
        (co_await cron->spawn_cron_job(job({.fail_destroy = true}, record))).has_value());
    auto killed = co_await cron->kill_cron_job("job");
    ZELK_CO_ASSERT_TRUE(!killed);
    EXPECT_EQ(killed.error().kind(), CronError::Kind::Destroy);
    EXPECT_EQ(killed.error().display(), "Failed to destroy cron job due to error: no destroy");
    // The job's own error stays reachable as the source, apart from the prefix that `display` puts
    // in front of it.
    ZELK_CO_ASSERT_TRUE(killed.error().source() != nullptr);
    EXPECT_EQ(killed.error().source()->display(), "no destroy");
    EXPECT_FALSE(co_await cron->has_cron_job("job"));
    co_await cron->shutdown();
    // The failed `destroy` counts as the job's only one: the id has left the index, so shutdown
    // does not try again.
    EXPECT_EQ(record->destroys, 1);
  }());
}

// A job stuck where an abort cannot reach it does not hold the kill (and the index) forever. The
// job stays deaf until the test lets it go, however long the kill waits; let go, its run answers
// Kill, so its task ends by itself.
TEST(Cron, KillGivesUpOnATaskThatDoesNotEnd) {
  common::log::CaptureSink capture;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    CronOptions options = fast();
    // Short, so that the test reaches the timeout quickly. The value also appears in the log line
    // expected below.
    options.kill_timeout = 50ms;
    auto cron = std::make_shared<Cron>(co_await boost::asio::this_coro::executor, options);
    auto record = std::make_shared<Record>();
    // Shared, because the test signals it while the job's plan waits on it.
    auto deaf = std::make_shared<common::sync::Notify>();
    ZELK_CO_ASSERT_TRUE(
        (co_await cron->spawn_cron_job(job({.kill_after = 1, .deaf_until = deaf}, record)))
            .has_value());
    EXPECT_TRUE(co_await eventually([&] { return record->in_run.load(); }));
    auto killed = co_await cron->kill_cron_job("job");
    ZELK_CO_ASSERT_TRUE(!killed);
    EXPECT_EQ(killed.error().kind(), CronError::Kind::KillTimeout);
    EXPECT_TRUE(capture.contains("Cron job: job did not finish within 50 ms of its abort."));
    // The stuck run still uses the job, so the kill that gave up on it leaves it undestroyed.
    EXPECT_EQ(record->destroys, 0);
    EXPECT_FALSE(co_await cron->has_cron_job("job"));
    // The id is free again, and the stuck task, once it ends, does not take the new job's slot.
    auto next = std::make_shared<Record>();
    EXPECT_TRUE((co_await cron->spawn_cron_job(job({}, next))).has_value());
    // Let go only after the new job has taken the id, so that the old task ends while another job
    // sits under its name.
    deaf->notify_one();
    EXPECT_TRUE((co_await common::sync::timeout(2min, cron->task_finished())).has_value())
        << "the stuck task did not end once let go";
    // Checked after the old task has ended: had it retired whatever is stored under "job", the new
    // job would be gone now.
    EXPECT_TRUE(co_await cron->has_cron_job("job"));
    co_await cron->shutdown();
    EXPECT_EQ(next->destroys, 1);
  }());
}

TEST(Cron, CronTaskShutsDownEveryJobOnTheSignal) {
  common::log::CaptureSink capture;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    common::sync::TaskManager manager(executor, 5s);
    auto cron = std::make_shared<Cron>(executor, fast());
    common::sync::spawn(executor, spawn_cron(manager.handle(), cron));
    std::vector<std::shared_ptr<Record>> records;
    // Job "c" parks inside its run, so the shutdown meets a job in mid-run as well as two that
    // keep rescheduling.
    for (const char* id : {"a", "b", "c"}) {
      records.push_back(std::make_shared<Record>());
      EXPECT_TRUE(
          (co_await cron->spawn_cron_job(job(
               {.id = id, .period = 2ms, .park_in_run = std::string(id) == "c"}, records.back())))
              .has_value());
    }
    // A job that ends itself is reaped by the cron task.
    auto once = std::make_shared<Record>();
    EXPECT_TRUE(
        (co_await cron->spawn_cron_job(job({.id = "once", .kill_after = 1}, once))).has_value());
    // `destroy` runs in the job's task, but the log line comes from the cron task. Waiting for
    // both makes sure the finished task has left the join set: four inserted less one reaped gives
    // the "3 jobs" expected below.
    EXPECT_TRUE(co_await eventually([&] {
      return once->destroys == 1 && capture.contains("Joining a task from Cron's join set.");
    }));
    EXPECT_TRUE(co_await manager.wait());
    for (const auto& record : records) EXPECT_EQ(record->destroys, 1);
    EXPECT_TRUE(capture.contains("Shutting down the 3 jobs in cron's join set."));
    EXPECT_TRUE(capture.contains("Cron is now terminated."));
    // A second shutdown only warns.
    co_await cron->shutdown();
    EXPECT_TRUE(capture.contains("Cron's join set is already empty."));
    // The counts are still 1, so the second shutdown destroyed nothing again.
    for (const auto& record : records) EXPECT_EQ(record->destroys, 1);
  }());
}

TEST(Cron, CronTaskSleepsUntilAJobTaskEndsInsteadOfWakingOnAPeriod) {
  common::log::CaptureSink capture;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  // Counts how often the cron task has woken, by the line it logs each time.
  const auto yields = [&] {
    std::size_t n = 0;
    for (const auto& line : capture.lines())
      if (line.message == "Cron's task has yielded.") ++n;
    return n;
  };
  rt.block_on([&]() -> awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    common::sync::TaskManager manager(executor, 5s);
    auto cron = std::make_shared<Cron>(executor, fast());
    common::sync::spawn(executor, spawn_cron(manager.handle(), cron));
    auto busy = std::make_shared<Record>();
    ZELK_CO_ASSERT_TRUE(
        (co_await cron->spawn_cron_job(job({.id = "busy", .period = 2ms}, busy))).has_value());
    // Long past any reaping period of old (a quarter second) while no job task ended.
    EXPECT_TRUE(co_await eventually([&] { return busy->runs >= 400; }));
    // 400 runs have at least 399 pauses of 2 ms between them, about 800 ms, so a task waking every
    // quarter second would have logged about three lines by now.
    EXPECT_EQ(yields(), 0u);
    // One job task ending wakes it once.
    auto once = std::make_shared<Record>();
    EXPECT_TRUE(
        (co_await cron->spawn_cron_job(job({.id = "once", .kill_after = 1}, once))).has_value());
    EXPECT_TRUE(co_await eventually([&] {
      return once->destroys == 1 && capture.contains("Joining a task from Cron's join set.");
    }));
    // Polled, since the line may be logged a little after the join it follows.
    EXPECT_TRUE(co_await eventually([&] { return yields() == 1; }));
    EXPECT_TRUE(co_await manager.wait());
    EXPECT_EQ(busy->destroys, 1);
  }());
}

}  // namespace
}  // namespace zelkd::core::cron
