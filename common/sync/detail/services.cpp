#include "common/sync/detail/services.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <deque>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "common/sync/blocking.hpp"
#include "common/sync/detail/task_run.hpp"

namespace common::sync::detail {

namespace asio = boost::asio;

boost::asio::execution_context::id BlockingPool::id;
boost::asio::execution_context::id TaskRegistry::id;
boost::asio::execution_context::id RandomSource::id;
boost::asio::execution_context::id ConnectionShards::id;

asio::execution_context& context_of(const asio::any_io_executor& executor) {
  return asio::query(executor, asio::execution::context);
}

namespace {

std::size_t default_blocking_threads() {
  return std::max<std::size_t>(4, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

// Tests only (testing::BlockingJobsHold): the jobs a pool takes wait at their start until
// released.
struct BlockingJobHold {
  std::mutex mu;
  std::condition_variable changed;
  std::size_t let_through = 0;  // jobs that pass before the hold takes hold
  std::size_t waiting = 0;
  std::size_t ended = 0;  // jobs that came through the hold and have since run, and let go of what
                          // they owned
  bool released = false;

  void pass() {
    std::unique_lock lock(mu);
    if (let_through > 0) {
      --let_through;
      return;
    }
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    --waiting;
  }
  void end() {
    {
      std::lock_guard lock(mu);
      ++ended;
    }
    changed.notify_all();
  }
};

struct BlockingPoolState {
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable idle;
  std::deque<std::shared_ptr<BlockingCall>> queue;
  std::list<BlockingCall*> running;  // each held by its thread until it leaves this list
  std::size_t own_threads = 0;       // jobs on threads of their own that have not returned
  bool idle_now() const { return running.empty() && own_threads == 0; }
  bool stopping = false;
  std::shared_ptr<BlockingJobHold> hold;  // tests only: null but while a test holds the jobs
  // The pool's threads, started as jobs come and none is free to take them, up to `most`: a
  // process that makes few blocking calls (a client's one request, a daemon that reads little)
  // starts few threads, each of which costs its stack and, under the sanitizers, far more.
  std::size_t most = 0;
  std::size_t waiting = 0;  // threads waiting for a job
  std::vector<std::thread> threads;
};

namespace {

// Holds the shared state, not the pool: a thread left running at the pool's end outlives it.
void blocking_worker(const std::shared_ptr<BlockingPool::Shared>& shared);

// Queues `call`, and starts a thread for it when every thread started is busy and fewer than the
// most have been. False once the pool has ended, or when no thread could ever take the job.
bool enqueue(const std::shared_ptr<BlockingPoolState>& shared, std::shared_ptr<BlockingCall> call) {
  {
    std::lock_guard lock(shared->mu);
    if (shared->stopping) return false;
    shared->queue.push_back(std::move(call));
    if (shared->queue.size() > shared->waiting && shared->threads.size() < shared->most) {
      try {
        shared->threads.emplace_back([shared] { blocking_worker(shared); });
      } catch (const std::system_error&) {
        // Out of threads: the job waits for one of those started, if there is any.
        if (shared->threads.empty()) {
          shared->queue.pop_back();
          return false;
        }
      }
    }
  }
  shared->work.notify_one();
  return true;
}

}  // namespace

BlockingPool::BlockingPool(asio::execution_context& context)
    : BlockingPool(context, default_blocking_threads()) {}

BlockingPool::BlockingPool(asio::execution_context& context, std::size_t threads)
    : asio::execution_context::service(context), shared_(std::make_shared<Shared>()) {
  shared_->most = threads == 0 ? default_blocking_threads() : threads;
  shared_->threads.reserve(shared_->most);
}

BlockingPool::BlockingPool(asio::execution_context& context, const BlockingPool& owner)
    : asio::execution_context::service(context), shared_(owner.shared_), owner_(false) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::submit(std::shared_ptr<BlockingCall> call) {
  return enqueue(shared_, std::move(call));
}

bool start_own_thread(const std::shared_ptr<BlockingPoolState>& shared,
                      std::move_only_function<void()> job) {
  {
    std::lock_guard lock(shared->mu);
    if (shared->stopping) return false;
    ++shared->own_threads;
  }
  auto done = [](const std::shared_ptr<BlockingPoolState>& shared) {
    std::lock_guard lock(shared->mu);
    --shared->own_threads;
    if (shared->idle_now()) shared->idle.notify_all();
  };
  try {
    // The thread holds the shared state, not the pool, as the pool's own threads do.
    std::thread([shared, job = std::move(job), done]() mutable {
      job();
      job = nullptr;  // what the job owns goes before the pool hears it has ended
      done(shared);
    }).detach();
  } catch (const std::system_error&) {
    done(shared);
    return false;
  } catch (...) {
    // Out of memory making the thread: the count goes back, or the pool never ends.
    done(shared);
    throw;
  }
  return true;
}

bool post_detached(const std::shared_ptr<BlockingPoolState>& shared,
                   std::move_only_function<void()> job) {
  auto call = std::make_shared<BlockingJob<std::move_only_function<void()>, void>>(std::move(job));
  // Nobody waits: the job's end resumes nothing.
  call->abandon();
  return enqueue(shared, std::move(call));
}

void BlockingPool::shutdown_within(std::chrono::steady_clock::duration limit) {
  if (!owner_) return;
  std::deque<std::shared_ptr<BlockingCall>> dropped;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopping) return;
    shared_->stopping = true;
    dropped.swap(shared_->queue);
  }
  shared_->work.notify_all();
  for (const auto& call : dropped) call->abandon();
  dropped.clear();

  bool idle = false;
  std::vector<std::shared_ptr<BlockingCall>> left;
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(shared_->mu);
    // No thread starts once the pool is stopping: these are all there will be.
    threads.swap(shared_->threads);
    auto none_running = [&] { return shared_->idle_now(); };
    if (limit == std::chrono::steady_clock::duration::max()) {
      shared_->idle.wait(lock, none_running);
      idle = true;
    } else {
      idle = shared_->idle.wait_for(lock, limit, none_running);
    }
    for (BlockingCall* call : shared_->running) left.push_back(call->shared_from_this());
  }
  // Past the limit: the jobs run on, detached, and nobody waits for them any more. Their waiters
  // are dropped outside the lock, as their frames may own anything.
  for (const auto& call : left) call->abandon();
  left.clear();
  for (auto& thread : threads) {
    if (idle) {
      thread.join();
    } else {
      thread.detach();
    }
  }
}

// A bare io_context (no Runtime) ends its pool here and waits for the running jobs.
void BlockingPool::shutdown() { shutdown_within(std::chrono::steady_clock::duration::max()); }

namespace {

void blocking_worker(const std::shared_ptr<BlockingPool::Shared>& shared) {
  std::unique_lock lock(shared->mu);
  for (;;) {
    ++shared->waiting;
    shared->work.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
    --shared->waiting;
    if (shared->stopping) return;
    std::shared_ptr<BlockingCall> call = std::move(shared->queue.front());
    shared->queue.pop_front();
    auto entry = shared->running.insert(shared->running.end(), call.get());
    const auto hold = shared->hold;
    lock.unlock();
    if (hold) hold->pass();
    call->run();
    lock.lock();
    shared->running.erase(entry);
    if (shared->idle_now()) shared->idle.notify_all();
    lock.unlock();
    call.reset();  // the job and what it owns go outside the lock
    if (hold) hold->end();
    lock.lock();
  }
}

}  // namespace

TaskRegistry::TaskRegistry(asio::execution_context& context)
    : asio::execution_context::service(context) {}

TaskRegistry::TaskRegistry(asio::execution_context& context, TaskRegistry& owner)
    : asio::execution_context::service(context), owner_(&owner) {}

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

ConnectionShards::ConnectionShards(asio::execution_context& context,
                                   std::vector<asio::any_io_executor> shards)
    : asio::execution_context::service(context), shards_(std::move(shards)) {}

asio::any_io_executor ConnectionShards::next(const asio::any_io_executor& fallback) {
  if (shards_.empty()) return fallback;
  return shards_[next_.fetch_add(1, std::memory_order_relaxed) % shards_.size()];
}

}  // namespace common::sync::detail

namespace common::sync::testing {

BlockingJobsHold::BlockingJobsHold(const boost::asio::any_io_executor& executor,
                                   std::size_t let_through)
    : pool_(boost::asio::use_service<detail::BlockingPool>(detail::context_of(executor)).state()),
      hold_(std::make_shared<detail::BlockingJobHold>()) {
  hold_->let_through = let_through;
  std::lock_guard lock(pool_->mu);
  pool_->hold = hold_;
}

BlockingJobsHold::~BlockingJobsHold() {
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->hold == hold_) pool_->hold.reset();
  }
  release();
}

bool BlockingJobsHold::wait_held(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(hold_->mu);
  return hold_->changed.wait_for(lock, limit, [&] { return hold_->waiting >= n; });
}

bool BlockingJobsHold::wait_ended(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(hold_->mu);
  return hold_->changed.wait_for(lock, limit, [&] { return hold_->ended >= n; });
}

void BlockingJobsHold::release() {
  {
    std::lock_guard lock(hold_->mu);
    hold_->released = true;
  }
  hold_->changed.notify_all();
}

}  // namespace common::sync::testing
