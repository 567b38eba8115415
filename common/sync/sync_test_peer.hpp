#pragma once
// What the tests of the kit read of its primitives without waiting: a lock taken only when it is
// free, the permits a semaphore has, more permits, and whether a one-shot's receiver is gone.
#include <cstddef>
#include <mutex>
#include <optional>

#include "common/sync/detail/semaphore_core.hpp"
#include "common/sync/mutex.hpp"
#include "common/sync/oneshot.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/sync/semaphore.hpp"

namespace common::sync {

struct SyncTestPeer {
  static std::optional<MutexGuard> try_lock(Mutex& mutex) {
    if (auto permit = mutex.semaphore_.try_acquire(1)) return MutexGuard(std::move(*permit));
    return std::nullopt;
  }
  static std::optional<RwLockReadGuard> try_read(RwLock& lock) {
    if (auto permit = lock.semaphore_.try_acquire(1)) return RwLockReadGuard(std::move(*permit));
    return std::nullopt;
  }
  static std::optional<RwLockWriteGuard> try_write(RwLock& lock) {
    if (auto permit = lock.semaphore_.try_acquire(RwLock::kMaxReaders))
      return RwLockWriteGuard(std::move(*permit));
    return std::nullopt;
  }
  // More permits, saturated at Semaphore::kMaxPermits.
  static void add_permits(Semaphore& semaphore, std::size_t n) { semaphore.core_->release(n); }
  static std::size_t available_permits(const Semaphore& semaphore) {
    return semaphore.core_->available();
  }
  template <typename T>
  static bool is_closed(const oneshot::Sender<T>& sender) {
    if (!sender.state_) return true;
    std::lock_guard lock(sender.state_->mu);
    return sender.state_->receiver_gone;
  }
};

}  // namespace common::sync
