/*
 * Checks the identity handle from outside, with the API server played by a scripted peer and with
 * log lines and bus messages recorded for inspection. A test scripts the peer's answers, sets an
 * identity through `set_whoami`, then deletes, refreshes or schedules it. Afterwards it compares
 * four places that must agree: the record in memory, the identity file, the messages published and
 * the requests sent. The pure delay calculation is tested on its own, without a handle. Failures
 * matter as much as successes here, since a failed step must still leave memory, file and
 * announcements in a known state.
 */
#include "daemon/core/whoami/handle.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "daemon/core/whoami/storage.hpp"
#include "daemon/core/whoami/test_fixture.hpp"

namespace zelkd::core::whoami {
namespace {

using testing::IdentityTest;
using testing::json;
using testing::sample_whoami;
using Kind = WhoAmIHandleError::Kind;
using message_bus::MessageKind;
using namespace std::chrono_literals;

// The two numeric limits guard the conversion from seconds to milliseconds: multiplying the
// largest 64-bit second count by 1000 would overflow, so the result has to settle at `max_sleep`,
// and the smallest has to count as due.
TEST(RefreshDelay, SaturatesAndBounds) {
  const RefreshSchedule schedule{.lead = 3000ms, .max_sleep = 24h};
  struct Case {
    std::optional<std::int64_t> seconds;
    std::optional<std::chrono::milliseconds> expected;
  };
  // The delay is the seconds left minus the 3 s lead. Thus 4 s gives 1000 ms, 86403 s gives 86400
  // s, which is exactly the 24 h bound, and 86402 s stays one second under it.
  const Case cases[] = {
      {std::nullopt, std::nullopt},  // timestamp in the future: refresh now
      {3, std::nullopt},             // exactly the lead time left counts as due
      {4, 1000ms},
      {0, std::nullopt},
      {-10, std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {std::numeric_limits<std::int64_t>::max(), std::chrono::milliseconds(24h)},
      {86403, std::chrono::milliseconds(24h)},
      {86402, std::chrono::milliseconds(24h) - 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds ? std::to_string(*c.seconds) : "none");
    EXPECT_EQ(refresh_delay(c.seconds, schedule), c.expected);
  }
}

class Handle : public IdentityTest {
 protected:
  // Storing does not create the directory, as the failed-store test below shows, so the fixture
  // makes it in place of the manager's `init`.
  void SetUp() override {
    IdentityTest::SetUp();
    std::filesystem::create_directories(home_ / "whoami");
  }
};

TEST_F(Handle, SetStoresPublishesAndRefusesToOverwrite) {
  auto handle = make_handle();
  ASSERT_TRUE(run(handle->set_whoami(sample_whoami())).has_value());
  EXPECT_TRUE(run(handle->is_whoami_set()));
  // Reading the file back and comparing whole records shows that memory and disk hold the same
  // identity, timestamp included.
  EXPECT_EQ(storage::read_identity(identity_file()).value(), *run(handle->whoami()));
  EXPECT_TRUE(saw(MessageKind::WhoAmISet));

  // A different host id tells the two records apart. The second set reports success although
  // nothing changes, so the kept "host-1", the log line and the single WhoAmISet message are what
  // reveal that it was ignored.
  auto other = sample_whoami();
  other.host_id = "host-2";
  ASSERT_TRUE(run(handle->set_whoami(other)).has_value());
  EXPECT_EQ(run(handle->host_id()), "host-1");
  EXPECT_TRUE(log_.contains("Ignoring incoming set WhoAmI request"));
  EXPECT_EQ(recorder_->count(MessageKind::WhoAmISet), 1);
}

// Nothing held means there is no refresh token to revoke, so the call has to succeed before it
// reaches the network or the bus.
TEST_F(Handle, DeletingNothingSendsNothing) {
  auto handle = make_handle();
  ASSERT_TRUE(run(handle->set_whoami(std::nullopt)).has_value());
  EXPECT_TRUE(peer().requests().empty());
  EXPECT_EQ(recorder_->count(MessageKind::WhoAmIDeleted), 0);
}

// Whatever the revocation answers, the identity and its file go and WhoAmIDeleted follows; the
// answer only decides what is logged.
TEST_F(Handle, DeleteRevokesThenClearsWhateverTheServerSays) {
  struct Case {
    const char* name;
    json answer;
    const char* logged;
  };
  // A 404 counts as success because the token is already gone at the server. The two 500 rows
  // differ by their body: one that parses is reported as a server error, one that does not as a
  // failure of the client.
  const Case cases[] = {
      {"200", {{"status", 200}, {"body", "{}"}}, "Successfully deleted refresh token on server."},
      {"404", {{"status", 404}, {"body", "{}"}}, "Successfully deleted refresh token on server."},
      {"400", {{"status", 400}, {"body", "{}"}}, "Received error: Invalid API request."},
      {"500",
       {{"status", 500}, {"body", "{}"}},
       "Received error: Received a server error response from the API."},
      {"500 not json", {{"status", 500}, {"body", "oops"}}, "Received error: API client error: "},
  };
  // Recorded messages add up over the loop, so the expected number of WhoAmIDeleted rises by one
  // per case, from 1 to 5.
  int deleted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer().script(json{{"DELETE /auth/token", c.answer}});
    peer().clear_requests();
    // The 200 and 404 cases expect the same log line, so one left from the case before would hide
    // a missing one.
    log_.clear();
    auto handle = make_handle();
    ASSERT_TRUE(run(handle->set_whoami(sample_whoami())).has_value());
    ASSERT_TRUE(run(handle->set_whoami(std::nullopt)).has_value());
    EXPECT_FALSE(run(handle->is_whoami_set()));
    EXPECT_FALSE(std::filesystem::exists(identity_file()));
    EXPECT_TRUE(saw(MessageKind::WhoAmIDeleted, ++deleted));
    EXPECT_TRUE(log_.contains(c.logged));
    const auto requests = peer().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].path, "/auth/token");
    // The refresh token travels in the body and authenticates the revocation by itself, hence no
    // Authorization header below.
    EXPECT_EQ(requests[0].body, R"({"refresh_token":"refresh-secret"})");
    EXPECT_EQ(requests[0].header("Authorization"), nullptr);
  }
  // No token reached a log line.
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
  }
}

