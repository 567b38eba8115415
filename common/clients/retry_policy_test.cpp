/*
 * Pins the status classification at its borders and both callers' pauses for each reason and
 * attempt number. The expected values are written out rather than read from the constants, so a
 * changed policy has to be changed here too.
 */
#include "common/clients/retry_policy.hpp"

#include <gtest/gtest.h>

namespace common::clients {
namespace {

using namespace std::chrono_literals;

TEST(RetryPolicy, StatusesThatMayBeAskedAgain) {
  EXPECT_EQ(retry_reason_of_status(401), RetryReason::Unauthorized);
  EXPECT_EQ(retry_reason_of_status(403), RetryReason::Unauthorized);
  EXPECT_EQ(retry_reason_of_status(500), RetryReason::ServerError);
  EXPECT_EQ(retry_reason_of_status(599), RetryReason::ServerError);
  // 401 and 403 are singled out among the 4xx, so their neighbours 400, 402 and 404 give none; 499
  // and 600 lie just outside the 5xx range.
  for (unsigned status : {200u, 201u, 400u, 402u, 404u, 499u, 600u})
    EXPECT_EQ(retry_reason_of_status(status), std::nullopt) << status;
}

// Each caller's values: at most five requests, so four pauses at most.
TEST(RetryPolicy, ThePartsPolicies) {
  for (int attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_EQ(kRegistryQueryRetry.pause_after(attempt, RetryReason::Unauthorized), 250ms);
    EXPECT_EQ(kRegistryQueryRetry.pause_after(attempt, RetryReason::ServerError), 250ms);
    // None even while attempts remain: the reason alone makes this failure final.
    EXPECT_EQ(kRegistryQueryRetry.pause_after(attempt, RetryReason::ClientError), std::nullopt);
    EXPECT_EQ(kHostInfoRetry.pause_after(attempt, RetryReason::ClientError), 60s);
    EXPECT_EQ(kHostInfoRetry.pause_after(attempt, RetryReason::Unauthorized), 10s);
    EXPECT_EQ(kHostInfoRetry.pause_after(attempt, RetryReason::ServerError), 900s);
  }
  // The attempt count is tested before the reason, so 5 >= 5 gives none even where a pause is set.
  for (auto reason :
       {RetryReason::ClientError, RetryReason::Unauthorized, RetryReason::ServerError}) {
    EXPECT_EQ(kRegistryQueryRetry.pause_after(5, reason), std::nullopt);
    EXPECT_EQ(kHostInfoRetry.pause_after(5, reason), std::nullopt);
  }
}

}  // namespace
}  // namespace common::clients
