#include "daemon/core/transponder/gateway/handlers/sys_graph.hpp"

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "common/protocol/value_conversions.hpp"
#include "daemon/core/sys_graph/manager/manager.hpp"
#include "daemon/core/transponder/gateway/handlers/frame.hpp"

namespace zelkd::core::transponder::gateway {
namespace {

namespace v1 = ::messages::v1;
using boost::asio::awaitable;
using common::protocol::envelope_builder;
using common::protocol::MessageEnvelope;
using Error = WebSocketMessageHandlerError;
using Manager = sys_graph::SysGraphManager;

using Frame = HandlerFrame;

// Whole milliseconds, the remainder dropped; a negative span (never made here) counts as none.
std::uint64_t whole_ms(std::chrono::milliseconds span) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(span.count(), 0));
}

class SysGraphExecHandler final : public WebSocketMessageHandler {
 public:
  explicit SysGraphExecHandler(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}
  awaitable<HandlerOutcome> exec(MessageEnvelope contents) override {
    static constexpr Frame kFrame{MessageHandlerKind::SysGraphExec, "sys_graph_exec",
                                  "Spawned a sys graph exec message handler.",
                                  "Exiting sys graph exec message handler.",
                                  MessageEnvelope::kSysGraphExecRequest};
    if (auto invalid = kFrame.begin(contents)) co_return std::unexpected(*invalid);
    // The graph logs a failed conversion itself; GraphQL errors still answer, as the "error" map.
    auto map = sys_graph::to_json_map(
        co_await manager_->execute(std::string(contents.sys_graph_exec_request().query())));
    if (!map) co_return std::unexpected(Error::component(std::move(map.error())));
    if (!map->is_object()) {
      co_return std::unexpected(Error::component(sys_graph::SysGraphError::missing_json_object()));
    }
    auto result = common::protocol::to_protobuf_struct(
        std::move(map->get_ref<nlohmann::json::object_t&>()));
    if (!result) co_return std::unexpected(Error::component(std::move(result.error())));
    v1::SysGraphExecResponse response;
    *response.mutable_result() = std::move(*result);
    co_return envelope_builder(std::move(response));
  }

 private:
  std::shared_ptr<Manager> manager_;
};

class SysGraphSubscribeHandler final : public WebSocketMessageHandler {
 public:
  explicit SysGraphSubscribeHandler(std::shared_ptr<Manager> manager)
      : manager_(std::move(manager)) {}
  awaitable<HandlerOutcome> exec(MessageEnvelope contents) override {
    static constexpr Frame kFrame{MessageHandlerKind::SysGraphSubscribe, "sys_graph_subscribe",
                                  "Spawned a sys graph subscribe message handler.",
                                  "Exiting sys graph subscribe message handler.",
                                  MessageEnvelope::kSysGraphSubscribeRequest};
    if (auto invalid = kFrame.begin(contents)) co_return std::unexpected(*invalid);
    const auto& request = contents.sys_graph_subscribe_request();
    Manager::Lifetime lifetime;
    if (!request.until_killed()) {
      lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(kSysGraphSubscriptionLifetime);
    }
    // The query is not looked into: whatever it yields reaches the peer as subscription events.
    auto ticket = co_await manager_->spawn_subscription_worker(std::string(request.query()), lifetime);
    if (!ticket) co_return std::unexpected(Error::component(std::move(ticket.error())));
    v1::SysGraphSubscribeResponse response;
    response.set_ticket(*ticket);
    if (lifetime) response.set_lifetime_ms(whole_ms(*lifetime));
    co_return envelope_builder(std::move(response));
  }

 private:
  std::shared_ptr<Manager> manager_;
};

class SysGraphRefreshHandler final : public WebSocketMessageHandler {
 public:
  explicit SysGraphRefreshHandler(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}
  awaitable<HandlerOutcome> exec(MessageEnvelope contents) override {
    static constexpr Frame kFrame{MessageHandlerKind::SysGraphRefresh, "sys_graph_refresh",
                                  "Spawned a sys graph refresh message handler.",
                                  "Exiting sys graph refresh message handler.",
                                  MessageEnvelope::kSysGraphRefreshRequest};
    if (auto invalid = kFrame.begin(contents)) co_return std::unexpected(*invalid);
    auto refreshed = co_await manager_->refresh_subscription_worker(
        std::string(contents.sys_graph_refresh_request().ticket()));
    v1::SysGraphRefreshResponse response;
    // Unknown, ended and until-killed workers all answer without a lifetime.
    if (refreshed && *refreshed) response.set_lifetime_ms(whole_ms(**refreshed));
    co_return envelope_builder(std::move(response));
  }

 private:
  std::shared_ptr<Manager> manager_;
};

class SysGraphUnsubscribeHandler final : public WebSocketMessageHandler {
 public:
  explicit SysGraphUnsubscribeHandler(std::shared_ptr<Manager> manager)
      : manager_(std::move(manager)) {}
  awaitable<HandlerOutcome> exec(MessageEnvelope contents) override {
    static constexpr Frame kFrame{MessageHandlerKind::SysGraphUnsubscribe, "sys_graph_unsubscribe",
                                  "Spawned a sys graph unsubscribe message handler.",
                                  "Exiting sys graph unsubscribe message handler.",
                                  MessageEnvelope::kSysGraphUnsubscribeRequest};
    if (auto invalid = kFrame.begin(contents)) co_return std::unexpected(*invalid);
    auto killed = co_await manager_->kill_subscription_worker(
        std::string(contents.sys_graph_unsubscribe_request().ticket()));
    if (!killed) co_return std::unexpected(Error::component(std::move(killed.error())));
    co_return envelope_builder(v1::SysGraphUnsubscribeResponse{});
  }

 private:
  std::shared_ptr<Manager> manager_;
};

}  // namespace

std::unique_ptr<WebSocketMessageHandler> make_sys_graph_exec_handler(std::shared_ptr<Manager> manager) {
  return std::make_unique<SysGraphExecHandler>(std::move(manager));
}
std::unique_ptr<WebSocketMessageHandler> make_sys_graph_subscribe_handler(
    std::shared_ptr<Manager> manager) {
  return std::make_unique<SysGraphSubscribeHandler>(std::move(manager));
}
std::unique_ptr<WebSocketMessageHandler> make_sys_graph_refresh_handler(
    std::shared_ptr<Manager> manager) {
  return std::make_unique<SysGraphRefreshHandler>(std::move(manager));
}
std::unique_ptr<WebSocketMessageHandler> make_sys_graph_unsubscribe_handler(
    std::shared_ptr<Manager> manager) {
  return std::make_unique<SysGraphUnsubscribeHandler>(std::move(manager));
}

std::map<MessageEnvelope::ContentsCase, HandlerFactory> sys_graph_handlers(
    std::shared_ptr<Manager> manager) {
  if (!manager) return {};
  return {
      {MessageEnvelope::kSysGraphExecRequest,
       [manager] { return make_sys_graph_exec_handler(manager); }},
      {MessageEnvelope::kSysGraphSubscribeRequest,
       [manager] { return make_sys_graph_subscribe_handler(manager); }},
      {MessageEnvelope::kSysGraphRefreshRequest,
       [manager] { return make_sys_graph_refresh_handler(manager); }},
      {MessageEnvelope::kSysGraphUnsubscribeRequest,
       [manager] { return make_sys_graph_unsubscribe_handler(manager); }},
  };
}

}  // namespace zelkd::core::transponder::gateway
