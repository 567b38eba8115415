/*
 * Runs one-shot workers on top of the generic task index, which does the insertion, killing,
 * joining and shutdown. This code supplies what is specific to workers: the log texts, the mapping
 * of index faults to worker errors, and the task body. A spawned worker runs in that body under
 * its read lock, then is destroyed under the write lock through the index's retire callback. The
 * public operations forward to the index and add the worker's id to its faults.
 */
#include "daemon/core/workers/workers_manager.hpp"

#include <cstdint>
#include <utility>

#include "common/log/logger.hpp"

namespace zelkd::core::workers {

namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using task_index::cause_text;

constexpr std::string_view kTarget = "zelkd::core::workers::manager";

// The placeholders are filled by position: `gave_up` takes the id, then the limit, giving "Worker:
// w did not finish within 50 ms of its abort." The tests match several of these texts literally.
const task_index::Texts kTexts{
    .already_exists = "A worker with ID: {} already exists in the workers manager's index.",
    .init_failed = "Failed to initialized worker: {}. Received error: {}",
    .initialised = "Successfully initialized worker: {}",
    .spawn_failed = "Failed to spawn worker: {}",
    .notifying =
        "Sending notification to worker: {} that it has been inserted into the workers manager's "
        "index.",
    .spawned =
        "Worker: {} spawned. Waiting for notification that it has been inserted into workers "
        "manager's index before continuing.",
    .inserted = "Worker: {} has been inserted into workers manager's index. Continuing.",
    .destroy_failed = "Failed to gracefully destroy worker: {}. Received error: {}",
    .ended = "Worker: {} is now killed.",
    .missing = "Worker: {} is missing from the workers manager's index.",
    .aborting = "Aborting worker: {}",
    .waiting = "Waiting for worker: {} to finish.",
    .gave_up =
        "Worker: {} did not finish within {} ms of its abort. Giving up; it will not be "
        "destroyed.",
    .finished = "Worker: {} has now finished and will be destroyed.",
    .killed = "Successfully killed worker: {}.",
    .shutting_down = "Shutting down the workers manager.",
    .already_shut_down = "The workers manager's join set is already empty.",
    .aborting_tasks = "Shutting down the {} workers in the workers manager's join set.",
    .reaper_target = "zelkd::core::tasks::spawn_workers_manager",
    .reaper_spawned = "Spawned the workers manager.",
    .joining = "Joining a task from the workers manager's join set.",
    .join_failed = "Failed to join a task from the workers manager's join set. Received error: {}",
    .yielded = "Workers manager's task has yielded.",
    .terminated = "The workers manager is now terminated.",
};

// The pointer is taken by value so the coroutine frame keeps worker and lock alive across both
// awaits. The write lock waits for every reader, including a caller that reached the worker
// through its weak reference, and is held until destroy has finished.
awaitable<WorkerResult> destroy_locked(std::shared_ptr<WorkerLock> worker) {
  auto guard = co_await worker->lock.write();
  co_return co_await worker->worker->destroy();
}

}  // namespace

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  struct Unit {
    std::int64_t nanos;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  const std::int64_t nanos = std::max<std::int64_t>(elapsed.count(), 0);
  for (const Unit& unit : kUnits) {
    // The unit is picked from the unrounded time. The ns row is never skipped, so it takes
    // whatever is below 1 µs, zero and clamped negatives included.
    if (nanos < unit.nanos && unit.nanos != 1) continue;
    // Hundredths of the unit, rounded half up, without going through floating point.
    const std::int64_t hundredths =
        (nanos / unit.nanos) * 100 + ((nanos % unit.nanos) * 100 + unit.nanos / 2) / unit.nanos;
    // For 12,345,000 ns in ms: 12 * 100 + (34,500,000 + 500,000) / 1,000,000 = 1235, printed as
    // "12.35ms". Multiplying only the remainder by 100 before dividing keeps long times from
    // overflowing. A fraction below 10 gets a leading zero, so 5 prints as ".05".
    const std::int64_t fraction = hundredths % 100;
    return std::to_string(hundredths / 100) + "." + (fraction < 10 ? "0" : "") +
           std::to_string(fraction) + unit.name;
  }
  return "0.00ns";
}

