#pragma once
// Async read-write lock for coroutines: many readers or one writer, served in FIFO order, so a
// waiting writer holds back readers that come after it and neither side starves. Guards are RAII.

#include <boost/asio/awaitable.hpp>

#include "common/sync/semaphore.hpp"

namespace common::sync {

class RwLockReadGuard {
 public:
  RwLockReadGuard() = default;
  void unlock() { permit_.release(); }
  bool owns_lock() const { return permit_.count() != 0; }

 private:
  friend class RwLock;
  friend struct SyncTestPeer;
  explicit RwLockReadGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}

  SemaphorePermit permit_;
};

class RwLockWriteGuard {
 public:
  RwLockWriteGuard() = default;
  void unlock() { permit_.release(); }
  bool owns_lock() const { return permit_.count() != 0; }

 private:
  friend class RwLock;
  friend struct SyncTestPeer;
  explicit RwLockWriteGuard(SemaphorePermit permit) : permit_(std::move(permit)) {}

  SemaphorePermit permit_;
};

class RwLock {
 public:
  // Readers holding the lock at once; a writer takes all of them.
  static constexpr std::size_t kMaxReaders = std::size_t{1} << 30;

  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<RwLockReadGuard> read();
  boost::asio::awaitable<RwLockWriteGuard> write();

 private:
  friend struct SyncTestPeer;
  Semaphore semaphore_{kMaxReaders};
};

}  // namespace common::sync
