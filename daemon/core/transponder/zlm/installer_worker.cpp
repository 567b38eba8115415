/*
 * Runs one package install for a ticket and reports its progress and its end on the message bus.
 * `init` attaches the publisher that every status goes through, `exec` publishes the first state,
 * runs the shared install pipeline and publishes the final one, and `destroy` lets the channel
 * drain before detaching; they must run in that order. The pipeline calls back into `Sink`, which
 * turns its steps into bus states and log lines and passes registration to the BLOB manager. A
 * failure comes back as an `InstallFailure`, which `installer_error` logs in detail and reduces to
 * the worker's own error.
 */
#include "daemon/core/transponder/zlm/installer_worker.hpp"

#include <variant>
#include <vector>

#include "common/log/logger.hpp"
#include "common/objects/blob/options.hpp"
#include "common/sync/timer.hpp"
#include "common/text/utf8.hpp"
#include "common/zlm/install.hpp"
#include "common/zlm/registrar.hpp"

namespace zelkd::core::transponder::zlm {
namespace {

namespace fs = std::filesystem;
using common::objects::install_zelk::InstallZelkState;
using common::objects::install_zelk::InstallZelkStatus;
using Kind = ZlmInstallerWorkerError::Kind;

std::shared_ptr<spdlog::logger> installer_logger() { return common::log::get(kInstallerLogTarget); }

// A connector or client that cannot be built gives an empty optional instead of a failed
// construction. The worker then still exists and can publish, and `install` reports the failure
// under its ticket.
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

// A free coroutine that takes everything by value: the manager pointer, the path and the options
// live in its own frame, so it needs neither the worker nor the sink once it has been started.
// Keep it free of references to them.
boost::asio::awaitable<common::zlm::Registration> register_installed_package(
    std::shared_ptr<blobs::manager::BlobsManager> manager, fs::path dir,
    common::objects::blob::AddBlobOptions options) {
  auto added = co_await manager->add_blob(std::move(dir), std::move(options));
  if (added) co_return common::zlm::Registration{};
  // Read as the client reads the same error answered over the local API: whether it refuses the
  // package itself (nothing was registered, and the version may go), and whether it says that the
  // BLOB it replaces is being removed.
  const auto& e = added.error();
  // Held in locals that last as long as `answer` is read, so that it may refer to the texts
  // instead of copying them.
  const std::string code = e.code();
  const std::string message = e.message();
  const common::zlm::RegistrarAnswer answer{
      .status = e.status_code(), .code = code, .message = message};
  // The two flags are worked out separately from the same answer, and the display text goes along
  // as the reason. `installer_error` later gets its cases through `install_end`, not from this
  // text.
  co_return std::unexpected(
      common::zlm::NotRegistered{.refused = common::zlm::registrar_refused(answer),
                                 .removal_under_way = common::zlm::registrar_met_removal(answer),
                                 .reason = e.display()});
}

// `id_` is built from the member `ticket_`, because the parameter has been moved from by then.
// Members are initialized in the order of their declaration, so the class must declare `ticket_`
// before `id_`.
ZlmInstallerWorker::ZlmInstallerWorker(std::string query, std::string ticket,
                                       boost::urls::url api_base_url,
                                       std::shared_ptr<message_bus::MessageBus> message_bus,
                                       std::shared_ptr<blobs::manager::BlobsManager> blobs_manager,
                                       AccessTokenSource access_token,
                                       ZlmInstallerSettings settings)
    : api_client_(build_api_client(std::move(api_base_url))),
      query_(std::move(query)),
      ticket_(std::move(ticket)),
      id_(std::string(kPublisherPrefix) + "_" + ticket_),
      message_bus_(std::move(message_bus)),
      blobs_manager_(std::move(blobs_manager)),
      access_token_(std::move(access_token)),
      settings_(std::move(settings)) {}

// Adds no space after the ticket, so `text` brings its own: ticket t1 with " failed" gives "ZLM
// installer worker: t1 failed". Only the ticket is escaped here; the caller escapes what it puts
// into `text`.
std::string ZlmInstallerWorker::line(std::string_view text) const {
  return "ZLM installer worker: " + shown(ticket_) + std::string(text);
}

// Must come before `exec`: without a publisher the first status fails with `PublisherMissing` and
// nothing is installed. `destroy` detaches by the same `id_`.
boost::asio::awaitable<ZlmInstallerWorker::Result> ZlmInstallerWorker::init() {
  installer_logger()->info("Initializing ZLM installer worker: {}", shown(ticket_));
  publisher_ = message_bus_->attach_publisher(id_, kPublisherCapacity);
  co_return Result{};
}

boost::asio::awaitable<ZlmInstallerWorker::Result> ZlmInstallerWorker::destroy() {
  installer_logger()->info("Destroying ZLM installer worker: {}", shown(ticket_));
  // The final state must reach the bus before the publisher goes: detaching drops what its channel
  // still holds. The wait is bounded, so a stalled bus cannot hold the worker for ever.
  for (int i = 0; publisher_ && publisher_->pending() > 0 && !publisher_->is_stopped() && i < 500;
       ++i) {
    // At most 500 rounds of 10 ms, so about 5 s of sleeping in all. The loop ends early once
    // nothing is pending or the publisher is stopped, and is skipped when `init` never attached
    // one.
    co_await common::sync::sleep(std::chrono::milliseconds(10));
  }
  message_bus_->detach_publisher(id_);
  publisher_.reset();
  co_return Result{};
}

// The only error this returns is a missing publisher. A closed channel is logged and still counts
// as success, so an install goes on to its end when nobody takes its states any more.
boost::asio::awaitable<ZlmInstallerWorker::Result> ZlmInstallerWorker::publish_status_update(
    InstallZelkState state) const {
  if (!publisher_) {
    // The line is passed as an argument to "{}" and not as the format itself, so braces in a query
    // or an error text are printed as they are.
    installer_logger()->error(
        "{}", line(" failed to publish a status update: Its message bus publisher is missing."));
    co_return std::unexpected(Error(Kind::PublisherMissing));
  }
  message_bus::ZlmInstallerWorkerStatusUpdate update{ticket_, InstallZelkStatus(std::move(state))};
  auto sent = co_await publisher_->publish(
      message_bus::Message::zlm_installer_worker_status_update(std::move(update)));
  if (!sent) {
    installer_logger()->warn(
        "{}", line(" failed to publish a status update. Received error: channel closed"));
  }
  co_return Result{};
}

// Publishes Spawned, then the states of `install`, then exactly one of ExitSuccess and
// ExitFailure, unless a publication fails. If Spawned cannot be published, the install is not
// started.
boost::asio::awaitable<ZlmInstallerWorker::Result> ZlmInstallerWorker::exec() const {
  installer_logger()->info("Executing ZLM installer worker: {}", shown(ticket_));
  if (auto spawned = co_await publish_status_update(InstallZelkState::Spawned{}); !spawned)
    co_return spawned;
  auto installed = co_await install();
  if (installed) co_return co_await publish_status_update(InstallZelkState::ExitSuccess{});
  const Error& e = installed.error();
  installer_logger()->error("{}", line(" failed. Received error: " + shown(e.display())));
  // The status carries the code and the display text as they are; only the log line is escaped. A
  // failed publication here replaces the install's own error in the result, which by then is
  // already in the log.
  auto published =
      co_await publish_status_update(InstallZelkState::ExitFailure{e.code(), e.display()});
  if (!published) co_return published;
  co_return installed;
}

// The daemon's side of the install pipeline: states go to the bus through
// the worker's publisher, retries and lost states to the log, BLOBs to the BLOB manager.
class ZlmInstallerWorker::Sink final : public common::zlm::InstallSink {
 public:
  // Keeps a reference to the worker, which must therefore outlive the sink; `install` holds the
  // sink in its own frame. The query is escaped once here, so each log line can use `q_` directly.
  explicit Sink(const ZlmInstallerWorker& worker) : worker_(worker), q_(shown(worker.query_)) {}

