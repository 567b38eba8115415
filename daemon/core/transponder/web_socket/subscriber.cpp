#include "daemon/core/transponder/web_socket/subscriber.hpp"

#include "common/log/logger.hpp"
#include "common/sync/select.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/whoami/manager.hpp"

namespace zelkd::core::transponder::web_socket {
namespace {

using boost::asio::awaitable;

common::log::Logger subscriber_logger() { return common::log::get(kSubscriberLogTarget); }
common::log::Logger subscriber_task_logger() {
  return common::log::get("zelkd::core::tasks::web_socket_subscriber");
}

// Completes only when a finished handler task was reaped; otherwise stays out of the pass.
awaitable<void> joined(bool enabled, WebSocketSubscriber& subscriber) {
  if (!enabled || !co_await subscriber.try_join_next()) co_await forever();
}

}  // namespace

WebSocketSubscriber::WebSocketSubscriber(boost::asio::any_io_executor executor,
                                         boost::urls::url url,
                                         const std::shared_ptr<message_bus::MessageBus>& bus,
                                         gateway::GatewayComponents components,
                                         ConnectionOptions connection_options, LinkTimings timings,
                                         SubscriberOptions options)
    : gateway_(executor, bus, components, options.limits),
      whoami_(components.whoami),
      timings_(timings),
      decode_(options.decode),
      connection_(std::move(executor), std::move(url), connection_options) {}

WebSocketSubscriber::~WebSocketSubscriber() = default;

awaitable<LinkConnectResult> WebSocketSubscriber::connect() {
  auto token = whoami_ ? co_await whoami_->cloned_access_token() : std::nullopt;
  if (!token) {
    subscriber_logger()->error(
        "Failed to connect to the web socket subscriber endpoint: The WhoAmI object is missing.");
    co_return LinkConnect::NoIdentity;
  }
  auto guard = co_await connection_mutex_.lock();
  auto connected = co_await connection_.connect(std::move(*token));
  if (!connected) co_return std::unexpected(connected.error());
  co_return LinkConnect::Connected;
}

awaitable<bool> WebSocketSubscriber::is_closed() {
  auto guard = co_await connection_mutex_.lock();
  co_return connection_.is_closed();
}

awaitable<void> WebSocketSubscriber::start() {
  subscriber_logger()->info("Starting the web socket subscriber.");
  co_await gateway_.start();
}

awaitable<void> WebSocketSubscriber::stop() {
  subscriber_logger()->info("Stopping the web socket subscriber.");
  co_await gateway_.stop();
}

awaitable<void> WebSocketSubscriber::read_messages() {
  // Nothing is taken off the connection while the gateway is full: its frames then wait in the
  // connection's queue and, once that is full, in the socket, which holds the gateway back. A
  // read abandoned here has taken nothing.
  co_await gateway_.room();
  std::vector<std::uint8_t> payload;
  bool closed_now = false;
  {
    auto guard = co_await connection_mutex_.lock();
    auto read = co_await connection_.read_payload();
    if (!read) co_return;
    payload = std::move(*read);
    closed_now = connection_.is_closed();
  }
  // The payload is off the connection now: should this read lose a select meanwhile (a timer of
  // the subscriber's loop falling due), its request is still decoded and routed, not dropped at
  // the next wait.
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  // A close frame's payload is a code and a reason, whatever bytes they happen to be.
  if (closed_now) {
    subscriber_logger()->info("The web socket subscriber received a close frame.");
    co_return;
  }
  auto envelope = decode_(payload);
  if (!envelope) {
    subscriber_logger()->error(
        "Unable to decode incoming payload into a MessageEnvelope. Received error: {}",
        envelope.error().display());
    co_return;
  }
  co_await gateway_.route(std::move(*envelope));
}

awaitable<void> WebSocketSubscriber::try_send_ping() {
  auto guard = co_await connection_mutex_.lock();
  if (auto sent = co_await connection_.send_ping(); !sent) {
    subscriber_logger()->error(
        "The web socket subscriber failed to send a ping frame. Received error: {}",
        to_string(sent.error()));
  }
}

awaitable<void> WebSocketSubscriber::drop_connection() {
  auto guard = co_await connection_mutex_.lock();
  connection_.drop();
}

namespace {

// When the subscriber task's own timers are next due.
struct SubscriberDue {
  LinkClock::time_point yield;
  LinkClock::time_point ping;
};

// One pass of the subscriber task's loop; false when the task ends.
awaitable<bool> subscriber_pass(const common::sync::TaskHandle& task,
                                WebSocketSubscriber& subscriber, LinkReconnect& reconnect,
                                SubscriberDue& due, const common::log::Logger& log) {
  const LinkTimings& t = subscriber.timings();
  const bool closed = co_await subscriber.is_closed();
  auto next = co_await common::sync::select(at(due.yield), when(!closed, at(due.ping)),
                                            reconnect.due(closed), joined(!closed, subscriber),
                                            when(!closed, subscriber.read_messages()),
                                            task.shutdown_requested());
  switch (next.index()) {
    case 0:
      log->debug("The web socket subscriber task has yielded.");
      due.yield = LinkClock::now() + t.subscriber_yield;
      break;
    case 1:
      log->debug("The web socket subscriber task is sending a ping frame.");
      co_await subscriber.try_send_ping();
      due.ping = LinkClock::now() + t.ping;
      break;
    case 2:
      if (!co_await reconnect.reconnect(subscriber)) {
        co_await subscriber.stop();
        co_return false;
      }
      break;
    case 3:
      break;
    case 4:
      co_await reconnect.after_read(subscriber);
      break;
    default:
      log->info("Terminating the web socket subscriber.");
      co_await subscriber.stop();
      co_return false;
  }
  co_return true;
}

}  // namespace

awaitable<void> web_socket_subscriber(common::sync::TaskHandle task,
                                      std::shared_ptr<WebSocketSubscriber> subscriber) {
  auto log = subscriber_task_logger();
  const LinkTimings t = subscriber->timings();
  log->info("Spawned the web socket subscriber task.");
  const auto started = LinkClock::now();
  SubscriberDue due{started + t.subscriber_yield, started + t.ping};
  LinkReconnect reconnect(log, "subscriber", t.reconnect);
  co_await subscriber->start();
  // Without an identity at the first attempt the gateway stays started until the kill task.
  if (!co_await reconnect.guard(*subscriber, reconnect.first(*subscriber))) co_return;
  while (co_await reconnect.guard(*subscriber,
                                  subscriber_pass(task, *subscriber, reconnect, due, log))) {
  }
}

awaitable<void> kill_web_socket_subscriber(common::sync::TaskHandle task,
                                           std::shared_ptr<WebSocketSubscriber> subscriber,
                                           common::sync::AbortHandle running) {
  auto log = common::log::get("zelkd::core::tasks::kill_web_socket_subscriber");
  log->info("Spawned web socket subscriber kill task.");
  co_await subscriber->stop();
  co_await kill_link_task(task, running, subscriber->timings().kill_check,
                          KillTexts{"Terminating the web socket subscriber kill task.",
                                    "Successfully killed the web socket subscriber task.",
                                    "The web socket subscriber task has not yet finished. Trying "
                                    "again."},
                          log);
  // The gateway's bus publisher goes with its subscriber, unless a newer one replaced it.
  subscriber->detach_publisher();
}

}  // namespace zelkd::core::transponder::web_socket
