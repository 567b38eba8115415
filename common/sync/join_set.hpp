#pragma once
// A set of spawned tasks of one value type, joined in the order they finish. Destroying the set
// aborts the tasks still in it. Meant for one owner: its methods are not to be called concurrently.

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
  void push_finished(const TaskCore* task);
  const TaskCore* pop_finished();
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
    auto state = std::make_shared<detail::TaskState<T>>(executor);
    tasks_.emplace(state.get(), state);
    detail::TaskCore::start(state, detail::run_task(state, std::move(work)), core_);
    return AbortHandle(state);
  }

  // The next task to finish, or nullopt when the set is empty.
  boost::asio::awaitable<std::optional<Result>> join_next() {
    while (!tasks_.empty()) {
      if (auto result = try_join_next()) co_return result;
      co_await core_->wait();
    }
    co_return std::nullopt;
  }

  std::optional<Result> try_join_next() {
    while (const detail::TaskCore* finished = core_->pop_finished()) {
      auto it = tasks_.find(finished);
      if (it == tasks_.end()) continue;
      auto state = std::move(it->second);
      tasks_.erase(it);
      if (auto error = state->error()) return Result(std::unexpect, std::move(*error));
      if constexpr (std::is_void_v<T>) {
        return Result();
      } else {
        return Result(std::move(*state->value));
      }
    }
    return std::nullopt;
  }

  void abort_all() {
    for (auto& [_, state] : tasks_) state->abort();
  }

  std::size_t len() const { return tasks_.size(); }
  bool is_empty() const { return tasks_.empty(); }

 private:
  std::shared_ptr<detail::JoinSetCore> core_;
  std::unordered_map<const detail::TaskCore*, std::shared_ptr<detail::TaskState<T>>> tasks_;
};

}  // namespace common::sync
