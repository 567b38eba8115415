#pragma once
// One package install in the daemon, run once by the workers manager under the install's ticket:
// the install pipeline (common/zlm/install.hpp) with the daemon's front-end, which publishes every
// state on the bus, logs the lines, replaces and registers BLOBs through the BLOB
// manager, and ends with the worker's error and code.
//
//   auto worker = ZlmInstallerWorker(query, ticket, api_url, bus, blobs, token_source);
//   co_await workers->spawn_worker(box_worker(std::move(worker)));

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clients/api_client.hpp"
#include "common/objects/install_zelk/install_zelk_state.hpp"
#include "common/zlm/install.hpp"
#include "daemon/core/blobs/manager/manager.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "daemon/core/transponder/zlm/installer_error.hpp"

namespace zelkd::core::transponder::zlm {

// The log target its lines are written under.
inline constexpr std::string_view kInstallerLogTarget =
    "zelkd::core::transponder::zlm::workers::installer::worker";
inline constexpr std::string_view kPublisherPrefix = "zlm_installer_worker";
inline constexpr std::size_t kPublisherCapacity = 256;

// A copy of the current access token, or none without an identity. The identity's lock is released
// before the copy is handed back, so no network exchange ever holds it.
using AccessTokenSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

// Roots, limits, the download cap, the stall limit, the registry query's retry policy and the gate
// that all installers of the daemon share (the workers manager's).
using ZlmInstallerSettings = common::zlm::InstallSettings;

class ZlmInstallerWorker {
 public:
  using Error = ZlmInstallerWorkerError;
  using Result = std::expected<void, Error>;

  ZlmInstallerWorker(std::string query, std::string ticket, boost::urls::url api_base_url,
                     std::shared_ptr<message_bus::MessageBus> message_bus,
                     std::shared_ptr<blobs::manager::BlobsManager> blobs_manager,
                     AccessTokenSource access_token, ZlmInstallerSettings settings = {});

  // "zlm_installer_worker_" and the ticket: the worker's id among all of the daemon's workers and
  // its publisher's id, so a ticket cannot collide with another kind of worker.
  std::string_view id() const { return id_; }
  const std::string& ticket() const { return ticket_; }
  const std::string& query() const { return query_; }

  // Attaches the worker's publisher "zlm_installer_worker_<ticket>".
  boost::asio::awaitable<Result> init();
  // Publishes Spawned, runs the install and publishes its final state.
  boost::asio::awaitable<Result> exec() const;
  // Detaches the publisher.
  boost::asio::awaitable<Result> destroy();

  // Everything between Spawned and the final state.
  boost::asio::awaitable<Result> install() const;

  // Something the worker keeps for its whole life and lets go of with it (its place among the
  // installers the manager counts).
  void keep(std::shared_ptr<const void> held) { held_ = std::move(held); }

 private:
  // PublisherMissing without a publisher; a bus that refuses is only logged.
  boost::asio::awaitable<Result> publish_status_update(
      common::objects::install_zelk::InstallZelkState state) const;

  class Sink;
  std::string line(std::string_view text) const;

  std::optional<common::clients::ApiClient> api_client_;
  std::string query_;
  std::string ticket_;
  std::string id_;
  std::shared_ptr<message_bus::MessageBus> message_bus_;
  std::shared_ptr<blobs::manager::BlobsManager> blobs_manager_;
  AccessTokenSource access_token_;
  ZlmInstallerSettings settings_;
  std::shared_ptr<message_bus::MessageBusPublisher> publisher_;
  std::shared_ptr<const void> held_;
};

// Registers the installed package `dir` as a BLOB through `manager`, in place of the BLOB of the
// version it replaced there, or says why not with the manager's reason: refused only when the
// manager refused the package itself (its ZELK file does not parse, it is no package directory,
// another BLOB names that directory, or the BLOB it replaces runs); any other failure (the store's
// I/O, the add's own task ending before it answered) may have left the add done or half done on
// disk, and is no refusal.
boost::asio::awaitable<common::zlm::Registration> register_installed_package(
    std::shared_ptr<blobs::manager::BlobsManager> manager, std::filesystem::path dir,
    common::objects::blob::AddBlobOptions options);

// The error for the way the install pipeline ended, after its log line (an Error line; a
// query the registry does not know also has its Warn line). A state the bus would not take ends as
// PublisherMissing, which the publication has logged.
ZlmInstallerWorkerError installer_error(const common::zlm::InstallFailure& failure,
                                        std::string_view ticket, std::string_view query);

}  // namespace zelkd::core::transponder::zlm
