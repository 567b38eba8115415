#pragma once
// A keyed index of objects that each run in a task of their own: cron's periodic jobs and the
// workers manager's one-shot workers are both built on it. An insertion takes its id at once,
// initialises the object, spawns its task and indexes it; the task waits until it is indexed before
// it runs the owner's body. A kill takes the entry out, aborts its task, waits (bounded) for its
// end and destroys the object; shutdown aborts every task and destroys what is still indexed.
//
// The owner gives the body, its log lines (logged under its own logger) and its own error kinds for
// the ways an operation fails, and builds its error type on `FaultError` from the `Failure` an
// operation answers:
//
//   TaskIndex<CronJobLock, &CronJobLock::job, CronErrorKind> index(executor, limits, log,
//                                                                   kCronTexts, kCronFaults, &run);
//   auto cell = co_await index.insert(std::move(job));     // std::weak_ptr<CronJobLock> or Failure
//   co_await index.kill("stats_collector");
//
// An id is taken the moment an insertion starts, so two insertions of one id never both win.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "common/log/logger.hpp"
#include "common/sync/abort_wait.hpp"
#include "common/sync/join_set.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/sync/select.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/timer.hpp"
#include "common/text/utf8.hpp"
#include "common/traits/error_table.hpp"

namespace zelkd::core::task_index {

// An error of any component, as an object's set-up or tear-down answers it.
using BoxedError = std::unique_ptr<common::traits::Error>;
using Outcome = std::expected<void, BoxedError>;

// The owner's error kinds for the ways an operation fails: the index answers in the owner's words.
template <typename Kind>
struct FaultKinds {
  Kind init;            // the object's init failed (cause set); the object is not destroyed
  Kind destroy;         // the object's destroy failed (cause set); the entry is gone all the same
  Kind spawn;           // the index has shut down; the initialised object is not destroyed
  Kind missing;         // no entry with that id
  Kind already_exists;  // the id is indexed or being inserted; nothing was called on the object
  Kind kill_timeout;    // the aborted task did not end in time; the object was not destroyed
};

template <typename Kind>
struct Failure {
  Kind kind;
  // For a failed init or destroy, the object's own error, or "unknown error" when it gave none.
  BoxedError cause;
};

// The cause's display text, or "unknown error".
std::string cause_text(const common::traits::Error* cause);

// `cause`, or an "unknown error" in its place when the object gave none.
BoxedError cause_or_unknown(BoxedError cause);

// The base of an owner's error: its kind, the id the operation concerned and, for a failed init or
// destroy, the object's own error as the source. The owner's table gives the texts, in which "{}"
// is the id and "{source}" the cause.
template <common::traits::TabledErrorKind Kind>
class FaultError : public common::traits::TableError<Kind, common::traits::Error> {
 public:
  FaultError(Failure<Kind> failure, std::string id)
      : FaultError::TableError(
            failure.kind, {id},
            std::shared_ptr<const common::traits::Error>(std::move(failure.cause))),
        id_(std::move(id)) {}

  const std::string& id() const { return id_; }

 private:
  std::string id_;
};

// The owner's log lines. Each is a format pattern; the arguments follow the comment.
struct Texts {
  // Insertion.
  const char* already_exists;  // id
  const char* init_failed;     // id, error
  const char* initialised;     // id
  const char* spawn_failed;    // id
  const char* notifying;       // id
  // The task.
  const char* spawned;         // id
  const char* inserted;        // id
  const char* destroy_failed;  // id, error
  const char* ended;           // id
  // Kill.
  const char* missing;   // id
  const char* aborting;  // id
  const char* waiting;   // id
  const char* gave_up;   // id, time-out in ms
  const char* finished;  // id
  const char* killed;    // id
  // Shutdown.
  const char* shutting_down;
  const char* already_shut_down;
  const char* aborting_tasks;  // number of tasks
  // The owner's reaping task, under its own logger.
  std::string_view reaper_target;
  const char* reaper_spawned;
  const char* joining;
  const char* join_failed;  // error
  const char* yielded;
  const char* terminated;
};

struct Limits {
  // How long a kill waits for the aborted task's end.
  std::chrono::milliseconds kill_timeout;
};

// `Cell` holds the object behind a read-write lock: a `lock` member and the owning pointer that
// `kObject` names. It is constructed from that pointer. `Kind` is the owner's error kind.
template <typename Cell, auto kObject, typename Kind>
class TaskIndex {
 public:
  using Box = std::remove_cvref_t<decltype(std::declval<Cell&>().*kObject)>;

