#pragma once
// The gateway's side of the package installer: the handler of InstallZelkRequest and the source
// the install-status handler reads, both backed by the package service.
//
//   GatewayComponents components{...};
//   add_install_handlers(components, zlm_service);
#include <memory>

#include "daemon/core/transponder/gateway/gateway.hpp"
#include "daemon/core/transponder/zlm/workers_manager.hpp"

namespace zelkd::core::transponder::gateway {

// Answers at once with the install's ticket: the request's own, or a fresh "inst_" one.
std::unique_ptr<WebSocketMessageHandler> make_install_zelk_handler(
    std::shared_ptr<zlm::ZlmService> service);
// Fills in both of the above; a null service leaves the components as they are.
void add_install_handlers(GatewayComponents& components, std::shared_ptr<zlm::ZlmService> service);

}  // namespace zelkd::core::transponder::gateway
