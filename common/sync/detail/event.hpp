#pragma once
// Internal: a flag set once. Waiters are released when it is set; a later waiter passes at once, so
// a completion that happens before anyone waits is still seen.

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace common::sync::detail {

class EventCore;

class Event {
 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  void set();
  boost::asio::awaitable<void> wait();

 private:
  bool is_set() const;

  std::unique_ptr<EventCore> core_;
};

}  // namespace common::sync::detail
