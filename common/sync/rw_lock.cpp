#include "common/sync/rw_lock.hpp"

namespace common::sync {

// The semaphore is never closed, so acquiring it only ends with permits or by cancellation.
boost::asio::awaitable<RwLockReadGuard> RwLock::read() {
  if (auto permit = semaphore_.try_acquire(1)) co_return RwLockReadGuard(std::move(*permit));
  co_return RwLockReadGuard(*co_await semaphore_.acquire(1));
}

boost::asio::awaitable<RwLockWriteGuard> RwLock::write() {
  if (auto permit = semaphore_.try_acquire(kMaxReaders))
    co_return RwLockWriteGuard(std::move(*permit));
  co_return RwLockWriteGuard(*co_await semaphore_.acquire(kMaxReaders));
}

}  // namespace common::sync
