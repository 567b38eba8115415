#include <fmt/format.h>

#include <chrono>

#include "common/log/logger.hpp"
#include "common/objects/wire/wire.hpp"
#include "daemon/core/blobs/manager/manager.hpp"
#include "daemon/core/stats/manager.hpp"
#include "daemon/core/transponder/gateway/handlers/handler.hpp"
#include "daemon/core/whoami/manager.hpp"
#include "daemon/core/transponder/gateway/handlers/frame.hpp"

namespace zelkd::core::transponder::gateway {
namespace {

namespace v1 = ::messages::v1;
using boost::asio::awaitable;
using common::protocol::envelope_builder;
using common::protocol::MessageEnvelope;
using Error = WebSocketMessageHandlerError;

using Frame = HandlerFrame;

awaitable<::types::v1::Zelk> wire_copy(const blobs::index::SharedBlob& blob) {
  auto guard = co_await blob->lock.read();
  co_return common::objects::wire::to_wire(blob->blob);
}

std::string state_word(bool on) { return on ? "true" : "false"; }

class HostPingHandler final : public WebSocketMessageHandler {
 public:
  awaitable<HandlerOutcome> exec(MessageEnvelope contents) override {
    static constexpr Frame kFrame{MessageHandlerKind::HostPing, "host_ping",
                                  "Spawned a host ping message handler.",
                                  "Exiting host ping message handler.",
                                  MessageEnvelope::kHostPing};
    if (auto invalid = kFrame.begin(contents)) co_return std::unexpected(*invalid);
    co_return envelope_builder(v1::HostPing{});
  }
};

class DeleteHostHandler final : public WebSocketMessageHandler {
 public:
  explicit DeleteHostHandler(std::shared_ptr<whoami::WhoAmIManager> whoami)
      : whoami_(std::move(whoami)) {}
  awaitable<HandlerOutcome> exec(MessageEnvelope contents) override {
    static constexpr Frame kFrame{MessageHandlerKind::DeleteHost, "delete_host",
                                  "Spawned a delete host message handler.",
                                  "Exiting delete host message handler.",
                                  MessageEnvelope::kDeleteHost};
    if (auto invalid = kFrame.begin(contents)) co_return std::unexpected(*invalid);
    // Any DeleteHost withdraws the identity: the gateway names the host by its connection.
    auto deleted = co_await whoami_->set_whoami(std::nullopt);
    if (!deleted) {
      handler_logger(kFrame.target)->error("Delete host message handler failed. Received error: {}",
                                   deleted.error().display());
      co_return std::unexpected(Error::component(std::move(deleted.error())));
    }
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<whoami::WhoAmIManager> whoami_;
};

class ListZelksHandler final : public WebSocketMessageHandler {
 public:
  explicit ListZelksHandler(std::shared_ptr<blobs::manager::BlobsManager> blobs)
      : blobs_(std::move(blobs)) {}
  awaitable<HandlerOutcome> exec(MessageEnvelope contents) override {
    static constexpr Frame kFrame{MessageHandlerKind::ListZelks, "list_zelks",
                                  "Spawned a list zelks message handler.",
                                  "Exiting list zelks message handler.",
                                  MessageEnvelope::kListZelksRequest};
    if (auto invalid = kFrame.begin(contents)) co_return std::unexpected(*invalid);
    v1::ListZelksResponse response;
    // Read locks only: the steps never wait on one another, so taking them in list order costs
    // nothing but the wait for a writer, which a concurrent form would wait for as well.
    for (const auto& blob : co_await blobs_->list_blobs()) {
      *response.add_zelks() = co_await wire_copy(blob);
    }
    co_return envelope_builder(std::move(response));
  }

 private:
  std::shared_ptr<blobs::manager::BlobsManager> blobs_;
};

class GetZelkHandler final : public WebSocketMessageHandler {
 public:
  explicit GetZelkHandler(std::shared_ptr<blobs::manager::BlobsManager> blobs)
      : blobs_(std::move(blobs)) {}
  awaitable<HandlerOutcome> exec(MessageEnvelope contents) override {
    static constexpr Frame kFrame{MessageHandlerKind::GetZelk, "get_zelk",
                                  "Spawned a get zelk message handler.",
                                  "Exiting get zelk message handler.",
                                  MessageEnvelope::kGetZelkRequest};
    if (auto invalid = kFrame.begin(contents)) co_return std::unexpected(*invalid);
    const std::string id = contents.get_zelk_request().zelk_id();
    v1::GetZelkResponse response;
    if (auto blob = co_await blobs_->get_blob(id)) {
      *response.mutable_zelk() = co_await wire_copy(*blob);
    } else {
      handler_logger(kFrame.target)->warn("Zelk with ID: {} was not found.", id);
    }
    co_return envelope_builder(std::move(response));
  }

