#include "common/zlm/install.hpp"

#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "common/sync/timer.hpp"

namespace common::zlm {
namespace {

namespace fs = std::filesystem;
using common::objects::registry::ArtifactInfo;
using common::objects::registry::DownloadInfo;
using Failed = std::unexpected<InstallFailure>;

// The digest algorithm both programs check artifacts with, compared exactly.
constexpr std::string_view kDigestAlgorithm = "blake3";

Failed fail(InstallStep step, ZlmError error) {
  return Failed(InstallFailure{step, std::move(error)});
}

Failed stopped(InstallStep step) { return fail(step, ZlmError::of(ZlmErrorKind::Stopped)); }

std::string status_text(unsigned status) {
  return std::to_string(status) + " " + std::string(common::clients::reason_phrase(status));
}

// The registry's record for the query, asked again as the policy says.
boost::asio::awaitable<std::expected<DownloadInfo, InstallFailure>> query_registry(
    const common::clients::ApiClient& api, const std::string& query, InstallSink& sink,
    const common::clients::RetryPolicy& retry) {
  using Answer = std::expected<DownloadInfo, InstallFailure>;
  for (int attempt = 1;; ++attempt) {
    // The token is read again for every attempt: one refreshed during a pause is used.
    auto token = co_await sink.access_token();
    if (!token) co_return Answer(fail(InstallStep::Query, ZlmError::of(ZlmErrorKind::NoIdentity)));
    auto answer = co_await api.get_download_links(std::move(*token), query);
    if (!answer) {
      co_return Answer(fail(InstallStep::Query,
                            ZlmError(ZlmErrorKind::RegistryRequest, {},
                                     common::traits::share_error(std::move(answer.error())))));
    }
    if (auto* ok = std::get_if<common::clients::ApiSuccess<DownloadInfo>>(&*answer))
      co_return std::move(ok->data);
    const auto& failure = std::get<common::clients::ApiFailure>(*answer);
    const unsigned status = failure.status;
    if (status == 404)
      co_return Answer(fail(InstallStep::Query, ZlmError::of(ZlmErrorKind::NotFound, {query})));
    const auto reason = common::clients::retry_reason_of_status(status);
    if (!reason) {
      co_return Answer(
          fail(InstallStep::Query, ZlmError::of(ZlmErrorKind::UnexpectedAnswer,
                                                {status_text(status), failure.body.dump()})));
    }
    const auto pause = retry.pause_after(attempt, *reason);
    if (!pause) {
      if (*reason == common::clients::RetryReason::Unauthorized)
        co_return Answer(
            fail(InstallStep::Query, ZlmError::of(ZlmErrorKind::RegistryUnauthorized)));
      co_return Answer(fail(InstallStep::Query, ZlmError::of(ZlmErrorKind::RegistryServerError,
                                                             {status_text(status), status})));
    }
    sink.retrying(status, attempt);
    co_await common::sync::sleep(*pause);
  }
}

// The BLOB options every install registers with.
common::objects::blob::AddBlobOptions blob_options(const DownloadInfo& info) {
  return common::objects::blob::AddBlobOptionsBuilder()
      .registry_id(info.registry_id)
      .cascade_delete(true)
      .build();
}

// Decompression, unpacking, placement and registration of a verified download.
boost::asio::awaitable<std::expected<fs::path, InstallFailure>> unpack_place_register(
    ZlmObject downloaded, const DownloadInfo& info, const fs::path& target, InstallSink& sink,
    const InstallSettings& settings) {
  using Answer = std::expected<fs::path, InstallFailure>;
  if (!co_await sink.enter(InstallState::Decompressing)) {
    (void)co_await std::move(downloaded).remove();
    co_return Answer(stopped(InstallStep::Decompress));
  }
  auto archive = co_await decompress(downloaded, settings.roots, settings.limits,
                                     [&sink](std::uint64_t n) { sink.decoded(n); });
  if (!archive) {
    (void)co_await std::move(downloaded).remove();
    co_return Answer(fail(InstallStep::Decompress, std::move(archive.error())));
  }
  auto unpacked = co_await unpack(*archive, settings.roots, settings.limits);
  if (!unpacked) {
    (void)co_await std::move(*archive).remove();
    co_return Answer(fail(InstallStep::Unpack, std::move(unpacked.error())));
  }
  if (!unpacked->package_dir) {
    (void)co_await remove_tree(unpacked->unpack_dir);
    co_return Answer(fail(InstallStep::Unpack, ZlmError::of(ZlmErrorKind::NoPackageDirectory)));
  }
  if (!co_await sink.enter(InstallState::Installing)) {
    (void)co_await remove_tree(unpacked->unpack_dir);
    co_return Answer(stopped(InstallStep::Place));
  }
  auto placement = co_await prepare_placement(*unpacked->package_dir, target,
                                              [&sink](std::uint64_t n) { sink.placed(n); });
  (void)co_await remove_tree(unpacked->unpack_dir);
  if (!placement) co_return Answer(fail(InstallStep::Place, std::move(placement.error())));
  ReleaseOld release_old = [&sink](const fs::path& canonical) {
    return sink.remove_blobs_at(canonical);
  };
  if (auto committed = co_await commit_placement(std::move(*placement), std::move(release_old));
      !committed) {
    co_return Answer(fail(InstallStep::Place, std::move(committed.error())));
  }
  if (auto registered = co_await sink.register_package(target, blob_options(info)); !registered) {
    co_return Answer(
        fail(InstallStep::Register, ZlmError(ZlmErrorKind::Unregistered, {},
                                             std::make_shared<const common::traits::TextError>(
                                                 std::move(registered.error())))));
  }
  co_return target;
}

}  // namespace

boost::asio::awaitable<std::expected<Installed, InstallFailure>> install(
    const common::clients::ApiClient& api, std::string query, InstallSink& sink,
    InstallSettings settings) {
  using Answer = std::expected<Installed, InstallFailure>;
  if (!co_await sink.enter(InstallState::Preparing)) co_return Answer(stopped(InstallStep::Query));
  auto info = co_await query_registry(api, query, sink, settings.retry);
  if (!info) co_return Answer(std::unexpect, std::move(info.error()));
  co_return co_await install_from(api.downloader(), std::move(*info), sink, std::move(settings));
}

boost::asio::awaitable<std::expected<Installed, InstallFailure>> install_from(
    const common::clients::DownloaderClient& downloader, DownloadInfo info, InstallSink& sink,
    InstallSettings settings) {
  using Answer = std::expected<Installed, InstallFailure>;
  sink.answered(info);
  auto artifact = info.version.get_latest_supported_artifact();
  if (!artifact) {
    std::vector<common::traits::ErrorArg> specs;
    for (const auto& a : info.version.artifacts) specs.emplace_back(a.spec);
    co_return Answer(fail(InstallStep::Choose,
                          ZlmError::of(ZlmErrorKind::NoSupportedArtifacts, std::move(specs))));
  }
  if (artifact->algorithm != kDigestAlgorithm) {
    co_return Answer(fail(InstallStep::Choose, ZlmError::of(ZlmErrorKind::UnsupportedHashAlgorithm,
                                                            {artifact->algorithm})));
  }
  // The install directory is settled before anything is written.
  auto target = package_target(settings.roots.index_dir, artifact->spec, info);
  if (!target) co_return Answer(fail(InstallStep::Choose, std::move(target.error())));
  sink.chosen(info, *artifact);

  auto stream = co_await downloader.download(artifact->url);
  if (!stream) {
    co_return Answer(fail(InstallStep::Download,
                          ZlmError(ZlmErrorKind::DownloadRefused, {},
                                   common::traits::share_error(std::move(stream.error())))));
  }
  const auto content_length = stream->content_length();
  if (!content_length)
    co_return Answer(fail(InstallStep::Download, ZlmError::of(ZlmErrorKind::NoContentLength)));
  ChunkFn on_chunk = [&sink, total = *content_length](std::uint64_t received) {
    return sink.downloaded(received, total);
  };
  auto object = co_await download_to_object(*stream, *content_length, settings.roots.stage(),
                                            settings.max_download_bytes, std::move(on_chunk));
  if (!object) co_return Answer(fail(InstallStep::Download, std::move(object.error())));

  if (!co_await sink.enter(InstallState::Hashing)) {
    (void)co_await std::move(*object).remove();
    co_return Answer(stopped(InstallStep::Verify));
  }
  // Byte for byte: no case folding, no trimming.
  const std::string digest = object->hash();
  if (digest != artifact->digest) {
    if (auto removed = co_await std::move(*object).remove(); !removed)
      co_return Answer(fail(InstallStep::Verify, std::move(removed.error())));
    co_return Answer(fail(InstallStep::Verify,
                          ZlmError::of(ZlmErrorKind::IncorrectHash, {digest, artifact->digest})));
  }
  auto placed = co_await unpack_place_register(std::move(*object), info, *target, sink, settings);
  if (!placed) co_return Answer(std::unexpect, std::move(placed.error()));
  co_return Installed{std::move(info), std::move(*artifact), std::move(*placed)};
}

}  // namespace common::zlm
