/*
 * Runs periodic jobs as coroutines, with the bookkeeping delegated to a task index that stores
 * each job behind a lock. Spawning hands a job to the index, which is given `exec_cron_job` as the
 * body to run for it; that loop alternates runs and sleeps until the job returns a `Kill` verdict.
 * Killing, joining and shutdown go through the same index, and its failures in spawn and kill come
 * back as `CronError` values carrying the job's ID. The log texts and error kinds below adapt the
 * shared index code to cron.
 */
#include "daemon/core/cron/cron.hpp"

#include <utility>

#include "common/log/logger.hpp"

namespace zelkd::core::cron {

namespace {

using boost::asio::awaitable;

const task_index::Texts kTexts{
    .already_exists = "A cron job with ID: {} already exists in cron's job index.",
    .init_failed = "Failed to initialized cron job: {}. Received error: {}",
    .initialised = "Successfully initialized cron job: {}",
    .spawn_failed = "Failed to spawn cron job: {}",
    .notifying =
        "Sending notification to cron job: {} that it has been inserted into cron's job index.",
    .spawned =
        "Cron job: {} spawned. Waiting for notification that it has been inserted into cron's "
        "job index before continuing.",
    .inserted = "Cron job: {} has been inserted into cron's job index. Continuing.",
    .destroy_failed = "Failed to gracefully destroy cron job: {}. Received error: {}",
    .ended = "Cron job: {} is now killed.",
    .missing = "Cron job: {} is missing from cron's job index.",
    .aborting = "Aborting cron job: {}",
    .waiting = "Waiting for cron job: {} to finish.",
    .gave_up =
        "Cron job: {} did not finish within {} ms of its abort. Giving up; it will not be "
        "destroyed.",
    .finished = "Cron job: {} has now finished and will be destroyed.",
    .killed = "Successfully killed cron job: {}.",
    .shutting_down = "Shutting down cron.",
    .already_shut_down = "Cron's join set is already empty.",
    .aborting_tasks = "Shutting down the {} jobs in cron's join set.",
    .reaper_target = "zelkd::core::tasks::spawn_cron",
    .reaper_spawned = "Spawned cron.",
    .joining = "Joining a task from Cron's join set.",
    .join_failed = "Failed to join a task from Cron's join set. Received error: {}",
    .yielded = "Cron's task has yielded.",
    .terminated = "Cron is now terminated.",
};

// Rows with `{source}` wrap an underlying error, while rows with `{}` have one slot for a value,
// as in the job messages.
constexpr common::traits::ErrorRow<CronErrorKind> kErrorRows[] = {
    {CronErrorKind::Init, "Init", "Failed to initialize cron job due to error: {source}"},
    {CronErrorKind::Destroy, "Destroy", "Failed to destroy cron job due to error: {source}"},
    {CronErrorKind::Spawn, "Spawn", "Failed to spawn cron job: `{}`"},
    {CronErrorKind::JobMissing, "JobMissing", "Job: `{}` is missing from cron's job index."},
    {CronErrorKind::JobAlreadyExists, "JobAlreadyExists",
     "Job: `{}` already exists inside cron's job index."},
    {CronErrorKind::KillTimeout, "KillTimeout",
     "Job: `{}` did not finish after it was aborted and was not destroyed."},
};
// A table that fails this check stops the build, so it cannot surface at run time.
static_assert(common::traits::error_table_ok(kErrorRows));

// Translates the index's generic faults into cron's own kinds.
constexpr task_index::FaultKinds<CronErrorKind> kCronFaults{
    .init = CronErrorKind::Init,
    .destroy = CronErrorKind::Destroy,
    .spawn = CronErrorKind::Spawn,
    .missing = CronErrorKind::JobMissing,
    .already_exists = CronErrorKind::JobAlreadyExists,
    .kill_timeout = CronErrorKind::KillTimeout,
};

}  // namespace

// The unnamed argument only selects the overload by its type. The span points at a static array,
// so it stays valid after the call.
std::span<const common::traits::ErrorRow<CronErrorKind>> error_rows(CronErrorKind) {
  return kErrorRows;
}

Cron::Cron(boost::asio::any_io_executor executor, CronOptions options)
    : options_(options),
      index_(std::move(executor), task_index::Limits{.kill_timeout = options.kill_timeout},
             common::log::get("zelkd::core::cron"), kTexts, kCronFaults, &Cron::exec_cron_job) {}

Cron::~Cron() = default;

// The ID and the shared pointer are taken by value, so they live in the coroutine frame across
// every suspension. The first run starts without waiting a period.
awaitable<void> Cron::exec_cron_job(std::string id, std::shared_ptr<CronJobLock> job,
                                    Index::Retire retire) {
  for (;;) {
    auto job_guard = co_await job->lock.write();
    // Read before the run, so a period changed by `exec()` applies only from the next run's sleep.
    // With a period of 60 s and a run of 5 s, starts are at least 65 s apart.
    const common::sync::Duration period = job->job->period();
    const Verdict verdict = co_await job->job->exec();
    if (verdict == Verdict::Kill) {
      common::log::get("zelkd::core::cron")
          ->info(
              "Cron job: {} returned a `Kill` verdict and will now be destroyed and removed from "
              "cron's job index.",
              id);
      // The run's lock is still held: nobody reaches the job between its last run and its end.
      co_await retire(job->job->destroy());
      co_return;
    }
    // Released before sleeping; otherwise anyone else needing the job's lock would wait out the
    // whole period.
    job_guard.unlock();
    // One period after the end of this run; nothing catches up.
    co_await common::sync::sleep(period);
  }
}

awaitable<std::expected<std::weak_ptr<CronJobLock>, CronError>> Cron::spawn_cron_job(
    std::unique_ptr<CronJob> job) {
  // Copied before the move below empties `job`, since the error path still needs the ID.
  std::string id(job->id());
  auto inserted = co_await index_.insert(std::move(job));
  if (!inserted) co_return std::unexpected(CronError(std::move(inserted.error()), std::move(id)));
  // The caller gets a weak pointer, so holding it does not keep the job alive; it must be locked
  // and checked before use.
  co_return std::move(*inserted);
}

// `id` is read again after the await when the kill fails, so the caller must keep its characters
// alive until this coroutine completes.
awaitable<std::expected<void, CronError>> Cron::kill_cron_job(std::string_view id) {
  auto killed = co_await index_.kill(id);
  if (!killed) co_return std::unexpected(CronError(std::move(killed.error()), std::string(id)));
  co_return std::expected<void, CronError>{};
}

// Not a coroutine itself: it passes on the index's awaitable, as do the three methods below.
awaitable<bool> Cron::has_cron_job(std::string_view id) { return index_.contains(id); }

awaitable<std::optional<std::expected<void, common::sync::JoinError>>> Cron::try_join_next() {
  return index_.try_join_next();
}

awaitable<void> Cron::shutdown() { return index_.shutdown(); }

awaitable<void> Cron::task_finished() { return index_.task_finished(); }

// Takes shared ownership of the cron and passes it to the reaper, along with the same texts the
// index logs with.
awaitable<void> spawn_cron(common::sync::TaskHandle task, std::shared_ptr<Cron> cron) {
  return task_index::reap_until_shutdown(std::move(task), std::move(cron), kTexts);
}

}  // namespace zelkd::core::cron