// The peer accepts the request and does not answer, so the 300 ms time-out ends the revocation.
// Deletion must not depend on the server being reachable: it still succeeds and clears the
// identity.
TEST_F(Handle, DeleteWithServerStalledStillClears) {
  peer().script(json{{"DELETE /auth/token", {{"hang", true}}}});
  auto handle = make_handle(300ms);
  ASSERT_TRUE(run(handle->set_whoami(sample_whoami())).has_value());
  ASSERT_TRUE(run(handle->set_whoami(std::nullopt)).has_value());
  EXPECT_FALSE(run(handle->is_whoami_set()));
  EXPECT_TRUE(saw(MessageKind::WhoAmIDeleted));
  EXPECT_TRUE(log_.contains("Failed to delete refresh token on server."));
}

// With the directory gone the store fails, and the record must then be dropped from memory as
// well. If it stayed, the retry would look like a set over a held identity: ignored, reported as
// success, and with no file written. The final count of 1 also shows that the failed attempt
// announced nothing.
TEST_F(Handle, FailedStoreLeavesNothingHeldSoARetrySucceeds) {
  std::filesystem::remove_all(home_ / "whoami");
  auto handle = make_handle();
  auto first = run(handle->set_whoami(sample_whoami()));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), Kind::StoreFailed);
  EXPECT_FALSE(run(handle->is_whoami_set()));
  std::filesystem::create_directories(home_ / "whoami");
  ASSERT_TRUE(run(handle->set_whoami(sample_whoami())).has_value());
  EXPECT_TRUE(saw(MessageKind::WhoAmISet));
  EXPECT_EQ(recorder_->count(MessageKind::WhoAmISet), 1);
}

