#pragma once
// Spawned tasks. `spawn(executor, work)` starts a coroutine on its own strand and returns a
// `JoinHandle`: join it for the result, abort it (terminal cancellation, emitted on the task's
// strand), or drop it to let the task run detached. The outcome is kept, so joining a finished task
// answers at once.
//
// `spawn(executor, fn, args...)` owns its callable: `fn` and `args` are moved into the task and
// `fn(args...)` is called there, so a coroutine lambda with captures lives as long as the coroutine
// it started.
//
// A task has two parts. Its outcome (value or error, and the "finished" flag) is owned by the
// handles and holds nothing of the runtime, so a handle may outlive its Runtime. Its running part
// (strand, cancellation) is owned by the running coroutine and seen by the handles only weakly:
// aborting a finished task, or one whose runtime is gone, does nothing.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/sync/detail/event.hpp"
#include "common/traits/error_table.hpp"

namespace common::sync {

enum class JoinErrorKind : std::uint8_t {
  Cancelled,  // aborted before it finished (or a default-constructed handle: no task)
  Panicked,   // ended with an exception
};
std::span<const traits::ErrorRow<JoinErrorKind>> error_rows(JoinErrorKind);

// "task was cancelled" or "task panicked"; debug() is "Cancelled", or "Panicked" with the
// exception's text when it has one.
class JoinError final : public traits::TableError<JoinErrorKind> {
 public:
  static JoinError cancelled() { return JoinError(Kind::Cancelled, {}, nullptr); }
  static JoinError panicked(std::exception_ptr error);

  bool is_cancelled() const { return kind() == Kind::Cancelled; }
  bool is_panic() const { return kind() == Kind::Panicked; }
  // The exception that ended a panicked task; null for a cancelled one.
  const std::exception_ptr& panic() const { return error_; }

 private:
  JoinError(Kind kind, std::vector<traits::ErrorArg> args, std::exception_ptr error)
      : TableError(kind, std::move(args)), error_(std::move(error)) {}

  std::exception_ptr error_;
};

namespace detail {

class JoinSetCore;
class TaskRun;

// What a task leaves behind, shared by its handles and its running part. Written once, by the
// running part, before `finished` is set.
class TaskOutcome {
 public:
  TaskOutcome() = default;
  TaskOutcome(const TaskOutcome&) = delete;
  TaskOutcome& operator=(const TaskOutcome&) = delete;
  virtual ~TaskOutcome() = default;

  bool is_finished() const { return finished_.load(std::memory_order_acquire); }
  boost::asio::awaitable<void> wait_finished() { return done_.wait(); }
  // After the task finished: why it produced no value, if it did not.
  const std::optional<JoinError>& error() const { return error_; }

 private:
  friend class TaskRun;
  void finish(std::optional<JoinError> error);

  std::optional<JoinError> error_;
  std::atomic<bool> finished_ = false;
  Event done_;
  std::weak_ptr<JoinSetCore> set_;
};

template <typename T>
class TaskResult : public TaskOutcome {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Value> value;  // written by the task before it finishes
};

// Starts `body` on a strand of its own on `executor`'s context; `set` (may be null) hears of the
// end. The answer is the running part, held weakly.
std::weak_ptr<TaskRun> start_task(const boost::asio::any_io_executor& executor,
                                  const std::shared_ptr<TaskOutcome>& outcome,
                                  boost::asio::awaitable<void> body,
                                  const std::shared_ptr<JoinSetCore>& set);
// Aborts the task if it still runs.
void abort_task(const std::weak_ptr<TaskRun>& run);

template <typename T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskResult<T>> result,
                                      boost::asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    result->value.emplace();
  } else {
    result->value.emplace(co_await std::move(body));
  }
}

template <typename T>
std::expected<T, JoinError> take_result(TaskResult<T>& result) {
  if (const auto& error = result.error()) return std::unexpected(*error);
  if constexpr (std::is_void_v<T>) {
    return std::expected<void, JoinError>{};
  } else {
    return std::expected<T, JoinError>(std::move(*result.value));
  }
}

template <typename T>
boost::asio::awaitable<std::expected<T, JoinError>> join_task(
    std::shared_ptr<TaskResult<T>> result) {
  if (!result) co_return std::unexpected(JoinError::cancelled());
  co_await result->wait_finished();
  co_return take_result(*result);
}

template <typename Awaitable>
struct AwaitableValue;
template <typename T>
struct AwaitableValue<boost::asio::awaitable<T>> {
  using type = T;
};

template <typename F, typename... Args>
using CallValue = typename AwaitableValue<std::invoke_result_t<F&, Args...>>::type;

// The callable is a parameter of this coroutine, so it lives in its frame as long as the coroutine
// it started (whose captures it holds). The arguments are handed on as rvalues, as std::thread
// does: pass std::ref to share an object instead.
template <typename T, typename F, typename... Args>
boost::asio::awaitable<T> call_owned(F fn, Args... args) {
  if constexpr (std::is_void_v<T>) {
    co_await std::invoke(fn, std::move(args)...);
  } else {
    co_return co_await std::invoke(fn, std::move(args)...);
  }
}

}  // namespace detail

template <typename F, typename... Args>
concept AwaitableFactory = requires { typename detail::CallValue<F, Args...>; };

// Aborts a task without owning its result; copyable.
class AbortHandle {
 public:
  AbortHandle() = default;
  AbortHandle(std::weak_ptr<detail::TaskRun> run, std::shared_ptr<detail::TaskOutcome> outcome)
      : run_(std::move(run)), outcome_(std::move(outcome)) {}

  void abort() const {
    if (outcome_ && !outcome_->is_finished()) detail::abort_task(run_);
  }
  bool is_finished() const { return !outcome_ || outcome_->is_finished(); }

 private:
  std::weak_ptr<detail::TaskRun> run_;
  std::shared_ptr<detail::TaskOutcome> outcome_;
};

template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(std::weak_ptr<detail::TaskRun> run, std::shared_ptr<detail::TaskResult<T>> result)
      : run_(std::move(run)), result_(std::move(result)) {}
  // One owner of the result; share an AbortHandle to abort from elsewhere.
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Waits for the task's end. The value is moved out: join a handle once. A handle without a task
  // answers Cancelled at once.
  boost::asio::awaitable<std::expected<T, JoinError>> join() { return detail::join_task(result_); }
  void abort() const {
    if (result_ && !result_->is_finished()) detail::abort_task(run_);
  }
  bool is_finished() const { return !result_ || result_->is_finished(); }
  AbortHandle abort_handle() const { return AbortHandle(run_, result_); }

 private:
  std::weak_ptr<detail::TaskRun> run_;
  std::shared_ptr<detail::TaskResult<T>> result_;
};

template <typename T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work) {
  auto result = std::make_shared<detail::TaskResult<T>>();
  auto run =
      detail::start_task(executor, result, detail::run_task(result, std::move(work)), nullptr);
  return JoinHandle<T>(std::move(run), std::move(result));
}

// Moves `fn` and `args` into the task and awaits `fn(args...)` there.
template <typename F, typename... Args>
  requires AwaitableFactory<std::decay_t<F>, std::decay_t<Args>...>
JoinHandle<detail::CallValue<std::decay_t<F>, std::decay_t<Args>...>> spawn(
    const boost::asio::any_io_executor& executor, F&& fn, Args&&... args) {
  using T = detail::CallValue<std::decay_t<F>, std::decay_t<Args>...>;
  return spawn(executor, detail::call_owned<T, std::decay_t<F>, std::decay_t<Args>...>(
                             std::forward<F>(fn), std::forward<Args>(args)...));
}

}  // namespace common::sync