namespace {
using WK = WorkersManagerErrorKind;
constexpr common::traits::ErrorRow<WK> kErrorRows[] = {
    {WK::Init, "Init", "Failed to initialize worker due to error: {source}"},
    {WK::Destroy, "Destroy", "Failed to destroy worker due to error: {source}"},
    {WK::Spawn, "Spawn", "Failed to spawn worker: `{}`"},
    {WK::WorkerMissing, "WorkerMissing",
     "Worker: `{}` is missing from the workers manager's index."},
    {WK::WorkerAlreadyExists, "WorkerAlreadyExists",
     "Worker: `{}` already exists inside the workers manager's index."},
    {WK::KillTimeout, "KillTimeout",
     "Worker: `{}` did not finish after it was aborted and was not destroyed."},
};
static_assert(common::traits::error_table_ok(kErrorRows));

// Tells the shared index which worker error stands for each of its own failures; a new failure
// there needs a matching kind here and a row in the table above.
constexpr task_index::FaultKinds<WorkersManagerErrorKind> kWorkerFaults{
    .init = WK::Init,
    .destroy = WK::Destroy,
    .spawn = WK::Spawn,
    .missing = WK::WorkerMissing,
    .already_exists = WK::WorkerAlreadyExists,
    .kill_timeout = WK::KillTimeout,
};
}  // namespace

std::span<const common::traits::ErrorRow<WorkersManagerErrorKind>> error_rows(
    WorkersManagerErrorKind) {
  return kErrorRows;
}

// The task body is a static member, so a running worker task holds no pointer to the manager
// through it.
WorkersManager::WorkersManager(boost::asio::any_io_executor executor, WorkersManagerOptions options)
    : options_(options),
      index_(std::move(executor), task_index::Limits{.kill_timeout = options.kill_timeout},
             common::log::get(kTarget), kTexts, kWorkerFaults, &WorkersManager::exec_worker) {}

WorkersManager::~WorkersManager() = default;

awaitable<void> WorkersManager::exec_worker(std::string id, std::shared_ptr<WorkerLock> worker,
                                            Index::Retire retire) {
  const auto log = common::log::get(kTarget);
  // Taken before the read lock, so the logged time includes any wait for it.
  const auto start = Clock::now();
  {
    // This scope must close before the worker is retired: destroy_locked wants the write lock and
    // would wait forever on a read guard still held by this same task.
    auto guard = co_await worker->lock.read();
    const AnyWorker& running = *worker->worker;
    // A failed run is only logged. The coroutine still goes on to destroy the worker and ends
    // normally, so joining the task does not report that failure.
    if (auto ran = co_await running.exec(); !ran) {
      log->error("Worker: {} execution failed. Received error: {}", id,
                 cause_text(ran.error().get()));
    } else {
      log->info("Worker: {} execution completed successfully.", id);
    }
  }
  log->info(
      "Worker: {} executed for {}", id,
      format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start)));
  // An awaitable starts only when awaited, so destroy_locked has taken no lock yet when it is
  // handed over; `retire` controls if and when it runs.
  co_await retire(destroy_locked(worker));
}

awaitable<std::expected<std::weak_ptr<WorkerLock>, WorkersManagerError>>
WorkersManager::spawn_worker(AnyWorkerBox worker) {
  // Copied before the move, since id() is a view into the worker and the error below still needs
  // the text once the index owns the box.
  std::string id(worker->id());
  auto inserted = co_await index_.insert(std::move(worker));
  if (!inserted)
    co_return std::unexpected(WorkersManagerError(std::move(inserted.error()), std::move(id)));
  co_return std::move(*inserted);
}

awaitable<std::expected<void, WorkersManagerError>> WorkersManager::kill_worker(
    std::string_view id) {
  // `id` is only a view and is read again after this await if the kill fails, so the caller's text
  // must live until the kill completes.
  auto killed = co_await index_.kill(id);
  if (!killed)
    co_return std::unexpected(WorkersManagerError(std::move(killed.error()), std::string(id)));
  co_return std::expected<void, WorkersManagerError>{};
}

awaitable<std::optional<std::expected<void, common::sync::JoinError>>>
WorkersManager::try_join_next() {
  return index_.try_join_next();
}

awaitable<void> WorkersManager::shutdown() { return index_.shutdown(); }

awaitable<void> WorkersManager::task_finished() { return index_.task_finished(); }

awaitable<void> spawn_workers_manager(common::sync::TaskHandle task,
                                      std::shared_ptr<WorkersManager> workers) {
  return task_index::reap_until_shutdown(std::move(task), std::move(workers), kTexts);
}

}  // namespace zelkd::core::workers
