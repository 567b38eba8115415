#include "common/sync/detail/parking_lot.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/sync/detail/quiet_wait.hpp"

namespace common::sync::detail {

namespace asio = boost::asio;

namespace {

[[noreturn]] void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

struct ParkingLot::CancelHook {
  Parked* waiter;

  void operator()(asio::cancellation_type_t type) const {
    if (type != asio::cancellation_type::none) waiter->lot->cancel(*waiter);
  }
};

asio::awaitable<WakeReason> ParkingLot::park(std::size_t need) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw_aborted();

  auto w = std::make_shared<Parked>();
  w->lot = this;
  w->need = need;
  {
    // Let through at once without a trip through the executor: what is ready answers in the same
    // step, so a select sees it ready like any other branch that is.
    std::lock_guard lock(mu_);
    if (queue_.empty() && admit_locked(*w)) co_return w->reason;
  }
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, w](auto handler) {
        w->slot = asio::get_associated_cancellation_slot(handler);
        w->executor = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
        w->handler = std::make_unique<HandlerOf<decltype(handler)>>(std::move(handler));
        enqueue(w);
      },
      asio::use_awaitable);
  co_return w->reason;
}

void ParkingLot::enqueue(const std::shared_ptr<Parked>& w) {
  Wakeups wakeups;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() && admit_locked(*w)) {
      w->woken = true;
      wakeups.push_back(w);
    } else {
      queue_.push_back(w);
      w->pos = std::prev(queue_.end());
      w->queued = true;
    }
    // Installed in both cases: a waiter let through at once can still be cancelled before it
    // resumes.
    if (w->slot.is_connected()) w->slot.template emplace<CancelHook>(CancelHook{w.get()});
  }
  deliver(wakeups);
}

void ParkingLot::cancel(Parked& w) {
  Wakeups wakeups;
  {
    std::lock_guard lock(mu_);
    if (w.queued) {
      wakeups.push_back(*w.pos);
      queue_.erase(w.pos);
      w.queued = false;
      w.woken = true;
      w.reason = WakeReason::Cancelled;
      left_locked(wakeups);
    } else if (w.woken && w.reason == WakeReason::Granted) {
      w.cancel_requested = true;
    }
  }
  deliver(wakeups);
}

void ParkingLot::wake_front_locked(WakeReason reason, std::size_t got, Wakeups& wakeups) {
  auto w = std::move(queue_.front());
  queue_.pop_front();
  w->queued = false;
  w->woken = true;
  w->reason = reason;
  w->got = got;
  wakeups.push_back(std::move(w));
}

void ParkingLot::wake_all_locked(WakeReason reason, std::size_t got, Wakeups& wakeups) {
  while (!queue_.empty()) wake_front_locked(reason, got, wakeups);
}

void ParkingLot::deliver(Wakeups& wakeups) {
  for (auto& w : wakeups) {
    auto executor = w->executor;
    // Deferred, not posted: on a runtime thread the wake-up waits in that thread's own queue until
    // the running handler returns (which never blocks), instead of signalling an idle thread at
    // once. A chain of hand-offs (a publish waking the router, the router a subscriber) then runs
    // on the thread already awake; threads are still woken when more than one handler is ready.
    asio::defer(executor, [w = std::move(w)] { finish(w); });
  }
  wakeups.clear();
}

void ParkingLot::finish(const std::shared_ptr<Parked>& w) {
  Wakeups wakeups;
  {
    std::lock_guard lock(w->lot->mu_);
    if (w->cancel_requested && w->reason == WakeReason::Granted) {
      w->lot->give_back_locked(*w, wakeups);
      w->reason = WakeReason::Cancelled;
    }
  }
  deliver(wakeups);
  auto handler = std::move(w->handler);
  w->executor = {};
  if (w->reason == WakeReason::Cancelled) {
    // The waiter's stack is destroyed, not resumed with an exception (detail/quiet_wait.hpp).
    drop_waiter(w->slot, std::move(handler));
    return;
  }
  w->slot.clear();
  handler->invoke();
}

}  // namespace common::sync::detail
