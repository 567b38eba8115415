#pragma once
// The incoming half of the gateway link. `WebSocketSubscriber` owns the subscribe connection and
// the message gateway; its task `web_socket_subscriber` keeps the connection open (reconnecting
// 2 s after a failure or a close), reads envelopes into the gateway, reaps finished handler tasks
// and pings the endpoint every 5 s. While the gateway has as many requests in flight as it takes,
// the connection is not read. `kill_web_socket_subscriber` stops the gateway and the task.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "common/protocol/envelope.hpp"
#include "common/sync/mutex.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/core/transponder/gateway/gateway.hpp"
#include "daemon/core/transponder/web_socket/connection.hpp"
#include "daemon/core/transponder/web_socket/publisher.hpp"

namespace zelkd::core::transponder::web_socket {

inline constexpr std::string_view kSubscriberLogTarget =
    "zelkd::core::transponder::web_socket::subscriber";

// Reads one payload of the subscribe connection as an envelope.
using EnvelopeDecoder =
    std::expected<common::protocol::MessageEnvelope, common::protocol::DecodeError> (*)(
        std::span<const std::uint8_t> payload);

struct SubscriberOptions {
  gateway::GatewayLimits limits;
  // Tests give one that fails in ways the wire cannot make it fail.
  EnvelopeDecoder decode = &common::protocol::decode;
};

class WebSocketSubscriber {
 public:
  WebSocketSubscriber(boost::asio::any_io_executor executor, boost::urls::url url,
                      const std::shared_ptr<message_bus::MessageBus>& bus,
                      gateway::GatewayComponents components,
                      ConnectionOptions connection_options = {}, LinkTimings timings = {},
                      SubscriberOptions options = {});
  ~WebSocketSubscriber();

  boost::asio::awaitable<LinkConnectResult> connect();
  boost::asio::awaitable<bool> is_closed();
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> stop();
  // Reads one payload and routes it to the gateway, once the gateway has room for it.
  boost::asio::awaitable<void> read_messages();
  boost::asio::awaitable<void> try_send_ping();
  // Empties the connection's slot, as a failed read does.
  boost::asio::awaitable<void> drop_connection();
  boost::asio::awaitable<bool> try_join_next() { return gateway_.try_join_next(); }
  // Takes the gateway's bus publisher off the bus (the kill task, once the subscriber is done).
  void detach_publisher() { gateway_.detach_publisher(); }

  const LinkTimings& timings() const { return timings_; }

 private:
  gateway::WebSocketMessageGateway gateway_;
  std::shared_ptr<whoami::WhoAmIManager> whoami_;
  LinkTimings timings_;
  EnvelopeDecoder decode_;
  common::sync::Mutex connection_mutex_;
  WebSocketConnection connection_;  // guarded by connection_mutex_
};

boost::asio::awaitable<void> web_socket_subscriber(common::sync::TaskHandle task,
                                                   std::shared_ptr<WebSocketSubscriber> subscriber);

boost::asio::awaitable<void> kill_web_socket_subscriber(
    common::sync::TaskHandle task, std::shared_ptr<WebSocketSubscriber> subscriber,
    common::sync::AbortHandle running);

}  // namespace zelkd::core::transponder::web_socket
