#pragma once
// Spawns and kills the gateway link's two tasks. Each slot holds the running side (its object and
// task) from a spawn until the next kill; a spawn while the slot is set, or a kill while it is
// empty, only warns.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/sync/mutex.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/transponder/web_socket/publisher.hpp"
#include "daemon/core/transponder/web_socket/subscriber.hpp"

namespace zelkd::core::transponder::web_socket {

inline constexpr std::string_view kManagerLogTarget =
    "zelkd::core::transponder::web_socket::manager";

struct WebSocketManagerOptions {
  ConnectionOptions connection;
  LinkTimings timings;
  // The requests from the gateway in flight at once, and the bytes they may hold.
  gateway::GatewayLimits gateway;
};

class WebSocketManager {
 public:
  WebSocketManager(boost::asio::any_io_executor executor, boost::urls::url ws_base_url,
                   common::sync::TaskHandle task, std::shared_ptr<message_bus::MessageBus> bus,
                   gateway::GatewayComponents components, WebSocketManagerOptions options = {});

  boost::asio::awaitable<void> spawn_tasks();
  boost::asio::awaitable<void> kill_tasks();

 private:
  template <typename T>
  struct Worker {
    std::shared_ptr<T> object;
    common::sync::JoinHandle<void> task;
  };

  boost::asio::awaitable<void> spawn_publisher();
  boost::asio::awaitable<void> spawn_subscriber();
  boost::asio::awaitable<void> kill_publisher();
  boost::asio::awaitable<void> kill_subscriber();

  boost::asio::any_io_executor executor_;
  boost::urls::url ws_base_url_;
  common::sync::TaskHandle task_;
  std::shared_ptr<message_bus::MessageBus> bus_;
  gateway::GatewayComponents components_;
  WebSocketManagerOptions options_;
  common::sync::Mutex publisher_mutex_;
  std::optional<Worker<WebSocketPublisher>> publisher_;  // guarded by publisher_mutex_
  common::sync::Mutex subscriber_mutex_;
  std::optional<Worker<WebSocketSubscriber>> subscriber_;  // guarded by subscriber_mutex_
};

// Why an endpoint could not be made from the base URL; the display text follows "Received error: "
// in the spawn's log line.
enum class EndpointErrorKind : std::uint8_t {
  InvalidPath,   // the URL library's message
  Unresolvable,  // the URL library's message
  NoHost,
};
std::span<const common::traits::ErrorRow<EndpointErrorKind>> error_rows(EndpointErrorKind);

class EndpointError final : public common::traits::TableError<EndpointErrorKind> {
 public:
  using TableError::TableError;
};

// The endpoint: `path` resolved against the base (scheme, host and port kept; path replaced; query
// and fragment dropped).
std::expected<boost::urls::url, EndpointError> resolve_endpoint(const boost::urls::url& base,
                                                                std::string_view path);

}  // namespace zelkd::core::transponder::web_socket
