#pragma once
// Which failures of an API request are asked again, how often in all and after what pause: one
// policy for every caller that retries (the registry query of both package installers, the
// host-information updater), with each caller's values as a constant.
//
//   for (int attempt = 1;; ++attempt) {
//     ... ask; on a failure of reason r:
//     auto pause = policy.pause_after(attempt, r);
//     if (!pause) give up;
//     co_await sleep(*pause);
//   }

#include <chrono>
#include <cstdint>
#include <optional>

namespace common::clients {

enum class RetryReason : std::uint8_t {
  ClientError,   // the request failed on this side (ApiClientError)
  Unauthorized,  // 401 or 403
  ServerError,   // 500 to 599
};

// Unauthorized for 401 and 403, ServerError for 500 to 599, none for any other status.
constexpr std::optional<RetryReason> retry_reason_of_status(unsigned status) {
  if (status == 401 || status == 403) return RetryReason::Unauthorized;
  if (status >= 500 && status <= 599) return RetryReason::ServerError;
  return std::nullopt;
}

struct RetryPolicy {
  // Requests in all, the first included.
  int attempts = 5;
  // The pause before the next attempt after a failure of each reason; none: not retried.
  std::optional<std::chrono::milliseconds> client_error_pause;
  std::optional<std::chrono::milliseconds> unauthorized_pause;
  std::optional<std::chrono::milliseconds> server_error_pause;

  // The pause before another attempt after attempt number `attempt` (1 for the first) failed for
  // `reason`; none when that failure is final.
  constexpr std::optional<std::chrono::milliseconds> pause_after(int attempt,
                                                                 RetryReason reason) const {
    if (attempt >= attempts) return std::nullopt;
    switch (reason) {
      case RetryReason::ClientError:
        return client_error_pause;
      case RetryReason::Unauthorized:
        return unauthorized_pause;
      case RetryReason::ServerError:
        return server_error_pause;
    }
    return std::nullopt;
  }
};

// The registry query of both installers: 5 requests, 250 ms after 401, 403
// and 5xx; a request that fails on this side is not asked again.
inline constexpr RetryPolicy kRegistryQueryRetry{
    .attempts = 5,
    .client_error_pause = std::nullopt,
    .unauthorized_pause = std::chrono::milliseconds(250),
    .server_error_pause = std::chrono::milliseconds(250),
};

// One run of the host-information updater: 5 requests, 60 s after a failed request,
// 10 s after 401 and 403, 900 s after 5xx.
inline constexpr RetryPolicy kHostInfoRetry{
    .attempts = 5,
    .client_error_pause = std::chrono::seconds(60),
    .unauthorized_pause = std::chrono::seconds(10),
    .server_error_pause = std::chrono::seconds(900),
};

}  // namespace common::clients
