#include "daemon/core/transponder/gateway/gateway.hpp"

#include "common/log/logger.hpp"

namespace zelkd::core::transponder::gateway {
namespace {

namespace v1 = ::messages::v1;
using boost::asio::awaitable;
using common::protocol::MessageEnvelope;
using Case = MessageEnvelope::ContentsCase;

common::log::Logger logger() { return common::log::get(kGatewayLogTarget); }

awaitable<void> exec_message_handler(std::unique_ptr<WebSocketMessageHandler> handler,
                                     common::protocol::MessageHeader header,
                                     MessageEnvelope contents,
                                     std::shared_ptr<message_bus::MessageBusPublisher> publisher,
                                     std::shared_ptr<GatewayCounters> counters) {
  auto outcome = co_await handler->exec(std::move(contents));
  handler.reset();
  if (!outcome) counters->refused.fetch_add(1, std::memory_order_relaxed);
  std::optional<common::protocol::MessageEnvelopeBuilder> reply;
  if (outcome) {
    if (!*outcome) co_return;
    reply = std::move(**outcome).message_id(header.message_id());
  } else {
    v1::ZelkErrorResponse response;
    response.set_code(outcome.error().code());
    response.set_message(outcome.error().message());
    reply = common::protocol::envelope_builder(std::move(response)).message_id(header.message_id());
  }
  auto sent = co_await publisher->publish(
      message_bus::Message::web_socket_message_handler_response(std::move(*reply)));
  if (!sent) {
    logger()->error(
        "Failed to publish message handler result to the message bus. Received error: {}",
        "the publisher's channel is closed");
  }
}

}  // namespace

WebSocketMessageGateway::WebSocketMessageGateway(
    boost::asio::any_io_executor executor, const std::shared_ptr<message_bus::MessageBus>& bus,
    GatewayComponents components)
    : executor_(std::move(executor)),
      components_(std::move(components)),
      bus_(bus),
      publisher_(
          bus->attach_publisher(std::string(kGatewayPublisherId), kGatewayPublisherCapacity)) {}

WebSocketMessageGateway::~WebSocketMessageGateway() = default;

std::unique_ptr<WebSocketMessageHandler> WebSocketMessageGateway::get_message_handler(
    Case contents) const {
  const auto& c = components_;
  switch (contents) {
    case MessageEnvelope::kHostPing:
      return make_host_ping_handler();
    case MessageEnvelope::kDeleteHost:
      return c.whoami ? make_delete_host_handler(c.whoami) : nullptr;
    case MessageEnvelope::kListZelksRequest:
      return c.blobs ? make_list_zelks_handler(c.blobs) : nullptr;
    case MessageEnvelope::kGetZelkRequest:
      return c.blobs ? make_get_zelk_handler(c.blobs) : nullptr;
    case MessageEnvelope::kStartZelkRequest:
      return c.blobs ? make_start_zelk_handler(c.blobs) : nullptr;
    case MessageEnvelope::kStopZelkRequest:
      return c.blobs ? make_stop_zelk_handler(c.blobs) : nullptr;
    case MessageEnvelope::kRemoveZelkRequest:
      return c.blobs ? make_remove_zelk_handler(c.blobs) : nullptr;
    case MessageEnvelope::kStatsActiveRequest:
      return c.stats ? make_stats_active_handler(c.stats) : nullptr;
    case MessageEnvelope::kStatsToggleRequest:
      return c.stats ? make_stats_toggle_handler(c.stats) : nullptr;
    case MessageEnvelope::kStatsExportRequest:
      return c.stats ? make_stats_export_handler(c.stats) : nullptr;
    case MessageEnvelope::kInstallZelkStatusRequest:
      return c.install_status ? make_install_zelk_status_handler(c.install_status) : nullptr;
    case MessageEnvelope::kInstallZelkRequest:
    case MessageEnvelope::kSysGraphExecRequest:
    case MessageEnvelope::kSysGraphSubscribeRequest:
    case MessageEnvelope::kSysGraphUnsubscribeRequest:
    case MessageEnvelope::kSysGraphRefreshRequest: {
      auto it = c.more.find(contents);
      return it != c.more.end() && it->second ? it->second() : nullptr;
    }
    default:
      return nullptr;  // daemon-to-gateway kinds and PairedHost
  }
}

awaitable<void> WebSocketMessageGateway::start() {
  logger()->info("Starting the web socket message gateway.");
  std::unique_ptr<common::sync::JoinSet<void>> old;
  {
    auto guard = co_await slot_lock_.write();
    old = std::exchange(join_set_, std::make_unique<common::sync::JoinSet<void>>());
  }
  // Dropping the old set aborts its tasks; done outside the lock.
}

awaitable<void> WebSocketMessageGateway::stop() {
  logger()->info("Stopping the web socket message gateway.");
  std::unique_ptr<common::sync::JoinSet<void>> set;
  {
    auto guard = co_await slot_lock_.write();
    set = std::exchange(join_set_, nullptr);
  }
  if (!set) co_return;
  logger()->info("Shutting down the web socket message gateway's join set: {} tasks.", set->len());
  set->abort_all();
  while (co_await set->join_next()) {
  }
}

awaitable<void> WebSocketMessageGateway::route(MessageEnvelope envelope) {
  auto log = logger();
  if (!envelope.has_header()) {
    counters_->dropped_malformed.fetch_add(1, std::memory_order_relaxed);
    log->warn("Dropping incoming web socket message: Its envelope contains no header.");
    co_return;
  }
  if (envelope.contents_case() == MessageEnvelope::CONTENTS_NOT_SET) {
    counters_->dropped_malformed.fetch_add(1, std::memory_order_relaxed);
    log->warn("Dropping incoming web socket message: Its envelope contains no contents.");
    co_return;
  }
  auto handler = get_message_handler(envelope.contents_case());
  if (!handler) {
    counters_->dropped_no_handler.fetch_add(1, std::memory_order_relaxed);
    log->warn("Dropping incoming web socket message: It has no associated handler.");
    co_return;
  }
  auto guard = co_await slot_lock_.write();
  if (!join_set_) {
    guard.unlock();
    handler.reset();
    counters_->dropped_before_start.fetch_add(1, std::memory_order_relaxed);
    log->warn("Dropping incoming web socket message: The message gateway has not been started.");
    co_return;
  }
  common::protocol::MessageHeader header = std::move(*envelope.mutable_header());
  envelope.clear_header();
  counters_->spawned.fetch_add(1, std::memory_order_relaxed);
  join_set_->spawn(executor_, exec_message_handler, std::move(handler), std::move(header),
                   std::move(envelope), publisher_, counters_);
}

void WebSocketMessageGateway::detach_publisher() {
  if (auto bus = bus_.lock()) bus->detach_publisher_instance(*publisher_);
}

awaitable<bool> WebSocketMessageGateway::try_join_next() {
  auto guard = co_await slot_lock_.write();
  if (!join_set_) co_return false;
  auto joined = join_set_->try_join_next();
  if (!joined) co_return false;
  logger()->debug("Joining a task from the web socket message subscriber gateway's join set.");
  if (!*joined) {
    common::log::get("zelkd::core::tasks::web_socket_subscriber")
        ->warn(
            "Failed to join a task from message subscriber gateway's join set. Received error: {}",
            joined->error().display());
  }
  co_return true;
}

}  // namespace zelkd::core::transponder::gateway
