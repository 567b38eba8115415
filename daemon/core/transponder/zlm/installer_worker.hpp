#pragma once
// One package install in the daemon, run once by the workers manager under the install's ticket: it
// asks the registry for the query's download information, streams the newest supported artifact
// into the package stage, checks its BLAKE3 digest, unpacks and places it through the shared
// package code, and registers it as a BLOB, publishing every state on the bus as it goes.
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
#include "common/clients/retry_policy.hpp"
#include "common/objects/install_zelk/install_zelk_state.hpp"
#include "common/zlm/download.hpp"
#include "common/zlm/package.hpp"
#include "daemon/core/blobs/manager/manager.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "daemon/core/transponder/zlm/installer_error.hpp"

namespace zelkd::core::transponder::zlm::workers::installer {

inline constexpr std::string_view kLogTarget =
    "zelkd::core::transponder::zlm::workers::installer::worker";
inline constexpr std::string_view kPublisherPrefix = "zlm_installer_worker";
inline constexpr std::size_t kPublisherCapacity = 256;

// A copy of the current access token, or none without an identity. The identity's lock is released
// before the copy is handed back, so no network exchange ever holds it.
using AccessTokenSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct ZlmInstallerSettings {
  common::zlm::PackageRoots roots;
  common::zlm::UnpackLimits limits;
  // The largest artifact a download takes.
  std::uint64_t max_download_bytes = common::zlm::kDefaultMaxDownloadBytes;
  // Attempts of the registry query and the pauses between them.
  common::clients::RetryPolicy retry = common::clients::kRegistryQueryRetry;
};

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

 private:
  // PublisherMissing without a publisher; a bus that refuses is only logged.
  boost::asio::awaitable<Result> publish_status_update(
      common::objects::install_zelk::InstallZelkState state) const;

  boost::asio::awaitable<std::expected<common::objects::registry::DownloadInfo, Error>>
  get_download_links() const;
  boost::asio::awaitable<std::expected<common::zlm::ZlmObject, Error>> download_to_zlm_object(
      common::clients::DownloaderStream& stream, std::uint64_t content_length) const;
  boost::asio::awaitable<Result> place_and_register(common::zlm::ZlmObject object,
                                                    const common::objects::registry::DownloadInfo& info,
                                                    const std::filesystem::path& target) const;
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
};

}  // namespace zelkd::core::transponder::zlm::workers::installer
