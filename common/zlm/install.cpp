#include "common/zlm/install.hpp"

#include <chrono>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "common/hash/blake3_hasher.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/task.hpp"
#include "common/sync/timer.hpp"
#include "common/zlm/package_detail.hpp"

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

// Chunks are handed on to the extraction as they arrive; the progress is reported after each MiB,
// after each tenth of a second of a slow transfer, and at the end.
constexpr std::uint64_t kReportEvery = std::uint64_t{1} << 20;
constexpr std::chrono::milliseconds kReportPeriod{100};

// A stall limit as its error shows it: "60 s", "250 ms".
std::string stall_limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// The artifact's body, handed to the extraction chunk by chunk; a transfer that breaks off, sends
// more than it announced, ends short or stalls is the download's error. The stall is counted in
// time spent waiting for the next chunk only, from the last time kMinProgressBytes had arrived.
boost::asio::awaitable<std::optional<ZlmError>> stream_artifact(
    common::clients::DownloaderStream& stream, std::uint64_t content_length,
    StreamedExtraction& extraction, common::hash::Blake3Hasher& hasher, InstallSink& sink,
    std::chrono::milliseconds stall_limit) {
  using Clock = std::chrono::steady_clock;
  std::uint64_t received = 0;
  std::uint64_t reported = 0;
  auto reported_at = Clock::now();
  std::uint64_t since_progress = 0;
  Clock::duration waited{};
  const auto stalled = [&] {
    return ZlmError::of(ZlmErrorKind::DownloadStalled, {received, content_length, kMinProgressBytes,
                                                        stall_limit_text(stall_limit)});
  };
  for (;;) {
    if (waited >= stall_limit) co_return stalled();
    const auto asked = Clock::now();
    auto next = co_await common::sync::timeout(stall_limit - waited, stream.next_chunk());
    waited += Clock::now() - asked;
    if (!next) co_return stalled();
    auto& chunk = *next;
    if (!chunk) break;
    if (!*chunk) {
      std::string why = chunk->error().detail();
      if (why.empty()) why = "the answer held a frame that is not data";
      co_return ZlmError::of(ZlmErrorKind::DownloadBrokeOff, {received, content_length, why});
    }
    const std::uint64_t size = (*chunk)->size();
    if (size > content_length - received)
      co_return ZlmError::of(ZlmErrorKind::DownloadOverran, {content_length});
    received += size;
    since_progress += size;
    if (since_progress >= kMinProgressBytes) {
      since_progress = 0;
      waited = {};
    }
    hasher.update(**chunk);
    co_await extraction.push(std::move(**chunk));
    const auto now = Clock::now();
    if (received - reported >= kReportEvery || now - reported_at >= kReportPeriod ||
        received == content_length) {
      reported = received;
      reported_at = now;
      co_await sink.downloaded(received, content_length);
    }
  }
  if (received != content_length)
    co_return ZlmError::of(ZlmErrorKind::DownloadEndedShort, {received, content_length});
  co_return std::nullopt;
}

// Placement and registration of an extracted, verified package.
boost::asio::awaitable<std::expected<fs::path, InstallFailure>> place_and_register(
    Placement placement, const DownloadInfo& info, const fs::path& target, InstallSink& sink) {
  using Answer = std::expected<fs::path, InstallFailure>;
  if (!co_await sink.enter(InstallState::Installing)) {
    co_await abandon_placement(std::move(placement));
    co_return Answer(stopped(InstallStep::Place));
  }
  sink.placed(placement.files());
  RegisterNew register_new = [registration =
                                  sink.register_package(target, blob_options(info))]() mutable {
    return std::move(registration);
  };
  if (auto committed = co_await commit_placement(std::move(placement), std::move(register_new),
                                                 info.registry_id);
      !committed) {
    const auto kind = committed.error().kind();
    const InstallStep step = kind == ZlmErrorKind::Unregistered ||
                                     kind == ZlmErrorKind::OutcomeUnknown ||
                                     kind == ZlmErrorKind::RemovedAfterRegistration ||
                                     kind == ZlmErrorKind::RemovalUnderWay
                                 ? InstallStep::Register
                                 : InstallStep::Place;
    co_return Answer(fail(step, std::move(committed.error())));
  }
  co_return target;
}

