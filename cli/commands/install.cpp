#include "cli/commands/install.hpp"

#include <unistd.h>

#include <iostream>
#include <optional>
#include <variant>
#include <vector>

#include "cli/commands/commands.hpp"
#include "cli/commands/identity.hpp"
#include "cli/core/pretty/pretty.hpp"
#include "cli/core/pretty/progress.hpp"
#include "common/json/reader.hpp"
#include "common/objects/blob/blob.hpp"
#include "common/objects/blob/options.hpp"
#include "common/sync/timer.hpp"
#include "common/text/utf8.hpp"
#include "common/zlm/download.hpp"

namespace cli::commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::clients::ApiClient;
using common::clients::ApiFailure;
using common::clients::ApiSuccess;
using common::objects::registry::ArtifactInfo;
using common::objects::registry::DownloadInfo;
using common::zlm::ZlmObject;
using core::daemon::DaemonClient;
using Outcome = std::expected<void, CommandsError>;

// An install's failure; its text may quote the registry, so it is shown escaped.
CommandsError install_failed(const std::string& why) {
  return CommandsError::install_failed(common::text::escape_control_characters(why));
}

// A failed download, decompression, unpacking or placement: "IO operation failed: " and the error
// (Parts 8.105, 8.106), escaped.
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

// The registry's answer for the query: the record, none (404), or the command's error.
asio::awaitable<std::expected<std::optional<DownloadInfo>, CommandsError>> get_download_links(
    const DaemonClient& client, const ApiClient& api, const std::string& query,
    const common::clients::RetryPolicy& retry) {
  using Answer = std::expected<std::optional<DownloadInfo>, CommandsError>;
  for (int attempt = 1;; ++attempt) {
    auto whoami = read_daemon_whoami(co_await client.get_whoami_with_tokens());
    if (!whoami || !*whoami) co_return Answer(std::unexpect, CommandsError::of(CommandsError::Kind::NotLoggedIn));
    auto answer = co_await api.get_download_links((*whoami)->access_token, query);
    if (!answer) co_return Answer(std::unexpect, api_error(answer.error()));
    if (auto* ok = std::get_if<ApiSuccess<DownloadInfo>>(&*answer))
      co_return Answer(std::optional<DownloadInfo>(std::move(ok->data)));
    const unsigned status = std::get<ApiFailure>(*answer).status;
    if (status == 404) co_return Answer(std::optional<DownloadInfo>{});
    const auto reason = common::clients::retry_reason_of_status(status);
    if (!reason)
      co_return Answer(std::unexpect, CommandsError::of(CommandsError::Kind::ApiRequestFailed));
    const auto pause = retry.pause_after(attempt, *reason);
    if (!pause) {
      const bool auth = *reason == common::clients::RetryReason::Unauthorized;
      co_return Answer(std::unexpect, CommandsError::of(auth ? CommandsError::Kind::AuthenticationFailed
                                                            : CommandsError::Kind::ApiRequestFailed));
    }
    co_await common::sync::sleep(*pause);
  }
}

asio::awaitable<std::expected<ZlmObject, CommandsError>> download_to_zlm_object(
    common::clients::DownloaderStream& stream, std::uint64_t total, const InstallSettings& settings) {
  core::pretty::ProgressBar bar("Downloading", total, "B", settings.progress_fd);
  common::zlm::ChunkFn on_chunk = [&bar](std::uint64_t received) -> asio::awaitable<void> {
    bar.set(received);
    co_return;
  };
  auto object = co_await common::zlm::download_to_object(
      stream, total, settings.roots.stage(), settings.max_download_bytes, std::move(on_chunk));
  bar.finish();
  if (!object) co_return std::unexpected(io_failed(object.error().display()));
  co_return std::move(*object);
}