// The caller gets RemoveFailed although the identity is gone from memory and its deletion was
// announced. The manager relies on this when it stops the refresh task on that very error.
TEST_F(Handle, FailedRemovalStillClearsAndAnnounces) {
  peer().script(json{{"DELETE /auth/token", {{"status", 200}, {"body", "{}"}}}});
  auto handle = make_handle();
  ASSERT_TRUE(run(handle->set_whoami(sample_whoami())).has_value());
  // A non-empty directory in the file's place cannot be unlinked.
  std::filesystem::remove(identity_file());
  std::filesystem::create_directories(identity_file() / "inside");
  auto deleted = run(handle->set_whoami(std::nullopt));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().kind(), Kind::RemoveFailed);
  EXPECT_FALSE(run(handle->is_whoami_set()));
  EXPECT_TRUE(saw(MessageKind::WhoAmIDeleted));
  EXPECT_TRUE(log_.contains("Unable to remove WhoAmI object at path " + identity_file().string()));
}

// One refresh exchange per server answer: what it returns, and what becomes of the identity.
TEST_F(Handle, RefreshOutcomes) {
  const std::string tokens = R"({"access_token":"a2","refresh_token":"r2","expires_in":600})";
  // What the held record and its file must look like after the exchange; `error` is empty where
  // the refresh has to succeed.
  enum class After { Refreshed, Unchanged, Deleted };
  struct Case {
    const char* name;
    json answer;
    std::optional<Kind> error;
    After after;
  };
  // The fate of the identity depends on whether the answer settles the token's. A 401, 403 or 404
  // does, so the identity is deleted. An unusable body, a 400, a redirect or a server error does
  // not, so the old tokens stay for another try. A 204 passes as a status but has no tokens to
  // parse, `3600.0` and `-1` are not unsigned integers, and the repeated body is one byte over 16
  // MiB.
  const Case cases[] = {
      {"200", {{"status", 200}, {"body", tokens}}, std::nullopt, After::Refreshed},
      {"201", {{"status", 201}, {"body", tokens}}, std::nullopt, After::Refreshed},
      {"204 empty", {{"status", 204}, {"body", ""}}, Kind::ApiClient, After::Unchanged},
      {"fractional lifetime",
       {{"status", 200},
        {"body", R"({"access_token":"a","refresh_token":"r","expires_in":3600.0})"}},
       Kind::ApiClient,
       After::Unchanged},
      {"negative lifetime",
       {{"status", 200}, {"body", R"({"access_token":"a","refresh_token":"r","expires_in":-1})"}},
       Kind::ApiClient,
       After::Unchanged},
      {"missing key",
       {{"status", 200}, {"body", R"({"access_token":"a"})"}},
       Kind::ApiClient,
       After::Unchanged},
      {"not json", {{"status", 200}, {"body", "<html>"}}, Kind::ApiClient, After::Unchanged},
      {"over the size cap",
       {{"status", 200}, {"body", "x"}, {"body_repeat", 16 * 1024 * 1024 + 1}},
       Kind::ApiClient,
       After::Unchanged},
      {"400", {{"status", 400}, {"body", "{}"}}, Kind::InvalidApiRequest, After::Unchanged},
      {"302", {{"status", 302}, {"body", "{}"}}, Kind::ServerError, After::Unchanged},
      {"500", {{"status", 500}, {"body", "{}"}}, Kind::ServerError, After::Unchanged},
      {"401", {{"status", 401}, {"body", "{}"}}, Kind::UnauthorizedRefreshToken, After::Deleted},
      {"403", {{"status", 403}, {"body", "{}"}}, Kind::UnauthorizedRefreshToken, After::Deleted},
      {"404", {{"status", 404}, {"body", "{}"}}, Kind::DeletedRefreshToken, After::Deleted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer().script(json{{"POST /auth/token/refresh", c.answer},
                       {"DELETE /auth/token", {{"status", 200}, {"body", "{}"}}}});
    // An empty directory per case ensures that the file read back below was written in this case.
    std::filesystem::remove_all(home_ / "whoami");
    std::filesystem::create_directories(home_ / "whoami");
    auto handle = make_handle();
    ASSERT_TRUE(run(handle->set_whoami(sample_whoami(1))).has_value());
    auto refreshed = run(handle->refresh_whoami());
    if (c.error) {
      ASSERT_FALSE(refreshed.has_value());
      EXPECT_EQ(refreshed.error().kind(), *c.error);
    } else {
      EXPECT_TRUE(refreshed.has_value());
    }
    const auto held = run(handle->whoami());
    switch (c.after) {
      case After::Refreshed:
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(held->access_token, "a2");
        EXPECT_EQ(held->refresh_token, "r2");
        EXPECT_EQ(held->expires_in, 600u);
        // The new pair must reach the file too: a restart that loaded the old refresh token would
        // present one already exchanged.
        EXPECT_EQ(storage::read_identity(identity_file()).value(), *held);
        break;
      case After::Unchanged:
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(held->refresh_token, "refresh-secret");
        EXPECT_EQ(storage::read_identity(identity_file()).value().refresh_token, "refresh-secret");
        break;
      case After::Deleted:
        EXPECT_FALSE(held.has_value());
        EXPECT_FALSE(std::filesystem::exists(identity_file()));
        break;
    }
  }
  // Two cases refresh (200 and 201) and three delete (401, 403 and 404).
  EXPECT_TRUE(saw(MessageKind::WhoAmIRefreshed, 2));
  EXPECT_TRUE(saw(MessageKind::WhoAmIDeleted, 3));
  // Requests are not cleared between cases, so the first entry belongs to the "200" case and
  // carries the token of the sample record.
  const auto refresh = peer().requests();
  ASSERT_FALSE(refresh.empty());
  EXPECT_EQ(refresh[0].path, "/auth/token/refresh");
  EXPECT_EQ(refresh[0].body, R"({"refresh_token":"refresh-secret"})");
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
  }
}

