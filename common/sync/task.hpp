#pragma once
// Spawned tasks. `spawn(executor, work)` starts a coroutine on its own strand and returns a
// `JoinHandle`: join it for the result, abort it (terminal cancellation, emitted on the task's
// strand), or drop it to let the task run detached. The outcome is kept, so joining a finished task
// answers at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/sync/detail/event.hpp"

namespace common::sync {

class JoinError {
 public:
  enum class Kind {
    Cancelled,  // aborted before it finished
    Panicked,   // ended with an exception
  };

  static JoinError cancelled() { return JoinError(Kind::Cancelled, nullptr); }
  static JoinError panicked(std::exception_ptr error) {
    return JoinError(Kind::Panicked, std::move(error));
  }

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  bool is_panic() const { return kind_ == Kind::Panicked; }
  // The exception that ended a panicked task; null for a cancelled one.
  const std::exception_ptr& panic() const { return error_; }
  // "task was cancelled" or "task panicked".
  std::string display() const;
  // "Cancelled", or "Panicked" with the exception's text when it has one.
  std::string debug() const;

 private:
  JoinError(Kind kind, std::exception_ptr error) : kind_(kind), error_(std::move(error)) {}

  Kind kind_;
  std::exception_ptr error_;
};

namespace detail {

class JoinSetCore;

// The part of a task that does not depend on its value type.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(const boost::asio::any_io_executor& executor);
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;
  virtual ~TaskCore();

  // Starts `body` on the task's strand. `set` (may be null) hears of the end.
  static void start(const std::shared_ptr<TaskCore>& task, boost::asio::awaitable<void> body,
                    const std::shared_ptr<JoinSetCore>& set);

  void abort();
  bool is_finished() const;
  boost::asio::awaitable<void> wait_finished();
  // After the task finished: why it produced no value, if it did not.
  std::optional<JoinError> error() const;

 private:
  static void launch(const std::shared_ptr<TaskCore>& task, boost::asio::awaitable<void> body);
  void finish(std::optional<JoinError> error);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <typename T>
class TaskState : public TaskCore {
 public:
  using TaskCore::TaskCore;
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::optional<Value> value;  // written by the task before it finishes
};

template <typename T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state,
                                      boost::asio::awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    state->value.emplace();
  } else {
    state->value.emplace(co_await std::move(body));
  }
}

template <typename T>
boost::asio::awaitable<std::expected<T, JoinError>> join_task(std::shared_ptr<TaskState<T>> state) {
  co_await state->wait_finished();
  if (auto error = state->error()) co_return std::unexpected(std::move(*error));
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, JoinError>{};
  } else {
    co_return std::move(*state->value);
  }
}

}  // namespace detail

// Aborts a task without owning its result; copyable.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> task) : task_(std::move(task)) {}

  void abort() const {
    if (task_) task_->abort();
  }
  bool is_finished() const { return !task_ || task_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskCore> task_;
};

template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  // One owner of the result; share an AbortHandle to abort from elsewhere.
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Waits for the task's end. The value is moved out: join a handle once.
  boost::asio::awaitable<std::expected<T, JoinError>> join() { return detail::join_task(state_); }
  void abort() const {
    if (state_) state_->abort();
  }
  bool is_finished() const { return !state_ || state_->is_finished(); }
  AbortHandle abort_handle() const { return AbortHandle(state_); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

template <typename T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work) {
  auto state = std::make_shared<detail::TaskState<T>>(executor);
  detail::TaskCore::start(state, detail::run_task(state, std::move(work)), nullptr);
  return JoinHandle<T>(std::move(state));
}

}  // namespace common::sync
