#pragma once
// The daemon's periodic jobs. A job implements `CronJob`; inserting it initialises it, runs it once
// at once and then again one period after each run has ended, until it answers `Verdict::Kill`, a
// caller kills it by id, or the daemon shuts down. Each of these endings calls its `destroy`.
//
//   auto job = co_await cron->spawn_cron_job(std::make_unique<StatsCollector>(...));
//   co_await cron->kill_cron_job("stats_collector");
//   spawn(executor, spawn_cron(task_manager.handle(), cron));  // reaps tasks, shuts cron down
//
// An id is taken the moment an insertion starts, so two insertions of one id never both win.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/sync/join_set.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/timer.hpp"
#include "common/traits/error.hpp"
#include "daemon/core/task_index/task_index.hpp"

namespace zelkd::core::cron {

// An error of any component, as a job's set-up or tear-down answers it.
using BoxedError = task_index::BoxedError;
using JobResult = std::expected<void, BoxedError>;

enum class Verdict : std::uint8_t {
  Continue = 0,  // stay scheduled
  Kill = 1,      // destroy the job and take it out of cron
};

class CronJob {
 public:
  virtual ~CronJob() = default;

  // Read once, at insertion.
  virtual std::string_view id() const = 0;
  // The pause between the end of one run and the start of the next; read before every run.
  virtual common::sync::Duration period() const = 0;
  // Once, before the job is shared.
  virtual boost::asio::awaitable<JobResult> init() = 0;
  // Once, when the job ends.
  virtual boost::asio::awaitable<JobResult> destroy() = 0;
  // One run. Must not block the thread: blocking work goes through `common::sync::blocking`.
  virtual boost::asio::awaitable<Verdict> exec() = 0;
};

// An inserted job behind its lock. A run holds the write lock; a holder of the weak reference that
// locks it (to reach the concrete job with dynamic_cast) waits for the current run to end.
struct CronJobLock {
  explicit CronJobLock(std::unique_ptr<CronJob> j) : job(std::move(j)) {}
  common::sync::RwLock lock;
  std::unique_ptr<CronJob> job;
};

enum class CronErrorKind : std::uint8_t {
  Init,              // "Failed to initialize cron job due to error: " + the error
  Destroy,           // "Failed to destroy cron job due to error: " + the error
  Spawn,             // "Failed to spawn cron job: `id`"
  JobMissing,        // "Job: `id` is missing from cron's job index."
  JobAlreadyExists,  // "Job: `id` already exists inside cron's job index."
  KillTimeout,       // the killed job's task did not end in time; it was not destroyed
};
std::span<const common::traits::ErrorRow<CronErrorKind>> error_rows(CronErrorKind);

class CronError : public task_index::FaultError<CronErrorKind> {
 public:
  using FaultError::FaultError;
};

struct CronOptions {
  // How long a kill waits for the aborted job task's end.
  std::chrono::milliseconds kill_timeout{10000};
};

class Cron {
 public:
  explicit Cron(boost::asio::any_io_executor executor, CronOptions options = {});
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;
  ~Cron();

  // Initialises and schedules the job; its first run follows at once. Errors: JobAlreadyExists
  // (nothing called on the job), Init (not destroyed), Spawn (cron has shut down; not destroyed).
  boost::asio::awaitable<std::expected<std::weak_ptr<CronJobLock>, CronError>> spawn_cron_job(
      std::unique_ptr<CronJob> job);
  // Takes the job out, aborts its task, waits (bounded) for its end and destroys it. Errors:
  // JobMissing, Destroy (the job is gone all the same), KillTimeout.
  boost::asio::awaitable<std::expected<void, CronError>> kill_cron_job(std::string_view id);
  // Whether a job with this id is scheduled (an insertion still in `init` is not).
  boost::asio::awaitable<bool> has_cron_job(std::string_view id);
  // One finished job task's outcome without waiting; nullopt when none has finished or cron has
  // shut down.
  boost::asio::awaitable<std::optional<std::expected<void, common::sync::JoinError>>>
  try_join_next();
  // Completes once a job task has finished since the last such wait (for the cron task).
  boost::asio::awaitable<void> task_finished();
  // Aborts and awaits every job task, then destroys every indexed job. Once only.
  boost::asio::awaitable<void> shutdown();

  const CronOptions& options() const { return options_; }

 private:
  using Index = task_index::TaskIndex<CronJobLock, &CronJobLock::job, CronErrorKind>;

  static boost::asio::awaitable<void> exec_cron_job(std::string id,
                                                    std::shared_ptr<CronJobLock> job,
                                                    Index::Retire retire);

  CronOptions options_;
  Index index_;
};

// The cron task: reaps finished job tasks and, on the shutdown signal, shuts cron down.
boost::asio::awaitable<void> spawn_cron(common::sync::TaskHandle task, std::shared_ptr<Cron> cron);

}  // namespace zelkd::core::cron
