#pragma once
// One package install, written once for both programs: the registry query with its retries, the
// choice of the artifact, the digest algorithm's and the install directory's checks, the package's
// turn (install_gate.hpp), the download (failed when it stalls), hashed, decoded and unpacked as
// one stream beside the target (nothing counts before the digest is found right), a judgment of the
// package as the daemon reads it (a package it would refuse is never placed), placement in the
// package index (every file on disk first, then swapped with an older version in one step) and the
// registration, in place of the older version's BLOB, before anything of the older version goes
// (a refusal swaps back; a lost answer leaves both for the daemon to decide from its records).
//
// A front-end gives it a small sink and words what it reports its own way: the client prints lines,
// draws progress and talks to its daemon; the daemon publishes statuses, logs
// and uses its BLOB manager. Every difference between the two is the
// front-end's: the pipeline only says which step ended the install and why (`InstallFailure`).
//
//   ClientSink sink(...);
//   auto installed = co_await common::zlm::install(api, query, sink, settings);
//   if (!installed) word(installed.error().step, installed.error().error);

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/clients/api_client.hpp"
#include "common/clients/retry_policy.hpp"
#include "common/objects/blob/options.hpp"
#include "common/objects/registry/download_info.hpp"
#include "common/zlm/install_gate.hpp"
#include "common/zlm/package.hpp"
#include "common/zlm/zlm_error.hpp"

