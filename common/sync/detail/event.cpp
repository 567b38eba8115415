/*
 * A one-way flag over the parking lot: setting it wakes the parked waiters and lets later ones
 * straight through.
 */
#include "common/sync/detail/event.hpp"

#include "common/sync/detail/parking_lot.hpp"

namespace common::sync::detail {

class EventCore : public ParkingLot {
 public:
  boost::asio::awaitable<void> wait() { co_await park(0); }

  void set() {
    Wakeups wakeups;
    {
      // Flag and queue change under one lock, so a waiter either sees the flag or is in the queue
      // being emptied.
      std::lock_guard lock(mu_);
      set_ = true;
      wake_all_locked(WakeReason::Granted, 0, wakeups);
    }
    deliver(wakeups);
  }

  bool is_set() const {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  bool admit_locked(Parked& w) override {
    if (!set_) return false;
    w.reason = WakeReason::Granted;
    return true;
  }

  bool set_ = false;
};

Event::Event() : core_(std::make_unique<EventCore>()) {}
Event::~Event() = default;

void Event::set() { core_->set(); }
bool Event::is_set() const { return core_->is_set(); }

boost::asio::awaitable<void> Event::wait() {
  // A set event needs no trip through the executor.
  if (core_->is_set()) co_return;
  // A set() landing after the check is still seen: park() asks admit_locked under the lock.
  co_await core_->wait();
}

}  // namespace common::sync::detail
