#include "common/sync/detail/services.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <random>
#include <thread>
#include <vector>

#include "common/sync/detail/task_run.hpp"

namespace common::sync::detail {

namespace asio = boost::asio;

boost::asio::execution_context::id BlockingPool::id;
boost::asio::execution_context::id TaskRegistry::id;
boost::asio::execution_context::id RandomSource::id;

asio::execution_context& context_of(const asio::any_io_executor& executor) {
  return asio::query(executor, asio::execution::context);
}

namespace {

std::size_t default_blocking_threads() {
  return std::max<std::size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

BlockingPool::BlockingPool(asio::execution_context& context)
    : BlockingPool(context, default_blocking_threads()) {}

BlockingPool::BlockingPool(asio::execution_context& context, std::size_t threads)
    : asio::execution_context::service(context),
      pool_(std::in_place, threads == 0 ? default_blocking_threads() : threads) {}

// Jobs not yet started are dropped; the ones running are waited for.
void BlockingPool::shutdown() {
  if (!pool_) return;
  pool_->stop();
  pool_->join();
  pool_.reset();
}

TaskRegistry::TaskRegistry(asio::execution_context& context)
    : asio::execution_context::service(context) {}

TaskRegistry::Entry TaskRegistry::add(const std::shared_ptr<TaskRun>& task) {
  std::lock_guard lock(mu_);
  tasks_.push_back(task);
  return std::prev(tasks_.end());
}

void TaskRegistry::remove(Entry entry) {
  std::lock_guard lock(mu_);
  tasks_.erase(entry);
  if (tasks_.empty()) idle_.notify_all();
}

bool TaskRegistry::abort_all_and_wait(std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<TaskRun>> live;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (const auto& weak : tasks_) {
      if (auto task = weak.lock()) live.push_back(std::move(task));
    }
  }
  for (const auto& task : live) task->abort();
  live.clear();
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return tasks_.empty(); });
}

bool TaskRegistry::is_closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

RandomSource::RandomSource(asio::execution_context& context)
    : asio::execution_context::service(context),
      state_((std::uint64_t{std::random_device{}()} << 32) | std::random_device{}()) {}

// splitmix64 over an atomic counter: lock-free and good enough to vary a launch order.
std::uint64_t RandomSource::next() {
  std::uint64_t z =
      state_.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace common::sync::detail
