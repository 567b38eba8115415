#include "common/sync/notify.hpp"

#include <utility>

#include "common/sync/detail/parking_lot.hpp"

namespace common::sync {

namespace detail {

// Waiters woken by notify_one are handed one wake-up (got == 1): if they are cancelled before they
// resume, it passes to the next waiter or back into the stored permit.
class NotifyCore : public ParkingLot {
 public:
  boost::asio::awaitable<void> notified() {
    // A stored permit is taken without a trip through the executor, so a select sees this branch
    // ready at once, like any other that is.
    if (take_permit()) co_return;
    co_await park(1);
  }

  void notify_one() {
    Wakeups wakeups;
    {
      std::lock_guard lock(mu_);
      notify_one_locked(wakeups);
    }
    deliver(wakeups);
  }

  void notify_waiters() {
    Wakeups wakeups;
    {
      std::lock_guard lock(mu_);
      wake_all_locked(WakeReason::Granted, 0, wakeups);
    }
    deliver(wakeups);
  }

 private:
  bool admit_locked(Parked& w) override {
    if (!permit_) return false;
    permit_ = false;
    w.reason = WakeReason::Granted;
    w.got = 1;
    return true;
  }

  void give_back_locked(const Parked& w, Wakeups& wakeups) override {
    if (w.got != 0) notify_one_locked(wakeups);
  }

  void notify_one_locked(Wakeups& wakeups) {
    if (empty_locked()) {
      permit_ = true;
    } else {
      wake_front_locked(WakeReason::Granted, 1, wakeups);
    }
  }

  // A permit is stored only while nobody waits, so taking it passes nobody.
  bool take_permit() {
    std::lock_guard lock(mu_);
    return std::exchange(permit_, false);
  }

  bool permit_ = false;
};

}  // namespace detail

Notify::Notify() : core_(std::make_unique<detail::NotifyCore>()) {}
Notify::~Notify() = default;

boost::asio::awaitable<void> Notify::notified() { return core_->notified(); }
void Notify::notify_one() { core_->notify_one(); }
void Notify::notify_waiters() { core_->notify_waiters(); }

}  // namespace common::sync