// The package's turn. The wait runs as a task of its own, keeping its place in the queues while
// the install enters Preparing again every `refresh`; killed meanwhile, the install ends the wait
// with it.
boost::asio::awaitable<std::expected<std::shared_ptr<InstallTurn>, InstallFailure>> wait_for_turn(
    std::shared_ptr<InstallGate> gate, const fs::path& index_dir, const fs::path& target,
    std::chrono::milliseconds refresh, InstallSink& sink) {
  using Answer = std::expected<std::shared_ptr<InstallTurn>, InstallFailure>;
  // The task owns the gate: an aborted wait may unwind after this install has ended.
  auto waiting = common::sync::spawn(
      co_await boost::asio::this_coro::executor,
      [gate = std::move(gate), index_dir, target] { return gate->enter(index_dir, target); });
  struct EndsWithTheInstall {
    common::sync::AbortHandle wait;
    ~EndsWithTheInstall() { wait.abort(); }
  } ends{waiting.abort_handle()};
  for (;;) {
    auto entered = co_await common::sync::timeout(refresh, waiting.join());
    if (entered) {
      if (!*entered) co_return Answer(fail(InstallStep::Place, detail::background_failed()));
      if (!**entered) co_return Answer(fail(InstallStep::Place, std::move((*entered)->error())));
      co_return std::move(***entered);
    }
    if (!co_await sink.enter(InstallState::Preparing))
      co_return Answer(stopped(InstallStep::Place));
  }
}

// A package refused before it was placed, told as a refused registration is: the version installed
// before stays (`replaces`), or nothing is installed.
ZlmError refused_before_placing(ZlmError why, bool replaces) {
  if (replaces) {
    std::string text = why.display();
    return ZlmError(ZlmErrorKind::OldVersionKept, {std::move(text)},
                    common::traits::share_error(std::move(why)));
  }
  return ZlmError(ZlmErrorKind::Unregistered, {}, common::traits::share_error(std::move(why)));
}

// Whether the install directory holds a version: the one a refused install keeps.
boost::asio::awaitable<bool> holds_version(fs::path target) {
  co_return co_await common::sync::blocking([target = std::move(target)] {
    std::error_code ec;
    return fs::symlink_status(target, ec).type() != fs::file_type::not_found;
  });
}

// The one reading of an install's end, by the kind it ended with; anything not here is Failed.
struct EndRow {
  ZlmErrorKind kind;
  InstallOutcome outcome;
  bool installed_version_kept;
};
constexpr EndRow kEnds[] = {
    {ZlmErrorKind::OldVersionKept, InstallOutcome::Refused, true},
    {ZlmErrorKind::Unregistered, InstallOutcome::Refused, false},
    {ZlmErrorKind::OutcomeUnknown, InstallOutcome::NotSeen, false},
    {ZlmErrorKind::RemovalUnderWay, InstallOutcome::RemovalUnderWay, false},
};