 private:
  std::shared_ptr<blobs::manager::BlobsManager> blobs_;
};

// Start and stop: the operation, then the BLOB as it stands after it.
template <typename Response>
class RunZelkHandler final : public WebSocketMessageHandler {
 public:
  RunZelkHandler(std::shared_ptr<blobs::manager::BlobsManager> blobs, bool start)
      : blobs_(std::move(blobs)), start_(start) {}
  awaitable<HandlerOutcome> exec(MessageEnvelope contents) override {
    static constexpr Frame kStart{MessageHandlerKind::StartZelk, "start_zelk",
                                  "Spawned a start zelk message handler.",
                                  "Exiting start zelk message handler.",
                                  MessageEnvelope::kStartZelkRequest};
    static constexpr Frame kStop{MessageHandlerKind::StopZelk, "stop_zelk",
                                 "Spawned a stop zelk message handler.",
                                 "Exiting stop zelk message handler.",
                                 MessageEnvelope::kStopZelkRequest};
    const Frame& frame = start_ ? kStart : kStop;
    if (auto invalid = frame.begin(contents)) co_return std::unexpected(*invalid);
    const std::string id = start_ ? contents.start_zelk_request().zelk_id()
                                  : contents.stop_zelk_request().zelk_id();
    auto done = start_ ? co_await blobs_->start_blob(id) : co_await blobs_->stop_blob(id, false);
    if (!done) co_return std::unexpected(Error::component(std::move(done.error())));
    auto blob = co_await blobs_->get_blob(id);
    if (!blob) {
      handler_logger(frame.target)
          ->warn("Unable to find zelk: {} that was just {}.", id, start_ ? "started" : "stopped");
      co_return std::unexpected(
          Error::component(blobs::manager::BlobsManagerError::blob_not_found(id)));
    }
    Response response;
    *response.mutable_zelk() = co_await wire_copy(*blob);
    co_return envelope_builder(std::move(response));
  }

 private:
  std::shared_ptr<blobs::manager::BlobsManager> blobs_;
  bool start_;
};

class RemoveZelkHandler final : public WebSocketMessageHandler {
 public:
  explicit RemoveZelkHandler(std::shared_ptr<blobs::manager::BlobsManager> blobs)
      : blobs_(std::move(blobs)) {}
  awaitable<HandlerOutcome> exec(MessageEnvelope contents) override {
    static constexpr Frame kFrame{MessageHandlerKind::RemoveZelk, "remove_zelk",
                                  "Spawned a remove zelk message handler.",
                                  "Exiting remove zelk message handler.",
                                  MessageEnvelope::kRemoveZelkRequest};
    if (auto invalid = kFrame.begin(contents)) co_return std::unexpected(*invalid);
    auto removed = co_await blobs_->remove_blob(contents.remove_zelk_request().zelk_id());
    if (!removed) co_return std::unexpected(Error::component(std::move(removed.error())));
    co_return envelope_builder(v1::RemoveZelkResponse{});
  }

 private:
  std::shared_ptr<blobs::manager::BlobsManager> blobs_;
};

class StatsActiveHandler final : public WebSocketMessageHandler {
 public:
  explicit StatsActiveHandler(std::shared_ptr<stats::StatsManager> stats) : stats_(std::move(stats)) {}
  awaitable<HandlerOutcome> exec(MessageEnvelope contents) override {
    static constexpr Frame kFrame{MessageHandlerKind::StatsActive, "stats_active",
                                  "Spawned a stats active message handler.",
                                  "Exiting stats active message handler.",
                                  MessageEnvelope::kStatsActiveRequest};
    if (auto invalid = kFrame.begin(contents)) co_return std::unexpected(*invalid);
    v1::StatsActiveResponse response;
    response.set_active(co_await stats_->active());
    co_return envelope_builder(std::move(response));
  }

 private:
  std::shared_ptr<stats::StatsManager> stats_;
};

class StatsToggleHandler final : public WebSocketMessageHandler {
 public:
  explicit StatsToggleHandler(std::shared_ptr<stats::StatsManager> stats) : stats_(std::move(stats)) {}
  awaitable<HandlerOutcome> exec(MessageEnvelope contents) override {
    static constexpr Frame kFrame{MessageHandlerKind::StatsToggle, "stats_toggle",
                                  "Spawned a stats toggle message handler.",
                                  "Exiting stats toggle message handler.",
                                  MessageEnvelope::kStatsToggleRequest};
    if (auto invalid = kFrame.begin(contents)) co_return std::unexpected(*invalid);
    const bool toggle = contents.stats_toggle_request().toggle();
    if (auto toggled = co_await stats_->toggle(toggle); !toggled) {
      handler_logger(kFrame.target)
          ->warn("Setting stats toggle to state `{}` failed. Received error: {}", state_word(toggle),
                 toggled.error().display());
      co_return std::unexpected(Error::component(std::move(toggled.error())));
    }
    // The state as read now, which a concurrent toggle may already have changed.
    v1::StatsToggleResponse response;
    response.set_active(co_await stats_->active());
    co_return envelope_builder(std::move(response));
  }

