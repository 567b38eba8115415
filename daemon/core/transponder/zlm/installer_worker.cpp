#include "daemon/core/transponder/zlm/installer_worker.hpp"

#include <variant>
#include <vector>

#include "common/log/logger.hpp"
#include "common/objects/blob/options.hpp"
#include "common/sync/timer.hpp"
#include "common/text/utf8.hpp"
#include "common/zlm/download.hpp"

namespace zelkd::core::transponder::zlm::workers::installer {
namespace {

namespace fs = std::filesystem;
using common::clients::ApiFailure;
using common::clients::ApiSuccess;
using common::objects::install_zelk::InstallZelkState;
using common::objects::install_zelk::InstallZelkStatus;
using common::objects::registry::DownloadInfo;
using common::zlm::ZlmObject;
using Kind = ZlmInstallerWorkerError::Kind;

std::shared_ptr<spdlog::logger> logger() { return common::log::get(kLogTarget); }

std::optional<common::clients::ApiClient> build_api_client(boost::urls::url base) {
  auto connector = common::clients::HttpsConnector::create();
  if (!connector) return std::nullopt;
  auto built = common::clients::ApiClientBuilder()
                   .https_connector(std::move(*connector))
                   .api_base_url(std::move(base))
                   .build();
  if (!built) return std::nullopt;
  return std::move(*built);
}

// Texts from outside (the query, registry values, errors that quote them) as a log line shows
// them: no control character can start a line of its own or drive a terminal.
std::string shown(std::string_view text) { return common::text::escape_control_characters(text); }

std::string status_text(unsigned status) {
  return std::to_string(status) + " " + std::string(common::clients::reason_phrase(status));
}

}  // namespace

ZlmInstallerWorker::ZlmInstallerWorker(std::string query, std::string ticket,
                                       boost::urls::url api_base_url,
                                       std::shared_ptr<message_bus::MessageBus> message_bus,
                                       std::shared_ptr<blobs::manager::BlobsManager> blobs_manager,
                                       AccessTokenSource access_token, ZlmInstallerSettings settings)
    : api_client_(build_api_client(std::move(api_base_url))),
      query_(std::move(query)),
      ticket_(std::move(ticket)),
      id_(std::string(kPublisherPrefix) + "_" + ticket_),
      message_bus_(std::move(message_bus)),
      blobs_manager_(std::move(blobs_manager)),
      access_token_(std::move(access_token)),
      settings_(std::move(settings)) {}

std::string ZlmInstallerWorker::line(std::string_view text) const {
  return "ZLM installer worker: " + shown(ticket_) + std::string(text);
}

boost::asio::awaitable<ZlmInstallerWorker::Result> ZlmInstallerWorker::init() {
  logger()->info("Initializing ZLM installer worker: {}", shown(ticket_));
  publisher_ = message_bus_->attach_publisher(id_, kPublisherCapacity);
  co_return Result{};
}

boost::asio::awaitable<ZlmInstallerWorker::Result> ZlmInstallerWorker::destroy() {
  logger()->info("Destroying ZLM installer worker: {}", shown(ticket_));
  // The final state must reach the bus before the publisher goes: detaching drops what its channel
  // still holds. The wait is bounded, so a stalled bus cannot hold the worker for ever.
  for (int i = 0; publisher_ && publisher_->pending() > 0 && !publisher_->is_stopped() && i < 500;
       ++i) {
    co_await common::sync::sleep(std::chrono::milliseconds(10));
  }
  message_bus_->detach_publisher(id_);
  publisher_.reset();
  co_return Result{};
}

boost::asio::awaitable<ZlmInstallerWorker::Result> ZlmInstallerWorker::publish_status_update(
    InstallZelkState state) const {
  if (!publisher_) {
    logger()->error("{}",
                    line(" failed to publish a status update: Its message bus publisher is missing."));
    co_return std::unexpected(Error(Kind::PublisherMissing));
  }
  message_bus::ZlmInstallerWorkerStatusUpdate update{ticket_, InstallZelkStatus(std::move(state))};
  auto sent = co_await publisher_->publish(
      message_bus::Message::zlm_installer_worker_status_update(std::move(update)));
  if (!sent) {
    logger()->warn("{}", line(" failed to publish a status update. Received error: channel closed"));
  }
  co_return Result{};
}

boost::asio::awaitable<ZlmInstallerWorker::Result> ZlmInstallerWorker::exec() const {
  logger()->info("Executing ZLM installer worker: {}", shown(ticket_));
  if (auto spawned = co_await publish_status_update(InstallZelkState::Spawned{}); !spawned)
    co_return spawned;
  auto installed = co_await install();
  if (installed) co_return co_await publish_status_update(InstallZelkState::ExitSuccess{});
  const Error& e = installed.error();
  logger()->error("{}", line(" failed. Received error: " + shown(e.display())));
  auto published =
      co_await publish_status_update(InstallZelkState::ExitFailure{e.code(), e.display()});
  if (!published) co_return published;
  co_return installed;
}

boost::asio::awaitable<std::expected<DownloadInfo, ZlmInstallerWorkerError>>
ZlmInstallerWorker::get_download_links() const {
  using Answer = std::expected<DownloadInfo, Error>;
  const std::string q = shown(query_);
  if (!api_client_) {
    logger()->error("{}", line(" failed to get download links for query: " + q +
                               ". Received error: no TLS configuration"));
    co_return Answer(std::unexpect, Error(Kind::Client, "no TLS configuration"));
  }
  for (int attempt = 1;; ++attempt) {
    auto token = co_await access_token_();
    if (!token) {
      logger()->error("{}", line(" failed to get download links for query: " + q +
                                 ". The WhoAmI object is missing."));
      co_return Answer(std::unexpect, Error(Kind::WhoAmIMissing));
    }
    auto answer = co_await api_client_->get_download_links(std::move(*token), query_);
    if (!answer) {
      const std::string e = answer.error().display();
      logger()->error("{}", line(" failed to get download links for query: " + q +
                                 ". Received error: " + shown(e)));
      co_return Answer(std::unexpect, Error(Kind::Client, e));
    }
    if (auto* ok = std::get_if<ApiSuccess<DownloadInfo>>(&*answer)) co_return std::move(ok->data);
    const auto& failure = std::get<ApiFailure>(*answer);
    const unsigned status = failure.status;
    const auto reason = common::clients::retry_reason_of_status(status);
    const auto pause = reason ? settings_.retry.pause_after(attempt, *reason) : std::nullopt;
    if (reason == common::clients::RetryReason::Unauthorized) {
      if (!pause) {
        logger()->error("{}", line(" failed to authenticate with the server while getting download "
                                   "links for query: " + q +
                                   " and has exhausted all of its retry attempts."));
        co_return Answer(std::unexpect, Error(Kind::Auth));
      }
      logger()->warn("{}", line(" failed to get download links for query: " + q + ".\n" +
                                std::string(20, ' ') +
                                "Unable to authenticate with the server. Trying again."));
    } else if (status == 404) {
      logger()->warn("{}", line(" did not find any download links for query: " + q + "."));
      logger()->error("{}", line(" was unable to fetch download info for query: " + q));
      co_return Answer(std::unexpect, Error(Kind::DownloadInfoMissing));
    } else if (reason == common::clients::RetryReason::ServerError) {
      if (!pause) {
        logger()->error("{}", line(" got an unexpected response (" + status_text(status) +
                                   ") from the server while getting download links for query: " +
                                   q + " and has exhausted all of its retry attempts."));
        co_return Answer(std::unexpect, Error(Kind::Server));
      }
      logger()->warn("{}", line(" got an unexpected response (" + status_text(status) +
                                ") from the server while getting download links for query: " + q +
                                ". Trying again."));
    } else {
      const std::string body = failure.body.dump();
      logger()->error("{}", line(" got an unexpected payload from the server while\n" +
                                 std::string(20, ' ') + "getting download links for query: " + q +
                                 ". Received error: " + shown(body)));
      co_return Answer(std::unexpect, Error(Kind::InvalidPayload, body));
    }
    co_await common::sync::sleep(*pause);
  }
}

boost::asio::awaitable<std::expected<ZlmObject, ZlmInstallerWorkerError>>
ZlmInstallerWorker::download_to_zlm_object(common::clients::DownloaderStream& stream,
                                           std::uint64_t content_length) const {
  const std::string q = shown(query_);
  common::zlm::ChunkFn on_chunk = [this, &q, content_length](
                                      std::uint64_t received) -> boost::asio::awaitable<void> {
    logger()->debug("{}", line(" is downloading artifact for query: " + q + ". (" +
                               std::to_string(received) + " bytes / " +
                               std::to_string(content_length) + " bytes)"));
    // Part 11.102: a lost Downloading state is logged and the download goes on.
    if (auto published =
            co_await publish_status_update(InstallZelkState::Downloading{received, content_length});
        !published) {
      logger()->warn("{}", line(" failed to publish status update while downloading artifact for "
                                "query: " + q + ". Received error: " + published.error().display()));
    }
  };
  auto object = co_await common::zlm::download_to_object(
      stream, content_length, settings_.roots.stage(), settings_.max_download_bytes,
      std::move(on_chunk));
  if (!object) {
    logger()->error("{}", line(" was unable to download the ZLM object associated with the query: " +
                               q + ". Received error: " + shown(object.error().display()) + "."));
    co_return std::unexpected(Error(Kind::IoError, object.error().display()));
  }
  co_return std::move(*object);
}

boost::asio::awaitable<ZlmInstallerWorker::Result> ZlmInstallerWorker::install() const {
  const std::string q = shown(query_);
  if (auto p = co_await publish_status_update(InstallZelkState::Preparing{}); !p) co_return p;
  auto info = co_await get_download_links();
  if (!info) co_return std::unexpected(std::move(info.error()));

  auto artifact = info->version.get_latest_supported_artifact();
  if (!artifact) {
    std::vector<std::string> specs;
    std::string joined;
    for (const auto& a : info->version.artifacts) {
      specs.push_back(a.spec);
      joined += (joined.empty() ? "" : ",") + a.spec;
    }
    logger()->error("{}", line(" was unable to find a supported artifact for query: " + q +
                               ". The reported available specs were: " + shown(joined) +
                               ". None of which are supported! Please make sure your installation "
                               "of zelkd is compatible and up to date."));
    co_return std::unexpected(Error::no_supported_artifacts(std::move(specs)));
  }
  if (artifact->algorithm != "blake3") {
    logger()->error("{}", line(" was unable to find a supported hash algorithm to verify\n" +
                               std::string(16, ' ') + "the artifact for query: " + q +
                               ". Please make sure your installation of zelkd is compatible and up "
                               "to date."));
    co_return std::unexpected(Error(Kind::NoSupportedHashAlgorithm, artifact->algorithm));
  }
  // The install directory is settled before anything is written.
  auto target = common::zlm::package_target(settings_.roots.index_dir, artifact->spec, *info);
  if (!target) {
    logger()->error("{}", line(" got an install path from the registry that is not safe for query: " +
                               q + ". Received error: " + shown(target.error().display())));
    co_return std::unexpected(Error(Kind::UnsafePath, target.error().arg(0)));
  }

  auto stream = co_await api_client_->downloader().download(artifact->url);
  if (!stream) {
    const std::string e = stream.error().display();
    logger()->error("{}", line(" was unable to create a downloader stream for query: " + q +
                               ". Received error: " + shown(e)));
    co_return std::unexpected(Error(Kind::Downloader, e));
  }
  const auto content_length = stream->content_length();
  if (!content_length) {
    logger()->error("{}", line(" was unable to compute the content length for the downloader "
                               "stream on query: " + q + "."));
    co_return std::unexpected(Error(Kind::InvalidContentLength));
  }
  auto object = co_await download_to_zlm_object(*stream, *content_length);
  if (!object) co_return std::unexpected(std::move(object.error()));

  if (auto p = co_await publish_status_update(InstallZelkState::Hashing{}); !p) {
    (void)co_await std::move(*object).remove();
    co_return p;
  }
  const std::string digest = object->hash();
  if (digest != artifact->digest) {
    if (auto removed = co_await std::move(*object).remove(); !removed)
      co_return std::unexpected(Error(Kind::IoError, removed.error().display()));
    logger()->error("{}", line(" computed a different hash (" + digest + ") for query: " + q +
                               " than what was provided by the server (" + shown(artifact->digest) +
                               "). Unable to verify the artifact was not tampered with."));
    co_return std::unexpected(Error(Kind::IncorrectHash));
  }
  co_return co_await place_and_register(std::move(*object), *info, *target);
}

boost::asio::awaitable<ZlmInstallerWorker::Result> ZlmInstallerWorker::place_and_register(
    ZlmObject object, const DownloadInfo& info, const fs::path& target) const {
  const std::string q = shown(query_);
  if (auto p = co_await publish_status_update(InstallZelkState::Decompressing{}); !p) {
    (void)co_await std::move(object).remove();
    co_return p;
  }
  auto archive = co_await common::zlm::decompress(object, settings_.roots, settings_.limits);
  if (!archive) {
    (void)co_await std::move(object).remove();
    const std::string e = archive.error().display();
    logger()->error("{}", line(" failed to decompress the downloaded artifact for query: " + q +
                               ". Received error: " + shown(e)));
    co_return std::unexpected(Error(Kind::IoError, e));
  }
  auto unpacked = co_await common::zlm::unpack(*archive, settings_.roots, settings_.limits);
  if (!unpacked) {
    (void)co_await std::move(*archive).remove();
    logger()->error("{}", line(" failed to unpack the decompressed artifact for query: " + q +
                               ". Received error: " + shown(unpacked.error().display())));
    co_return std::unexpected(Error(Kind::Unpack));
  }
  if (!unpacked->package_dir) {
    (void)co_await common::zlm::remove_tree(unpacked->unpack_dir);
    logger()->error("{}", line(" unpacked the decompressed artifact for query: " + q +
                               " into a destination that does not exist."));
    co_return std::unexpected(Error(Kind::Unpack));
  }
  if (auto p = co_await publish_status_update(InstallZelkState::Installing{}); !p) {
    (void)co_await common::zlm::remove_tree(unpacked->unpack_dir);
    co_return p;
  }
  auto placement = co_await common::zlm::prepare_placement(*unpacked->package_dir, target);
  (void)co_await common::zlm::remove_tree(unpacked->unpack_dir);
  if (!placement) {
    logger()->error("{}", line(" failed to install the unpacked artifact for query: " + q +
                               ". Received error: " + shown(placement.error().display())));
    co_return std::unexpected(Error(Kind::Install));
  }
  // A BLOB registered over the old version is replaced, not left beside a second record of the
  // same directory. BLOBs name their packages by canonical path; the old version is moved aside
  // (not deleted) while its BLOB goes, and comes back if the BLOB stays.
  common::zlm::ReleaseOld release_old =
      [this](const fs::path& canonical) -> boost::asio::awaitable<std::expected<void, std::string>> {
    for (const auto& blob : co_await blobs_manager_->list_blobs()) {
      std::string id;
      bool same = false;
      {
        auto guard = co_await blob->lock.read();
        same = blob->blob.path.lexically_normal() == canonical.lexically_normal();
        id = blob->blob.id;
      }
      if (!same) continue;
      if (auto removed = co_await blobs_manager_->remove_blob(id); !removed)
        co_return std::unexpected("the BLOB " + id + ": " + removed.error().display());
    }
    co_return std::expected<void, std::string>{};
  };
  if (auto committed = co_await common::zlm::commit_placement(std::move(*placement), release_old);
      !committed) {
    if (committed.error().kind() == common::zlm::ZlmErrorKind::OldVersionKept) {
      logger()->error("{}", line(" failed to replace the BLOB of the installed version for query: " +
                                 q + ". Received error: " + shown(committed.error().display())));
      co_return std::unexpected(Error(Kind::AddZelk));
    }
    logger()->error("{}", line(" failed to install the unpacked artifact for query: " + q +
                               ". Received error: " + shown(committed.error().display())));
    co_return std::unexpected(Error(Kind::Install));
  }
  auto options = common::objects::blob::AddBlobOptionsBuilder()
                     .registry_id(info.registry_id)
                     .cascade_delete(true)
                     .build();
  auto added = co_await blobs_manager_->add_blob(target, options);
  if (!added) {
    logger()->error("{}", line(" failed to add the installed package for query: " + q +
                               " to the blob manager's index. Received error: " +
                               shown(added.error().display())));
    co_return std::unexpected(Error(Kind::AddZelk));
  }
  co_return Result{};
}

}  // namespace zelkd::core::transponder::zlm::workers::installer
