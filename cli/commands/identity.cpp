/*
 * Carries out the identity commands as coroutines around the daemon, which holds the identity
 * between runs. Answers that carry an identity go through `read_daemon_whoami`, which separates a
 * failure from "nobody is logged in". Login refuses to replace an existing identity, then obtains
 * a new one by key or by code; the key path ends in `store`. Logout can first delete the host at
 * the API server, which needs the tokens the daemon still holds, and only then has the daemon drop
 * them.
 */
#include "cli/commands/identity.hpp"

#include <boost/url/parse.hpp>
#include <iostream>
#include <variant>

#include "cli/commands/commands.hpp"
#include "cli/commands/login_code.hpp"
#include "cli/core/pretty/pretty.hpp"
#include "common/clients/api_client.hpp"
#include "common/json/reader.hpp"
#include "common/objects/host_info/host_info.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/timer.hpp"

namespace cli::commands {
namespace {

namespace asio = boost::asio;
using common::clients::ApiClient;
using common::clients::ApiClientError;
using common::objects::whoami::WhoAmI;
using core::daemon::DaemonClient;

// An empty string gives a blank line; the flush comes once, after the last line.
void print_lines(std::initializer_list<const char*> lines) {
  for (const char* line : lines) std::cout << line << "\n";
  std::cout << std::flush;
}

}  // namespace

std::expected<ApiClient, CommandsError> api_client(const std::string& api_url) {
  auto parsed = boost::urls::parse_uri(api_url);
  if (!parsed) return std::unexpected(CommandsError::invalid_argument("api_url"));
  auto connector = common::clients::HttpsConnector::create();
  if (!connector) return std::unexpected(CommandsError::of(CommandsError::Kind::ApiRequestFailed));
  // `parse_uri` yields a view into `api_url`, so the builder is given an owning `url` copied from
  // it.
  auto built = common::clients::ApiClientBuilder()
                   .https_connector(std::move(*connector))
                   .api_base_url(boost::urls::url(*parsed))
                   .build();
  if (!built) {
    std::cerr << "Failed to build ApiClient\n";
    std::abort();
  }
  return std::move(*built);
}

// What an API client failure means to the user. The error's own text is not shown: it may quote
// the server's answer.
CommandsError api_error(const ApiClientError& e) {
  // Kinds without a case of their own share the general request failure, so a kind added later
  // needs a case here only if the user should be told something more exact.
  switch (e.kind()) {
    case ApiClientError::Kind::InvalidUri:
    case ApiClientError::Kind::ParseError:
      return CommandsError::invalid_argument("api_url");
    case ApiClientError::Kind::InvalidJsonKey:
      return CommandsError::of(CommandsError::Kind::InvalidJsonKey, e.detail());
    default:
      return CommandsError::of(CommandsError::Kind::ApiRequestFailed);
  }
}

namespace {

// Hands the identity to the daemon; its refusal is the command's failure.
asio::awaitable<IdentityOutcome> store(const DaemonClient& client, const WhoAmI& whoami) {
  auto body = whoami.to_json();
  // A record that cannot be written as JSON fails here, before the daemon is asked for anything.
  if (!body) co_return std::unexpected(CommandsError::io_failed("the identity's time is invalid"));
  auto r = answered(co_await client.set_whoami(std::move(*body)));
  if (!r) {
    // The context line says that the daemon turned the identity down, which is true only of a
    // refusal. An unreachable daemon or an unreadable answer is passed on as it is.
    if (r.error().kind() != CommandsError::Kind::DaemonRefused)
      co_return std::unexpected(std::move(r.error()));
    co_return std::unexpected(
        std::move(r.error()).with_context("The daemon did not take the new identity."));
  }
  co_return IdentityOutcome{};
}

// Makes at most five requests with `pause` between them, so the default of 250 ms adds up to 1 s
// of waiting. One counter serves both kinds of retry, and the last status picks the error: 503,
// 503, 401, 401, 401 ends as AuthenticationFailed.
asio::awaitable<IdentityOutcome> exec_delete_host(const DaemonClient& client,
                                                  const std::string& api_url,
                                                  std::chrono::milliseconds pause) {
  auto api = api_client(api_url);
  if (!api) co_return std::unexpected(std::move(api.error()));
  for (int attempt = 1;; ++attempt) {
    // Read again on every attempt, so a retry after 401 or 403 uses the access token the daemon
    // holds by then.
    auto current = read_daemon_whoami(co_await client.get_whoami_with_tokens());
    if (!current || !*current) co_return IdentityOutcome{};
    auto answer = co_await api->delete_host((*current)->host_id, (*current)->access_token);
    // No answer at all from the API client ends the deletion at once; only the statuses below are
    // retried.
    if (!answer) co_return std::unexpected(api_error(answer.error()));
    const unsigned status = std::visit([](const auto& a) -> unsigned { return a.status; }, *answer);
    if (status == 401 || status == 403) {
      if (attempt > 4)
        co_return std::unexpected(CommandsError::of(CommandsError::Kind::AuthenticationFailed));
    } else if (status >= 500 && status <= 599) {
      if (attempt >= 5)
        co_return std::unexpected(CommandsError::of(CommandsError::Kind::ApiRequestFailed));
    } else {
      // Every status other than 401, 403 and 5xx ends the loop without an error, a 404 as well as
      // a 200, and logout goes on.
      co_return IdentityOutcome{};
    }
    co_await common::sync::sleep(pause);
  }
}

}  // namespace

// The result has two layers that callers must test in order: first the expected, for a daemon that
// failed or answered unreadably, then the optional, which is empty when there is no identity.
// Dereferencing twice without both tests is undefined behaviour.
std::expected<std::optional<WhoAmI>, CommandsError> read_daemon_whoami(
    core::daemon::Result answer) {
  auto r = answered(std::move(answer));
  if (!r) return std::unexpected(std::move(r.error()));
  auto value = common::json::parse_last_wins(r->body);
  if (!value) {
    return std::unexpected(
        CommandsError::daemon_answer_unreadable("not JSON (" + value.error().display() + ")"));
  }
  if (value->is_null()) return std::optional<WhoAmI>{};
  auto whoami = common::objects::whoami::read_whoami(*value);
  if (!whoami) {
    return std::unexpected(CommandsError::daemon_answer_unreadable("not an identity (" +
                                                                   whoami.error().display() + ")"));
  }
  return std::optional<WhoAmI>(std::move(*whoami));
}

// Uses the request without tokens, since only the two IDs are shown. Not being logged in is a
// normal answer here and counts as success.
asio::awaitable<IdentityOutcome> whoami(const DaemonClient& client) {
  auto current = read_daemon_whoami(co_await client.get_whoami());
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (!*current) {
    print_lines(
        {"", "You are not currently logged in.", "", "Please type: `zelk login` to log in.", ""});
    co_return IdentityOutcome{};
  }
  std::cout << "\nCurrently logged in as:\n\nUser ID: " << (*current)->owner_id
            << "\nHost ID: " << (*current)->host_id << "\n\n"
            << std::flush;
  co_return IdentityOutcome{};
}

asio::awaitable<IdentityOutcome> login_with_key(const DaemonClient& client,
                                                const std::string& api_url,
                                                const std::string& key) {
  // `api_client` parses the URL again below; testing it here makes a bad one fail before the host
  // information is gathered.
  if (!boost::urls::parse_uri(api_url))
    co_return std::unexpected(CommandsError::invalid_argument("api_url"));
  auto info = co_await common::sync::blocking(
      [] { return common::objects::host_info::HostInfo::try_new(); });
  if (!info) co_return std::unexpected(CommandsError::of(CommandsError::Kind::HostInfoUnavailable));
  auto api = api_client(api_url);
  if (!api) co_return std::unexpected(std::move(api.error()));
  auto answer = co_await api->create_host(key, std::move(*info));
  if (!answer) co_return std::unexpected(api_error(answer.error()));
  // `created` points into `answer`, so `answer` must stay in this frame, unchanged, until `store`
  // has finished with the reference it is given.
  auto* created = std::get_if<common::clients::ApiSuccess<WhoAmI>>(&*answer);
  if (created == nullptr)
    co_return std::unexpected(CommandsError::of(CommandsError::Kind::ApiRequestFailed));
  co_return co_await store(client, created->data);
}

asio::awaitable<IdentityOutcome> login(const DaemonClient& client, const std::string& api_url,
                                       const std::string& ws_url, const std::string& code_url,
                                       const std::optional<std::string>& key) {
  // Read on the root socket, where the new identity will be handed over: a user who cannot reach
  // it fails here, before the API server or the gateway makes a host whose tokens nobody would
  // hold.
  auto current = read_daemon_whoami(co_await client.get_whoami_with_tokens());
  if (!current) co_return std::unexpected(std::move(current.error()));
  // An existing identity is left untouched and the command still succeeds; a new login needs a
  // logout first.
  if (*current) {
    print_lines({"", "You are already logged in.", "", "Please type: `zelk logout` to log out.",
                 "Please type: `zelk whoami` to see who you are logged in as.", ""});
    co_return IdentityOutcome{};
  }
  // The presence of the key decides, not its content: an empty string still takes the key path.
  // `api_url` matters only on this path, `ws_url` and `code_url` only on the other.
  if (key) co_return co_await login_with_key(client, api_url, *key);
  co_return co_await login_with_code(client, ws_url, code_url);
}

asio::awaitable<IdentityOutcome> logout(const DaemonClient& client, const std::string& api_url,
                                        bool delete_host, std::chrono::milliseconds retry_pause) {
  // The deletion must come before `remove_whoami`, because it authenticates with the token that
  // the daemon gives out. If it fails, the identity stays in the daemon and the user can run
  // logout again.
  if (delete_host) {
    auto deleted = co_await exec_delete_host(client, api_url, retry_pause);
    if (!deleted) co_return deleted;
  }
  std::cout << "\n" << std::flush;
  // Declared outside the block so that it outlives the spinner, whose destructor runs at the
  // closing brace, before the newline is written and the answer is judged.
  core::daemon::Result result;
  {
    core::pretty::Spinner spinner("Logging out...");
    result = co_await client.remove_whoami();
  }
  std::cout << "\n" << std::flush;
  auto r = answered(std::move(result));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return IdentityOutcome{};
}

}  // namespace cli::commands
