#include "common/sync/mutex.hpp"

namespace common::sync {

// The semaphore is never closed, so acquiring it only ends with a permit or by cancellation.
boost::asio::awaitable<MutexGuard> Mutex::lock() {
  // Free and nobody queued: no second coroutine frame.
  if (auto permit = semaphore_.try_acquire(1)) co_return MutexGuard(std::move(*permit));
  co_return MutexGuard(*co_await semaphore_.acquire(1));
}

}  // namespace common::sync