// A placement that is not to be used, removed on the blocking pool.
boost::asio::awaitable<void> drop(std::expected<Placement, ExtractFailure>& placement) {
  if (placement) co_await abandon_placement(std::move(*placement));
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
  auto target = package_target(settings.index_dir, artifact->spec, info);
  if (!target) co_return Answer(fail(InstallStep::Choose, std::move(target.error())));
  sink.chosen(info, *artifact);

  // The package's turn is waited for before the download starts and held until the install ends,
  // registration included, so the next install of the package finds this one's BLOB to replace;
  // a placement keeps a share of it until it is gone (also when this install is killed).
  auto turn =
      co_await wait_for_turn(settings.gate ? settings.gate : std::make_shared<InstallGate>(),
                             settings.index_dir, *target, settings.waiting_refresh, sink);
  if (!turn) co_return Answer(std::unexpect, std::move(turn.error()));

  auto stream = co_await downloader.download(artifact->url);
  if (!stream) {
    co_return Answer(fail(InstallStep::Download,
                          ZlmError(ZlmErrorKind::DownloadRefused, {},
                                   common::traits::share_error(std::move(stream.error())))));
  }
  const auto content_length = stream->content_length();
  if (!content_length)
    co_return Answer(fail(InstallStep::Download, ZlmError::of(ZlmErrorKind::NoContentLength)));
  // Nothing is started for an artifact larger than a download may take.
  if (*content_length > settings.max_download_bytes) {
    co_return Answer(
        fail(InstallStep::Download, ZlmError::of(ZlmErrorKind::DownloadTooLarge,
                                                 {*content_length, settings.max_download_bytes})));
  }

  // Hashed, decoded and extracted as it arrives; nothing of it counts before the digest is right.
  StreamedExtraction extraction(*target, settings.limits, *content_length, *turn,
                                co_await boost::asio::this_coro::executor);
  common::hash::Blake3Hasher hasher;
  auto broken = co_await stream_artifact(*stream, *content_length, extraction, hasher, sink,
                                         settings.stall_limit);
  auto extracted = co_await extraction.finish(!broken);
  if (broken) {
    co_await drop(extracted.placement);
    co_return Answer(fail(InstallStep::Download, std::move(*broken)));
  }
  if (!co_await sink.enter(InstallState::Hashing)) {
    co_await drop(extracted.placement);
    co_return Answer(stopped(InstallStep::Verify));
  }
  // Byte for byte: no case folding, no trimming.
  const std::string digest = hasher.finalize_hex();
  if (digest != artifact->digest) {
    co_await drop(extracted.placement);
    co_return Answer(fail(InstallStep::Verify,
                          ZlmError::of(ZlmErrorKind::IncorrectHash, {digest, artifact->digest})));
  }
  if (!co_await sink.enter(InstallState::Decompressing)) {
    co_await drop(extracted.placement);
    co_return Answer(stopped(InstallStep::Decompress));
  }
  sink.decoded(extracted.decoded);
  if (!extracted.placement) {
    const InstallStep step =
        extracted.placement.error().decoding ? InstallStep::Decompress : InstallStep::Unpack;
    co_return Answer(fail(step, std::move(extracted.placement.error().error)));
  }
  // Judged before anything of it is placed: a package the daemon would refuse never takes the
  // place of the installed version, not even for a moment, and is never left at the target for
  // the daemon's start-up to decide.
  if (auto judged = co_await judge_package(extracted.placement->staged()); !judged) {
    ZlmError error = std::move(judged.error());
    if (refuses_package(error)) {
      const bool replaces = co_await holds_version(*target);
      error = refused_before_placing(std::move(error), replaces);
    }
    co_await drop(extracted.placement);
    co_return Answer(fail(InstallStep::Judge, std::move(error)));
  }
  auto placed = co_await place_and_register(std::move(*extracted.placement), info, *target, sink);
  if (!placed) co_return Answer(std::unexpect, std::move(placed.error()));
  co_return Installed{std::move(info), std::move(*artifact), std::move(*placed)};
}

InstallEnd install_end(const InstallFailure& failure) {
  const ZlmError& e = failure.error;
  for (const auto& row : kEnds) {
    if (row.kind != e.kind()) continue;
    InstallEnd end{.outcome = row.outcome,
                   .installed_version_kept = row.installed_version_kept,
                   .judged = failure.step == InstallStep::Judge};
    if (row.outcome == InstallOutcome::Refused || row.outcome == InstallOutcome::RemovalUnderWay) {
      // OldVersionKept names the reason as its value, Unregistered and RemovalUnderWay wrap it.
      end.why = !e.args().empty() ? e.arg(0) : (e.source() != nullptr ? e.source()->display() : "");
    }
    return end;
  }
  return InstallEnd{};
}

}  // namespace common::zlm
