#pragma once
// The cron job that sends the host's description to the API server (PUT "/hosts") with the
// identity's access token while the remote link runs. Transient failures are retried a few times
// within a run; a server that no longer knows the host makes the job delete the identity and end.
//
//   co_await cron->spawn_cron_job(std::make_unique<HostInfoUpdater>(api_base_url, manager));

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/clients/api_client.hpp"
#include "common/clients/retry_policy.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/cron/cron.hpp"
#include "daemon/core/whoami/manager.hpp"

namespace zelkd::core::transponder::host_info {

enum class HostInfoUpdaterErrorKind : std::uint8_t {
  WhoAmIMissing,
  HostInfo,
  HostDeleted,
  Authorization,
  ServerError,
  ApiClient,
  UnrecognizedResponse,
};
std::span<const common::traits::ErrorRow<HostInfoUpdaterErrorKind>> error_rows(
    HostInfoUpdaterErrorKind);

class HostInfoUpdaterError final : public common::traits::TableError<HostInfoUpdaterErrorKind> {
 public:
  // `detail`: the HostInfoError text (HostInfo, shown); the client error's text (ApiClient, kept
  // for debug()).
  HostInfoUpdaterError(Kind kind, std::string detail)
      : TableError(kind, detail.empty()
                             ? std::vector<common::traits::ErrorArg>{}
                             : std::vector<common::traits::ErrorArg>{std::move(detail)}) {}

  cron::Verdict verdict() const;
};

// The job's period, and the attempts of one run and the pauses between them.
struct HostInfoUpdaterTimings {
  std::chrono::milliseconds period{std::chrono::hours(8)};
  common::clients::RetryPolicy retry = common::clients::kHostInfoRetry;
  std::chrono::nanoseconds api_timeout = common::clients::kDefaultApiTimeout;
};

class HostInfoUpdater final : public cron::CronJob {
 public:
  static constexpr std::string_view kId = "host_info_updater";

  HostInfoUpdater(boost::urls::url api_base_url,
                  std::shared_ptr<whoami::WhoAmIManager> whoami_manager,
                  HostInfoUpdaterTimings timings = {},
                  std::filesystem::path os_release =
                      std::filesystem::path(common::objects::host_info::kOsReleasePath));

  std::string_view id() const override { return kId; }
  common::sync::Duration period() const override { return timings_.period; }
  boost::asio::awaitable<cron::JobResult> init() override;
  boost::asio::awaitable<cron::JobResult> destroy() override;
  boost::asio::awaitable<cron::Verdict> exec() override;

 private:
  // One run: up to five attempts.
  boost::asio::awaitable<std::expected<void, HostInfoUpdaterError>> update_host_info();

  std::optional<common::clients::ApiClient> api_client_;
  boost::urls::url api_base_url_;
  std::shared_ptr<whoami::WhoAmIManager> whoami_manager_;
  HostInfoUpdaterTimings timings_;
  std::filesystem::path os_release_;
};

}  // namespace zelkd::core::transponder::host_info
