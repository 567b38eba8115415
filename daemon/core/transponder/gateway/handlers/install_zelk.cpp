// The gateway's side of the package installer: an install request starts an installer, and a
// status request reads what the package service's tray holds for a ticket.
#include "common/objects/ticket/ticket_generator.hpp"
#include "common/objects/wire/wire.hpp"
#include "daemon/core/transponder/gateway/handlers/handler.hpp"
#include "daemon/core/transponder/zlm/workers_manager.hpp"

namespace zelkd::core::transponder::gateway {

namespace v1 = ::messages::v1;
using boost::asio::awaitable;
using common::protocol::MessageEnvelope;
using Error = WebSocketMessageHandlerError;

// Answers at once with the install's ticket: the request's own, or a fresh "inst_" one.
awaitable<HandlerOutcome> answer(InstallZelkRequest, zlm::ZlmService& service,
                                 MessageEnvelope contents) {
  auto& request = *contents.mutable_install_zelk_request();
  // A ticket the gateway chose is passed on as it is; the package service refuses one that is
  // not a safe name, and that ends here as a spawn failure.
  std::string ticket = request.has_ticket()
                           ? request.ticket()
                           : common::objects::ticket::TicketGenerator().prefix("inst").generate();
  auto installed = co_await service.install(request.query(), ticket);
  if (!installed) co_return std::unexpected(Error::spawn_installer(request.query()));
  v1::InstallZelkResponse response;
  response.set_ticket(std::move(ticket));
  co_return common::protocol::envelope_builder(std::move(response));
}

awaitable<HandlerOutcome> answer(InstallZelkStatusRequest, zlm::ZlmService& service,
                                 MessageEnvelope contents) {
  auto status = co_await service.install_status(contents.install_zelk_status_request().ticket());
  v1::InstallZelkStatusResponse response;
  if (status && *status) {
    auto wire = common::objects::wire::to_wire(**status);
    if (!wire) co_return std::unexpected(Error::component(std::move(wire.error())));
    *response.mutable_status() = std::move(*wire);
  }
  co_return common::protocol::envelope_builder(std::move(response));
}

}  // namespace zelkd::core::transponder::gateway
