#pragma once
// Internal: the running part of a spawned task. Owned by the coroutine while it runs (and by the
// aborts queued for it); handles and the runtime's registry see it only weakly, so nothing of the
// runtime (the strand, the cancellation signal) outlives it through them.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "common/sync/detail/services.hpp"
#include "common/sync/task.hpp"

namespace common::sync::detail {

class TaskRun : public std::enable_shared_from_this<TaskRun> {
 public:
  TaskRun(const boost::asio::any_io_executor& executor, std::shared_ptr<TaskOutcome> outcome);
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;

  void start(boost::asio::awaitable<void> body, const std::shared_ptr<JoinSetCore>& set);
  void abort();

  // On the strand: the coroutine completed (error null when it returned).
  void ended(const std::exception_ptr& error);
  // Its stack was destroyed uncompleted (a cancelled wait); the task ends as cancelled.
  void dropped();

 private:
  void launch(boost::asio::awaitable<void> body);
  void finish(std::optional<JoinError> error);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<TaskOutcome> outcome_;
  // Emitted only on the strand and only before the end: the co_spawn machinery it reaches is gone
  // after.
  boost::asio::cancellation_signal signal_;
  std::atomic<bool> abort_requested_ = false;
  bool finished_ = false;  // on the strand
  TaskRegistry* registry_ = nullptr;
  TaskRegistry::Entry entry_;
};

}  // namespace common::sync::detail
