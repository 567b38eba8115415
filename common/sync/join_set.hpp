#pragma once
// A set of spawned tasks of one value type, joined in the order they finish. Destroying the set
// aborts the tasks still in it. Meant for one owner: its methods are not to be called concurrently.
//
// `join_next` answers nullopt when the set is empty, to drain it; `wait_next` waits instead until a
// task of the set finishes, however long the set stays empty, to reap tasks beside another wait:
//
//   for (;;) {
//     auto next = co_await select(readable(listener), connections.wait_next());
//     if (next.index() == 0) connections.spawn(executor, serve, listener.accept());  //
//     non-blocking
//   }

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>

#include "common/sync/notify.hpp"
#include "common/sync/task.hpp"

namespace common::sync {

namespace detail {

// Finished tasks queue up here; the set's owner takes them in order.
class JoinSetCore {
 public:
  JoinSetCore();
  ~JoinSetCore();
  void push_finished(const TaskOutcome* task);
  const TaskOutcome* pop_finished();
  boost::asio::awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail

template <typename T>
class JoinSet {
 public:
  using Result = std::expected<T, JoinError>;

  JoinSet() : core_(std::make_shared<detail::JoinSetCore>()) {}
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  AbortHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work) {
    auto result = std::make_shared<detail::TaskResult<T>>();
    // In the set before it starts, so a task that ends at once is found there.
    auto& entry = tasks_[result.get()];
    entry.result = result;
    entry.run =
        detail::start_task(executor, result, detail::run_task(result, std::move(work)), core_);
    return AbortHandle(entry.run, std::move(result));
  }

  // Moves `fn` and `args` into the task and awaits `fn(args...)` there.
  template <typename F, typename... Args>
    requires AwaitableFactory<std::decay_t<F>, std::decay_t<Args>...> &&
             std::same_as<detail::CallValue<std::decay_t<F>, std::decay_t<Args>...>, T>
  AbortHandle spawn(const boost::asio::any_io_executor& executor, F&& fn, Args&&... args) {
    return spawn(executor, detail::call_owned<T, std::decay_t<F>, std::decay_t<Args>...>(
                               std::forward<F>(fn), std::forward<Args>(args)...));
  }

  // The next task to finish, or nullopt when the set is empty.
  boost::asio::awaitable<std::optional<Result>> join_next() {
    while (!tasks_.empty()) {
      if (auto result = try_join_next()) co_return result;
      co_await core_->wait();
    }
    co_return std::nullopt;
  }

  // The next task to finish; while the set is empty, waits for one to be spawned and finish. As a
  // branch of a select that loses, it takes no task's result.
  boost::asio::awaitable<Result> wait_next() {
    for (;;) {
      if (auto result = try_join_next()) co_return std::move(*result);
      co_await core_->wait();
    }
  }

  std::optional<Result> try_join_next() {
    while (const detail::TaskOutcome* finished = core_->pop_finished()) {
      auto it = tasks_.find(finished);
      if (it == tasks_.end()) continue;
      auto result = std::move(it->second.result);
      tasks_.erase(it);
      return detail::take_result(*result);
    }
    return std::nullopt;
  }

  void abort_all() {
    for (auto& [_, entry] : tasks_) {
      if (!entry.result->is_finished()) detail::abort_task(entry.run);
    }
  }

  // Completes once a task of the set has finished since the last such wait (a finish before the
  // wait counts). It takes no result, so an owner that guards the set with a lock can wait without
  // holding it and reap with `try_join_next` after. It keeps what it waits on alive, so it may
  // outlive the set. Not beside a `join_next` or `wait_next` of the same set: one finish wakes
  // one waiter.
  boost::asio::awaitable<void> finished() const { return wait_on(core_); }

  std::size_t len() const { return tasks_.size(); }

 private:
  struct Entry {
    std::shared_ptr<detail::TaskResult<T>> result;
    std::weak_ptr<detail::TaskRun> run;
  };

  static boost::asio::awaitable<void> wait_on(std::shared_ptr<detail::JoinSetCore> core) {
    co_await core->wait();
  }

  std::shared_ptr<detail::JoinSetCore> core_;
  std::unordered_map<const detail::TaskOutcome*, Entry> tasks_;
};

}  // namespace common::sync