TEST_F(Handle, RefreshWithNothingHeldIsNotSet) {
  auto handle = make_handle();
  auto refreshed = run(handle->refresh_whoami());
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().kind(), Kind::NotSet);
  EXPECT_TRUE(peer().requests().empty());
}

// With 3 s left and a 3 s lead the tokens are due at once. The answer again grants 3 s, which
// would be due immediately, so scheduling fails instead of refreshing in a tight loop.
TEST_F(Handle, ScheduleRefreshesDueTokensAndRefusesTooShortLifetimes) {
  auto handle = make_handle();
  ASSERT_TRUE(run(handle->set_whoami(sample_whoami(3))).has_value());
  peer().script(json{
      {"POST /auth/token/refresh",
       {{"status", 200}, {"body", R"({"access_token":"a","refresh_token":"r","expires_in":3})"}}}});
  auto short_lived = run(handle->schedule_refresh_whoami());
  ASSERT_FALSE(short_lived.has_value());
  EXPECT_EQ(short_lived.error().kind(), Kind::ScheduleRefresh);
  EXPECT_EQ(run(handle->access_token()), "a");  // stored all the same

  peer().script(json{{"POST /auth/token/refresh",
                      {{"status", 200},
                       {"body", R"({"access_token":"b","refresh_token":"r","expires_in":100})"}}}});
  // The stored 3 s lifetime is still due, so this call refreshes first and then schedules from the
  // new one: 100 s minus the 3 s lead gives at most 97 s. The lower bound leaves room for a slow
  // machine.
  auto scheduled = run(handle->schedule_refresh_whoami());
  ASSERT_TRUE(scheduled.has_value());
  EXPECT_GT(*scheduled, 90s);
  EXPECT_LE(*scheduled, 97s);
  EXPECT_EQ(run(handle->access_token()), "b");
}

}  // namespace
}  // namespace zelkd::core::whoami
