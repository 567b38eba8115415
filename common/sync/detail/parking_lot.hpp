#pragma once
// Internal: the wait queue under every primitive of the kit. A coroutine parks in FIFO order until
// the primitive wakes it, the primitive is closed, or the coroutine's task is cancelled. Included
// by the kit's sources only; it carries Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace common::sync::detail {

enum class WakeReason { Granted, Closed, Cancelled };

class ParkingLot;

// The coroutine's completion handler with its type erased. (Boost 1.81's any_completion_handler is
// not used: its move assignment recurses, and it takes over the handler's cancellation slot.)
struct ErasedHandler {
  virtual ~ErasedHandler() = default;
  virtual void invoke() = 0;
};

template <typename Handler>
struct HandlerOf final : ErasedHandler {
  explicit HandlerOf(Handler&& h) : handler(std::move(h)) {}
  void invoke() override { std::move(handler)(); }
  Handler handler;
};

// One parked coroutine. Shared by the queue and by the completion in flight, so it outlives both.
struct Parked {
  ParkingLot* lot = nullptr;
  std::size_t need = 0;  // what the waiter asks for (permits)
  std::size_t got = 0;   // what it was handed, given back if it is cancelled before it resumes
  WakeReason reason = WakeReason::Granted;
  bool queued = false;
  bool woken = false;
  bool cancel_requested = false;
  std::list<std::shared_ptr<Parked>>::iterator pos;
  std::unique_ptr<ErasedHandler> handler;
  boost::asio::any_io_executor executor;
  boost::asio::cancellation_slot slot;
};

using Wakeups = std::vector<std::shared_ptr<Parked>>;

// A primitive derives from this and says, under `mu_`, when a waiter may go on. Wake-ups are
// collected under the lock and delivered after it is released, each on its waiter's own executor: a
// coroutine never resumes inside another thread's call or under a lock. Delivery is a continuation
// of the running handler (Asio's defer): from a runtime thread, the woken waiter is queued on that
// thread and becomes visible to the others when the handler returns.
//
// Cancellation: the waiter's cancellation slot gets a hook that removes a queued waiter or, if it
// was already woken but has not resumed, gives back what it was handed; either way the waiter is
// then dropped, its stack destroyed without resuming (detail/quiet_wait.hpp). Cancellation must be
// emitted on the waiter's executor (every task of the kit runs on its own strand), which is also
// where its completion runs, so hook and completion never race. The primitive must outlive its
// waiters.
class ParkingLot {
 public:
  ParkingLot() = default;
  ParkingLot(const ParkingLot&) = delete;
  ParkingLot& operator=(const ParkingLot&) = delete;
  virtual ~ParkingLot() = default;

  // Delivers collected wake-ups; call with `mu_` released.
  static void deliver(Wakeups& wakeups);

 protected:
  // Parks the calling coroutine. A coroutine cancelled before it resumes with something it may keep
  // does not come back (it throws operation_aborted if it was cancelled before it parked).
  boost::asio::awaitable<WakeReason> park(std::size_t need);

  // Under `mu_`, queue empty: may the newcomer go on at once? Sets w.reason and w.got if so.
  virtual bool admit_locked(Parked& w) = 0;
  // Under `mu_`: a queued waiter left by cancellation; the ones behind it may fit now.
  virtual void left_locked(Wakeups&) {}
  // Under `mu_`: a woken waiter was cancelled before it resumed; return what it was handed.
  virtual void give_back_locked(const Parked&, Wakeups&) {}

  bool empty_locked() const { return queue_.empty(); }
  std::size_t size_locked() const { return queue_.size(); }
  const Parked& front_locked() const { return *queue_.front(); }
  void wake_front_locked(WakeReason reason, std::size_t got, Wakeups& wakeups);
  void wake_all_locked(WakeReason reason, std::size_t got, Wakeups& wakeups);

  mutable std::mutex mu_;

 private:
  struct CancelHook;
  friend struct CancelHook;

  void enqueue(const std::shared_ptr<Parked>& w);
  void cancel(Parked& w);
  static void finish(const std::shared_ptr<Parked>& w);

  std::list<std::shared_ptr<Parked>> queue_;
};

}  // namespace common::sync::detail
