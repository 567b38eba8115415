#include "cli/commands/install.hpp"

#include <unistd.h>

#include <iostream>
#include <optional>
#include <vector>

#include "cli/commands/commands.hpp"
#include "cli/commands/identity.hpp"
#include "cli/core/pretty/pretty.hpp"
#include "cli/core/pretty/progress.hpp"
#include "common/json/reader.hpp"
#include "common/objects/blob/blob.hpp"
#include "common/text/utf8.hpp"
#include "common/zlm/registrar.hpp"

namespace cli::commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::objects::registry::ArtifactInfo;
using common::objects::registry::DownloadInfo;
using common::zlm::InstallFailure;
using common::zlm::InstallState;
using common::zlm::InstallStep;
using common::zlm::ZlmErrorKind;
using core::daemon::DaemonClient;
using Outcome = std::expected<void, CommandsError>;

// An install's failure; its text may quote the registry, so it is shown escaped.
CommandsError install_failed(const std::string& why) {
  return CommandsError::install_failed(common::text::escape_control_characters(why));
}

// A failed download, decompression, unpacking or placement: "IO operation failed: " and the error,
// escaped.
CommandsError io_failed(const std::string& error) {
  return CommandsError::io_failed(common::text::escape_control_characters(error));
}

class Printer {
 public:
  Printer() : colour_(core::pretty::colour_enabled(STDOUT_FILENO)) {}
  // Every value shown in bold comes from outside (the registry, the query, a path): its control
  // characters are shown escaped, so none can drive the terminal.
  std::string bold(const std::string& text) const {
    const std::string shown = common::text::escape_control_characters(text);
    return colour_ ? "\x1b[1m" + shown + "\x1b[0m" : shown;
  }
  void line(const std::string& text = {}) const { std::cout << text << "\n" << std::flush; }

 private:
  bool colour_;
};

// The client's side of the install pipeline: the identity comes from the
// daemon, progress goes to the terminal, lines to standard output, BLOBs to the daemon.
class ClientSink final : public common::zlm::InstallSink {
 public:
  ClientSink(const DaemonClient& client, const Printer& out, int progress_fd)
      : client_(client), out_(out), progress_fd_(progress_fd) {}

  asio::awaitable<std::optional<std::string>> access_token() override {
    auto whoami = read_daemon_whoami(co_await client_.get_whoami_with_tokens());
    if (!whoami) {
      // A daemon that could not be reached, or whose answer was no identity record, is said as it
      // is: only a daemon that answered "no identity" means not logged in.
      daemon_error_.emplace(std::move(whoami.error()));
      co_return std::nullopt;
    }
    if (!*whoami) co_return std::nullopt;
    co_return (*whoami)->access_token;
  }

  asio::awaitable<bool> enter(InstallState state) override {
    end_bar();
    if (state == InstallState::Decompressing)
      bar_.emplace("Decompressing", std::nullopt, "B", progress_fd_);
    if (state == InstallState::Installing)
      bar_.emplace("Installing", std::nullopt, "Files", progress_fd_);
    co_return true;
  }

  void answered(const DownloadInfo& info) override {
    // Listed as the registry sent them; choosing the artifact sorts the list.
    specs_.clear();
    for (const auto& a : info.version.artifacts) specs_.push_back(a.spec);
  }

  void chosen(const DownloadInfo& info, const ArtifactInfo& artifact) override {
    package_ = info.package_name();
    named_ = out_.bold(package_) + " " + out_.bold(info.version.version) +
             " (Spec: " + out_.bold(artifact.spec) + ")";
    out_.line();
    out_.line("Installing " + named_ + ".");
    out_.line();
  }

  asio::awaitable<void> downloaded(std::uint64_t received, std::uint64_t total) override {
    if (!bar_) bar_.emplace("Downloading", total, "B", progress_fd_);
    bar_->set(received);
    co_return;
  }

  void decoded(std::uint64_t bytes) override {
    if (bar_) bar_->set(bytes);
  }
  void placed(std::uint64_t files) override {
    if (bar_) bar_->set(files);
  }

