/*
 * Counts live handles and lets a manager tell their holders to stop, then wait a bounded time for
 * the count to reach zero. Manager and handles share one core through shared_ptr, so a handle may
 * outlive its manager. Each handle with a core stands for one count: copying adds one, moving
 * carries it over, and release() gives it back.
 */
#include "common/sync/task_manager.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/sync/notify.hpp"
#include "common/sync/semaphore.hpp"

namespace common::sync {

namespace asio = boost::asio;

namespace detail {

class TaskManagerCore {
 public:
  void acquire() { live_.fetch_add(1); }

  void release() {
    // fetch_sub returns the count before the drop, so 1 means this was the last handle.
    if (live_.fetch_sub(1) == 1) drained_.notify_one();
  }

  // A semaphore without permits that gets closed: every current and later waiter passes at once.
  void broadcast_shutdown() { shutdown_.close(); }
  bool is_shutdown() const { return shutdown_.is_closed(); }

  // With zero permits the acquire ends only by the close, so its result tells nothing.
  asio::awaitable<void> shutdown_requested() { (void)co_await shutdown_.acquire(1); }

  // The stored permit of notify_one covers a handle dropped between the check and the wait; a stale
  // permit only costs one more check.
  asio::awaitable<void> drained() {
    while (live_.load() != 0) co_await drained_.notified();
  }

 private:
  std::atomic<std::size_t> live_ = 0;
  Semaphore shutdown_{0};
  Notify drained_;
};

namespace {

asio::awaitable<void> sleep_on(asio::any_io_executor executor, Duration duration) {
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

}  // namespace detail

TaskHandle::TaskHandle(std::shared_ptr<detail::TaskManagerCore> core) : core_(std::move(core)) {
  core_->acquire();
}

TaskHandle::TaskHandle(const TaskHandle& other) : core_(other.core_) {
  if (core_) core_->acquire();
}

TaskHandle::TaskHandle(TaskHandle&& other) noexcept : core_(std::move(other.core_)) {}

TaskHandle& TaskHandle::operator=(const TaskHandle& other) {
  if (this != &other) {
    if (other.core_) other.core_->acquire();
    release();
    core_ = other.core_;
  }
  return *this;
}

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

TaskHandle::~TaskHandle() { release(); }

void TaskHandle::release() {
  // Nulling core_ first makes a repeated or moved-from release do nothing; the local pointer keeps
  // the core alive through the notification.
  if (auto core = std::exchange(core_, nullptr)) core->release();
}

asio::awaitable<void> TaskHandle::shutdown_requested() const {
  // The copy in the frame keeps the core alive if the handle goes away during the wait.
  auto core = core_;
  if (core) co_await core->shutdown_requested();
}

// A moved-from handle has no core and reads as shut down.
bool TaskHandle::is_shutdown() const { return !core_ || core_->is_shutdown(); }

TaskManager::TaskManager(asio::any_io_executor executor, Duration drain_timeout)
    : executor_(std::move(executor)),
      drain_timeout_(drain_timeout),
      core_(std::make_shared<detail::TaskManagerCore>()) {}

TaskManager::~TaskManager() = default;

TaskHandle TaskManager::handle() { return TaskHandle(core_); }

asio::awaitable<bool> TaskManager::wait() {
  core_->broadcast_shutdown();
  std::vector<asio::awaitable<void>> branches;
  // The drain must stay branch 0, since the index of the branch that ended first decides the
  // answer.
  branches.push_back(core_->drained());
  branches.push_back(detail::sleep_on(executor_, drain_timeout_));
  co_return co_await detail::first_of(std::move(branches), false) == 0;
}

}  // namespace common::sync
