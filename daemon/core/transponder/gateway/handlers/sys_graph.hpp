#pragma once
// The gateway's four system-graph handlers: a one-shot query (SysGraphExecRequest) and the
// subscribe, refresh and unsubscribe requests of the subscriptions the manager runs. Their events
// do not pass through here: each subscription worker publishes them on the bus itself.
//
//   GatewayComponents components{...};
//   components.more.merge(sys_graph_handlers(sys_graph_manager));
#include <map>
#include <memory>

#include "daemon/core/transponder/gateway/gateway.hpp"

namespace zelkd::core::sys_graph {
class SysGraphManager;
}

namespace zelkd::core::transponder::gateway {

// A subscription not asked to run until killed ends after this long unless refreshed.
inline constexpr std::chrono::seconds kSysGraphSubscriptionLifetime{60};

std::unique_ptr<WebSocketMessageHandler> make_sys_graph_exec_handler(
    std::shared_ptr<sys_graph::SysGraphManager> manager);
std::unique_ptr<WebSocketMessageHandler> make_sys_graph_subscribe_handler(
    std::shared_ptr<sys_graph::SysGraphManager> manager);
std::unique_ptr<WebSocketMessageHandler> make_sys_graph_refresh_handler(
    std::shared_ptr<sys_graph::SysGraphManager> manager);
std::unique_ptr<WebSocketMessageHandler> make_sys_graph_unsubscribe_handler(
    std::shared_ptr<sys_graph::SysGraphManager> manager);

// The four factories by the request they serve, for `GatewayComponents::more`.
std::map<common::protocol::MessageEnvelope::ContentsCase, HandlerFactory> sys_graph_handlers(
    std::shared_ptr<sys_graph::SysGraphManager> manager);

}  // namespace zelkd::core::transponder::gateway