 private:
  struct State;

 public:
  // Ends the task's own entry from inside its body: under the index's write lock it runs the
  // given destroy step (logging a failure) and takes the entry out if it is still this task's.
  class Retire {
   public:
    boost::asio::awaitable<void> operator()(boost::asio::awaitable<Outcome> destroy) const {
      auto index_guard = co_await state_->lock.write();
      if (auto destroyed = co_await std::move(destroy); !destroyed) {
        state_->log->warn(fmt::runtime(state_->texts->destroy_failed), id_,
                          cause_text(destroyed.error().get()));
      }
      // Only this task's own entry goes: after a kill that gave up, the id may name a newer one.
      if (auto it = state_->entries.find(id_);
          it != state_->entries.end() && it->second.cell == cell_) {
        state_->entries.erase(it);
      }
      state_->log->info(fmt::runtime(state_->texts->ended), id_);
    }

   private:
    friend class TaskIndex;
    Retire(std::shared_ptr<State> state, std::string id, std::shared_ptr<Cell> cell)
        : state_(std::move(state)), id_(std::move(id)), cell_(std::move(cell)) {}
    std::shared_ptr<State> state_;
    std::string id_;
    std::shared_ptr<Cell> cell_;
  };

  // The owner's task body, run once the entry is indexed.
  using Body = boost::asio::awaitable<void> (*)(std::string id, std::shared_ptr<Cell> cell,
                                                Retire retire);

  TaskIndex(boost::asio::any_io_executor executor, Limits limits, common::log::Logger log,
            const Texts& texts, FaultKinds<Kind> kinds, Body body)
      : executor_(std::move(executor)),
        limits_(limits),
        kinds_(kinds),
        body_(body),
        state_(std::make_shared<State>(std::move(log), &texts)),
        join_set_(std::make_unique<common::sync::JoinSet<void>>()) {}
  TaskIndex(const TaskIndex&) = delete;
  TaskIndex& operator=(const TaskIndex&) = delete;

  boost::asio::awaitable<std::expected<std::weak_ptr<Cell>, Failure<Kind>>> insert(Box object) {
    const auto& log = state_->log;
    const Texts& texts = *state_->texts;
    std::string id(object->id());

    std::optional<Reservation> reservation;
    {
      auto guard = co_await state_->lock.write();
      std::lock_guard reserved_lock(state_->reserved_mutex);
      if (state_->entries.contains(id) || state_->reserved.contains(id)) {
        log->error(fmt::runtime(texts.already_exists), id);
        co_return std::unexpected(Failure<Kind>{kinds_.already_exists, nullptr});
      }
      state_->reserved.insert(id);
      reservation.emplace(state_, id);
    }

    if (auto initialised = co_await object->init(); !initialised) {
      log->error(fmt::runtime(texts.init_failed), id, cause_text(initialised.error().get()));
      co_return std::unexpected(
          Failure<Kind>{kinds_.init, cause_or_unknown(std::move(initialised.error()))});
    }
    log->info(fmt::runtime(texts.initialised), id);

    auto cell = std::make_shared<Cell>(std::move(object));
    auto inserted = std::make_shared<common::sync::Notify>();

    AbortUnlessIndexed spawned;
    {
      auto guard = co_await join_set_lock_.write();
      if (!join_set_) {
        guard.unlock();
        log->error(fmt::runtime(texts.spawn_failed), id);
        co_return std::unexpected(Failure<Kind>{kinds_.spawn, nullptr});
      }
      spawned.task = join_set_->spawn(executor_, run(id, state_, cell, inserted, body_));
    }

    {
      auto guard = co_await state_->lock.write();
      // Shutdown takes the join set before it sweeps the index: once it has, the task spawned
      // above is (or will be) aborted, and an object indexed now would never be destroyed.
      if (shut_down_.load(std::memory_order_acquire)) {
        guard.unlock();
        log->error(fmt::runtime(texts.spawn_failed), id);
        co_return std::unexpected(Failure<Kind>{kinds_.spawn, nullptr});
      }
      state_->entries.insert_or_assign(id, Entry{cell, spawned.task});
      spawned.indexed = true;
      reservation.reset();
    }
    log->info(fmt::runtime(texts.notifying), id);
    inserted->notify_one();
    co_return std::weak_ptr<Cell>(cell);
  }

