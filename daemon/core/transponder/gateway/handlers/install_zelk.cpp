#include "daemon/core/transponder/gateway/handlers/install_zelk.hpp"

#include "common/log/logger.hpp"
#include "common/objects/ticket/ticket_generator.hpp"

namespace zelkd::core::transponder::gateway {
namespace {

namespace v1 = ::messages::v1;
using boost::asio::awaitable;
using common::protocol::MessageEnvelope;
using Error = WebSocketMessageHandlerError;

constexpr std::string_view kInstallTarget =
    "zelkd::core::transponder::web_socket::gateway::handlers::install_zelk";

class InstallZelkHandler final : public WebSocketMessageHandler {
 public:
  explicit InstallZelkHandler(std::shared_ptr<zlm::ZlmService> service)
      : service_(std::move(service)) {}

  awaitable<HandlerOutcome> exec(MessageEnvelope contents) override {
    auto log = common::log::get(kInstallTarget);
    log->info("Spawned an install zelk message handler.");
    if (contents.contents_case() != MessageEnvelope::kInstallZelkRequest) {
      log->warn("Exiting install zelk message handler. Invalid message contents: {}",
                common::protocol::contents_debug(contents));
      co_return std::unexpected(Error::invalid_contents(MessageHandlerKind::InstallZelk));
    }
    auto& request = *contents.mutable_install_zelk_request();
    // A ticket the gateway chose is passed on as it is; the package service refuses one that is
    // not a safe name, and that ends here as a spawn failure.
    std::string ticket = request.has_ticket()
                             ? request.ticket()
                             : common::objects::ticket::TicketGenerator().prefix("inst").generate();
    auto installed = co_await service_->install(request.query(), ticket);
    if (!installed) co_return std::unexpected(Error::spawn_installer(request.query()));
    v1::InstallZelkResponse response;
    response.set_ticket(std::move(ticket));
    co_return common::protocol::envelope_builder(std::move(response));
  }

 private:
  std::shared_ptr<zlm::ZlmService> service_;
};

class ZlmStatusSource final : public InstallStatusSource {
 public:
  explicit ZlmStatusSource(std::shared_ptr<zlm::ZlmService> service)
      : service_(std::move(service)) {}
  awaitable<std::optional<common::objects::install_zelk::InstallZelkStatus>> install_status(
      std::string ticket) override {
    auto status = co_await service_->install_status(std::move(ticket));
    if (!status || !*status) co_return std::nullopt;
    co_return **status;
  }

 private:
  std::shared_ptr<zlm::ZlmService> service_;
};

}  // namespace

std::unique_ptr<WebSocketMessageHandler> make_install_zelk_handler(
    std::shared_ptr<zlm::ZlmService> service) {
  return std::make_unique<InstallZelkHandler>(std::move(service));
}

// The installs' statuses as the package service's tray holds them.
std::shared_ptr<InstallStatusSource> make_install_status_source(
    std::shared_ptr<zlm::ZlmService> service) {
  return std::make_shared<ZlmStatusSource>(std::move(service));
}

void add_install_handlers(GatewayComponents& components, std::shared_ptr<zlm::ZlmService> service) {
  if (!service) return;
  components.install_status = make_install_status_source(service);
  components.more[MessageEnvelope::kInstallZelkRequest] = [service] {
    return make_install_zelk_handler(service);
  };
}

}  // namespace zelkd::core::transponder::gateway
