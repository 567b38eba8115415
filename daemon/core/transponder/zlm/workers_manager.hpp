#pragma once
// The package workers manager and the package service in front of it: turns install requests into
// installer workers run by the daemon's workers manager, keeps the latest status of every install
// in the ice tray for status requests, relays each status to the gateway as an install status
// event, and lets the tray melt on the daemon's clock ticks.
//
//   auto manager = std::make_shared<ZlmWorkersManager>(api_url, bus, tokens, blobs, workers);
//   ZlmService service(manager);
//   co_await service.start();                   // when the remote link starts
//   co_await service.install(query, ticket);    // from the install handler
//   auto status = co_await service.install_status(ticket);

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/objects/install_zelk/install_zelk_status.hpp"
#include "common/protocol/outgoing_message.hpp"
#include "common/sync/mutex.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/message_bus/subscriber.hpp"
#include "daemon/core/transponder/zlm/ice_tray.hpp"
#include "daemon/core/transponder/zlm/installer_worker.hpp"
#include "daemon/core/workers/workers_manager.hpp"

namespace zelkd::core::transponder::zlm {

// The log target its lines are written under.
inline constexpr std::string_view kManagerLogTarget =
    "zelkd::core::transponder::zlm::workers::manager";
inline constexpr std::string_view kSubscriberId = "zlm_workers_manager";
inline constexpr std::size_t kQueueSize = 256;
inline constexpr std::uint64_t kMeltPeriodMs = 60'000;
// Installers that may be queued or running at once; a request past them is refused.
inline constexpr std::size_t kMaxInstallers = 256;

using SharedStatus = std::shared_ptr<const common::objects::install_zelk::InstallZelkStatus>;

// The gateway's event for an installer's status (its wire form from
// common::objects::wire::to_wire); fails only for a time before the Unix epoch.
std::expected<messages::v1::InstallZelkStatusEvent, common::protocol::TypeConversionError>
install_zelk_status_event(message_bus::ZlmInstallerWorkerStatusUpdate update);

// A ticket from outside names a worker and a publisher: 1 to 64 characters of [A-Za-z0-9_-].
bool is_valid_ticket(std::string_view ticket);
// The installer's id among all workers of the daemon, so a ticket cannot take another kind of
// worker's id.
std::string installer_worker_id(std::string_view ticket);

class ZlmWorkersManagerClock {
 public:
  explicit ZlmWorkersManagerClock(std::uint64_t period_ms = kMeltPeriodMs)
      : period_ms_(period_ms) {}
  // Adds `value`; true (and back to 0, the excess dropped) once a period has passed.
  boost::asio::awaitable<bool> tick(std::uint64_t value);
  boost::asio::awaitable<void> reset();

 private:
  common::sync::Mutex mutex_;
  std::uint64_t elapsed_ms_ = 0;
  std::uint64_t period_ms_;
};

enum class ZlmWorkersManagerErrorKind : std::uint8_t { SpawnInstaller };
std::span<const common::traits::ErrorRow<ZlmWorkersManagerErrorKind>> error_rows(
    ZlmWorkersManagerErrorKind);

// "Failed to spawn ZLM installer worker with ticket: `t`"
class ZlmWorkersManagerError final : public common::traits::TableError<ZlmWorkersManagerErrorKind> {
 public:
  explicit ZlmWorkersManagerError(std::string ticket)
      : TableError(Kind::SpawnInstaller, {std::move(ticket)}) {}
};

class ZlmWorkersManager final : public message_bus::MessageBusSubscriber,
                                public std::enable_shared_from_this<ZlmWorkersManager> {
 public:
  // `settings.gate` is shared by all the installers; without one the manager makes one with the
  // default bounds: one install of a package at a time, four installs in progress, the rest
  // waiting in turn (each still answered at once, and reporting its states). At most
  // `max_installers` installers are queued or running at once: a request past them is refused as
  // a spawn failure, so that a gateway repeating requests cannot queue installs (each with its
  // registry query, publisher and task) without end.
  ZlmWorkersManager(boost::urls::url api_base_url, std::shared_ptr<message_bus::MessageBus> bus,
                    AccessTokenSource access_token,
                    std::shared_ptr<blobs::manager::BlobsManager> blobs_manager,
                    std::shared_ptr<core::workers::WorkersManager> workers_manager,
                    ZlmInstallerSettings settings = {},
                    std::size_t max_installers = kMaxInstallers);

  boost::asio::awaitable<std::expected<void, ZlmWorkersManagerError>> spawn_installer(
      std::string query, std::string ticket);
  boost::asio::awaitable<std::optional<SharedStatus>> get_installer_status(std::string ticket);
  boost::asio::awaitable<void> start();
  // Kills every installer whose ticket the tray holds and every one still queued or running, then
  // empties the tray.
  boost::asio::awaitable<void> stop();

  std::size_t queue_size() const override { return kQueueSize; }
  std::string subscriber_id() const override { return std::string(kSubscriberId); }
  std::vector<message_bus::MessageKind> message_kinds() const override;
  boost::asio::awaitable<message_bus::MessageBusAck> handle_message(
      message_bus::Message message) override;

 private:
  friend struct ZlmWorkersManagerTestPeer;

  boost::asio::awaitable<void> handle_status_update(
      message_bus::ZlmInstallerWorkerStatusUpdate update);

  boost::urls::url api_base_url_;
  std::shared_ptr<message_bus::MessageBus> bus_;
  AccessTokenSource access_token_;
  std::shared_ptr<blobs::manager::BlobsManager> blobs_manager_;
  std::shared_ptr<core::workers::WorkersManager> workers_manager_;
  ZlmInstallerSettings settings_;
  std::size_t max_installers_;
  // The tickets of the installers queued or running, one entry each, given back when the worker
  // goes: stop kills them whether or not the tray still holds their tickets.
  struct LiveInstallers {
    std::mutex mu;
    std::multiset<std::string> tickets;  // under mu
  };
  std::shared_ptr<LiveInstallers> installers_ = std::make_shared<LiveInstallers>();
  common::sync::RwLock publisher_lock_;
  std::shared_ptr<message_bus::MessageBusPublisher> publisher_;
  ZlmWorkersManagerClock melt_clock_;
  common::sync::RwLock tray_lock_;
  IceTray<std::string, SharedStatus> ice_tray_;
};

// The package service: what the remote link and its handlers call.
class ZlmService {
 public:
  explicit ZlmService(std::shared_ptr<ZlmWorkersManager> manager) : manager_(std::move(manager)) {}

  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> stop();
  // Fails when the installer could not be spawned (a ticket refused or already running).
  boost::asio::awaitable<std::expected<void, ZlmWorkersManagerError>> install(std::string query,
                                                                              std::string ticket);
  boost::asio::awaitable<std::optional<SharedStatus>> install_status(std::string ticket);

 private:
  std::shared_ptr<ZlmWorkersManager> manager_;
};

}  // namespace zelkd::core::transponder::zlm
