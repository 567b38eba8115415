#pragma once
// `zelk install QUERY`: the package install pipeline (common/zlm/install.hpp) with the client's
// front-end: the identity comes from the daemon, progress goes to standard error on a terminal, the
// lines to standard output, and the installed package is registered with
// the daemon. Every way it can fail ends with an error, so the process exits non-zero.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "cli/commands/error.hpp"
#include "cli/core/daemon/daemon_client.hpp"
#include "common/zlm/install.hpp"

namespace cli::commands {

struct InstallSettings {
  // Roots, limits, the download cap, the stall limit and the registry query's retry policy; no
  // gate: the client's one install takes its turn through a gate of its own.
  common::zlm::InstallSettings install;
  // Where progress lines go (only when it is a terminal).
  int progress_fd = 2;
};

boost::asio::awaitable<std::expected<void, CommandsError>> install(
    const core::daemon::DaemonClient& client, const std::string& api_url, const std::string& query,
    InstallSettings settings = {});

}  // namespace cli::commands
