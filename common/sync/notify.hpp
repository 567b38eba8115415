#pragma once
// Wakes coroutines waiting in `notified()`. `notify_one` wakes the oldest waiter or, when nobody
// waits, stores one permit that the next `notified()` consumes at once (so a notify before the wait
// is not lost). `notify_waiters` wakes every current waiter and stores nothing.

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace common::sync {

namespace detail {
class NotifyCore;
}

// A waiter leaves the queue when its task is aborted. Destroy a Notify only once nobody waits on
// it.
class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  boost::asio::awaitable<void> notified();
  void notify_one();
  void notify_waiters();

 private:
  std::unique_ptr<detail::NotifyCore> core_;
};

}  // namespace common::sync
