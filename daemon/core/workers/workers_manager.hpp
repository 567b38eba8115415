#pragma once
// The daemon's one-shot background workers (package installs, system-graph subscriptions). A worker
// is inserted boxed as an `AnyWorkerBox`; the insertion initialises it and runs it once, and when
// the run ends, successfully or not, the worker is destroyed and leaves the index. A caller can
// kill it by id before that, and shutdown tears every remaining worker down.
//
//   auto worker = co_await workers->spawn_worker(box_worker(ZlmInstallerWorker(...)));
//   co_await workers->kill_worker(ticket);
//   spawn(executor, spawn_workers_manager(task_manager.handle(), workers));
//
// An id is taken the moment an insertion starts, so two insertions of one id never both win.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/sync/join_set.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/sync/task_manager.hpp"
#include "common/traits/error.hpp"
#include "daemon/core/task_index/task_index.hpp"

namespace zelkd::core::workers {

// An error of any worker type, boxed.
using BoxedError = task_index::BoxedError;
using WorkerResult = std::expected<void, BoxedError>;

// The object form of a worker. Worker types usually get it through `box_worker`.
class AnyWorker {
 public:
  virtual ~AnyWorker() = default;

  virtual std::string_view id() const = 0;
  // Set-up, once, before the worker is shared.
  virtual boost::asio::awaitable<WorkerResult> init() = 0;
  // Tear-down, once, when the worker ends.
  virtual boost::asio::awaitable<WorkerResult> destroy() = 0;
  // The one run. It holds the worker's read lock only, so holders may read the worker meanwhile.
  // Must not block the thread: blocking work goes through `common::sync::blocking`.
  virtual boost::asio::awaitable<WorkerResult> exec() const = 0;
};

using AnyWorkerBox = std::unique_ptr<AnyWorker>;

// What a worker type offers: an id and three operations answering its own error type.
template <typename W>
concept Worker = requires(W& w, const W& cw) {
  { cw.id() } -> std::convertible_to<std::string_view>;
  typename W::Error;
  requires std::derived_from<typename W::Error, common::traits::Error>;
  { w.init() } -> std::same_as<boost::asio::awaitable<std::expected<void, typename W::Error>>>;
  { w.destroy() } -> std::same_as<boost::asio::awaitable<std::expected<void, typename W::Error>>>;
  { cw.exec() } -> std::same_as<boost::asio::awaitable<std::expected<void, typename W::Error>>>;
};

// The one adaptation of every worker type to `AnyWorker`: failures are boxed with their own text.
template <Worker W>
class WorkerAdapter final : public AnyWorker {
 public:
  explicit WorkerAdapter(W worker) : worker_(std::move(worker)) {}

  W& get() { return worker_; }
  const W& get() const { return worker_; }

  std::string_view id() const override { return worker_.id(); }
  boost::asio::awaitable<WorkerResult> init() override { co_return box(co_await worker_.init()); }
  boost::asio::awaitable<WorkerResult> destroy() override {
    co_return box(co_await worker_.destroy());
  }
  boost::asio::awaitable<WorkerResult> exec() const override {
    co_return box(co_await worker_.exec());
  }

 private:
  static WorkerResult box(std::expected<void, typename W::Error> result) {
    if (result) return {};
    return std::unexpected(std::make_unique<typename W::Error>(std::move(result.error())));
  }

  W worker_;
};

template <Worker W>
AnyWorkerBox box_worker(W worker) {
  return std::make_unique<WorkerAdapter<W>>(std::move(worker));
}

// The concrete worker inside a box, or null when it is another type.
template <Worker W>
W* worker_cast(AnyWorker& worker) {
  auto* adapter = dynamic_cast<WorkerAdapter<W>*>(&worker);
  return adapter != nullptr ? &adapter->get() : nullptr;
}

// An inserted worker behind its lock.
struct WorkerLock {
  explicit WorkerLock(AnyWorkerBox w) : worker(std::move(w)) {}
  common::sync::RwLock lock;
  AnyWorkerBox worker;
};

enum class WorkersManagerErrorKind : std::uint8_t {
  Init,                 // "Failed to initialize worker due to error: " + the error
  Destroy,              // "Failed to destroy worker due to error: " + the error
  Spawn,                // "Failed to spawn worker: `id`"
  WorkerMissing,        // "Worker: `id` is missing from the workers manager's index."
  WorkerAlreadyExists,  // "Worker: `id` already exists inside the workers manager's index."
  KillTimeout,          // the killed worker's task did not end in time; it was not destroyed
};
std::span<const common::traits::ErrorRow<WorkersManagerErrorKind>> error_rows(
    WorkersManagerErrorKind);

class WorkersManagerError : public task_index::FaultError<WorkersManagerErrorKind> {
 public:
  using FaultError::FaultError;
};

struct WorkersManagerOptions {
  // How long a kill waits for the aborted worker task's end.
  std::chrono::milliseconds kill_timeout{10000};
};

class WorkersManager {
 public:
  explicit WorkersManager(boost::asio::any_io_executor executor,
                          WorkersManagerOptions options = {});
  WorkersManager(const WorkersManager&) = delete;
  WorkersManager& operator=(const WorkersManager&) = delete;
  ~WorkersManager();

  // Initialises the worker and starts its one run. Errors: WorkerAlreadyExists (nothing called on
  // it), Init (not destroyed), Spawn (the manager has shut down; not destroyed).
  boost::asio::awaitable<std::expected<std::weak_ptr<WorkerLock>, WorkersManagerError>>
  spawn_worker(AnyWorkerBox worker);
  // Takes the worker out, aborts its task, waits (bounded) for its end and destroys it. Errors:
  // WorkerMissing, Destroy (the worker is gone all the same), KillTimeout.
  boost::asio::awaitable<std::expected<void, WorkersManagerError>> kill_worker(std::string_view id);
  // One finished worker task's outcome without waiting; nullopt when none has finished or the
  // manager has shut down.
  boost::asio::awaitable<std::optional<std::expected<void, common::sync::JoinError>>>
  try_join_next();
  // Completes once a worker task has finished since the last such wait (for the reaping task).
  boost::asio::awaitable<void> task_finished();
  // Aborts and awaits every worker task, then destroys every indexed worker. Once only.
  boost::asio::awaitable<void> shutdown();

  const WorkersManagerOptions& options() const { return options_; }

 private:
  friend struct WorkersManagerTestPeer;
  using Index = task_index::TaskIndex<WorkerLock, &WorkerLock::worker, WorkersManagerErrorKind>;

  static boost::asio::awaitable<void> exec_worker(std::string id,
                                                  std::shared_ptr<WorkerLock> worker,
                                                  Index::Retire retire);

  WorkersManagerOptions options_;
  Index index_;
};

// The workers-manager task: reaps finished worker tasks and, on the shutdown signal, shuts the
// manager down.
boost::asio::awaitable<void> spawn_workers_manager(common::sync::TaskHandle task,
                                                   std::shared_ptr<WorkersManager> workers);

// "1.50s", "12.35ms", "3.00µs", "999.00ns": two decimals, rounded half up, in the largest unit in
// which the time is at least 1.
std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace zelkd::core::workers
