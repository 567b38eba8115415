#include "daemon/core/cron/cron.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/select.hpp"

namespace zelkd::core::cron {

namespace {

using boost::asio::awaitable;

common::log::Logger cron_log() { return common::log::get("zelkd::core::cron"); }

// A job task spawned but not yet indexed is aborted if its insertion unwinds or fails, so it does
// not wait for a notification that never comes.
struct AbortUnlessIndexed {
  common::sync::AbortHandle task;
  bool indexed = false;
  ~AbortUnlessIndexed() {
    if (!indexed) task.abort();
  }
};

std::string quoted_id(const std::string& id) { return "`" + id + "`"; }

std::string cause_text(const common::traits::Error* cause) {
  return cause != nullptr ? cause->display() : std::string("unknown error");
}

}  // namespace

std::string CronError::display() const {
  switch (kind_) {
    case Kind::Init:
      return "Failed to initialize cron job due to error: " + cause_text(cause_.get());
    case Kind::Destroy:
      return "Failed to destroy cron job due to error: " + cause_text(cause_.get());
    case Kind::Spawn:
      return "Failed to spawn cron job: " + quoted_id(id_);
    case Kind::JobMissing:
      return "Job: " + quoted_id(id_) + " is missing from cron's job index.";
    case Kind::JobAlreadyExists:
      return "Job: " + quoted_id(id_) + " already exists inside cron's job index.";
    case Kind::KillTimeout:
      return "Job: " + quoted_id(id_) +
             " did not finish after it was aborted and was not destroyed.";
  }
  return "Unknown cron error.";
}

std::string CronError::debug() const {
  static constexpr const char* kNames[] = {"Init",       "Destroy",          "Spawn",
                                           "JobMissing", "JobAlreadyExists", "KillTimeout"};
  std::string name = kNames[static_cast<int>(kind_)];
  if (cause_) return name + "(" + cause_->debug() + ")";
  return name + "(\"" + id_ + "\")";
}

// Holds an id taken for an insertion until the job is indexed or the insertion fails (or unwinds).
class Cron::Reservation {
 public:
  Reservation(std::shared_ptr<Index> index, std::string id)
      : index_(std::move(index)), id_(std::move(id)) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() {
    std::lock_guard lock(index_->reserved_mutex);
    index_->reserved.erase(id_);
  }

 private:
  std::shared_ptr<Index> index_;
  std::string id_;
};

Cron::Cron(boost::asio::any_io_executor executor, CronOptions options)
    : executor_(std::move(executor)),
      options_(options),
      index_(std::make_shared<Index>()),
      join_set_(std::make_unique<common::sync::JoinSet<void>>()) {}

Cron::~Cron() = default;

awaitable<void> Cron::exec_cron_job(std::string id, std::shared_ptr<Index> index,
                                    std::shared_ptr<CronJobLock> job,
                                    std::shared_ptr<common::sync::Notify> inserted) {
  const auto log = cron_log();
  log->info(
      "Cron job: {} spawned. Waiting for notification that it has been inserted into cron's job "
      "index before continuing.",
      id);
  co_await inserted->notified();
  log->info("Cron job: {} has been inserted into cron's job index. Continuing.", id);
  for (;;) {
    auto job_guard = co_await job->lock.write();
    const common::sync::Duration period = job->job->period();
    const Verdict verdict = co_await job->job->exec();
    if (verdict == Verdict::Kill) {
      log->info(
          "Cron job: {} returned a `Kill` verdict and will now be destroyed and removed from "
          "cron's job index.",
          id);
      auto index_guard = co_await index->lock.write();
      if (auto destroyed = co_await job->job->destroy(); !destroyed) {
        log->warn("Failed to gracefully destroy cron job: {}. Received error: {}", id,
                  cause_text(destroyed.error().get()));
      }
      // Only this job's own slot goes: after a kill that gave up, the id may name a newer job.
      if (auto it = index->jobs.find(id); it != index->jobs.end() && it->second.job == job) {
        index->jobs.erase(it);
      }
      log->info("Cron job: {} is now killed.", id);
      co_return;
    }
    job_guard.unlock();
    // One period after the end of this run; nothing catches up.
    co_await common::sync::sleep(period);
  }
}

awaitable<std::expected<std::weak_ptr<CronJobLock>, CronError>> Cron::spawn_cron_job(
    std::unique_ptr<CronJob> job) {
  const auto log = cron_log();
  std::string id(job->id());

  std::optional<Reservation> reservation;
  {
    auto guard = co_await index_->lock.write();
    std::lock_guard reserved_lock(index_->reserved_mutex);
    if (index_->jobs.contains(id) || index_->reserved.contains(id)) {
      log->error("A cron job with ID: {} already exists in cron's job index.", id);
      co_return std::unexpected(CronError::of(CronError::Kind::JobAlreadyExists, id));
    }
    index_->reserved.insert(id);
    reservation.emplace(index_, id);
  }

  if (auto initialised = co_await job->init(); !initialised) {
    log->error("Failed to initialized cron job: {}. Received error: {}", id,
               cause_text(initialised.error().get()));
    co_return std::unexpected(CronError::init(std::move(initialised.error())));
  }
  log->info("Successfully initialized cron job: {}", id);

  auto cell = std::make_shared<CronJobLock>(std::move(job));
  auto inserted = std::make_shared<common::sync::Notify>();

  AbortUnlessIndexed spawned;
  {
    auto guard = co_await join_set_lock_.write();
    if (!join_set_) {
      guard.unlock();
      log->error("Failed to spawn cron job: {}", id);
      co_return std::unexpected(CronError::of(CronError::Kind::Spawn, id));
    }
    spawned.task = join_set_->spawn(executor_, exec_cron_job(id, index_, cell, inserted));
  }

  {
    auto guard = co_await index_->lock.write();
    // Shutdown takes the join set before it sweeps the index: once it has, the task spawned above
    // is (or will be) aborted, and a job indexed now would never be destroyed.
    if (shut_down_.load(std::memory_order_acquire)) {
      guard.unlock();
      log->error("Failed to spawn cron job: {}", id);
      co_return std::unexpected(CronError::of(CronError::Kind::Spawn, id));
    }
    index_->jobs.insert_or_assign(id, Slot{cell, spawned.task});
    spawned.indexed = true;
    reservation.reset();
  }
  log->info("Sending notification to cron job: {} that it has been inserted into cron's job index.",
            id);
  inserted->notify_one();
  co_return std::weak_ptr<CronJobLock>(cell);
}

awaitable<std::expected<void, CronError>> Cron::kill_cron_job(std::string_view id_view) {
  const auto log = cron_log();
  const std::string id(id_view);
  auto guard = co_await index_->lock.write();
  auto node = index_->jobs.extract(id);
  if (node.empty()) {
    log->error("Cron job: {} is missing from cron's job index.", id);
    co_return std::unexpected(CronError::of(CronError::Kind::JobMissing, id));
  }
  Slot slot = std::move(node.mapped());
  log->info("Aborting cron job: {}", id);
  slot.task.abort();
  log->info("Waiting for cron job: {} to finish.", id);
  const auto deadline = std::chrono::steady_clock::now() + options_.kill_timeout;
  while (!slot.task.is_finished()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log->error(
          "Cron job: {} did not finish within {} ms of its abort. Giving up; it will not be "
          "destroyed.",
          id, options_.kill_timeout.count());
      co_return std::unexpected(CronError::of(CronError::Kind::KillTimeout, id));
    }
    log->info("Cron job: {} has not finished. Trying again in {} ms", id,
              options_.kill_check_period.count());
    co_await common::sync::sleep(options_.kill_check_period);
  }
  log->info("Cron job: {} has now finished and will be destroyed.", id);
  JobResult destroyed;
  {
    auto job_guard = co_await slot.job->lock.write();
    destroyed = co_await slot.job->job->destroy();
  }
  if (!destroyed) {
    log->error("Failed to gracefully destroy cron job: {}. Received error: {}", id,
               cause_text(destroyed.error().get()));
    co_return std::unexpected(CronError::destroy(std::move(destroyed.error())));
  }
  log->info("Successfully killed cron job: {}.", id);
  co_return std::expected<void, CronError>{};
}