  boost::asio::awaitable<std::expected<void, Failure<Kind>>> kill(std::string_view id_view) {
    const auto& log = state_->log;
    const Texts& texts = *state_->texts;
    const std::string id(id_view);
    auto guard = co_await state_->lock.write();
    auto node = state_->entries.extract(id);
    if (node.empty()) {
      // An id not in the index is the caller's text as it came (a ticket from the gateway, say).
      log->error(fmt::runtime(texts.missing), common::text::escape_control_characters(id));
      co_return std::unexpected(Failure<Kind>{kinds_.missing, nullptr});
    }
    Entry entry = std::move(node.mapped());
    log->info(fmt::runtime(texts.aborting), id);
    log->info(fmt::runtime(texts.waiting), id);
    if (!co_await common::sync::abort_and_wait(entry.task, limits_.kill_timeout)) {
      log->error(fmt::runtime(texts.gave_up), id, limits_.kill_timeout.count());
      co_return std::unexpected(Failure<Kind>{kinds_.kill_timeout, nullptr});
    }
    log->info(fmt::runtime(texts.finished), id);
    Outcome destroyed;
    {
      auto cell_guard = co_await entry.cell->lock.write();
      destroyed = co_await ((*entry.cell).*kObject)->destroy();
    }
    if (!destroyed) {
      log->error(fmt::runtime(texts.destroy_failed), id, cause_text(destroyed.error().get()));
      co_return std::unexpected(
          Failure<Kind>{kinds_.destroy, cause_or_unknown(std::move(destroyed.error()))});
    }
    log->info(fmt::runtime(texts.killed), id);
    co_return std::expected<void, Failure<Kind>>{};
  }

  // Whether an entry with this id is indexed (an insertion still in `init` is not).
  boost::asio::awaitable<bool> contains(std::string_view id) {
    auto guard = co_await state_->lock.read();
    co_return state_->entries.contains(std::string(id));
  }

  // One finished task's outcome without waiting; nullopt when none has finished or the index has
  // shut down.
  boost::asio::awaitable<std::optional<std::expected<void, common::sync::JoinError>>>
  try_join_next() {
    auto guard = co_await join_set_lock_.write();
    if (!join_set_) co_return std::nullopt;
    co_return join_set_->try_join_next();
  }

  // Completes once a task has finished since the last such wait, so its owner can reap it; never
  // after shutdown. Not beside a running `shutdown`: the reaper calls that itself once it has
  // stopped waiting here.
  boost::asio::awaitable<void> task_finished() {
    std::optional<boost::asio::awaitable<void>> waiting;
    {
      auto guard = co_await join_set_lock_.read();
      if (join_set_) waiting.emplace(join_set_->finished());
    }
    if (waiting) {
      co_await std::move(*waiting);
      co_return;
    }
    common::sync::Notify never;
    co_await never.notified();
  }

  // Aborts and awaits every task, then destroys every indexed object. Once only.
  boost::asio::awaitable<void> shutdown() {
    const auto& log = state_->log;
    const Texts& texts = *state_->texts;
    log->info(fmt::runtime(texts.shutting_down));
    std::unique_ptr<common::sync::JoinSet<void>> tasks;
    {
      auto guard = co_await join_set_lock_.write();
      tasks = std::move(join_set_);
      shut_down_.store(true, std::memory_order_release);
    }
    if (!tasks) {
      log->warn(fmt::runtime(texts.already_shut_down));
      co_return;
    }
    log->info(fmt::runtime(texts.aborting_tasks), tasks->len());
    tasks->abort_all();
    while (co_await tasks->join_next()) {
    }

    auto guard = co_await state_->lock.write();
    common::sync::JoinSet<void> destroyers;
    for (auto& [id, entry] : state_->entries) {
      destroyers.spawn(executor_, destroy_at_shutdown(id, state_, entry.cell));
    }
    while (co_await destroyers.join_next()) {
    }
    state_->entries.clear();
  }