// Removes the BLOBs the daemon keeps for the canonical `target`, so the new version's record
// replaces theirs instead of being refused beside them. A daemon that cannot be asked is left to
// the registration.
asio::awaitable<Outcome> remove_blobs_of(const DaemonClient& client, const fs::path& target) {
  auto listed = answered(co_await client.list());
  if (!listed) co_return Outcome{};
  auto value = common::json::parse_last_wins(listed->body);
  if (!value) co_return Outcome{};
  auto blobs = common::objects::blob::read_blobs(*value);
  if (!blobs) co_return Outcome{};
  for (const auto& blob : *blobs) {
    if (blob.path.lexically_normal() != target.lexically_normal()) continue;
    auto removed = answered(co_await client.remove(blob.id));
    if (!removed) {
      co_return std::unexpected(std::move(removed.error())
                                    .with_context("Failed to replace the BLOB " + blob.id +
                                                  " of the installed version."));
    }
  }
  co_return Outcome{};
}

asio::awaitable<Outcome> unpack_place_register(const DaemonClient& client, ZlmObject downloaded,
                                               const DownloadInfo& info, const ArtifactInfo& artifact,
                                               const fs::path& target,
                                               const InstallSettings& settings, const Printer& out) {
  const std::string package = info.package_name();
  std::optional<common::zlm::ZlmError> failure;
  std::optional<ZlmObject> archive;
  {
    core::pretty::ProgressBar bar("Decompressing", std::nullopt, "B", settings.progress_fd);
    auto decoded = co_await common::zlm::decompress(downloaded, settings.roots, settings.limits,
                                                    [&bar](std::uint64_t n) { bar.set(n); });
    bar.finish();
    if (!decoded) {
      (void)co_await std::move(downloaded).remove();
      co_return std::unexpected(io_failed(decoded.error().display()));
    }
    archive.emplace(std::move(*decoded));
  }
  auto unpacked = co_await common::zlm::unpack(*archive, settings.roots, settings.limits);
  if (!unpacked) {
    (void)co_await std::move(*archive).remove();
    co_return std::unexpected(io_failed(unpacked.error().display()));
  }
  if (!unpacked->package_dir) {
    (void)co_await common::zlm::remove_tree(unpacked->unpack_dir);
    out.line();
    out.line("Failed to unpack " + out.bold(package) + " into the local ZLM package index stage.");
    out.line();
    co_return std::unexpected(
        install_failed("the archive of " + package + " holds no package directory"));
  }

  std::optional<common::zlm::Placement> placement;
  {
    core::pretty::ProgressBar bar("Installing", std::nullopt, "Files", settings.progress_fd);
    auto prepared = co_await common::zlm::prepare_placement(*unpacked->package_dir, target,
                                                            [&bar](std::uint64_t n) { bar.set(n); });
    bar.finish();
    if (!prepared) failure = prepared.error();
    else placement.emplace(std::move(*prepared));
  }
  (void)co_await common::zlm::remove_tree(unpacked->unpack_dir);
  if (failure) co_return std::unexpected(io_failed(failure->display()));
  // The old version is moved aside (not deleted) while its BLOB goes, and comes back if it stays.
  std::optional<CommandsError> refused;
  common::zlm::ReleaseOld release_old =
      [&client, &refused](const fs::path& canonical) -> asio::awaitable<std::expected<void, std::string>> {
    auto replaced = co_await remove_blobs_of(client, canonical);
    if (replaced) co_return std::expected<void, std::string>{};
    refused.emplace(std::move(replaced.error()));
    co_return std::unexpected(std::string("the daemon kept the BLOB"));
  };
  if (auto committed = co_await common::zlm::commit_placement(std::move(*placement), release_old);
      !committed) {
    if (refused) co_return std::unexpected(std::move(*refused));
    co_return std::unexpected(io_failed(committed.error().display()));
  }

  out.line();
  out.line("Successfully installed " + out.bold(package) + " into " + out.bold(target.string()));
  out.line();
  auto options = common::objects::blob::AddBlobOptionsBuilder()
                     .registry_id(info.registry_id)
                     .cascade_delete(true)
                     .build();
  auto registered = answered(co_await client.add(target.string(), options));
  if (!registered) {
    co_return std::unexpected(std::move(registered.error())
                                  .with_context("The package is installed, but the daemon did not "
                                                "register it."));
  }
  out.line("Please type: " + out.bold("zelk start " + package) + " to run it.");
  out.line();
  co_return Outcome{};
}

}  // namespace

