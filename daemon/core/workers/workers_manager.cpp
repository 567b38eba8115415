#include "daemon/core/workers/workers_manager.hpp"

#include <cstdint>
#include <utility>
#include <variant>

#include "common/log/logger.hpp"
#include "common/sync/select.hpp"
#include "common/sync/timer.hpp"

namespace zelkd::core::workers {

namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

common::log::Logger workers_log() { return common::log::get("zelkd::core::workers::manager"); }

std::string quoted_id(const std::string& id) { return "`" + id + "`"; }

std::string cause_text(const common::traits::Error* cause) {
  return cause != nullptr ? cause->display() : std::string("unknown error");
}

// A worker task spawned but not yet indexed is aborted if its insertion unwinds or fails, so it
// does not wait for a notification that never comes.
struct AbortUnlessIndexed {
  common::sync::AbortHandle task;
  bool indexed = false;
  ~AbortUnlessIndexed() {
    if (!indexed) task.abort();
  }
};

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
    if (nanos < unit.nanos && unit.nanos != 1) continue;
    // Hundredths of the unit, rounded half up, without going through floating point.
    const std::int64_t hundredths =
        (nanos / unit.nanos) * 100 + ((nanos % unit.nanos) * 100 + unit.nanos / 2) / unit.nanos;
    const std::int64_t fraction = hundredths % 100;
    return std::to_string(hundredths / 100) + "." + (fraction < 10 ? "0" : "") +
           std::to_string(fraction) + unit.name;
  }
  return "0.00ns";
}

std::string WorkersManagerError::display() const {
  switch (kind_) {
    case Kind::Init:
      return "Failed to initialize worker due to error: " + cause_text(cause_.get());
    case Kind::Destroy:
      return "Failed to destroy worker due to error: " + cause_text(cause_.get());
    case Kind::Spawn:
      return "Failed to spawn worker: " + quoted_id(id_);
    case Kind::WorkerMissing:
      return "Worker: " + quoted_id(id_) + " is missing from the workers manager's index.";
    case Kind::WorkerAlreadyExists:
      return "Worker: " + quoted_id(id_) + " already exists inside the workers manager's index.";
    case Kind::KillTimeout:
      return "Worker: " + quoted_id(id_) +
             " did not finish after it was aborted and was not destroyed.";
  }
  return "Unknown workers manager error.";
}

std::string WorkersManagerError::debug() const {
  static constexpr const char* kNames[] = {
      "Init", "Destroy", "Spawn", "WorkerMissing", "WorkerAlreadyExists", "KillTimeout"};
  std::string name = kNames[static_cast<int>(kind_)];
  if (cause_) return name + "(" + cause_->debug() + ")";
  return name + "(\"" + id_ + "\")";
}

