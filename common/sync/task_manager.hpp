#pragma once
// Graceful shutdown. Long-running tasks each hold a `TaskHandle` (every copy counts as one live
// task) and watch `shutdown_requested()`. `TaskManager::wait` broadcasts the shutdown, then waits
// until every handle has been dropped or the drain time has passed, and answers whether the drain
// completed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "common/sync/timer.hpp"

namespace common::sync {

namespace detail {
class TaskManagerCore;
}

class TaskHandle {
 public:
  TaskHandle(const TaskHandle& other);
  TaskHandle(TaskHandle&& other) noexcept;
  TaskHandle& operator=(const TaskHandle& other);
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  ~TaskHandle();

  // Completes once the shutdown was broadcast, at once if it already was.
  boost::asio::awaitable<void> shutdown_requested() const;
  bool is_shutdown() const;

 private:
  friend class TaskManager;
  explicit TaskHandle(std::shared_ptr<detail::TaskManagerCore> core);
  void release();

  std::shared_ptr<detail::TaskManagerCore> core_;
};

class TaskManager {
 public:
  static constexpr std::chrono::seconds kDefaultDrainTimeout{15};

  // The drain timer runs on `executor`.
  explicit TaskManager(boost::asio::any_io_executor executor,
                       Duration drain_timeout = kDefaultDrainTimeout);
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;
  ~TaskManager();

  TaskHandle handle();
  // Broadcasts the shutdown, then waits for the drain; true if every handle was dropped in time.
  boost::asio::awaitable<bool> wait();

 private:
  boost::asio::any_io_executor executor_;
  Duration drain_timeout_;
  std::shared_ptr<detail::TaskManagerCore> core_;
};

}  // namespace common::sync
