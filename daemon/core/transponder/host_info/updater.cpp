/*
 * Sends the host's description to the API server as a cron job and decides after each run whether
 * the job lives on. `init` must build the API client before `exec` can do any work, and `destroy`
 * drops it again. A run gathers the description once, then sends it in a loop that asks the retry
 * policy for a pause after a failure it may repeat. The loop leaves its error in a local outcome,
 * which is acted on afterwards and turned into a cron verdict by `exec`.
 */
#include "daemon/core/transponder/host_info/updater.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "common/clients/downloader_client.hpp"
#include "common/clients/https_client.hpp"
#include "common/log/logger.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/timer.hpp"

namespace zelkd::core::transponder::host_info {
namespace {

using Kind = HostInfoUpdaterError::Kind;
using common::objects::host_info::HostInfo;

constexpr std::string_view kTarget = "zelkd::core::transponder::host_info::updater";

common::log::Logger logger() { return common::log::get(kTarget); }

std::string status_text(unsigned status) {
  return fmt::format("{} {}", status, common::clients::reason_phrase(status));
}

// Shortens the error returns. Without a detail the error is built with no arguments, which suits
// the rows whose text has no placeholder.
std::unexpected<HostInfoUpdaterError> fail(Kind kind, std::string detail = {}) {
  return std::unexpected(HostInfoUpdaterError(kind, std::move(detail)));
}

}  // namespace

namespace {
// Only the HostInfo row has a placeholder, so only its message shows the detail. An ApiClient
// error carries one too, but its displayed text stays "API client error."
constexpr common::traits::ErrorRow<HostInfoUpdaterErrorKind> kErrorRows[] = {
    {Kind::WhoAmIMissing, "WhoAmIMissing", "WhoAmI is missing."},
    {Kind::HostInfo, "HostInfo", "Failed to gather host info: {}"},
    {Kind::HostDeleted, "HostDeleted", "The host has been deleted."},
    {Kind::Authorization, "Authorization", "Authorization error."},
    {Kind::ServerError, "ServerError", "Server error."},
    {Kind::ApiClient, "ApiClient", "API client error."},
    {Kind::UnrecognizedResponse, "UnrecognizedResponse",
     "The host info updater API returned an unrecognized response."},
};
// Checks the table while compiling, so a row that breaks the table's rules stops the build.
static_assert(common::traits::error_table_ok(kErrorRows));
}  // namespace

// The argument's value is ignored. Its type alone selects this overload, and with it this table.
std::span<const common::traits::ErrorRow<HostInfoUpdaterErrorKind>> error_rows(
    HostInfoUpdaterErrorKind) {
  return kErrorRows;
}

// Without an identity, or with a host the server no longer knows, a later run could not succeed,
// so these two kinds end the job. The other kinds leave it scheduled for the next period.
cron::Verdict HostInfoUpdaterError::verdict() const {
  return kind() == Kind::WhoAmIMissing || kind() == Kind::HostDeleted ? cron::Verdict::Kill
                                                                      : cron::Verdict::Continue;
}

// The API client stays empty until init() builds it, so an exec() before that ends the job.
HostInfoUpdater::HostInfoUpdater(boost::urls::url api_base_url,
                                 std::shared_ptr<whoami::WhoAmIManager> whoami_manager,
                                 HostInfoUpdaterTimings timings, std::filesystem::path os_release)
    : api_base_url_(std::move(api_base_url)),
      whoami_manager_(std::move(whoami_manager)),
      timings_(timings),
      os_release_(std::move(os_release)) {}

// Any earlier client is dropped first, so a failed rebuild cannot leave the old one in use.
boost::asio::awaitable<cron::JobResult> HostInfoUpdater::init() {
  logger()->info("Initializing the host info updater.");
  api_client_.reset();
  auto connector = common::clients::HttpsConnector::create();
  if (connector) {
    auto built = common::clients::ApiClientBuilder()
                     .https_connector(std::move(*connector))
                     .api_base_url(api_base_url_)
                     .timeout(timings_.api_timeout)
                     .inactivity_timeout(timings_.api_timeout)
                     .build();
    if (built) api_client_.emplace(std::move(*built));
  } else {
    // Without a client every run ends the job at once and says why.
    logger()->error("Unable to build the host info updater's HTTPS connector: {}",
                    connector.error().display());
  }
  // The result is the same whether or not a client was built. exec() finds the missing client and
  // returns Kill.
  co_return cron::JobResult{};
}

boost::asio::awaitable<cron::JobResult> HostInfoUpdater::destroy() {
  logger()->info("Destroying the host info updater.");
  api_client_.reset();
  co_return cron::JobResult{};
}

boost::asio::awaitable<cron::Verdict> HostInfoUpdater::exec() {
  logger()->info("Running the host info updater.");
  if (!api_client_) {
    logger()->info(
        "Killing the host info updater: It has either not been initialized or destroyed");
    co_return cron::Verdict::Kill;
  }
  auto updated = co_await update_host_info();
  // Success keeps the job scheduled. On failure the error itself picks the verdict, and the text
  // is taken here for either log line.
  if (updated) co_return cron::Verdict::Continue;
  const auto text = updated.error().display();
  const auto verdict = updated.error().verdict();
  if (verdict == cron::Verdict::Kill) {
    logger()->info("The host info updater will be killed due to error: {}", text);
  } else {
    logger()->info("Despite receiving error: `{}` the host info updater will be scheduled again.",
                   text);
  }
  co_return verdict;
}

// One run. The description is gathered before the loop, so every attempt sends the same data,
// while the access token is fetched anew each time and a retry can pick up a refreshed one.
boost::asio::awaitable<std::expected<void, HostInfoUpdaterError>>
HostInfoUpdater::update_host_info() {
  // The job owns what it reads: a caller aborted meanwhile leaves it running on, and the updater
  // may go before it ends.
  auto gather = [os_release = os_release_] { return HostInfo::try_new(os_release); };
  auto info = co_await common::sync::blocking(gather);
  if (!info) co_return fail(Kind::HostInfo, info.error().display());

  // Stays empty on success. Errors met after a request are stored here instead of returned at
  // once, so that the identity cleanup after the loop has one place.
  std::optional<HostInfoUpdaterError> outcome;
  bool updated_with_record = false;
  // The loop has no limit of its own: it ends when the policy grants no further pause or a branch
  // breaks out. For example, a server error on attempt 1 with a pause granted sleeps, then logs
  // "Attempt #2" and sends again.
  for (int attempt = 1;; ++attempt) {
    if (attempt > 1) {
      logger()->info("Attempt #{}: Trying to update host info again after a previous failure.",
                     attempt);
    }
    // The token is copied and the identity lock let go before the request, so a slow server
    // never holds up a token refresh or a logout.
    auto token = co_await whoami_manager_->cloned_access_token();
    // Checked on each attempt, because the identity may be withdrawn while the loop sleeps. No
    // request is sent without a token.
    if (!token) {
      logger()->error("Failed to update host info because WhoAmI is missing.");
      co_return fail(Kind::WhoAmIMissing);
    }
    auto answer = co_await api_client_->update_host(std::move(*token), *info);
    using common::clients::RetryReason;
    // Each branch below either sets a pause or leaves the loop, so the dereference before the
    // sleep always finds a value. A new branch has to keep this rule.
    std::optional<std::chrono::milliseconds> pause;
    if (!answer) {
      logger()->error("Failed to update host info due to an API client error. Received error: {}",
                      answer.error().display());
      pause = timings_.retry.pause_after(attempt, RetryReason::ClientError);
      if (!pause) {
        outcome = HostInfoUpdaterError(Kind::ApiClient, answer.error().display());
        break;
      }
    } else if (auto* ok =
                   std::get_if<common::clients::ApiSuccess<std::optional<HostInfo>>>(&*answer)) {
      // A success whose body did not decode still counts as an update and is not retried. The flag
      // only chooses the closing log line.
      updated_with_record = ok->data.has_value();
      break;
    } else {
      const auto& failure = std::get<common::clients::ApiFailure>(*answer);
      const unsigned status = failure.status;
      // May be empty for a status that fits no retry reason. Comparing an empty optional with a
      // reason yields false, so such a status falls through to the later branches, and `*reason`
      // is read only after a match.
      const auto reason = common::clients::retry_reason_of_status(status);
      if (reason == RetryReason::Unauthorized) {
        logger()->info(
            "The server returned a response indicating that the access token was expired or not "
            "valid. Trying again.");
        pause = timings_.retry.pause_after(attempt, *reason);
        if (!pause) {
          outcome = HostInfoUpdaterError(Kind::Authorization, {});
          break;
        }
      } else if (status == 404) {
        logger()->info(
            "The server returned a response indicating that this host was deleted: Deleting "
            "WhoAmI.");
        // Ends the loop without a retry. The identity is deleted after the loop, not here.
        outcome = HostInfoUpdaterError(Kind::HostDeleted, {});
        break;
      } else if (reason == RetryReason::ServerError) {
        logger()->warn(
            "The server experienced an error while processing this request: Status: {}, "
            "Payload: {}",
            status_text(status), failure.body.dump());
        pause = timings_.retry.pause_after(attempt, *reason);
        if (!pause) {
          outcome = HostInfoUpdaterError(Kind::ServerError, {});
          break;
        }
      } else {
        logger()->warn("The server replied with an unrecognized response: Status: {} Payload: {}",
                       status_text(status), failure.body.dump());
        // Not retried within this run, but the verdict for this kind is Continue, so the next
        // period tries again.
        outcome = HostInfoUpdaterError(Kind::UnrecognizedResponse, {});
        break;
      }
    }
    co_await common::sync::sleep(*pause);
  }

  if (outcome && outcome->kind() == Kind::HostDeleted) {
    // A failed deletion is only logged. The HostDeleted error is still returned below, so the job
    // ends either way.
    if (auto deleted = co_await whoami_manager_->set_whoami(std::nullopt); !deleted) {
      logger()->error("Host info updater was not able to delete WhoAmI. Received error: {}",
                      deleted.error().display());
    }
  }
  if (outcome) co_return std::unexpected(std::move(*outcome));
  if (updated_with_record) {
    logger()->info("Host info was updated successfully.");
  } else {
    logger()->warn(
        "The server returned the expected status code, but the body could not be decoded into a "
        "HostInfo object. Consider updating to resolve this warning.");
  }
  co_return std::expected<void, HostInfoUpdaterError>{};
}

}  // namespace zelkd::core::transponder::host_info
