#pragma once
// Internal: per-runtime state kept as services of the io_context (no process-wide state). The
// blocking pool, the registry of live tasks (so the runtime can abort them when it ends), the
// random source of select's launch order and the runtime's connection shards. A shard's io_context
// holds a pool and a registry that forward to the main context's, so the runtime has one of each.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace common::sync::detail {

class TaskRun;

boost::asio::execution_context& context_of(const boost::asio::any_io_executor& executor);

class BlockingCall;
struct BlockingPoolState;

// Threads for blocking calls. Its end is bounded: jobs not started are dropped, running ones are
// waited for up to a limit and then left to end on their own threads, their waiters dropped.
class BlockingPool : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static boost::asio::execution_context::id id;

  explicit BlockingPool(boost::asio::execution_context& context);
  BlockingPool(boost::asio::execution_context& context, std::size_t threads);
  // Runs its jobs on `owner`'s threads and owns none: only `owner`'s end ends them.
  BlockingPool(boost::asio::execution_context& context, const BlockingPool& owner);
  ~BlockingPool() override;

  // False once the pool has ended.
  bool submit(std::shared_ptr<BlockingCall> call);
  // What the pool's threads share, and outlives the pool: the jobs on threads of their own are
  // started through it (start_own_thread, blocking.hpp).
  const std::shared_ptr<BlockingPoolState>& state() const { return shared_; }
  // Ends the pool, waiting up to `limit` for the jobs that run. Called by the runtime before the
  // io_context goes: a waiter dropped here holds its coroutine, whose strand must go while the
  // runtime's strand service still exists.
  void shutdown_within(std::chrono::steady_clock::duration limit);

  using Shared = BlockingPoolState;

 private:
  void shutdown() override;

  std::shared_ptr<Shared> shared_;
  bool owner_ = true;
};

class TaskRegistry : public boost::asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  static boost::asio::execution_context::id id;
  using Entry = std::list<std::weak_ptr<TaskRun>>::iterator;

  explicit TaskRegistry(boost::asio::execution_context& context);
  // A shard's registry: its tasks go into `owner` (see owner()), so the runtime sweeps one list.
  TaskRegistry(boost::asio::execution_context& context, TaskRegistry& owner);

  // The registry that keeps this context's tasks: itself, or the main context's on a shard.
  TaskRegistry& owner() { return *owner_; }

  Entry add(const std::shared_ptr<TaskRun>& task);
  void remove(Entry entry);
  // Aborts every live task and waits up to `timeout` for them to end; true if they all did.
  bool abort_all_and_wait(std::chrono::milliseconds timeout);
  // True once abort_all_and_wait has begun: a task started from then on must abort itself, since
  // the registry's sweep may have missed it.
  bool is_closing() const;

 private:
  void shutdown() override {}

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::list<std::weak_ptr<TaskRun>> tasks_;
  bool closing_ = false;
  TaskRegistry* owner_ = this;
};

class RandomSource : public boost::asio::execution_context::service {
 public:
  using key_type = RandomSource;
  static boost::asio::execution_context::id id;

  explicit RandomSource(boost::asio::execution_context& context);
  std::uint64_t next();

 private:
  void shutdown() override {}

  std::atomic<std::uint64_t> state_;
};

// On a runtime's main io_context: the executors of its connection shards, handed out in turn.
class ConnectionShards : public boost::asio::execution_context::service {
 public:
  using key_type = ConnectionShards;
  static boost::asio::execution_context::id id;

  explicit ConnectionShards(boost::asio::execution_context& context,
                            std::vector<boost::asio::any_io_executor> shards = {});
  // `fallback` when there are no shards.
  boost::asio::any_io_executor next(const boost::asio::any_io_executor& fallback);

 private:
  void shutdown() override {}

  std::vector<boost::asio::any_io_executor> shards_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace common::sync::detail
