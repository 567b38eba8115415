#pragma once
// Internal: how a wait of the kit ends when its coroutine is cancelled. Instead of resuming the
// coroutine with operation_aborted, which unwinds an exception through every frame of its stack
// (several microseconds a frame, on every select branch that loses), the kit lets go of the
// completion handler: the handler owns the coroutine's whole stack, and dropping it destroys the
// frames, top first, on the stack's own executor, running the destructors an unwinding would run.
// The stack's bottom is a co_spawn; the kit's own spawns (tasks, select branches) learn of such an
// end from their completion handler's destructor.
//
// Included by the kit's sources and by its templates over Asio objects (io.hpp); it carries Asio.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <tuple>
#include <utility>

namespace common::sync::detail {

// Frees the waiter's cancellation slot, then lets go of its handler, so the stack it owns is
// destroyed instead of resumed. Call on the waiter's executor, outside the slot's own emission.
template <typename Handler>
void drop_waiter(boost::asio::cancellation_slot slot, Handler handler) {
  slot.clear();
  [[maybe_unused]] Handler dropped = std::move(handler);
}

// Starts an Asio wait that completes with an error code (`start(handler)`, e.g. a timer's or a
// socket's async_wait) and answers its error code. When the completion finds the waiting coroutine
// cancelled, whatever the wait's own result, the coroutine is dropped instead of resumed: a wait
// that fired but lost a select meanwhile takes nothing (a timer's tick, socket readiness).
template <typename Start>
boost::asio::awaitable<boost::system::error_code> wait_unless_cancelled(Start start) {
  namespace asio = boost::asio;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&start, state](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        start(asio::bind_cancellation_slot(
            slot, asio::bind_executor(executor, [state, slot, handler = std::move(handler)](
                                                    boost::system::error_code ec) mutable {
              // On the waiter's executor, where its cancellation is emitted: no race with it.
              if (state.cancelled() != asio::cancellation_type::none) {
                drop_waiter(slot, std::move(handler));
                return;
              }
              std::move(handler)(ec);
            })));
      },
      token);
  co_return ec;
}

}  // namespace common::sync::detail
