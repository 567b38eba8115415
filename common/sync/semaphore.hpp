#pragma once
// Async counting semaphore with strict FIFO fairness: a waiter asking for n permits blocks everyone
// behind it until it is served, so large requests are never starved. Permits come back through the
// RAII `SemaphorePermit`; `close` fails every current and later `acquire`. Mutex and RwLock are
// built on it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <limits>
#include <memory>
#include <string_view>

namespace common::sync {

namespace detail {
class SemaphoreCore;
}

enum class SemaphoreError {
  Closed,     // the semaphore was closed
  NoPermits,  // try_acquire only: not enough permits free right now
};

std::string_view to_string(SemaphoreError error);

class Semaphore;

// Holds permits of a semaphore and returns them when destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  std::size_t count() const { return count_; }
  // Gives the permits back now instead of at destruction.
  void release();

 private:
  friend class Semaphore;
  SemaphorePermit(detail::SemaphoreCore* core, std::size_t count) : core_(core), count_(count) {}

  detail::SemaphoreCore* core_ = nullptr;
  std::size_t count_ = 0;
};

// A waiter leaves the queue when its task is aborted, and permits it was handed but never saw go
// back. Destroy a semaphore (or a Mutex, RwLock) only once nobody waits on it and no permit is out.
class Semaphore {
 public:
  // Larger counts are refused (acquire, try_acquire) or saturated (a release past it).
  static constexpr std::size_t kMaxPermits = std::numeric_limits<std::size_t>::max() >> 3;

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits in FIFO order for `n` permits. Fails with Closed once the semaphore is closed. Throws
  // std::invalid_argument for n > kMaxPermits, which could never be served.
  boost::asio::awaitable<std::expected<SemaphorePermit, SemaphoreError>> acquire(std::size_t n = 1);
  // Takes `n` permits only if they are free and nobody is queued ahead.
  std::expected<SemaphorePermit, SemaphoreError> try_acquire(std::size_t n = 1);

  void close();
  bool is_closed() const;

 private:
  friend struct SyncTestPeer;
  std::unique_ptr<detail::SemaphoreCore> core_;
};

}  // namespace common::sync
