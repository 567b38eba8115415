#pragma once
// The incoming half of the gateway link. `WebSocketSubscriber` owns the subscribe connection and
// the message gateway; its task `web_socket_subscriber` keeps the connection open (reconnecting
// 2 s after a failure or a close), reads envelopes into the gateway, reaps finished handler tasks
// and pings the endpoint every 5 s. `kill_web_socket_subscriber` stops the gateway and the task.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <memory>

#include "common/sync/mutex.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/core/transponder/gateway/gateway.hpp"
#include "daemon/core/transponder/web_socket/connection.hpp"
#include "daemon/core/transponder/web_socket/publisher.hpp"

namespace zelkd::core::transponder::web_socket {

inline constexpr std::string_view kSubscriberLogTarget =
    "zelkd::core::transponder::web_socket::subscriber";

class WebSocketSubscriber {
 public:
  WebSocketSubscriber(boost::asio::any_io_executor executor, boost::urls::url url,
                      const std::shared_ptr<message_bus::MessageBus>& bus,
                      gateway::GatewayComponents components,
                      ConnectionOptions connection_options = {}, LinkTimings timings = {});
  ~WebSocketSubscriber();

  boost::asio::awaitable<LinkConnectResult> connect();
  boost::asio::awaitable<bool> is_closed();
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> stop();
  // Reads one payload and routes it to the gateway.
  boost::asio::awaitable<void> read_messages();
  boost::asio::awaitable<void> try_send_ping();
  boost::asio::awaitable<bool> try_join_next() { return gateway_.try_join_next(); }
  // Takes the gateway's bus publisher off the bus (the kill task, once the subscriber is done).
  void detach_publisher() { gateway_.detach_publisher(); }

  const LinkTimings& timings() const { return timings_; }

 private:
  gateway::WebSocketMessageGateway gateway_;
  std::shared_ptr<whoami::WhoAmIManager> whoami_;
  LinkTimings timings_;
  common::sync::Mutex connection_mutex_;
  WebSocketConnection connection_;  // guarded by connection_mutex_
};

boost::asio::awaitable<void> web_socket_subscriber(common::sync::TaskHandle task,
                                                   std::shared_ptr<WebSocketSubscriber> subscriber);

boost::asio::awaitable<void> kill_web_socket_subscriber(
    common::sync::TaskHandle task, std::shared_ptr<WebSocketSubscriber> subscriber,
    common::sync::AbortHandle running);

}  // namespace zelkd::core::transponder::web_socket
