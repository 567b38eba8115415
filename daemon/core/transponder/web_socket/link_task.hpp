#pragma once
// What the publisher and subscriber tasks share: the waits their loops select on, the connect and
// retry steps (one reconnect timer, 2 s after a failed attempt, a close or a failure of the task's
// own), and the kill task's abort-and-check loop. Every text names its side ("publisher" or
// "subscriber").
//
//   LinkReconnect reconnect(log, "publisher", timings.reconnect);
//   if (!co_await reconnect.guard(side, reconnect.first(side))) co_return;   // no identity
//   while (co_await reconnect.guard(side, one_pass(...))) {}  // select(reconnect.due(closed), ...)
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <string_view>

#include "common/log/logger.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/core/transponder/web_socket/connection_error.hpp"

namespace zelkd::core::transponder::web_socket {

enum class LinkConnect { Connected, NoIdentity };
using LinkConnectResult = std::expected<LinkConnect, WebSocketConnectionError>;

using LinkClock = std::chrono::steady_clock;

// Never completes; a branch that is not enabled in this pass waits on it.
boost::asio::awaitable<void> forever();
// Completes at `due` (at once when it has passed).
boost::asio::awaitable<void> at(LinkClock::time_point due);
// `work` when `enabled`, otherwise never.
boost::asio::awaitable<void> when(bool enabled, boost::asio::awaitable<void> work);

// The reconnect timer of one side and the steps around it. `Side` answers `connect()`,
// `is_closed()` and `drop_connection()`.
class LinkReconnect {
 public:
  // The timer is first due `retry` from now.
  LinkReconnect(common::log::Logger log, std::string_view side, std::chrono::milliseconds retry);

  // The attempt when the task starts; false when there is no identity (logged). A failure keeps
  // the first due time.
  template <typename Side>
  boost::asio::awaitable<bool> first(Side& link) {
    co_return settle(co_await link.connect(), false);
  }
  // The timer's branch, enabled only while closed.
  boost::asio::awaitable<void> due(bool closed) const { return when(closed, at(due_)); }
  // The timer came: one more attempt; false when there is no identity (logged).
  template <typename Side>
  boost::asio::awaitable<bool> reconnect(Side& link) {
    detected_closed();
    co_return settle(co_await link.connect(), true);
  }
  // A read has completed: a connection now closed is opened again after the retry delay.
  template <typename Side>
  boost::asio::awaitable<void> after_read(Side& link) {
    if (co_await link.is_closed()) close_frame();
  }
  // Runs `step` (the first attempt, or one pass of the task's loop) and answers its answer, false
  // when the task is to end. A failure that escapes the step (an exception: memory running out
  // while a large frame is read, say) ends only the connection, as a lost connection would: it is
  // logged, the side's connection dropped, and the connection opened again after the retry delay;
  // the answer is then true. The task's own cancellation passes through.
  template <typename Side>
  boost::asio::awaitable<bool> guard(Side& link, boost::asio::awaitable<bool> step) {
    std::exception_ptr failure;
    try {
      co_return co_await std::move(step);
    } catch (...) {
      failure = std::current_exception();
    }
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failure);
    failed(failure);
    co_await link.drop_connection();
    co_return true;
  }

 private:
  // Logs the attempt's outcome; false when there is no identity.
  bool settle(const LinkConnectResult& result, bool again);
  void detected_closed() const;
  void close_frame();
  void failed(const std::exception_ptr& failure);

  common::log::Logger log_;
  std::string_view side_;
  std::chrono::milliseconds retry_;
  LinkClock::time_point due_;
};

// The texts of a kill task's loop.
struct KillTexts {
  std::string_view terminating;
  std::string_view killed;
  std::string_view not_yet;
};

// Aborts the task again every `period` until it has ended or shutdown is asked for. True when the
// task has ended.
boost::asio::awaitable<bool> kill_link_task(common::sync::TaskHandle task,
                                            common::sync::AbortHandle running,
                                            std::chrono::milliseconds period,
                                            const KillTexts& texts, common::log::Logger log);

}  // namespace zelkd::core::transponder::web_socket