  boost::asio::awaitable<std::optional<std::string>> access_token() override {
    co_return co_await worker_.access_token_();
  }

  // False only when the publisher is missing, as `publish_status_update` counts a closed channel
  // as success. `installer_error` accordingly turns the pipeline's `Stopped` into
  // `PublisherMissing`.
  boost::asio::awaitable<bool> enter(common::zlm::InstallState state) override {
    co_return (co_await worker_.publish_status_update(to_state(state))).has_value();
  }

  void retrying(unsigned status, int) override {
    // A refused authentication gets a line of its own, without the status; any other status is
    // named in the line. Both only log, and no state is published for a retry.
    if (common::clients::retry_reason_of_status(status) ==
        common::clients::RetryReason::Unauthorized) {
      installer_logger()->warn(
          "{}", worker_.line(" failed to get download links for query: " + q_ + ".\n" +
                             std::string(20, ' ') +
                             "Unable to authenticate with the server. Trying again."));
    } else {
      installer_logger()->warn("{}",
                               worker_.line(" got an unexpected response (" + status_text(status) +
                                            ") from the server while getting download links for "
                                            "query: " +
                                            q_ + ". Trying again."));
    }
  }

  boost::asio::awaitable<void> downloaded(std::uint64_t received, std::uint64_t total) override {
    installer_logger()->debug("{}", worker_.line(" is downloading artifact for query: " + q_ +
                                                 ". (" + std::to_string(received) + " bytes / " +
                                                 std::to_string(total) + " bytes)"));
    // A lost Downloading state is logged and the download goes on.
    if (auto published =
            co_await worker_.publish_status_update(InstallZelkState::Downloading{received, total});
        !published) {
      installer_logger()->warn(
          "{}", worker_.line(" failed to publish status update while downloading "
                             "artifact for query: " +
                             q_ + ". Received error: " + published.error().display()));
    }
  }