asio::awaitable<Outcome> install(const DaemonClient& client, const std::string& api_url,
                                 const std::string& query, InstallSettings settings) {
  const Printer out;
  auto api = api_client(api_url);
  if (!api) co_return std::unexpected(std::move(api.error()));
  auto found = co_await get_download_links(client, *api, query, settings.retry);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) {
    out.line();
    out.line(out.bold(query) + " was not found in the ZLM index.");
    out.line();
    co_return std::unexpected(install_failed(query + " was not found"));
  }
  DownloadInfo info = std::move(**found);
  // Listed as the registry sent them; choosing the artifact sorts the list.
  std::vector<std::string> specs;
  for (const auto& a : info.version.artifacts) specs.push_back(a.spec);
  auto artifact = info.version.get_latest_supported_artifact();
  if (!artifact) {
    std::string joined;
    for (const auto& s : specs) joined += (joined.empty() ? "" : ",") + s;
    out.line();
    out.line(out.bold(query) + " is only available in the following artifact specifications: " +
             out.bold(joined) + ".");
    out.line();
    out.line("None of the above are supported by the version of " + out.bold("zelk") +
             " installed on this system.");
    out.line("Please update " + out.bold("zelk") + " to a newer version and try again.");
    out.line();
    co_return std::unexpected(
        install_failed("no artifact of " + query + " is supported"));
  }
  if (artifact->algorithm != "blake3") {
    out.line();
    out.line("Artifact hash algorithm: " + out.bold(artifact->algorithm) +
             " is not supported by the version of " + out.bold("zelk") + " installed on this system.");
    out.line();
    out.line("Please update " + out.bold("zelk") + " to a newer version and try again.");
    out.line();
    co_return std::unexpected(install_failed(
        "the hash algorithm " + artifact->algorithm + " is not supported"));
  }
  // The install directory is settled before anything is written.
  auto target = common::zlm::package_target(settings.roots.index_dir, artifact->spec, info);
  if (!target) co_return std::unexpected(CommandsError::of(CommandsError::Kind::UnsafePath, target.error().arg(0)));

  const std::string package = info.package_name();
  const std::string version = info.version.version;
  const std::string named = out.bold(package) + " " + out.bold(version) + " (Spec: " +
                            out.bold(artifact->spec) + ")";
  out.line();
  out.line("Installing " + named + ".");
  out.line();

  auto started = co_await api->downloader().download(artifact->url);
  if (!started) {
    out.line("Failed to download " + named + ": The server refused the request.");
    out.line();
    co_return std::unexpected(install_failed(started.error().display()));
  }
  const auto total = started->content_length();
  if (!total) {
    out.line("Failed to download " + named + ": The server returned a malformed header.");
    out.line();
    co_return std::unexpected(
        install_failed("the artifact's answer has no valid Content-Length"));
  }
  auto object = co_await download_to_zlm_object(*started, *total, settings);
  if (!object) co_return std::unexpected(std::move(object.error()));

  const std::string digest = object->hash();
  if (digest != artifact->digest) {
    out.line();
    out.line("The artifact received from the server does not have the correct hash digest.");
    out.line();
    out.line("Expected hash: " + out.bold(artifact->digest));
    out.line("Actual hash: " + out.bold(digest));
    out.line();
    if (auto removed = co_await std::move(*object).remove(); !removed)
      co_return std::unexpected(io_failed(removed.error().display()));
    co_return std::unexpected(install_failed("the artifact's digest does not match"));
  }
  co_return co_await unpack_place_register(client, std::move(*object), info, *artifact, *target,
                                           settings, out);
}

}  // namespace cli::commands