// Holds an id taken for an insertion until the worker is indexed or the insertion fails (or
// unwinds).
class WorkersManager::Reservation {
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

WorkersManager::WorkersManager(boost::asio::any_io_executor executor, WorkersManagerOptions options)
    : executor_(std::move(executor)),
      options_(options),
      index_(std::make_shared<Index>()),
      join_set_(std::make_unique<common::sync::JoinSet<void>>()) {}

WorkersManager::~WorkersManager() = default;

awaitable<void> WorkersManager::exec_worker(std::string id, std::shared_ptr<Index> index,
                                            std::shared_ptr<WorkerLock> worker,
                                            std::shared_ptr<common::sync::Notify> inserted) {
  const auto log = workers_log();
  log->info(
      "Worker: {} spawned. Waiting for notification that it has been inserted into workers "
      "manager's index before continuing.",
      id);
  co_await inserted->notified();
  log->info("Worker: {} has been inserted into workers manager's index. Continuing.", id);
  const auto start = Clock::now();
  {
    auto guard = co_await worker->lock.read();
    const AnyWorker& running = *worker->worker;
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
  auto index_guard = co_await index->lock.write();
  {
    auto guard = co_await worker->lock.write();
    if (auto destroyed = co_await worker->worker->destroy(); !destroyed) {
      log->warn("Failed to gracefully destroy worker: {}. Received error: {}", id,
                cause_text(destroyed.error().get()));
    }
  }
  // Only this worker's own slot goes: after a kill that gave up, the id may name a newer worker.
  if (auto it = index->workers.find(id);
      it != index->workers.end() && it->second.worker == worker) {
    index->workers.erase(it);
  }
  log->info("Worker: {} is now killed.", id);
}

awaitable<std::expected<std::weak_ptr<WorkerLock>, WorkersManagerError>>
WorkersManager::spawn_worker(AnyWorkerBox worker) {
  const auto log = workers_log();
  std::string id(worker->id());

  std::optional<Reservation> reservation;
  {
    auto guard = co_await index_->lock.write();
    std::lock_guard reserved_lock(index_->reserved_mutex);
    if (index_->workers.contains(id) || index_->reserved.contains(id)) {
      log->error("A worker with ID: {} already exists in the workers manager's index.", id);
      co_return std::unexpected(
          WorkersManagerError::of(WorkersManagerError::Kind::WorkerAlreadyExists, id));
    }
    index_->reserved.insert(id);
    reservation.emplace(index_, id);
  }

  if (auto initialised = co_await worker->init(); !initialised) {
    log->error("Failed to initialized worker: {}. Received error: {}", id,
               cause_text(initialised.error().get()));
    co_return std::unexpected(WorkersManagerError::init(std::move(initialised.error())));
  }
  log->info("Successfully initialized worker: {}", id);

  auto cell = std::make_shared<WorkerLock>(std::move(worker));
  auto inserted = std::make_shared<common::sync::Notify>();

  AbortUnlessIndexed spawned;
  {
    auto guard = co_await join_set_lock_.write();
    if (!join_set_) {
      guard.unlock();
      log->error("Failed to spawn worker: {}", id);
      co_return std::unexpected(WorkersManagerError::of(WorkersManagerError::Kind::Spawn, id));
    }
    spawned.task = join_set_->spawn(executor_, exec_worker(id, index_, cell, inserted));
  }

  {
    auto guard = co_await index_->lock.write();
    // Shutdown takes the join set before it sweeps the index: once it has, the task spawned above
    // is (or will be) aborted, and a worker indexed now would never be destroyed.
    if (shut_down_.load(std::memory_order_acquire)) {
      guard.unlock();
      log->error("Failed to spawn worker: {}", id);
      co_return std::unexpected(WorkersManagerError::of(WorkersManagerError::Kind::Spawn, id));
    }
    index_->workers.insert_or_assign(id, Slot{cell, spawned.task});
    spawned.indexed = true;
    reservation.reset();
  }
  log->info(
      "Sending notification to worker: {} that it has been inserted into the workers manager's "
      "index.",
      id);
  inserted->notify_one();
  co_return std::weak_ptr<WorkerLock>(cell);
}

awaitable<std::expected<void, WorkersManagerError>> WorkersManager::kill_worker(
    std::string_view id_view) {
  const auto log = workers_log();
  const std::string id(id_view);
  auto guard = co_await index_->lock.write();
  auto node = index_->workers.extract(id);
  if (node.empty()) {
    log->error("Worker: {} is missing from the workers manager's index.", id);
    co_return std::unexpected(
        WorkersManagerError::of(WorkersManagerError::Kind::WorkerMissing, id));
  }
  Slot slot = std::move(node.mapped());
  log->info("Aborting worker: {}", id);
  slot.task.abort();
  log->info("Waiting for worker: {} to finish.", id);
  const auto deadline = Clock::now() + options_.kill_timeout;
  while (!slot.task.is_finished()) {
    if (Clock::now() >= deadline) {
      log->error(
          "Worker: {} did not finish within {} ms of its abort. Giving up; it will not be "
          "destroyed.",
          id, options_.kill_timeout.count());
      co_return std::unexpected(
          WorkersManagerError::of(WorkersManagerError::Kind::KillTimeout, id));
    }
    log->info("Worker: {} has not finished. Trying again in {} ms", id,
              options_.kill_check_period.count());
    co_await common::sync::sleep(options_.kill_check_period);
  }
  log->info("Worker: {} has now finished and will be destroyed.", id);
  WorkerResult destroyed;
  {
    auto worker_guard = co_await slot.worker->lock.write();
    destroyed = co_await slot.worker->worker->destroy();
  }
  if (!destroyed) {
    log->error("Failed to gracefully destroy worker: {}. Received error: {}", id,
               cause_text(destroyed.error().get()));
    co_return std::unexpected(WorkersManagerError::destroy(std::move(destroyed.error())));
  }
  log->info("Successfully killed worker: {}.", id);
  co_return std::expected<void, WorkersManagerError>{};
}

awaitable<bool> WorkersManager::has_worker(std::string_view id) {
  auto guard = co_await index_->lock.read();
  co_return index_->workers.contains(std::string(id));
}

awaitable<std::optional<std::expected<void, common::sync::JoinError>>>
WorkersManager::try_join_next() {
  auto guard = co_await join_set_lock_.write();
  if (!join_set_) co_return std::nullopt;
  co_return join_set_->try_join_next();
}

awaitable<void> WorkersManager::shutdown() {
  const auto log = workers_log();
  log->info("Shutting down the workers manager.");
  std::unique_ptr<common::sync::JoinSet<void>> tasks;
  {
    auto guard = co_await join_set_lock_.write();
    tasks = std::move(join_set_);
    shut_down_.store(true, std::memory_order_release);
  }
  if (!tasks) {
    log->warn("The workers manager's join set is already empty.");
    co_return;
  }
  log->info("Shutting down the {} workers in the workers manager's join set.", tasks->len());
  tasks->abort_all();
  while (co_await tasks->join_next()) {
  }

  auto guard = co_await index_->lock.write();
  common::sync::JoinSet<void> destroyers;
  for (auto& [id, slot] : index_->workers) {
    destroyers.spawn(
        executor_, [](std::string id, std::shared_ptr<WorkerLock> worker) -> awaitable<void> {
          auto worker_guard = co_await worker->lock.write();
          if (auto destroyed = co_await worker->worker->destroy(); !destroyed) {
            workers_log()->warn("Failed to gracefully destroy worker: {}. Received error: {}", id,
                                cause_text(destroyed.error().get()));
          }
        }(id, slot.worker));
  }
  while (co_await destroyers.join_next()) {
  }
  index_->workers.clear();
}

awaitable<void> spawn_workers_manager(common::sync::TaskHandle task,
                                      std::shared_ptr<WorkersManager> workers) {
  const auto log = common::log::get("zelkd::core::tasks::spawn_workers_manager");
  log->info("Spawned the workers manager.");
  for (;;) {
    while (auto outcome = co_await workers->try_join_next()) {
      log->debug("Joining a task from the workers manager's join set.");
      if (!*outcome) {
        log->warn("Failed to join a task from the workers manager's join set. Received error: {}",
                  outcome->error().display());
      }
    }
    auto woke = co_await common::sync::select(common::sync::sleep(workers->options().reap_period),
                                              task.shutdown_requested());
    if (woke.index() == 1) break;
    log->debug("Workers manager's task has yielded.");
  }
  co_await workers->shutdown();
  log->info("The workers manager is now terminated.");
}

}  // namespace zelkd::core::workers