awaitable<bool> Cron::has_cron_job(std::string_view id) {
  auto guard = co_await index_->lock.read();
  co_return index_->jobs.contains(std::string(id));
}

awaitable<std::optional<std::expected<void, common::sync::JoinError>>> Cron::try_join_next() {
  auto guard = co_await join_set_lock_.write();
  if (!join_set_) co_return std::nullopt;
  co_return join_set_->try_join_next();
}

awaitable<void> Cron::shutdown() {
  const auto log = cron_log();
  log->info("Shutting down cron.");
  std::unique_ptr<common::sync::JoinSet<void>> tasks;
  {
    auto guard = co_await join_set_lock_.write();
    tasks = std::move(join_set_);
    shut_down_.store(true, std::memory_order_release);
  }
  if (!tasks) {
    log->warn("Cron's join set is already empty.");
    co_return;
  }
  log->info("Shutting down the {} jobs in cron's join set.", tasks->len());
  tasks->abort_all();
  while (co_await tasks->join_next()) {
  }

  auto guard = co_await index_->lock.write();
  common::sync::JoinSet<void> destroyers;
  for (auto& [id, slot] : index_->jobs) {
    destroyers.spawn(
        executor_, [](std::string id, std::shared_ptr<CronJobLock> job) -> awaitable<void> {
          auto job_guard = co_await job->lock.write();
          if (auto destroyed = co_await job->job->destroy(); !destroyed) {
            cron_log()->warn("Failed to gracefully destroy cron job: {}. Received error: {}", id,
                             cause_text(destroyed.error().get()));
          }
        }(id, slot.job));
  }
  while (co_await destroyers.join_next()) {
  }
  index_->jobs.clear();
}

awaitable<void> spawn_cron(common::sync::TaskHandle task, std::shared_ptr<Cron> cron) {
  const auto log = common::log::get("zelkd::core::tasks::spawn_cron");
  log->info("Spawned cron.");
  for (;;) {
    while (auto outcome = co_await cron->try_join_next()) {
      log->debug("Joining a task from Cron's join set.");
      if (!*outcome) {
        log->warn("Failed to join a task from Cron's join set. Received error: {}",
                  outcome->error().display());
      }
    }
    auto woke = co_await common::sync::select(common::sync::sleep(cron->options().reap_period),
                                              task.shutdown_requested());
    if (woke.index() == 1) break;
    log->debug("Cron's task has yielded.");
  }
  co_await cron->shutdown();
  log->info("Cron is now terminated.");
}

}  // namespace zelkd::core::cron
