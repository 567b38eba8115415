#pragma once
// What the publisher and subscriber tasks share: the waits their loops select on, the connect and
// retry steps (one reconnect timer, 2 s after a failed attempt or a close), and the kill task's
// abort-and-check loop. Every text names its side ("publisher" or "subscriber").
//
//   LinkReconnect reconnect(log, "publisher", timings.reconnect);
//   if (!co_await reconnect.first(side)) co_return;           // no identity
//   select(reconnect.due(closed), ..., when(!closed, side.read()));
#include <boost/asio/awaitable.hpp>
#include <chrono>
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

// The reconnect timer of one side and the steps around it. `Side` answers `connect()` and
// `is_closed()`.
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

 private:
  // Logs the attempt's outcome; false when there is no identity.
  bool settle(const LinkConnectResult& result, bool again);
  void detected_closed() const;
  void close_frame();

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
