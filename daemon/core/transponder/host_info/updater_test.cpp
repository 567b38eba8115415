/*
 * Runs the host info job against a scripted HTTPS peer and checks what each answer does to the
 * verdict, the number of requests, the log and the stored identity. A job goes through init, exec
 * and destroy in that order, and exec yields the cron verdict that decides whether the job runs
 * again. The peer records requests and the log sink records messages, so the tests read both after
 * a run instead of looking inside the job. Two tests spawn exec as a task to abort it, or to
 * change the identity, while it is under way.
 */
#include "daemon/core/transponder/host_info/updater.hpp"

#include <gtest/gtest.h>

#include "common/sync/blocking.hpp"
#include "common/sync/task.hpp"
#include "daemon/core/whoami/test_fixture.hpp"

namespace zelkd::core::transponder::host_info {
namespace {

using whoami::testing::IdentityTest;
using whoami::testing::json;
using namespace std::chrono_literals;

class Updater : public IdentityTest {
 protected:
  // The API bound only has to be short for an answer that never comes; every other answer must
  // arrive inside it however loaded the machine, or a slow answer counts as one more attempt: it
  // is minutes.
  std::unique_ptr<HostInfoUpdater> updater(std::shared_ptr<whoami::WhoAmIManager> m,
                                           std::chrono::milliseconds api_timeout = 2min) {
    // Five attempts with 10 ms pauses let a test use up its retries quickly; a count of five PUTs
    // therefore means that the run gave up at the limit.
    return std::make_unique<HostInfoUpdater>(
        boost::urls::url(peer().https_url("/")), std::move(m),
        HostInfoUpdaterTimings{.retry = {.attempts = 5,
                                         .client_error_pause = 10ms,
                                         .unauthorized_pause = 10ms,
                                         .server_error_pause = 10ms},
                               .api_timeout = api_timeout});
  }