namespace common::zlm {

// The largest artifact a download takes unless the settings say otherwise.
inline constexpr std::uint64_t kDefaultMaxDownloadBytes = std::uint64_t{1} << 30;  // 1 GiB
// A download makes progress while at least kMinProgressBytes arrive within every stall limit
// spent waiting for the network: a server that sends a byte now and then holds nothing for ever.
inline constexpr std::uint64_t kMinProgressBytes = 1024;
inline constexpr std::chrono::milliseconds kDefaultStallLimit{60'000};
// Well within the 15 minutes after which the daemon forgets an install that has reported nothing.
inline constexpr std::chrono::milliseconds kDefaultWaitingRefresh{5 * 60'000};

struct InstallSettings {
  // The package index. Tests point it into a TempDir.
  std::filesystem::path index_dir{kDefaultIndexDir};
  UnpackLimits limits;
  // The largest artifact a download takes.
  std::uint64_t max_download_bytes = kDefaultMaxDownloadBytes;
  // Attempts of the registry query and the pauses between them.
  common::clients::RetryPolicy retry = common::clients::kRegistryQueryRetry;
  // How long a download may wait for the network without progress (DownloadStalled); the time it
  // waits for its own extraction does not count.
  std::chrono::milliseconds stall_limit = kDefaultStallLimit;
  // The turns of the process's installs, shared by all of them (the daemon's): one install of a
  // package at a time and a few in progress. None: the install takes its turn through a gate of
  // its own, which still waits for an install of the same package in another process.
  std::shared_ptr<InstallGate> gate;
  // How often an install that waits for its package's turn enters Preparing again, so that a
  // front-end which forgets the installs that report nothing for a while keeps a waiting one.
  std::chrono::milliseconds waiting_refresh = kDefaultWaitingRefresh;
};

// The states an install reports through `InstallSink::enter`, in this order; Preparing comes again
// every `waiting_refresh` while the install waits for its package's turn.
enum class InstallState : std::uint8_t { Preparing, Hashing, Decompressing, Installing };

// The step an install ended in, and the error kinds each one ends with:
//   Query      NoIdentity; RegistryRequest (source: the ApiClientError); RegistryUnauthorized;
//              RegistryServerError (args: status text "503 Service Unavailable", status); NotFound
//              (arg: the query); UnexpectedAnswer (args: status text, the body as compact JSON)
//   Choose     NoSupportedArtifacts (args: each offered spec, highest first);
//              UnsupportedHashAlgorithm (arg: the algorithm); UnsafePathComponent
//   Download   DownloadRefused (source: the DownloaderError); NoContentLength; DownloadTooLarge,
//              DownloadBrokeOff, DownloadOverran, DownloadEndedShort, DownloadStalled
//   Verify     IncorrectHash (args: the computed digest, the expected one)
//   Decompress, Unpack  an archive or I/O error; Unpack also NoPackageDirectory
//   Judge      the package refused before anything of it was placed (judge_package, package.hpp):
//              OldVersionKept on a reinstall, the version installed before still at the target
//              with its BLOB, Unregistered on a first install; arg or source: the refusal
//              (NoZelkFile, ZelkNotRegularFile, ZelkUnparsable); an I/O error when the package
//              could not be read
//   Place      an I/O error, also before the download when the package's turn cannot be taken
//              (its lock file); OldVersionKept (a reinstall's registration was refused: the old
//              version is back with its BLOB; arg: the sink's reason)
//   Register   Unregistered (source: the sink's reason, as text): a first install's registration
//              was refused and its version is gone again; OutcomeUnknown (source: why its outcome
//              was not seen: an answer lost, a failure of the registrar's own): it may have
//              happened, and both versions stay as they are (the new one at the target) until the
//              daemon decides from its records; RemovedAfterRegistration (arg: the target): it was
//              registered, then removed from its target before the install ended; RemovalUnderWay
//              (source: the sink's reason): the BLOB of the version it replaces is being removed,
//              that version went back to its removal and the new one is gone (no refusal)
// and in any step Stopped, when the sink refused to enter a state. The Download, Verify,
// Decompress and Unpack ends are told in that order of precedence: a download that broke off or
// an artifact with the wrong digest is reported as such even when its extraction failed first.
enum class InstallStep : std::uint8_t {
  Query,
  Choose,
  Download,
  Verify,
  Decompress,
  Unpack,
  Judge,
  Place,
  Register,
};

struct InstallFailure {
  InstallStep step;
  ZlmError error;
};

// What an install that did not succeed means for the user, read from one table by both front-ends,
// so that each of them words every end as the other does.
enum class InstallOutcome : std::uint8_t {
  // It ended on its way (the registry, the download, the archive, the disk, a stop) before it
  // changed what the target holds.
  Failed,
  // The package was refused: by the install's judgment before anything of it was placed, or by
  // the registrar. Nothing of it is registered, and the target holds what it held before.
  Refused,
  // The registration's outcome was not seen: it may have happened, and only the registrar's
  // records can tell.
  NotSeen,
  // The BLOB of the version installed before is being removed: nothing of the new version is
  // registered or kept, and that removal goes on with the old version (nothing is kept).
  RemovalUnderWay,
};

struct InstallEnd {
  InstallOutcome outcome = InstallOutcome::Failed;
  // Refused: the version installed before is still at the target with its BLOB (a reinstall);
  // false: nothing is installed there (a first install).
  bool installed_version_kept = false;
  // Refused by the install's own judgment of the package rather than by the registrar.
  bool judged = false;
  // Refused, or RemovalUnderWay: why, as text.
  std::string why;

  bool operator==(const InstallEnd&) const = default;
};

InstallEnd install_end(const InstallFailure& failure);

// The package installed: the registry's record (its artifacts sorted by the choice), the artifact
// chosen and the installed directory.
struct Installed {
  common::objects::registry::DownloadInfo info;
  common::objects::registry::ArtifactInfo artifact;
  std::filesystem::path dir;
};

// What an install reports and asks for on its way. Every call comes from the install's own task,
// one at a time.
class InstallSink {
 public:
  virtual ~InstallSink() = default;

  // A copy of the access token for one registry request; none without an identity.
  virtual boost::asio::awaitable<std::optional<std::string>> access_token() = 0;
  // A state of the install; false ends the install (Stopped).
  virtual boost::asio::awaitable<bool> enter(InstallState state) = 0;
  // The registry answered attempt `attempt` with `status` (401, 403 or 5xx); another attempt
  // follows after the policy's pause.
  virtual void retrying(unsigned /*status*/, int /*attempt*/) {}
  // The registry's record as it came, before the artifact is chosen.
  virtual void answered(const common::objects::registry::DownloadInfo& /*info*/) {}
  // The artifact chosen, its install directory settled, before its download starts.
  virtual void chosen(const common::objects::registry::DownloadInfo& /*info*/,
                      const common::objects::registry::ArtifactInfo& /*artifact*/) {}
  // The download has written `received` of `total` bytes (after each chunk).
  virtual boost::asio::awaitable<void> downloaded(std::uint64_t received, std::uint64_t total) = 0;
  // Bytes decoded and files placed so far, for progress.
  virtual void decoded(std::uint64_t /*bytes*/) {}
  virtual void placed(std::uint64_t /*files*/) {}
  // Registers the installed directory as a BLOB, or says why it was not: refused, or its outcome
  // not seen (an answer lost, a failure of the registrar's own: then it may have happened). On a
  // reinstall the BLOB of the version it replaced still names the directory: the registration
  // replaces it, the new record complete before the old one goes; refused, the old version goes
  // back with its BLOB. The awaitable it answers runs to its end even when the install is cancelled
  // meanwhile (the placement waits for its outcome): it must own, or outlive, whatever it uses.
  virtual boost::asio::awaitable<Registration> register_package(
      std::filesystem::path dir, common::objects::blob::AddBlobOptions options) = 0;
};

// The whole install of `query`.
boost::asio::awaitable<std::expected<Installed, InstallFailure>> install(
    const common::clients::ApiClient& api, std::string query, InstallSink& sink,
    InstallSettings settings);

// The install from the registry's record on: everything after the query.
boost::asio::awaitable<std::expected<Installed, InstallFailure>> install_from(
    const common::clients::DownloaderClient& downloader,
    common::objects::registry::DownloadInfo info, InstallSink& sink, InstallSettings settings);

}  // namespace common::zlm