  // Nothing is printed here: the success line waits for the install's end, and every other end
  // is told once, by `failure`. A refused registration (an answer the registrar's one table of
  // refusals holds, common/zlm/registrar.hpp: the package or the request is at fault, and nothing
  // was registered) is the command's failure. The daemon replaces the BLOB of the version this
  // one took the place of. An exchange that broke off after it was sent (a dropped connection, a
  // time-out, the daemon stopping) is no refusal, nor is any other failure of the daemon's (a
  // store that failed, an add whose task ended before it answered): the daemon may have
  // registered the version, and only its records can tell. The command is never cancelled while
  // it installs, so the sink outlives the registration.
  asio::awaitable<common::zlm::Registration> register_package(
      fs::path dir, common::objects::blob::AddBlobOptions options) override {
    end_bar();
    auto answer = co_await client_.add(dir.string(), options);
    if (!answer && answer.error().kind() == core::daemon::HttpWrapperError::Kind::Http) {
      co_return std::unexpected(
          common::zlm::NotRegistered{.refused = false, .reason = answer.error().display()});
    }
    bool refused = !answer;
    bool removal = false;
    if (answer && !answer->success()) {
      const auto error = error_answer(*answer);
      const common::zlm::RegistrarAnswer read{
          .status = answer->status, .code = error.code, .message = error.message};
      refused = common::zlm::registrar_refused(read);
      removal = common::zlm::registrar_met_removal(read);
    }
    auto registered = commands::answered(std::move(answer));
    if (registered) co_return common::zlm::Registration{};
    if (!refused) {
      co_return std::unexpected(common::zlm::NotRegistered{
          .refused = false,
          .reason = "the daemon failed: " + registered.error().args().front().display()});
    }
    refused_.emplace(std::move(registered.error()));
    co_return std::unexpected(common::zlm::NotRegistered{
        .refused = true, .removal_under_way = removal, .reason = "the daemon refused it"});
  }

  // The success line, once the daemon has registered the installed version.
  void installed(const fs::path& dir) {
    end_bar();
    out_.line();
    out_.line("Successfully installed " + out_.bold(package_) + " into " + out_.bold(dir.string()));
    out_.line();
  }

  // The lines and the error for the way the install ended: the pipeline's one reading of it says
  // whether the package was refused (and what the target kept) or the outcome was not seen; only
  // an install that failed on its way is told by its step.
  CommandsError failure(const InstallFailure& f, const std::string& query) {
    end_bar();
    const common::zlm::ZlmError& e = f.error;
    const common::zlm::InstallEnd end = common::zlm::install_end(f);
    const std::string package = common::text::escape_control_characters(package_);
    if (end.outcome == common::zlm::InstallOutcome::Refused) {
      // Refused by the daemon, its answer is the error; refused before it was placed, the
      // judgment is. A registration that never reached the daemon registered nothing either, but
      // nothing refused it.
      const bool unreached = refused_ && refused_->kind() == CommandsError::Kind::DaemonUnreachable;
      std::string context;
      if (end.installed_version_kept) {
        context = (end.judged ? "The new version of " + package + " was refused"
                   : unreached
                       ? "The daemon could not be reached to register the new version of " + package
                       : "The daemon refused the new version of " + package) +
                  "; the installed version is kept.";
      } else {
        context =
            (end.judged  ? "The package " + package + " was refused"
             : unreached ? "The daemon could not be reached to register the package " + package
                         : "The daemon refused the package " + package) +
            ", so it is not installed.";
      }
      if (refused_ && !end.judged) return std::move(*refused_).with_context(std::move(context));
      return install_failed(end.why).with_context(std::move(context));
    }
    if (end.outcome == common::zlm::InstallOutcome::RemovalUnderWay) {
      std::string context = "The installed version of " + package +
                            " is being removed, so the new version is not installed either; "
                            "install it again once that removal has ended.";
      if (refused_) return std::move(*refused_).with_context(std::move(context));
      return install_failed(end.why).with_context(std::move(context));
    }
    if (e.kind() == ZlmErrorKind::RemovedAfterRegistration) {
      return install_failed(e.display())
          .with_context("The daemon registered " + package +
                        ", and it was removed again before the install ended.");
    }
    if (end.outcome == common::zlm::InstallOutcome::NotSeen) {
      return install_failed(e.display())
          .with_context(
              "Whether the daemon registered the package is not known yet: it decides from its "
              "records, at its next start at the latest.");
    }
    switch (f.step) {
      case InstallStep::Query:
        switch (e.kind()) {
          case ZlmErrorKind::NoIdentity:
            if (daemon_error_) return std::move(*daemon_error_);
            return CommandsError::of(CommandsError::Kind::NotLoggedIn);
          case ZlmErrorKind::RegistryRequest:
            if (const auto* api = e.source_as<common::clients::ApiClientError>())
              return api_error(*api);
            return CommandsError::of(CommandsError::Kind::ApiRequestFailed);
          case ZlmErrorKind::RegistryUnauthorized:
            return CommandsError::of(CommandsError::Kind::AuthenticationFailed);
          case ZlmErrorKind::NotFound:
            out_.line();
            out_.line(out_.bold(query) + " was not found in the ZLM index.");
            out_.line();
            return install_failed(query + " was not found");
          default:
            return CommandsError::of(CommandsError::Kind::ApiRequestFailed);
        }
      case InstallStep::Choose:
        return refused_choice(e, query);
      case InstallStep::Download:
        if (e.kind() == ZlmErrorKind::DownloadRefused) {
          out_.line("Failed to download " + named_ + ": The server refused the request.");
          out_.line();
          const auto* d = e.source_as<common::clients::DownloaderError>();
          return install_failed(d != nullptr ? d->display() : e.display());
        }
        if (e.kind() == ZlmErrorKind::NoContentLength) {
          out_.line("Failed to download " + named_ + ": The server returned a malformed header.");
          out_.line();
          return install_failed("the artifact's answer has no valid Content-Length");
        }
        return io_failed(e.display());
      case InstallStep::Verify:
        if (e.kind() != ZlmErrorKind::IncorrectHash) return io_failed(e.display());
        out_.line();
        out_.line("The artifact received from the server does not have the correct hash digest.");
        out_.line();
        out_.line("Expected hash: " + out_.bold(e.arg(1)));
        out_.line("Actual hash: " + out_.bold(e.arg(0)));
        out_.line();
        return install_failed("the artifact's digest does not match");
      case InstallStep::Unpack:
        if (e.kind() == ZlmErrorKind::NoPackageDirectory) {
          out_.line();
          out_.line("Failed to unpack " + out_.bold(package_) +
                    " into the local ZLM package index stage.");
          out_.line();
          return install_failed("the archive of " + package_ + " holds no package directory");
        }
        return io_failed(e.display());
      case InstallStep::Decompress:
      case InstallStep::Judge:
      case InstallStep::Place:
      case InstallStep::Register:
        break;
    }
    return io_failed(e.display());
  }