 private:
  struct Entry {
    std::shared_ptr<Cell> cell;
    common::sync::AbortHandle task;
  };
  // What the tasks share with the index; they may outlive it.
  struct State {
    State(common::log::Logger l, const Texts* t) : log(std::move(l)), texts(t) {}
    common::log::Logger log;
    const Texts* texts;
    common::sync::RwLock lock;
    std::unordered_map<std::string, Entry> entries;
    // Ids whose insertion is under way. Checked and taken under `lock` together with `entries`;
    // the mutex lets an insertion that unwinds give its id back without waiting for `lock`.
    std::mutex reserved_mutex;
    std::set<std::string, std::less<>> reserved;
  };

  // Holds an id taken for an insertion until the object is indexed or the insertion fails (or
  // unwinds).
  class Reservation {
   public:
    Reservation(std::shared_ptr<State> state, std::string id)
        : state_(std::move(state)), id_(std::move(id)) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() {
      std::lock_guard lock(state_->reserved_mutex);
      state_->reserved.erase(id_);
    }

   private:
    std::shared_ptr<State> state_;
    std::string id_;
  };

  // A task spawned but not yet indexed is aborted if its insertion unwinds or fails, so it does
  // not wait for a notification that never comes.
  struct AbortUnlessIndexed {
    common::sync::AbortHandle task;
    bool indexed = false;
    ~AbortUnlessIndexed() {
      if (!indexed) task.abort();
    }
  };

  static boost::asio::awaitable<void> run(std::string id, std::shared_ptr<State> state,
                                          std::shared_ptr<Cell> cell,
                                          std::shared_ptr<common::sync::Notify> inserted,
                                          Body body) {
    state->log->info(fmt::runtime(state->texts->spawned), id);
    co_await inserted->notified();
    state->log->info(fmt::runtime(state->texts->inserted), id);
    Retire retire(state, id, cell);
    co_await body(std::move(id), std::move(cell), std::move(retire));
  }

  static boost::asio::awaitable<void> destroy_at_shutdown(std::string id,
                                                          std::shared_ptr<State> state,
                                                          std::shared_ptr<Cell> cell) {
    auto cell_guard = co_await cell->lock.write();
    if (auto destroyed = co_await ((*cell).*kObject)->destroy(); !destroyed) {
      state->log->warn(fmt::runtime(state->texts->destroy_failed), id,
                       cause_text(destroyed.error().get()));
    }
  }

  boost::asio::any_io_executor executor_;
  Limits limits_;
  FaultKinds<Kind> kinds_;
  Body body_;
  std::shared_ptr<State> state_;
  common::sync::RwLock join_set_lock_;
  std::unique_ptr<common::sync::JoinSet<void>> join_set_;
  // Set when shutdown takes the join set; an insertion that sees it does not index its object.
  std::atomic<bool> shut_down_{false};
};

// The owner's task: reaps each task as it finishes and, on the shutdown signal, shuts the index
// down. It sleeps until one of the two happens. `Owner` offers `task_finished`, `try_join_next`
// and `shutdown` like `TaskIndex`.
template <typename Owner>
boost::asio::awaitable<void> reap_until_shutdown(common::sync::TaskHandle task,
                                                 std::shared_ptr<Owner> owner, const Texts& texts) {
  const auto log = common::log::get(texts.reaper_target);
  log->info(fmt::runtime(texts.reaper_spawned));
  for (;;) {
    while (auto outcome = co_await owner->try_join_next()) {
      log->debug(fmt::runtime(texts.joining));
      if (!*outcome) log->warn(fmt::runtime(texts.join_failed), outcome->error().display());
    }
    auto woke = co_await common::sync::select(owner->task_finished(), task.shutdown_requested());
    if (woke.index() == 1) break;
    log->debug(fmt::runtime(texts.yielded));
  }
  co_await owner->shutdown();
  log->info(fmt::runtime(texts.terminated));
}

}  // namespace zelkd::core::task_index
