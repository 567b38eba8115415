#pragma once
// Turns each envelope read on the gateway link's subscribe connection into one handler task, and
// each handler's outcome into one reply on the bus ("web_socket_message_gateway" publisher, kind
// WebSocketMessageHandlerResponse) carrying the request's message id; the web-socket publisher
// writes it out. Handlers run concurrently in a join set that `start` installs and `stop` aborts.
//
// The requests in flight are bounded (GatewayLimits): a request counts from its routing until its
// reply has left the web-socket publisher, written or dropped, or until its handler ended without
// one. Its reader waits for `room()` before it takes the next envelope, so a gateway that sends
// faster than its answers are taken is held back by its own socket.
//
//   WebSocketMessageGateway gateway(executor, bus, components);
//   co_await gateway.start();
//   co_await gateway.room();                        // under the limits again
//   co_await gateway.route(std::move(envelope));   // returns at once; the handler runs on its own
//   co_await gateway.stop();                        // aborts and awaits every handler task
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>

#include "common/protocol/envelope.hpp"
#include "common/sync/join_set.hpp"
#include "common/sync/rw_lock.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "daemon/core/transponder/gateway/handlers/handler.hpp"

namespace zelkd::core::transponder::gateway {

inline constexpr std::string_view kGatewayLogTarget =
    "zelkd::core::transponder::web_socket::gateway";
inline constexpr std::string_view kGatewayPublisherId = "web_socket_message_gateway";
inline constexpr std::size_t kGatewayPublisherCapacity = 1024;

// What the handlers act on, one member per component of the request table. A null component
// leaves its requests without a handler: they are dropped as having none.
struct GatewayComponents {
  std::shared_ptr<whoami::WhoAmIManager> whoami;
  std::shared_ptr<blobs::manager::BlobsManager> blobs;
  std::shared_ptr<stats::StatsManager> stats;
  std::shared_ptr<sys_graph::SysGraphManager> sys_graph;
  std::shared_ptr<zlm::ZlmService> zlm;

  // The member of a component type, as a request's row names it.
  template <typename C>
  const std::shared_ptr<C>& get() const {
    return std::get<const std::shared_ptr<C>&>(std::tie(whoami, blobs, stats, sys_graph, zlm));
  }
};

// How much the requests in flight may hold: their number, and the bytes of their requests and of
// their replies once made (MessageEnvelopeBuilder::space_used). The bytes are checked before a
// request is taken, so one request or reply may take them past the limit; then nothing more is
// taken until they are under it again.
struct GatewayLimits {
  std::size_t max_in_flight = 256;
  std::size_t max_held_bytes = 16 * 1024 * 1024;
};

// The requests in flight now and the bytes they hold.
struct InFlightSnapshot {
  std::size_t requests = 0;
  std::size_t bytes = 0;
  bool operator==(const InFlightSnapshot&) const = default;
};

class GatewayInFlight;

// What became of the envelopes routed to one gateway, counted as it happens; read with `snapshot`.
struct GatewayCounters {
  struct Snapshot {
    std::uint64_t spawned = 0;               // handler tasks started
    std::uint64_t refused = 0;               // handlers that answered with an error
    std::uint64_t dropped_malformed = 0;     // no header or no contents
    std::uint64_t dropped_no_handler = 0;    // contents without a handler
    std::uint64_t dropped_before_start = 0;  // routed while the gateway was not started
    bool operator==(const Snapshot&) const = default;
  };

  std::atomic<std::uint64_t> spawned{0}, refused{0}, dropped_malformed{0}, dropped_no_handler{0},
      dropped_before_start{0};

  Snapshot snapshot() const {
    auto get = [](const std::atomic<std::uint64_t>& a) {
      return a.load(std::memory_order_relaxed);
    };
    return {get(spawned), get(refused), get(dropped_malformed), get(dropped_no_handler),
            get(dropped_before_start)};
  }
};

class WebSocketMessageGateway {
 public:
  WebSocketMessageGateway(boost::asio::any_io_executor executor,
                          const std::shared_ptr<message_bus::MessageBus>& bus,
                          GatewayComponents components, GatewayLimits limits = {});
  WebSocketMessageGateway(const WebSocketMessageGateway&) = delete;
  WebSocketMessageGateway& operator=(const WebSocketMessageGateway&) = delete;
  ~WebSocketMessageGateway();

  // A fresh, empty join set; one already there is dropped with its tasks.
  boost::asio::awaitable<void> start();
  // Takes the join set out, aborts its tasks and waits until all have ended.
  boost::asio::awaitable<void> stop();
  // Takes every envelope it is given, under the limits or not: a caller that keeps to them waits
  // for `room()` first.
  boost::asio::awaitable<void> route(common::protocol::MessageEnvelope envelope);
  // Completes once the requests in flight are under both limits (at once when they are).
  boost::asio::awaitable<void> room();
  // Reaps one finished handler task without waiting: true if one was taken.
  boost::asio::awaitable<bool> try_join_next();

  // Takes the gateway's bus publisher off the bus, unless another gateway's has replaced it.
  void detach_publisher();

  GatewayCounters::Snapshot counters() const { return counters_->snapshot(); }
  InFlightSnapshot in_flight() const;

 private:
  std::unique_ptr<WebSocketMessageHandler> get_message_handler(
      common::protocol::MessageEnvelope::ContentsCase contents) const;

  boost::asio::any_io_executor executor_;
  GatewayComponents components_;
  std::weak_ptr<message_bus::MessageBus> bus_;
  std::shared_ptr<message_bus::MessageBusPublisher> publisher_;
  common::sync::RwLock slot_lock_;
  std::unique_ptr<common::sync::JoinSet<void>> join_set_;  // guarded by slot_lock_
  // Shared with the handler tasks, which may end after the gateway.
  std::shared_ptr<GatewayCounters> counters_ = std::make_shared<GatewayCounters>();
  // Shared with the requests in flight, whose replies may outlive the gateway on the bus.
  std::shared_ptr<GatewayInFlight> in_flight_;
};

}  // namespace zelkd::core::transponder::gateway