  // Counts only the job's own uploads: each comparison adds 0 or 1, so a recorded DELETE
  // /auth/token does not change the result.
  int puts() const {
    int n = 0;
    for (const auto& r : peer().requests()) n += r.method == "PUT" && r.path == "/hosts";
    return n;
  }
};

// An answer is either final after one PUT or retried up to the limit of five. Running out of
// attempts still yields Continue, so the job stays in cron for its next period. The two 404 rows
// differ only in the body: "gone" is retried as a client error, while a JSON body means that the
// host was deleted, which kills the job and drops the identity.
TEST_F(Updater, OneRunPerServerAnswer) {
  // A real host info object in its JSON form, so that the first case has a body the job can
  // decode.
  const auto host = common::objects::host_info::HostInfo::try_new().value().to_json();
  struct Case {
    const char* name;
    json answer;
    cron::Verdict verdict;
    // PUT requests expected in the whole run, the first one included.
    int attempts;
    const char* logged;
    bool identity_kept;
  };
  const Case cases[] = {
      {"200 host info",
       {{"status", 200}, {"body", host}},
       cron::Verdict::Continue,
       1,
       "Host info was updated successfully.",
       true},
      {"200 empty",
       {{"status", 200}, {"body", ""}},
       cron::Verdict::Continue,
       1,
       "could not be decoded into a HostInfo object",
       true},
      {"200 other shape",
       {{"status", 200}, {"body", "[1]"}},
       cron::Verdict::Continue,
       1,
       "could not be decoded into a HostInfo object",
       true},
      {"201",
       {{"status", 201}, {"body", "{}"}},
       cron::Verdict::Continue,
       1,
       "The host info updater API returned an unrecognized response.",
       true},
      {"204 empty",
       {{"status", 204}, {"body", ""}},
       cron::Verdict::Continue,
       5,
       "Despite receiving error: `API client error.`",
       true},
      {"401",
       {{"status", 401}, {"body", "{}"}},
       cron::Verdict::Continue,
       5,
       "Despite receiving error: `Authorization error.`",
       true},
      {"403",
       {{"status", 403}, {"body", "{}"}},
       cron::Verdict::Continue,
       5,
       "Authorization error.",
       true},
      {"500",
       {{"status", 500}, {"body", R"({"e":1})"}},
       cron::Verdict::Continue,
       5,
       "Despite receiving error: `Server error.`",
       true},
      {"404 not json",
       {{"status", 404}, {"body", "gone"}},
       cron::Verdict::Continue,
       5,
       "API client error.",
       true},
      {"stalled", {{"hang", true}}, cron::Verdict::Continue, 5, "API client error.", true},
      {"404",
       {{"status", 404}, {"body", "{}"}},
       cron::Verdict::Kill,
       1,
       "The host info updater will be killed due to error: The host has been deleted.",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second route gives a token delete an answer, should dropping the identity send one.
    peer().script(
        json{{"PUT /hosts", c.answer}, {"DELETE /auth/token", {{"status", 200}, {"body", "{}"}}}});
    // Each case starts without the identity files of the case before it; make_manager then sets up
    // a new identity.
    std::filesystem::remove_all(home_ / "whoami");
    auto m = make_manager(true);
    // Cleared after the manager is made, so that requests[0] and the count below belong to this
    // run alone.
    peer().clear_requests();
    log_.clear();
    const bool stalls = c.answer.contains("hang");
    // An answer that never comes costs the full bound on each attempt: 5 x 1.5 s is about 7.5 s,
    // where the default of 2 minutes would take 10 minutes.
    auto job = updater(m, stalls ? 1500ms : 2min);
    ASSERT_TRUE(run(job->init()).has_value());
    EXPECT_EQ(run(job->exec()), c.verdict);
    EXPECT_EQ(puts(), c.attempts);
    EXPECT_TRUE(log_.contains(c.logged));
    EXPECT_EQ(run(m->whoami()).has_value(), c.identity_kept);
    const auto requests = peer().requests();
    // These two assertions protect the index and the dereference that follow; a failure ends the
    // whole test, not just this case.
    ASSERT_FALSE(requests.empty());
    ASSERT_NE(requests[0].header("Authorization"), nullptr);
    EXPECT_EQ(*requests[0].header("Authorization"), "Bearer access-secret");
    EXPECT_EQ(requests[0].header("Content-Type"), nullptr);
    // The body must read back as host info, although the request carries no Content-Type.
    EXPECT_EQ(common::objects::host_info::read_host_info_json(requests[0].body).has_value(), true);
    // Five attempts ending in "#5" also fix that the log counts attempts from one.
    if (c.attempts == 5) EXPECT_TRUE(log_.contains("Attempt #5:"));
  }
  for (const auto& line : log_.lines()) {
    // The bearer token is "access-secret", so this word in a message would mean that the token was
    // logged.
    EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
  }
}

// A missing identity is no obstacle to init; it is exec that finds it missing, before any PUT is
// sent.
TEST_F(Updater, NoIdentityKillsWithoutARequest) {
  auto job = updater(make_manager(false));
  ASSERT_TRUE(run(job->init()).has_value());
  EXPECT_EQ(run(job->exec()), cron::Verdict::Kill);
  EXPECT_EQ(puts(), 0);
  EXPECT_TRUE(log_.contains("Failed to update host info because WhoAmI is missing."));
}

// The client exists only between init and destroy, and exec on either side of that span answers
// Kill without a request.
TEST_F(Updater, RunWithoutClientKills) {
  auto job = updater(make_manager(true));
  EXPECT_EQ(run(job->exec()), cron::Verdict::Kill);  // before init
  ASSERT_TRUE(run(job->init()).has_value());
  ASSERT_TRUE(run(job->destroy()).has_value());
  EXPECT_EQ(run(job->exec()), cron::Verdict::Kill);  // after destroy
  EXPECT_EQ(puts(), 0);
  EXPECT_EQ(job->id(), "host_info_updater");
  // The period can be asked of an updater that has no identity manager and was never initialised.
  EXPECT_EQ(HostInfoUpdater(boost::urls::url("https://localhost/"), nullptr).period(),
            std::chrono::hours(8));
}

// The job that gathers the host's facts owns what it reads. A run aborted while its job waits on
// the blocking pool leaves that job running on, and the updater may be gone before the job
// starts: it still reads only what it owns.
TEST_F(Updater, AGatheringLeftRunningByAnAbortedRunOwnsWhatItReads) {
  auto job = updater(make_manager(true));
  ASSERT_TRUE(run(job->init()).has_value());
  // The hold must be in place before the run is spawned, or the gathering could finish before the
  // abort.
  common::sync::testing::BlockingJobsHold hold(rt_.executor());
  auto running = common::sync::spawn(rt_.executor(), job->exec());
  // Waits until the job is really parked in the pool, so that the abort hits a run which is
  // waiting for it.
  ASSERT_TRUE(hold.wait_held(1, 20s));
  running.abort();
  EXPECT_FALSE(rt_.block_on(running.join()).has_value());
  // The updater goes before the hold is released: the job then starts with its updater already
  // destroyed, which is the case under test.
  job.reset();
  hold.release();
  // The job has to run to its end, or the test would pass without it having read anything.
  EXPECT_TRUE(hold.wait_ended(1, 20s));
  EXPECT_EQ(puts(), 0);
}

// The identity deleted between attempts ends the run at the next one. Attempts enough that the
// deletion lands within them however late a loaded machine lets the test make it.
TEST_F(Updater, IdentityDeletedDuringAPauseKills) {
  peer().script(json{{"PUT /hosts", {{"status", 401}, {"body", "{}"}}},
                     {"DELETE /auth/token", {{"status", 200}, {"body", "{}"}}}});
  auto m = make_manager(true);
  // Only the pause for a 401 is short. At 2 s each, 10,000 attempts last over five hours, so the
  // run cannot use them up before the deletion; a 401 handled with another pause would wait 60 s
  // or 900 s.
  auto job = std::make_unique<HostInfoUpdater>(
      boost::urls::url(peer().https_url("/")), m,
      HostInfoUpdaterTimings{.retry = {.attempts = 10'000,
                                       .client_error_pause = 60s,
                                       .unauthorized_pause = 2s,
                                       .server_error_pause = 900s},
                             .api_timeout = 5s});
  ASSERT_TRUE(run(job->init()).has_value());
  auto running = common::sync::spawn(rt_.executor(), job->exec());
  // One recorded PUT proves that the first attempt still had its identity, so the Kill below comes
  // from a later one.
  ASSERT_TRUE(rt_.block_on(common::sync::testing::eventually([&] { return puts() >= 1; }, 2min)));
  ASSERT_TRUE(run(m->set_whoami(std::nullopt)).has_value());
  auto verdict = rt_.block_on(running.join());
  // A value here means that the run ended by itself and was not aborted.
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(*verdict, cron::Verdict::Kill);
  EXPECT_TRUE(log_.contains("Failed to update host info because WhoAmI is missing."));
}

}  // namespace
}  // namespace zelkd::core::transponder::host_info
