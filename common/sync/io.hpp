#pragma once
// Readiness waits for sockets, for use as branches of a select.
//
// An Asio operation that moves data (async_read_some, async_receive, async_accept) is not a safe
// branch of a select: it may have taken its bytes (or its connection) by the time another branch
// wins, and they go with it. Wait for readiness instead, then take the data without waiting, in
// the same step:
//
//   auto next = co_await select(read_some_ready(socket, buffer), shutdown.notified());
//
// Each wait here that became ready but lost the select meanwhile takes nothing: like every other
// awaitable of the kit, a cancelled wait ends its coroutine's stack (detail/quiet_wait.hpp). This
// holds for one reader per socket; a stream with state of its own above the socket (TLS,
// web-socket) needs a reader task that feeds a channel, and the select waits on the channel.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>

#include "common/sync/detail/quiet_wait.hpp"

namespace common::sync {

namespace detail {

template <typename Waitable>
boost::asio::awaitable<void> wait_ready(Waitable& waitable, typename Waitable::wait_type what) {
  // Ready, but cancelled before this resumed (a select another branch won meanwhile): the waiter is
  // dropped there and never goes on to take the data.
  auto ec = co_await wait_unless_cancelled(
      [&waitable, what](auto handler) { waitable.async_wait(what, std::move(handler)); });
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace detail

// Waits until `waitable` (a socket or an acceptor) has data or a connection to take.
template <typename Waitable>
boost::asio::awaitable<void> readable(Waitable& waitable) {
  return detail::wait_ready(waitable, Waitable::wait_read);
}

// Waits until `waitable` can take data without blocking.
template <typename Waitable>
boost::asio::awaitable<void> writable(Waitable& waitable) {
  return detail::wait_ready(waitable, Waitable::wait_write);
}

// Waits until the socket is readable, then reads what is there without waiting. The socket is put
// in non-blocking mode, so a wake-up with nothing to read waits again instead of blocking the
// thread. End of stream and errors are thrown as boost::system::system_error, as Asio does.
template <typename Socket, typename MutableBuffers>
boost::asio::awaitable<std::size_t> read_some_ready(Socket& socket, const MutableBuffers& buffers) {
  socket.non_blocking(true);
  for (;;) {
    co_await readable(socket);
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(buffers, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) continue;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
}

}  // namespace common::sync
