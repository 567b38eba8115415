#include "daemon/core/transponder/gateway/handlers/sys_graph.hpp"

#include <chrono>

#include "common/log/logger.hpp"
#include "daemon/core/sys_graph/manager/manager.hpp"
#include "daemon/core/transponder/gateway/handlers/handler.hpp"

namespace zelkd::core::transponder::gateway {
namespace {

namespace v1 = ::messages::v1;
using boost::asio::awaitable;
using common::protocol::envelope_builder;
using common::protocol::MessageEnvelope;
using Error = WebSocketMessageHandlerError;
using Manager = sys_graph::SysGraphManager;

// Whole milliseconds, the remainder dropped; a negative span (never made here) counts as none.
std::uint64_t whole_ms(std::chrono::milliseconds span) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(span.count(), 0));
}

}  // namespace

awaitable<HandlerOutcome> answer(SysGraphExecRequest, Manager& manager, MessageEnvelope contents) {
  // GraphQL errors answer too, as the "error" entry; the graph logs them.
  auto answer =
      co_await manager.execute_encoded(std::string(contents.sys_graph_exec_request().query()));
  common::protocol::MessageEnvelopeBuilder reply;
  reply.set_encoded<v1::SysGraphExecResponse>(std::move(answer.bytes));
  // What the answer takes of the graph's budget is held until its bytes have left the link.
  reply.hold(std::move(answer.held));
  co_return reply;
}

awaitable<HandlerOutcome> answer(SysGraphSubscribeRequest, Manager& manager,
                                 MessageEnvelope contents) {
  const auto& request = contents.sys_graph_subscribe_request();
  Manager::Lifetime lifetime;
  if (!request.until_killed()) {
    lifetime = std::chrono::duration_cast<std::chrono::milliseconds>(kSysGraphSubscriptionLifetime);
  }
  // The query is not looked into: whatever it yields reaches the peer as subscription events.
  auto ticket = co_await manager.spawn_subscription_worker(std::string(request.query()), lifetime);
  if (!ticket) co_return std::unexpected(Error::component(std::move(ticket.error())));
  v1::SysGraphSubscribeResponse response;
  response.set_ticket(*ticket);
  if (lifetime) response.set_lifetime_ms(whole_ms(*lifetime));
  co_return envelope_builder(std::move(response));
}

awaitable<HandlerOutcome> answer(SysGraphRefreshRequest, Manager& manager,
                                 MessageEnvelope contents) {
  auto refreshed = co_await manager.refresh_subscription_worker(
      std::string(contents.sys_graph_refresh_request().ticket()));
  v1::SysGraphRefreshResponse response;
  // Unknown, ended and until-killed workers all answer without a lifetime.
  if (refreshed && *refreshed) response.set_lifetime_ms(whole_ms(**refreshed));
  co_return envelope_builder(std::move(response));
}

awaitable<HandlerOutcome> answer(SysGraphUnsubscribeRequest, Manager& manager,
                                 MessageEnvelope contents) {
  auto killed = co_await manager.kill_subscription_worker(
      std::string(contents.sys_graph_unsubscribe_request().ticket()));
  if (!killed) co_return std::unexpected(Error::component(std::move(killed.error())));
  co_return envelope_builder(v1::SysGraphUnsubscribeResponse{});
}

}  // namespace zelkd::core::transponder::gateway
