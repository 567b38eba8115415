#pragma once
// `zelk install QUERY`: asks the registry for the package, downloads the newest artifact this build
// supports into the package stage (progress on a terminal), checks its BLAKE3 digest, unpacks it,
// places it in the package index and registers it with the daemon. Every way it can fail ends with
// an error, so the process exits non-zero.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <string>

#include "cli/commands/error.hpp"
#include "cli/core/daemon/daemon_client.hpp"
#include "common/clients/retry_policy.hpp"
#include "common/zlm/download.hpp"
#include "common/zlm/package.hpp"

namespace cli::commands {

struct InstallSettings {
  common::zlm::PackageRoots roots;
  common::zlm::UnpackLimits limits;
  // The largest artifact a download takes.
  std::uint64_t max_download_bytes = common::zlm::kDefaultMaxDownloadBytes;
  // Attempts of the registry query and the pauses between them.
  common::clients::RetryPolicy retry = common::clients::kRegistryQueryRetry;
  // Where progress lines go (only when it is a terminal).
  int progress_fd = 2;
};

boost::asio::awaitable<std::expected<void, CommandsError>> install(
    const core::daemon::DaemonClient& client, const std::string& api_url, const std::string& query,
    InstallSettings settings = {});

}  // namespace cli::commands