 private:
  std::shared_ptr<stats::StatsManager> stats_;
};

class StatsExportHandler final : public WebSocketMessageHandler {
 public:
  explicit StatsExportHandler(std::shared_ptr<stats::StatsManager> stats) : stats_(std::move(stats)) {}
  awaitable<HandlerOutcome> exec(MessageEnvelope contents) override {
    static constexpr Frame kFrame{MessageHandlerKind::StatsExport, "stats_export",
                                  "Spawned a stats export message handler.",
                                  "Exiting stats export message handler.",
                                  MessageEnvelope::kStatsExportRequest};
    if (auto invalid = kFrame.begin(contents)) co_return std::unexpected(*invalid);
    const bool toggle = contents.stats_export_request().toggle();
    auto lifetime = co_await stats_->toggle_export(toggle);
    if (!lifetime) {
      handler_logger(kFrame.target)
          ->warn("Setting stats export to state `{}` failed. Received error: {}", state_word(toggle),
                 lifetime.error().display());
      co_return std::unexpected(Error::component(std::move(lifetime.error())));
    }
    v1::StatsExportResponse response;
    if (*lifetime) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(**lifetime).count();
      response.set_lifetime_ms(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
    }
    co_return envelope_builder(std::move(response));
  }

 private:
  std::shared_ptr<stats::StatsManager> stats_;
};

class InstallZelkStatusHandler final : public WebSocketMessageHandler {
 public:
  explicit InstallZelkStatusHandler(std::shared_ptr<InstallStatusSource> source)
      : source_(std::move(source)) {}
  awaitable<HandlerOutcome> exec(MessageEnvelope contents) override {
    static constexpr Frame kFrame{MessageHandlerKind::InstallZelkStatus, "install_zelk_status",
                                  "Spawned an install zelk status message handler.",
                                  "Exiting install zelk status message handler.",
                                  MessageEnvelope::kInstallZelkStatusRequest};
    if (auto invalid = kFrame.begin(contents)) co_return std::unexpected(*invalid);
    auto status = co_await source_->install_status(contents.install_zelk_status_request().ticket());
    v1::InstallZelkStatusResponse response;
    if (status) {
      auto wire = common::objects::wire::to_wire(std::move(*status));
      if (!wire) co_return std::unexpected(Error::component(std::move(wire.error())));
      *response.mutable_status() = std::move(*wire);
    }
    co_return envelope_builder(std::move(response));
  }

 private:
  std::shared_ptr<InstallStatusSource> source_;
};

}  // namespace

std::unique_ptr<WebSocketMessageHandler> make_host_ping_handler() {
  return std::make_unique<HostPingHandler>();
}
std::unique_ptr<WebSocketMessageHandler> make_delete_host_handler(
    std::shared_ptr<whoami::WhoAmIManager> whoami) {
  return std::make_unique<DeleteHostHandler>(std::move(whoami));
}
std::unique_ptr<WebSocketMessageHandler> make_list_zelks_handler(
    std::shared_ptr<blobs::manager::BlobsManager> blobs) {
  return std::make_unique<ListZelksHandler>(std::move(blobs));
}
std::unique_ptr<WebSocketMessageHandler> make_get_zelk_handler(
    std::shared_ptr<blobs::manager::BlobsManager> blobs) {
  return std::make_unique<GetZelkHandler>(std::move(blobs));
}
std::unique_ptr<WebSocketMessageHandler> make_start_zelk_handler(
    std::shared_ptr<blobs::manager::BlobsManager> blobs) {
  return std::make_unique<RunZelkHandler<v1::StartZelkResponse>>(std::move(blobs), true);
}
std::unique_ptr<WebSocketMessageHandler> make_stop_zelk_handler(
    std::shared_ptr<blobs::manager::BlobsManager> blobs) {
  return std::make_unique<RunZelkHandler<v1::StopZelkResponse>>(std::move(blobs), false);
}
std::unique_ptr<WebSocketMessageHandler> make_remove_zelk_handler(
    std::shared_ptr<blobs::manager::BlobsManager> blobs) {
  return std::make_unique<RemoveZelkHandler>(std::move(blobs));
}
std::unique_ptr<WebSocketMessageHandler> make_stats_active_handler(
    std::shared_ptr<stats::StatsManager> stats) {
  return std::make_unique<StatsActiveHandler>(std::move(stats));
}
std::unique_ptr<WebSocketMessageHandler> make_stats_toggle_handler(
    std::shared_ptr<stats::StatsManager> stats) {
  return std::make_unique<StatsToggleHandler>(std::move(stats));
}
std::unique_ptr<WebSocketMessageHandler> make_stats_export_handler(
    std::shared_ptr<stats::StatsManager> stats) {
  return std::make_unique<StatsExportHandler>(std::move(stats));
}
std::unique_ptr<WebSocketMessageHandler> make_install_zelk_status_handler(
    std::shared_ptr<InstallStatusSource> source) {
  return std::make_unique<InstallZelkStatusHandler>(std::move(source));
}

}  // namespace zelkd::core::transponder::gateway
