#include "common/channel/priority_channel.hpp"

namespace common::channel {

constexpr common::traits::ErrorRow<SendErrorKind> kSendErrorRows[] = {
    {SendErrorKind::Closed, "Closed", "channel closed"},
};
static_assert(common::traits::plain_error_table_ok(kSendErrorRows));
std::span<const common::traits::ErrorRow<SendErrorKind>> error_rows(SendErrorKind) {
  return kSendErrorRows;
}

}  // namespace common::channel

namespace common::channel::detail {

boost::asio::awaitable<bool> ChannelGate::reserve(std::size_t units) {
  for (bool woken = false;; woken = true) {
    switch (try_reserve(woken, units)) {
      case Room::Reserved:
        co_return true;
      case Room::Closed:
        co_return false;
      case Room::Full:
        break;
    }
    co_await wait_for_room();
  }
}

ChannelGate::Room ChannelGate::try_reserve(bool woken, std::size_t units) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) {
      // A sender that consumed a wake-up passes it on, so every sender that raced into its wait
      // around the close hears of it.
      if (woken) send_notify_.notify_one();
      return Room::Closed;
    }
    std::size_t count = count_.load(std::memory_order_acquire);
    // A channel of no capacity takes nothing at all.
    const bool fits =
        units <= capacity_ ? count + units <= capacity_ : capacity_ != 0 && count == 0;
    // Every message taken wakes a sender again, so a heavy sender that goes back to waiting here
    // still gets its turn once enough is taken.
    if (!fits) return Room::Full;
    if (count_.compare_exchange_weak(count, count + units, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      // Several receives may have left a single permit; if room is left, the next waiter may go
      // too.
      if (woken && count + units < capacity_) send_notify_.notify_one();
      return Room::Reserved;
    }
  }
}

void ChannelGate::taken(std::size_t units) {
  count_.fetch_sub(units, std::memory_order_acq_rel);
  send_notify_.notify_one();
}

void ChannelGate::close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // notify_waiters wakes only those already waiting; the stored permit reaches a sender (or the
  // receiver) that checked `closed` just before this and has not started to wait yet.
  send_notify_.notify_waiters();
  send_notify_.notify_one();
  recv_notify_.notify_waiters();
  recv_notify_.notify_one();
}

}  // namespace common::channel::detail
