/*
 * Switches statistics and their export on and off by spawning and killing two cron jobs. Each job
 * has a slot with its own lock and a weak reference, and a job counts as running while that
 * reference has not expired. The export depends on the collector: an export request is refused
 * without one, and switching statistics off kills the collector first, then an exporter if one
 * lives. Spawning checks the slot under a read lock, hands the job to cron with no slot lock held,
 * then stores the returned reference under the write lock. The helpers lock the slots themselves,
 * so callers end their guarded blocks before calling them.
 */
#include "daemon/core/stats/manager.hpp"

#include <utility>

#include "common/log/logger.hpp"
#include "daemon/core/stats/collector.hpp"

namespace zelkd::core::stats {

using boost::asio::awaitable;

namespace {

common::log::Logger stats_manager_logger() { return common::log::get(kStatsManagerLogTarget); }

// Each row holds a kind's name, display text, error code and HTTP status. A `{}` takes the job id
// given to StatsManagerError::of. Requests that don't fit the current state answer 409, failures
// of the work itself 500.
constexpr common::traits::ErrorRow<StatsManagerErrorKind> kErrorRows[] = {
    {StatsManagerErrorKind::State, "State",
     "The request to the stats manager would put cron job: `{}` in an invalid state.",
     "STATS_MANAGER_TASK_STATE", 409},
    {StatsManagerErrorKind::Spawn, "Spawn", "The stats manager failed to spawn a cron job: `{}`",
     "STATS_MANAGER_TASK_SPAWN", 500},
    {StatsManagerErrorKind::Kill, "Kill", "The stats manager failed to kill a cron job: `{}`",
     "STATS_MANAGER_TASK_KILL", 500},
    {StatsManagerErrorKind::NotActive, "NotActive", "The stats manager if stats is not active.",
     "STATS_MANAGER_NOT_ACTIVE", 409},
    {StatsManagerErrorKind::Downcast, "Downcast",
     "The stats manager failed to downcast cron jon: `{}`", "STATS_MANAGER_TASK_DOWNCAST", 500},
    {StatsManagerErrorKind::StatsExporterBuilder, "StatsExporterBuilder",
     "The stats manager failed to build the stats exporter: {source}",
     "STATS_MANAGER_EXPORTER_BUILDER", 500},
};
static_assert(common::traits::error_table_ok(kErrorRows));

}  // namespace

// ----- errors

std::span<const common::traits::ErrorRow<StatsManagerErrorKind>> error_rows(StatsManagerErrorKind) {
  return kErrorRows;
}

StatsManagerError StatsManagerError::of(Kind kind, std::string job_id) {
  // The NotActive text has no placeholder, so an id given with that kind is dropped instead of
  // being passed as an argument.
  if (kind == Kind::NotActive) return StatsManagerError(kind);
  return StatsManagerError(kind, {std::move(job_id)});
}

StatsManagerError StatsManagerError::builder(StatsExporterBuilderError error) {
  // This kind's text has `{source}` but no `{}`, so the argument list stays empty and the
  // builder's error travels along as the shared source.
  return StatsManagerError(Kind::StatsExporterBuilder, {},
                           common::traits::share_error(std::move(error)));
}

// ----- manager

StatsManager::StatsManager(bool enable_stats, std::shared_ptr<cron::Cron> cron,
                           std::shared_ptr<message_bus::MessageBus> bus,
                           std::shared_ptr<blobs::manager::BlobsManager> blobs_manager,
                           StatsManagerOptions options)
    : enable_stats_(enable_stats),
      cron_(std::move(cron)),
      bus_(std::move(bus)),
      blobs_manager_(std::move(blobs_manager)),
      options_(options) {}

awaitable<void> StatsManager::init() {
  stats_manager_logger()->info("Initializing the StatsManager.");
  // The result can be dropped because the failure paths of spawn_collector have logged it by then;
  // start-up goes on and active() answers false.
  if (enable_stats_) (void)co_await spawn_collector();
}

awaitable<bool> StatsManager::active() {
  // kill_job holds the write lock of this slot for the whole kill, so a caller that asks meanwhile
  // waits here and gets the state after the kill.
  auto guard = co_await collector_.lock.read();
  co_return !collector_.job.expired();
}

awaitable<StatsManager::Result<void>> StatsManager::spawn_collector() {
  {
    // The guard lives only in this block, because the same lock is taken for writing further down
    // once cron has accepted the job.
    auto guard = co_await collector_.lock.read();
    if (!collector_.job.expired()) {
      stats_manager_logger()->warn(
          "Ignoring request to spawn the stats collector. It is already running.");
      co_return std::unexpected(
          StatsManagerError::of(StatsManagerError::Kind::State, std::string(kCollectorId)));
    }
  }
  stats_manager_logger()->info("Spawning the stats collector task.");
  auto job = co_await spawn_cron_job(
      std::make_unique<StatsCollector>(blobs_manager_, options_.collector_period));
  if (!job) co_return std::unexpected(std::move(job.error()));
  auto guard = co_await collector_.lock.write();
  collector_.job = std::move(*job);
  co_return Result<void>{};
}

awaitable<StatsManager::Result<void>> StatsManager::toggle(bool on) {
  if (on) co_return co_await spawn_collector();
  // With no collector running this returns the State error at once and leaves the exporter slot
  // untouched. A failed kill also stops here, before the exporter is looked at.
  if (auto killed = co_await kill_job(collector_, kCollectorId, "collector"); !killed)
    co_return killed;
  {
    // A missing exporter is a normal case here, so it ends in success; kill_job would answer State
    // for it. The block has to close before kill_exporter, which takes this same write lock.
    auto guard = co_await exporter_.lock.write();
    if (exporter_.job.expired()) co_return Result<void>{};
  }
  stats_manager_logger()->info(
      "Killing the currently spawned stats exporter: Stats has been toggled off.");
  co_return co_await kill_exporter();
}

awaitable<StatsManager::Result<void>> StatsManager::kill_exporter() {
  co_return co_await kill_job(exporter_, kExporterId, "exporter");
}

awaitable<StatsManager::Result<void>> StatsManager::kill_job(Slot& slot, std::string_view id,
                                                             std::string_view what) {
  auto guard = co_await slot.lock.write();
  // The reference is null both when nothing was ever spawned and when the job has ended by itself,
  // so both cases are refused with State.
  auto job = slot.job.lock();
  if (!job) {
    stats_manager_logger()->warn("Ignoring request to kill the stats {}. It has not been spawned.",
                                 what);
    co_return std::unexpected(
        StatsManagerError::of(StatsManagerError::Kind::State, std::string(id)));
  }
  stats_manager_logger()->info("Killing the stats {} task.", what);
  std::string job_id;
  {
    // The id is copied out under the job's read lock. The block ends before the job reference is
    // dropped, since the guard belongs to a lock inside the object that reference helps to keep
    // alive.
    auto job_guard = co_await job->lock.read();
    job_id = std::string(job->job->id());
  }
  job.reset();  // cron's kill waits for the job's end, which this reference would delay
  // On failure the slot keeps its reference, so a job that is still alive goes on counting as
  // running and a later kill can try again.
  if (auto killed = co_await kill_cron_job(job_id); !killed) co_return killed;
  slot.job.reset();
  co_return Result<void>{};
}

awaitable<StatsManager::Result<std::optional<common::sync::Duration>>> StatsManager::toggle_export(
    bool on) {
  {
    // The activity check comes before the direction is looked at, so switching the export off
    // without a collector answers NotActive as well, not State.
    auto guard = co_await collector_.lock.read();
    if (collector_.job.expired()) {
      stats_manager_logger()->error(
          "Failed to process the toggle stats export request: The stats collector is not "
          "running.");
      co_return std::unexpected(StatsManagerError::of(StatsManagerError::Kind::NotActive));
    }
  }
  if (!on) {
    if (auto killed = co_await kill_exporter(); !killed) co_return std::unexpected(killed.error());
    co_return std::optional<common::sync::Duration>{};
  }
  {
    // The write lock is kept while the exporter is refreshed, so a kill through kill_job can't run
    // in between. The block closes before spawn_exporter, which locks the slot again.
    auto guard = co_await exporter_.lock.write();
    if (auto job = exporter_.job.lock()) {
      stats_manager_logger()->info("Refreshing the spawned stats exporter task.");
      auto job_guard = co_await job->lock.write();
      // The slot knows the job only as a CronJob, while refresh belongs to StatsExporter; the cast
      // gives null for another job type.
      auto* exporter = dynamic_cast<StatsExporter*>(job->job.get());
      if (exporter == nullptr) {
        stats_manager_logger()->error(
            "Failed to refresh the stats exporter: Unable to downcast the spawned CronJob into "
            "StatsExporter.");
        co_return std::unexpected(
            StatsManagerError::of(StatsManagerError::Kind::Downcast, std::string(kExporterId)));
      }
      co_return std::optional<common::sync::Duration>(exporter->refresh());
    }
  }
  stats_manager_logger()->info("The stats manager detected that the stats exporter isn't spawned.");
  if (auto spawned = co_await spawn_exporter(); !spawned)
    co_return std::unexpected(std::move(spawned.error()));
  // A new exporter was built with this same option, so the answer matches what refresh gives
  // later, 30 s with the default options.
  co_return std::optional<common::sync::Duration>(options_.exporter_lifetime);
}

awaitable<StatsManager::Result<void>> StatsManager::spawn_exporter() {
  {
    auto guard = co_await exporter_.lock.read();
    if (!exporter_.job.expired()) {
      stats_manager_logger()->warn(
          "Ignoring request to spawn the stats exporter. It is already running.");
      co_return std::unexpected(
          StatsManagerError::of(StatsManagerError::Kind::State, std::string(kExporterId)));
    }
  }
  stats_manager_logger()->info("Spawning the stats exporter task.");
  // Nothing has been handed to cron while the exporter is being built, so a builder error leaves
  // the slot and cron as they were.
  auto exporter = StatsExporterBuilder()
                      .message_bus(bus_)
                      .blobs_manager(blobs_manager_)
                      .lifetime(options_.exporter_lifetime)
                      .leeway(options_.exporter_leeway)
                      .period(options_.exporter_period)
                      .clock(options_.exporter_clock)
                      .build();
  if (!exporter) co_return std::unexpected(StatsManagerError::builder(exporter.error()));
  auto job = co_await spawn_cron_job(std::move(*exporter));
  if (!job) co_return std::unexpected(std::move(job.error()));
  auto guard = co_await exporter_.lock.write();
  exporter_.job = std::move(*job);
  co_return Result<void>{};
}

awaitable<StatsManager::Result<std::weak_ptr<cron::CronJobLock>>> StatsManager::spawn_cron_job(
    std::unique_ptr<cron::CronJob> job) {
  // The id is copied first because the job is moved away on the next line and the error path still
  // needs the id for the log and the answer.
  const std::string id(job->id());
  auto spawned = co_await cron_->spawn_cron_job(std::move(job));
  if (!spawned) {
    stats_manager_logger()->error("Failed to spawn cron job: {}. Received error: {}", id,
                                  spawned.error().display());
    co_return std::unexpected(StatsManagerError::of(StatsManagerError::Kind::Spawn, id));
  }
  co_return std::move(*spawned);
}

awaitable<StatsManager::Result<void>> StatsManager::kill_cron_job(std::string id) {
  auto killed = co_await cron_->kill_cron_job(id);
  if (!killed) {
    stats_manager_logger()->error("Failed to kill cron job: {}. Received error: {}", id,
                                  killed.error().display());
    co_return std::unexpected(StatsManagerError::of(StatsManagerError::Kind::Kill, id));
  }
  co_return Result<void>{};
}

}  // namespace zelkd::core::stats
