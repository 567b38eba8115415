#include "common/sync/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/sync/detail/services.hpp"

namespace common::sync {

namespace asio = boost::asio;

namespace {

// CPUs this process may run on (its affinity mask, as under taskset or a cgroup cpuset), not all of
// the machine's.
std::size_t default_worker_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

// Set on the runtimes' worker threads: block_on there would wait for work that may need the very
// thread it blocks.
thread_local bool t_runtime_worker = false;

// An io_context whose services can be shut down (their pending handlers destroyed) before any of
// the runtime's contexts is destroyed: a frame left in one context may hold a strand of another.
class OwnedContext : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void shut_down() { shutdown(); }
};

// Long-lived connections served on a few contexts of their own, each run by one thread with hint
// 1: the main context hands every I/O completion of one epoll round to the thread that ran it, so
// busy connections there share one thread; on shards they spread over as many.
std::size_t connection_shards(std::size_t workers) { return std::min<std::size_t>(workers, 4); }

std::atomic<bool> g_last_end_waited_out{false};

}  // namespace

struct Runtime::Impl {
  struct Shard {
    Shard() : context(1), work(asio::make_work_guard(context)) {}
    OwnedContext context;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
  };

  explicit Impl(const RuntimeOptions& options)
      : threads(options.worker_threads == 0 ? default_worker_threads() : options.worker_threads),
        shutdown_timeout(options.shutdown_timeout),
        // Hint 1 keeps a handler posted by a runtime thread on that thread (see RuntimeOptions);
        // locking stays on, as for any hint but the unsafe ones, so several threads may run it.
        context(options.spread_handlers ? static_cast<int>(threads) : 1),
        work(asio::make_work_guard(context)) {
    const std::size_t blocking = options.blocking_threads == 0
                                     ? std::max<std::size_t>(4, 2 * threads)
                                     : options.blocking_threads;
    auto& pool = asio::make_service<detail::BlockingPool>(context, blocking);
    auto& registry = asio::use_service<detail::TaskRegistry>(context);
    std::vector<asio::any_io_executor> shard_executors;
    shards.reserve(connection_shards(threads));
    for (std::size_t i = 0; i < connection_shards(threads); ++i) {
      auto& shard = *shards.emplace_back(std::make_unique<Shard>());
      // A shard's tasks and blocking calls are the runtime's: one registry to sweep at the end and
      // one pool of threads.
      asio::make_service<detail::BlockingPool>(shard.context, pool);
      asio::make_service<detail::TaskRegistry>(shard.context, registry);
      shard_executors.push_back(shard.context.get_executor());
    }
    asio::make_service<detail::ConnectionShards>(context, std::move(shard_executors));
    workers.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
      workers.emplace_back([this] {
        t_runtime_worker = true;
        context.run();
      });
    }
    for (auto& shard : shards) {
      shard->thread = std::thread([context = &shard->context] {
        t_runtime_worker = true;
        context->run();
      });
    }
  }

  // Bounded by the shutdown time, even with blocking jobs still running: their callers were
  // resumed by the abort, and the jobs are left to end on their own threads.
  ~Impl() {
    const auto deadline = std::chrono::steady_clock::now() + shutdown_timeout;
    // The shards' tasks are in this registry too.
    const bool ended =
        asio::use_service<detail::TaskRegistry>(context).abort_all_and_wait(shutdown_timeout);
    g_last_end_waited_out.store(!ended);
    work.reset();
    context.stop();
    for (auto& shard : shards) {
      shard->work.reset();
      shard->context.stop();
    }
    for (auto& worker : workers) worker.join();
    for (auto& shard : shards) shard->thread.join();
    // With no worker left, the waiters the pool drops are destroyed on this thread alone.
    asio::use_service<detail::BlockingPool>(context).shutdown_within(std::max(
        std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now()));
    // What a task past the shutdown time left queued goes while every context still exists.
    for (auto& shard : shards) shard->context.shut_down();
    context.shut_down();
  }

  std::size_t threads;
  std::chrono::milliseconds shutdown_timeout;
  OwnedContext context;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> workers;
  std::vector<std::unique_ptr<Shard>> shards;
};

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}
Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() = default;

asio::any_io_executor connection_executor(const asio::any_io_executor& executor) {
  auto& context = detail::context_of(executor);
  if (!asio::has_service<detail::ConnectionShards>(context)) return executor;
  return asio::use_service<detail::ConnectionShards>(context).next(executor);
}

asio::any_io_executor Runtime::executor() const { return impl_->context.get_executor(); }
std::size_t Runtime::worker_threads() const { return impl_->threads; }

void Runtime::block_on_erased(asio::awaitable<void> work) {
  if (t_runtime_worker) {
    throw std::logic_error("block_on called on a runtime thread; co_await the work instead");
  }
  // Shared with the completion handler, which may still be inside set_value when get() returns.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  asio::co_spawn(asio::make_strand(impl_->context), std::move(work),
                 [done](std::exception_ptr error) {
                   if (error) {
                     done->set_exception(error);
                   } else {
                     done->set_value();
                   }
                 });
  future.get();
}

namespace testing {

bool last_end_waited_out() { return g_last_end_waited_out.load(); }

}  // namespace testing

}  // namespace common::sync