  // A BLOB registered over the old version is replaced, not left beside a second record of the
  // same directory; BLOBs name their packages by canonical path. Only the BLOB goes: its path holds
  // the new version by now, and the install removes the old version itself.
  // Owns what it uses: it runs to its end even when this install is cancelled meanwhile.
  boost::asio::awaitable<common::zlm::Registration> register_package(
      fs::path dir, common::objects::blob::AddBlobOptions options) override {
    // Returns the awaitable of the free coroutine instead of awaiting it here. A `co_await` would
    // make this method a coroutine whose frame holds `this`, and the registration would then
    // depend on a sink that a cancelled install destroys.
    return register_installed_package(worker_.blobs_manager_, std::move(dir), std::move(options));
  }

 private:
  static InstallZelkState to_state(common::zlm::InstallState state) {
    // There is no default, so a compiler that warns about unhandled enumerators can point out a
    // new state. Installing leaves the switch and shares the return below, which also gives every
    // path a value.
    switch (state) {
      case common::zlm::InstallState::Preparing:
        return InstallZelkState::Preparing{};
      case common::zlm::InstallState::Hashing:
        return InstallZelkState::Hashing{};
      case common::zlm::InstallState::Decompressing:
        return InstallZelkState::Decompressing{};
      case common::zlm::InstallState::Installing:
        // none
        break;
    }
    return InstallZelkState::Installing{};
  }

