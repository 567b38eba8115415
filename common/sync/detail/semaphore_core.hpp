#pragma once
// Internal: the FIFO permit queue behind Semaphore.

#include <cstddef>

#include "common/sync/detail/parking_lot.hpp"

namespace common::sync::detail {

class SemaphoreCore : public ParkingLot {
 public:
  explicit SemaphoreCore(std::size_t permits) : permits_(permits) {}

  // Waits for `n` permits; WakeReason::Closed if the semaphore is or gets closed.
  boost::asio::awaitable<WakeReason> acquire(std::size_t n) { return park(n); }
  // Returns false with `closed` set when the semaphore is closed.
  bool try_acquire(std::size_t n, bool& closed);
  void release(std::size_t n);
  void close();
  bool is_closed() const;
  std::size_t available() const;

 private:
  bool admit_locked(Parked& w) override;
  void left_locked(Wakeups& wakeups) override { serve_locked(wakeups); }
  void give_back_locked(const Parked& w, Wakeups& wakeups) override;
  void serve_locked(Wakeups& wakeups);

  std::size_t permits_;
  bool closed_ = false;
};

}  // namespace common::sync::detail
