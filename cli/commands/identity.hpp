#pragma once
// The identity subcommands: `whoami` shows the daemon's identity, `login` obtains one (with a login
// key from the API server, or with a one-time code over the gateway's login web socket) and hands
// it to the daemon, `logout` removes it (after deleting the host at the API server when asked). No
// token ever reaches standard output or an error text.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "cli/commands/error.hpp"
#include "cli/core/daemon/daemon_client.hpp"
#include "common/clients/api_client.hpp"
#include "common/objects/whoami/whoami.hpp"

namespace cli::commands {

using IdentityOutcome = std::expected<void, CommandsError>;

// An API client for the API base URL text, or InvalidArgument("api_url") when it is not a URL.
std::expected<common::clients::ApiClient, CommandsError> api_client(const std::string& api_url);

// What an API client failure means to the user. The error's own text is not shown: it may quote
// the server's answer.
CommandsError api_error(const common::clients::ApiClientError& e);

// The daemon's identity from its GET "/whoami" answer: none for a null body.
std::expected<std::optional<common::objects::whoami::WhoAmI>, CommandsError> read_daemon_whoami(
    core::daemon::Result answer);

boost::asio::awaitable<IdentityOutcome> whoami(const core::daemon::DaemonClient& client);

// `retry_pause` is the wait between two attempts of the host deletion.
boost::asio::awaitable<IdentityOutcome> logout(
    const core::daemon::DaemonClient& client, const std::string& api_url, bool delete_host,
    std::chrono::milliseconds retry_pause = std::chrono::milliseconds(250));

boost::asio::awaitable<IdentityOutcome> login(const core::daemon::DaemonClient& client,
                                              const std::string& api_url, const std::string& ws_url,
                                              const std::string& code_url,
                                              const std::optional<std::string>& key);

}  // namespace cli::commands