  const ZlmInstallerWorker& worker_;
  std::string q_;
};

// The final status is left to `exec`; this publishes only what lies between the first state and
// the last.
boost::asio::awaitable<ZlmInstallerWorker::Result> ZlmInstallerWorker::install() const {
  if (!api_client_) {
    // The pipeline does not run without a client, so Preparing is published by hand. Listeners see
    // Spawned, Preparing and ExitFailure, as for an install that fails at its first request.
    if (auto p = co_await publish_status_update(InstallZelkState::Preparing{}); !p) co_return p;
    installer_logger()->error("{}", line(" failed to get download links for query: " +
                                         shown(query_) + ". Received error: no TLS configuration"));
    co_return std::unexpected(Error(Kind::Client, "no TLS configuration"));
  }
  Sink sink(*this);
  auto installed = co_await common::zlm::install(*api_client_, query_, sink, settings_);
  if (installed) co_return Result{};
  co_return std::unexpected(installer_error(installed.error(), ticket_, query_));
}

// Writes the detailed log line and returns the shorter error that `exec` publishes. The order of
// the tests matters: a stopped install first, then the outcomes that `install_end` recognizes, and
// only then the step that failed. Were the step looked at first, a package refused at Judge would
// be answered as `IoError` instead of `AddZelk`.
ZlmInstallerWorkerError installer_error(const common::zlm::InstallFailure& f,
                                        std::string_view ticket, std::string_view query) {
  using common::zlm::InstallStep;
  using EK = common::zlm::ZlmErrorKind;
  using Error = ZlmInstallerWorkerError;
  const common::zlm::ZlmError& e = f.error;
  const std::string q = shown(query);
  const std::string text = e.display();
  // Neither helper escapes `what`, since some messages hold line breaks and padding on purpose.
  // Text from outside must go through `shown` before it is joined in; `q` already has.
  const auto line = [&](const std::string& what) {
    return "ZLM installer worker: " + shown(ticket) + what;
  };
  const auto log = [&](const std::string& what) { installer_logger()->error("{}", line(what)); };
  // A state the bus would not take: the publication has said so already.
  if (e.kind() == EK::Stopped) return Error(Kind::PublisherMissing);
  // A refused package and an outcome not seen read as the client reads them (install_end); the
  // gateway hears the registration's error for both.
  const common::zlm::InstallEnd end = common::zlm::install_end(f);
  // Three log lines share one answer: refused before it was placed, refused while the installed
  // version stays, or refused after the package was installed. The difference shows only in the
  // log, as `AddZelk` carries no text.
  if (end.outcome == common::zlm::InstallOutcome::Refused) {
    if (end.judged) {
      log(" refused the package for query: " + q + " before placing it: " + shown(end.why) +
          (end.installed_version_kept ? ". The installed version is kept."
                                      : ". It is not installed."));
    } else if (end.installed_version_kept) {
      log(" failed to replace the BLOB of the installed version for query: " + q +
          ". Received error: " + shown(text));
    } else {
      log(" failed to add the installed package for query: " + q +
          " to the blob manager's index. Received error: " + shown(end.why));
    }
    return Error(Kind::AddZelk);
  }
  if (end.outcome == common::zlm::InstallOutcome::RemovalUnderWay) {
    log(" found the BLOB of the installed version being removed for query: " + q +
        ". The new version is not installed; the removal goes on. Received error: " + shown(text));
    return Error(Kind::AddZelk);
  }
  if (end.outcome == common::zlm::InstallOutcome::NotSeen) {
    log(" did not see the outcome of the installed package's registration for query: " + q +
        ". Its outcome is not known yet: the BLOB records decide it at the next start. "
        "Received error: " +
        shown(text));
    return Error(Kind::AddZelk);
  }
  switch (f.step) {
    case InstallStep::Query:
      // Every case returns, the default included, so control cannot run on into Choose.
      switch (e.kind()) {
        case EK::NoIdentity:
          log(" failed to get download links for query: " + q + ". The WhoAmI object is missing.");
          return Error(Kind::WhoAmIMissing);
        case EK::RegistryRequest: {
          // The client's own error is preferred, because the `Client` row puts "API client error:
          // " before it. If the source is missing or of another type, the pipeline's whole text
          // stands in.
          const auto* api = e.source_as<common::clients::ApiClientError>();
          const std::string why = api != nullptr ? api->display() : text;
          log(" failed to get download links for query: " + q + ". Received error: " + shown(why));
          return Error(Kind::Client, why);
        }
        case EK::RegistryUnauthorized:
          log(" failed to authenticate with the server while getting download links for query: " +
              q + " and has exhausted all of its retry attempts.");
          return Error(Kind::Auth);
        case EK::RegistryServerError:
          log(" got an unexpected response (" + e.arg(0) +
              ") from the server while getting download links for query: " + q +
              " and has exhausted all of its retry attempts.");
          return Error(Kind::Server);
        case EK::NotFound:
          installer_logger()->warn("{}",
                                   line(" did not find any download links for query: " + q + "."));
          log(" was unable to fetch download info for query: " + q);
          return Error(Kind::DownloadInfoMissing);
        // The remaining kinds of this step are answered as a bad payload, with the detail taken
        // from the second argument. A new kind for this step needs its own case unless it carries
        // its detail there.
        default:
          log(" got an unexpected payload from the server while\n" + std::string(20, ' ') +
              "getting download links for query: " + q + ". Received error: " + shown(e.arg(1)));
          return Error(Kind::InvalidPayload, e.arg(1));
      }
    case InstallStep::Choose:
      if (e.kind() == EK::NoSupportedArtifacts) {
        // The specs are collected in two shapes. For v2 and v1 the log shows v2,v1 while the error
        // shows ["v2", "v1"], quoted and escaped by `no_supported_artifacts`.
        std::vector<std::string> specs;
        std::string joined;
        for (const auto& spec : e.args()) {
          specs.push_back(spec.display());
          joined += (joined.empty() ? "" : ",") + spec.display();
        }
        log(" was unable to find a supported artifact for query: " + q +
            ". The reported available specs were: " + shown(joined) +
            ". None of which are supported! Please make sure your installation of zelkd is "
            "compatible and up to date.");
        return Error::no_supported_artifacts(specs);
      }
      if (e.kind() == EK::UnsupportedHashAlgorithm) {
        log(" was unable to find a supported hash algorithm to verify\n" + std::string(16, ' ') +
            "the artifact for query: " + q +
            ". Please make sure your installation of zelkd is compatible and up to date.");
        return Error(Kind::NoSupportedHashAlgorithm, e.arg(0));
      }
      // Whatever is neither of the two kinds above is taken for an unsafe install path, whose
      // first argument is the refused value.
      log(" got an install path from the registry that is not safe for query: " + q +
          ". Received error: " + shown(text));
      return Error(Kind::UnsafePath, e.arg(0));
    case InstallStep::Download:
      // Three answers for one step: no stream could be opened, the stream gave no length, and, for
      // the rest, an `IoError` that covers a transfer broken off midway.
      if (e.kind() == EK::DownloadRefused) {
        const auto* d = e.source_as<common::clients::DownloaderError>();
        const std::string why = d != nullptr ? d->display() : text;
        log(" was unable to create a downloader stream for query: " + q +
            ". Received error: " + shown(why));
        return Error(Kind::Downloader, why);
      }
      if (e.kind() == EK::NoContentLength) {
        log(" was unable to compute the content length for the downloader stream on query: " + q +
            ".");
        return Error(Kind::InvalidContentLength);
      }
      log(" was unable to download the ZLM object associated with the query: " + q +
          ". Received error: " + shown(text) + ".");
      return Error(Kind::IoError, text);
    case InstallStep::Verify:
      // A removal that failed after a mismatch is answered without a line of its own.
      if (e.kind() != EK::IncorrectHash) return Error(Kind::IoError, text);
      log(" computed a different hash (" + e.arg(0) + ") for query: " + q +
          " than what was provided by the server (" + shown(e.arg(1)) +
          "). Unable to verify the artifact was not tampered with.");
      return Error(Kind::IncorrectHash);
    case InstallStep::Decompress:
      log(" failed to decompress the downloaded artifact for query: " + q +
          ". Received error: " + shown(text));
      return Error(Kind::IoError, text);
    case InstallStep::Unpack:
      // Both cases give the same `Unpack` error, whose message is fixed; the cause is found only
      // in the log.
      if (e.kind() == EK::NoPackageDirectory) {
        log(" unpacked the decompressed artifact for query: " + q +
            " into a destination that does not exist.");
      } else {
        log(" failed to unpack the decompressed artifact for query: " + q +
            ". Received error: " + shown(text));
      }
      return Error(Kind::Unpack);
    // Only failures that `install_end` did not count as a refusal get here, so this is a ZELK file
    // that could not be read, not a package that was turned down.
    case InstallStep::Judge:
      log(" failed to read the ZELK file of the unpacked artifact for query: " + q +
          ". Received error: " + shown(text));
      return Error(Kind::IoError, text);
    case InstallStep::Place:
      log(" failed to install the unpacked artifact for query: " + q +
          ". Received error: " + shown(text));
      return Error(Kind::Install);
    case InstallStep::Register:
      break;
  }
  // Reached by a Register failure that matched none of the outcomes above. The wrapped error is
  // shown if there is one, else the pipeline's text. Standing after the switch, it also answers
  // for a step the switch does not list.
  log(" failed to add the installed package for query: " + q +
      " to the blob manager's index. Received error: " +
      shown(e.source() != nullptr ? e.source()->display() : text));
  return Error(Kind::AddZelk);
}

}  // namespace zelkd::core::transponder::zlm
