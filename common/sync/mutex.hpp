#pragma once
// Async mutex for coroutines: FIFO fair, held through the RAII `MutexGuard`, which may be kept
// across co_await. A waiter whose task is cancelled leaves the queue and never ends up holding the
// lock.

#include <boost/asio/awaitable.hpp>

#include "common/sync/semaphore.hpp"

namespace common::sync {

struct SyncTestPeer;

class MutexGuard {
 public:
  MutexGuard() = default;
  // Unlocks now instead of at destruction.
  void unlock() { permit_.release(); }
  bool owns_lock() const { return permit_.count() != 0; }

 private:
  friend class Mutex;
  friend struct SyncTestPeer;
  explicit MutexGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}

  SemaphorePermit permit_;
};

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  boost::asio::awaitable<MutexGuard> lock();

 private:
  friend struct SyncTestPeer;
  Semaphore semaphore_{1};
};

}  // namespace common::sync
