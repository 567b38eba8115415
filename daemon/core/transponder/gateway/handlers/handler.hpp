#pragma once
// A gateway handler: made fresh for one incoming request, given the request's contents (the
// envelope without its header, which stays with the gateway), and answering a reply to send, no
// reply at all, or the error the gateway turns into a `ZelkErrorResponse`.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>

#include "common/objects/install_zelk/install_zelk_status.hpp"
#include "common/protocol/envelope.hpp"
#include "common/protocol/outgoing_message.hpp"
#include "daemon/core/transponder/gateway/handler_error.hpp"

namespace zelkd::core::blobs::manager {
class BlobsManager;
}
namespace zelkd::core::stats {
class StatsManager;
}
namespace zelkd::core::whoami {
class WhoAmIManager;
}

namespace zelkd::core::transponder::gateway {

using HandlerOutcome = std::expected<std::optional<common::protocol::MessageEnvelopeBuilder>,
                                     WebSocketMessageHandlerError>;

class WebSocketMessageHandler {
 public:
  virtual ~WebSocketMessageHandler() = default;
  virtual boost::asio::awaitable<HandlerOutcome> exec(common::protocol::MessageEnvelope contents) = 0;
};

// Where install statuses are looked up by ticket: the package service, once it is there.
class InstallStatusSource {
 public:
  virtual ~InstallStatusSource() = default;
  // The current status of the install with this ticket; none when no such install is tracked.
  virtual boost::asio::awaitable<std::optional<common::objects::install_zelk::InstallZelkStatus>>
  install_status(std::string ticket) = 0;
};

std::unique_ptr<WebSocketMessageHandler> make_host_ping_handler();
std::unique_ptr<WebSocketMessageHandler> make_delete_host_handler(
    std::shared_ptr<whoami::WhoAmIManager> whoami);
std::unique_ptr<WebSocketMessageHandler> make_list_zelks_handler(
    std::shared_ptr<blobs::manager::BlobsManager> blobs);
std::unique_ptr<WebSocketMessageHandler> make_get_zelk_handler(
    std::shared_ptr<blobs::manager::BlobsManager> blobs);
std::unique_ptr<WebSocketMessageHandler> make_start_zelk_handler(
    std::shared_ptr<blobs::manager::BlobsManager> blobs);
std::unique_ptr<WebSocketMessageHandler> make_stop_zelk_handler(
    std::shared_ptr<blobs::manager::BlobsManager> blobs);
std::unique_ptr<WebSocketMessageHandler> make_remove_zelk_handler(
    std::shared_ptr<blobs::manager::BlobsManager> blobs);
std::unique_ptr<WebSocketMessageHandler> make_stats_active_handler(
    std::shared_ptr<stats::StatsManager> stats);
std::unique_ptr<WebSocketMessageHandler> make_stats_toggle_handler(
    std::shared_ptr<stats::StatsManager> stats);
std::unique_ptr<WebSocketMessageHandler> make_stats_export_handler(
    std::shared_ptr<stats::StatsManager> stats);
std::unique_ptr<WebSocketMessageHandler> make_install_zelk_status_handler(
    std::shared_ptr<InstallStatusSource> source);

}  // namespace zelkd::core::transponder::gateway