  void end_bar() {
    if (bar_) bar_->finish();
    bar_.reset();
  }

 private:
  // No supported spec, another digest algorithm, or an unsafe install path.
  CommandsError refused_choice(const common::zlm::ZlmError& e, const std::string& query) {
    if (e.kind() == ZlmErrorKind::UnsafePathComponent)
      return CommandsError::of(CommandsError::Kind::UnsafePath, e.arg(0));
    out_.line();
    if (e.kind() == ZlmErrorKind::NoSupportedArtifacts) {
      std::string joined;
      for (const auto& s : specs_) joined += (joined.empty() ? "" : ",") + s;
      out_.line(out_.bold(query) + " is only available in the following artifact specifications: " +
                out_.bold(joined) + ".");
      out_.line();
      out_.line("None of the above are supported by the version of " + out_.bold("zelk") +
                " installed on this system.");
    } else {
      out_.line("Artifact hash algorithm: " + out_.bold(e.arg(0)) +
                " is not supported by the version of " + out_.bold("zelk") +
                " installed on this system.");
      out_.line();
    }
    out_.line("Please update " + out_.bold("zelk") + " to a newer version and try again.");
    out_.line();
    if (e.kind() == ZlmErrorKind::NoSupportedArtifacts)
      return install_failed("no artifact of " + query + " is supported");
    return install_failed("the hash algorithm " + e.arg(0) + " is not supported");
  }

  const DaemonClient& client_;
  const Printer& out_;
  int progress_fd_;
  std::optional<core::pretty::ProgressBar> bar_;
  std::vector<std::string> specs_;
  std::string package_;
  std::string named_;
  // The daemon's own refusal (of the old BLOB's removal or of the registration).
  std::optional<CommandsError> refused_;
  // Why the identity could not be asked for: the daemon was not reached, or did not answer with
  // one.
  std::optional<CommandsError> daemon_error_;
};

}  // namespace

asio::awaitable<Outcome> install(const DaemonClient& client, const std::string& api_url,
                                 const std::string& query, InstallSettings settings) {
  const Printer out;
  auto api = api_client(api_url);
  if (!api) co_return std::unexpected(std::move(api.error()));
  // What an install cut short (of this program or of the daemon) left in the index goes first, one
  // line each on standard error. A version moved aside is left to the daemon, whose BLOB records
  // say where it belongs.
  if (auto cleared = co_await common::zlm::clear_leftovers(settings.install.index_dir); cleared) {
    for (const auto& leftover : *cleared)
      std::cerr << common::zlm::describe_leftover(leftover) << "\n" << std::flush;
  }
  ClientSink sink(client, out, settings.progress_fd);
  auto installed = co_await common::zlm::install(*api, query, sink, std::move(settings.install));
  if (!installed) co_return std::unexpected(sink.failure(installed.error(), query));
  sink.installed(installed->dir);
  out.line("Please type: " + out.bold("zelk start " + installed->info.package_name()) +
           " to run it.");
  out.line();
  co_return Outcome{};
}

}  // namespace cli::commands
