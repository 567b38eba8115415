/*
 * Runs the whole identity life cycle through the manager: start-up with and without a key or a
 * stored file, setting, deleting, and the refresh task that follows. The API server is a scripted
 * peer reached over HTTPS, while identity files are real ones below a test home. Tests construct a
 * manager, call `init`, which also makes the directory that later stores need, and then drive
 * `set_whoami` or let the refresh task act. Because that task works in the background, its effects
 * are awaited through recorded messages, log lines or polling rather than checked at once.
 */
#include "daemon/core/whoami/manager.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/sync/blocking.hpp"
#include "common/sync/task.hpp"
#include "daemon/core/whoami/storage.hpp"
#include "daemon/core/whoami/test_fixture.hpp"

namespace zelkd::core::whoami {

// The manager's friend declaration names a type of this namespace, so the struct must stay outside
// the unnamed namespace below to gain access to the private slot.
struct WhoAmIManagerTestPeer {
  // True while a refresh task runs.
  static bool refresh_task_running(const WhoAmIManager& manager) {
    return manager.refresh_task_ && !manager.refresh_task_->is_finished();
  }
};

namespace {

using message_bus::MessageKind;
using testing::IdentityTest;
using testing::json;
using testing::sample_whoami;
using namespace std::chrono_literals;

// A successful provisioning answer. It carries no timestamp, as the manager stamps the record on
// arrival.
const std::string kCreated =
    R"({"owner_id":"o-new","host_id":"h-new","access_token":"a-new","refresh_token":"r-new",)"
    R"("expires_in":3600})";

class Manager : public IdentityTest {
 protected:
  // Replaces `handle_` as well, so a second call in the same test gives a manager with nothing
  // held. The one time-out applies both to the provisioning request and to the handle's own API
  // calls.
  std::shared_ptr<WhoAmIManager> make_manager(std::optional<std::string> key = std::nullopt,
                                              RefreshTimings timings = {},
                                              std::chrono::milliseconds api_timeout = 15s) {
    auto config = std::make_shared<WhoAmIManagerConfig>();
    config->api_base_url = boost::urls::url(peer().https_url("/"));
    config->directory = home_ / "whoami";
    config->auth_key = std::move(key);
    config->refresh = timings;
    config->api_timeout = api_timeout;
    handle_ = make_handle(api_timeout);
    return std::make_shared<WhoAmIManager>(rt_.executor(), tasks_.handle(), config, handle_);
  }

  // Must run before `init`, which is where the file is read. A failing ASSERT in here returns from
  // this helper and not from the test that called it.
  void write_stored(const testing::WhoAmI& whoami) {
    std::filesystem::create_directories(home_ / "whoami");
    ASSERT_TRUE(storage::write_identity(identity_file(), whoami).has_value());
  }

  bool eventually(std::function<bool()> done) {
    return rt_.block_on(common::sync::testing::eventually(std::move(done), 2min));
  }

  std::shared_ptr<WhoAmIHandle> handle_;
};

// Takes the shared pointer by value, so the coroutine's frame owns the handle until it ends or is
// aborted.
boost::asio::awaitable<void> look_for_the_file(std::shared_ptr<WhoAmIHandle> handle) {
  (void)co_await handle->load_whoami_from_disk();
}

// Takes a plain pointer on purpose: the coroutine must not keep the manager alive, or resetting it
// in the test would not destroy it. Discarding the result gives both helpers the same type, which
// the conditional expression below needs.
boost::asio::awaitable<void> init_once(WhoAmIManager* manager) { (void)co_await manager->init(); }

// Each job the manager and its handle send to the blocking pool owns what it reads. A caller
// aborted while its job waits at its start leaves the job running on, and the manager and the
// handle may be gone before it starts: it still reads nothing of theirs. For every such job: the
// identity file looked for, the home directory made, and the host's facts gathered to provision.
TEST_F(Manager, AJobLeftRunningByAnAbortedCallerOwnsWhatItReads) {
  struct Case {
    const char* name;
    std::optional<std::string> key;
    // Provisioning first makes the home directory and then gathers the host's facts, so that case
    // lets one job pass and holds the second; the other two hold the very first.
    std::size_t let_through;  // jobs of the call before the one held
    bool looks_for_the_file;  // else the manager's init
  };
  const Case cases[] = {
      {"the identity file looked for", std::nullopt, 0, true},
      {"the home directory made", std::nullopt, 0, false},
      {"the host's facts gathered to provision", "key-1", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = make_manager(c.key);
    common::sync::testing::BlockingJobsHold hold(rt_.executor(), c.let_through);
    auto running =
        common::sync::spawn(rt_.executor(), c.looks_for_the_file ? look_for_the_file(handle_)
                                                                 : init_once(manager.get()));
    // The abort must strike while the job is already waiting in the pool. Without this wait it
    // could come before the job was handed over, and the case would prove nothing.
    ASSERT_TRUE(hold.wait_held(1, 20s));
    running.abort();
    EXPECT_FALSE(rt_.block_on(running.join()).has_value());
    // A weak reference observes the handle without keeping it alive. Once the manager and the
    // fixture's pointer are gone it must have expired, which shows that neither the aborted
    // coroutine nor the held job kept a reference.
    std::weak_ptr<WhoAmIHandle> handle = handle_;
    manager.reset();
    handle_.reset();
    EXPECT_TRUE(handle.expired());
    handle.reset();  // made with its control block: its memory goes with the last weak reference
    // Released only after both objects are destroyed, so a job that borrowed from them would now
    // read freed memory.
    hold.release();
    // Counts the jobs let through plus the held one: 1 in the first two cases, 2 when
    // provisioning.
    EXPECT_TRUE(hold.wait_ended(c.let_through + 1, 20s));
  }
}

TEST_F(Manager, NoKeyNoFileStaysAnonymousInAPrivateDirectory) {
  auto manager = make_manager();
  ASSERT_TRUE(run(manager->init()).has_value());
  EXPECT_FALSE(run(manager->whoami()).has_value());
  EXPECT_TRUE(log_.contains("WhoAmI object was not found on disk: Continuing in anonymous mode."));
  struct stat st{};
  ASSERT_EQ(::stat((home_ / "whoami").c_str(), &st), 0);
  // The mask drops the file type and keeps the special bits, so the check demands exactly
  // owner-only access with no setgid or sticky bit.
  EXPECT_EQ(st.st_mode & 07777, 0700);
  EXPECT_FALSE(WhoAmIManagerTestPeer::refresh_task_running(*manager));
}

TEST_F(Manager, NoKeyLoadsTheStoredIdentity) {
  auto stored = sample_whoami();
  // Differs from the sample's own host id, so the value read below must have come from the file.
  stored.host_id = "stored-host";
  write_stored(stored);
  auto manager = make_manager();
  ASSERT_TRUE(run(manager->init()).has_value());
  EXPECT_EQ(run(manager->cloned_host_id()), "stored-host");
  EXPECT_EQ(run(manager->cloned_access_token()), "access-secret");
  EXPECT_TRUE(saw(MessageKind::WhoAmISet));
  EXPECT_TRUE(WhoAmIManagerTestPeer::refresh_task_running(*manager));
}

// A file that exists but cannot be parsed stops the start. Going on in anonymous mode would hide
// that an identity was lost.
TEST_F(Manager, NoKeyAndABrokenFileFailsToLoad) {
  std::filesystem::create_directories(home_ / "whoami");
  std::ofstream(identity_file()) << "{not json";
  auto manager = make_manager();
  auto started = run(manager->init());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), WhoAmIManagerError::Kind::FailedToLoadWhoAmI);
  EXPECT_EQ(started.error().status_code(), 500);
}

TEST_F(Manager, HomeThatCannotBeCreatedFails) {
  std::ofstream(home_ / "whoami") << "a file in the directory's place";
  auto manager = make_manager();
  auto started = run(manager->init());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), WhoAmIManagerError::Kind::FailedToCreateHomeDirectory);
}

// With a key at hand, the provisioning answer decides between the new identity, anonymity and
// the stored identity.
TEST_F(Manager, ProvisioningOutcomes) {
  // Which identity the manager holds after `init`: the one from the answer, none, or the one
  // written to disk beforehand.
  enum class Then { Provisioned, Anonymous, Stored };
  struct Case {
    const char* name;
    json answer;
    Then then;
  };
  // Only a 4xx judges the key and leads to anonymity. A 201 whose body lacks a key, is not JSON or
  // has a number for the access token gives no usable identity, so it falls back to the stored one
  // just like a 5xx or a stalled server.
  const Case cases[] = {
      {"201", {{"status", 201}, {"body", kCreated}}, Then::Provisioned},
      {"401 refusal", {{"status", 401}, {"body", R"({"error":"bad key"})"}}, Then::Anonymous},
      {"403 refusal", {{"status", 403}, {"body", "{}"}}, Then::Anonymous},
      {"500", {{"status", 500}, {"body", "{}"}}, Then::Stored},
      {"503 not json", {{"status", 503}, {"body", "down"}}, Then::Stored},
      {"201 missing key", {{"status", 201}, {"body", R"({"owner_id":"o"})"}}, Then::Stored},
      {"201 not json", {{"status", 201}, {"body", "ok"}}, Then::Stored},
      {"201 wrong type",
       {{"status", 201},
        {"body", R"({"owner_id":"o","host_id":"h","access_token":1,"refresh_token":"r",)"
                 R"("expires_in":5})"}},
       Then::Stored},
      {"stalled", {{"hang", true}}, Then::Stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer().script(json{{"POST /hosts", c.answer}});
    peer().clear_requests();
    auto stored = sample_whoami();
    stored.host_id = "stored-host";
    std::filesystem::remove_all(home_ / "whoami");
    // Written anew for each case, because a provisioned identity replaces the file with "h-new"
    // and the fallback cases expect "stored-host".
    write_stored(stored);
    // Both keys are present in every case, so the "Bearer env-key" header checked below proves
    // that the variable wins over the configured key.
    setenv("ZELK_AUTH_KEY", "env-key", 1);
    // The bound covers every case's TLS handshake too, so it leaves room for a loaded machine.
    auto manager = make_manager("configured-key", {}, 3s);
    // `init` succeeds whatever the peer answers, as a usable identity file is there to fall back
    // on.
    ASSERT_TRUE(run(manager->init()).has_value());
    const auto requests = peer().requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_NE(requests[0].header("Authorization"), nullptr);
    EXPECT_EQ(*requests[0].header("Authorization"), "Bearer env-key");
    const auto held = run(manager->whoami());
    switch (c.then) {
      case Then::Provisioned:
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(held->host_id, "h-new");
        EXPECT_EQ(storage::read_identity(identity_file()).value(), *held);
        EXPECT_TRUE(WhoAmIManagerTestPeer::refresh_task_running(*manager));
        break;
      case Then::Anonymous:
        EXPECT_FALSE(held.has_value());
        EXPECT_TRUE(std::filesystem::exists(identity_file()));  // not read, not removed
        break;
      case Then::Stored:
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(held->host_id, "stored-host");
        EXPECT_TRUE(log_.contains("Failed to provision the WhoAmI manager with the auth key"));
        break;
    }
    // Destroying the manager aborts its refresh task before the next round deletes and rewrites
    // the directory.
    manager.reset();
  }
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.message.find("env-key"), std::string::npos) << line.message;
  }
}

TEST_F(Manager, ConfiguredKeyIsUsedWithoutTheVariable) {
  peer().script(json{{"POST /hosts", {{"status", 201}, {"body", kCreated}}}});
  auto manager = make_manager("configured-key");
  ASSERT_TRUE(run(manager->init()).has_value());
  const auto requests = peer().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer configured-key");
}

// A line break would end the header line early, so the client rejects the key before anything is
// sent. Provisioning thus fails locally, and with no file stored the start still succeeds
// anonymously.
TEST_F(Manager, KeyThatCannotBeAHeaderFallsBackWithoutARequest) {
  auto manager = make_manager(std::string("bad\r\nkey"));
  ASSERT_TRUE(run(manager->init()).has_value());
  EXPECT_TRUE(peer().requests().empty());
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.message.find("bad\r\nkey"), std::string::npos) << line.message;
  }
}

TEST_F(Manager, SetConflictsAndDeleteStopsTheRefreshTask) {
  peer().script(json{{"DELETE /auth/token", {{"status", 200}, {"body", "{}"}}}});
  auto manager = make_manager();
  ASSERT_TRUE(run(manager->init()).has_value());
  ASSERT_TRUE(run(manager->set_whoami(sample_whoami())).has_value());
  EXPECT_TRUE(WhoAmIManagerTestPeer::refresh_task_running(*manager));
  // The handle alone would accept this and change nothing; the conflict comes from the manager's
  // own check.
  auto conflict = run(manager->set_whoami(sample_whoami()));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().code(), "WHOAMI_CONFLICT");
  EXPECT_EQ(conflict.error().status_code(), 409);

  ASSERT_TRUE(run(manager->set_whoami(std::nullopt)).has_value());
  EXPECT_FALSE(WhoAmIManagerTestPeer::refresh_task_running(*manager));
  // The slot is empty as soon as the delete returns, which the line above relies on. The old task
  // is stopped in the background, so its log line may come later and has to be awaited.
  EXPECT_TRUE(eventually([&] { return log_.contains("successfully been aborted"); }));
  ASSERT_TRUE(run(manager->set_whoami(std::nullopt)).has_value());
  EXPECT_TRUE(
      log_.contains("Ignoring WhoAmI overwrite request: Tho WhoAmI object is already not set."));
}

// The task refreshes short-lived tokens again and again, each time from the new lifetime.
TEST_F(Manager, RefreshTaskKeepsTokensFresh) {
  // The sample's lifetime of 0 is due at once. The answer grants 4 s, which with the 3 s lead
  // means a sleep of about 1 s, so the second refresh can only come from the new lifetime.
  peer().script(
      json{{"POST /auth/token/refresh",
            {{"status", 200},
             {"body", R"({"access_token":"fresh","refresh_token":"r2","expires_in":4})"}}}});
  auto manager = make_manager(std::nullopt, RefreshTimings{.retry = 100ms});
  ASSERT_TRUE(run(manager->init()).has_value());
  ASSERT_TRUE(run(manager->set_whoami(sample_whoami(0))).has_value());
  EXPECT_TRUE(saw(MessageKind::WhoAmIRefreshed, 2));
  EXPECT_EQ(run(manager->cloned_access_token()), "fresh");
  EXPECT_EQ(storage::read_identity(identity_file()).value().access_token, "fresh");
  EXPECT_TRUE(WhoAmIManagerTestPeer::refresh_task_running(*manager));
}

// Server errors are retried after the retry delay until the server recovers.
TEST_F(Manager, RefreshTaskRetriesServerErrors) {
  peer().script(json{{"POST /auth/token/refresh", {{"status", 503}, {"body", "{}"}}}});
  auto manager = make_manager(std::nullopt, RefreshTimings{.retry = 100ms});
  ASSERT_TRUE(run(manager->init()).has_value());
  ASSERT_TRUE(run(manager->set_whoami(sample_whoami(0))).has_value());
  // The second request proves a retry, since the first 503 alone must not end the task. Only then
  // is the answer switched to a success.
  EXPECT_TRUE(eventually([&] {
    int refreshes = 0;
    for (const auto& r : peer().requests()) refreshes += r.path == "/auth/token/refresh";
    return refreshes >= 2;
  }));
  peer().script(
      json{{"POST /auth/token/refresh",
            {{"status", 200},
             {"body", R"({"access_token":"ok","refresh_token":"r","expires_in":3600})"}}}});
  EXPECT_TRUE(saw(MessageKind::WhoAmIRefreshed));
  EXPECT_TRUE(WhoAmIManagerTestPeer::refresh_task_running(*manager));
}

// A task that deleted its identity ends by itself; a later identity gets a task of its own.
TEST_F(Manager, FinishedRefreshTaskFreesItsSlot) {
  // A 401 settles the refresh token's fate, so the task deletes the identity through the handle,
  // without the manager being involved.
  peer().script(json{{"POST /auth/token/refresh", {{"status", 401}, {"body", "{}"}}},
                     {"DELETE /auth/token", {{"status", 200}, {"body", "{}"}}}});
  auto manager = make_manager(std::nullopt, RefreshTimings{.retry = 100ms});
  ASSERT_TRUE(run(manager->init()).has_value());
  ASSERT_TRUE(run(manager->set_whoami(sample_whoami(0))).has_value());
  EXPECT_TRUE(saw(MessageKind::WhoAmIDeleted));
  // The deletion is announced before the task has returned, so its end has to be awaited
  // separately.
  EXPECT_TRUE(eventually([&] { return !WhoAmIManagerTestPeer::refresh_task_running(*manager); }));
  EXPECT_FALSE(run(manager->whoami()).has_value());

  // The finished task still occupies the manager's slot at this point. Spawning must replace it
  // instead of taking it for a running one, which would leave the new identity without refreshes.
  ASSERT_TRUE(run(manager->set_whoami(sample_whoami(3600))).has_value());
  EXPECT_TRUE(WhoAmIManagerTestPeer::refresh_task_running(*manager));
  EXPECT_FALSE(log_.contains("Task already spawned"));
}

// A lifetime of zero from the server ends the task after one refresh; a huge one sleeps at most
// the bound. Neither spins.
TEST_F(Manager, ExtremeLifetimesNeverSpin) {
  peer().script(json{
      {"POST /auth/token/refresh",
       {{"status", 200}, {"body", R"({"access_token":"a","refresh_token":"r","expires_in":0})"}}}});
  auto manager = make_manager(std::nullopt, RefreshTimings{.retry = 100ms});
  ASSERT_TRUE(run(manager->init()).has_value());
  ASSERT_TRUE(run(manager->set_whoami(sample_whoami(0))).has_value());
  EXPECT_TRUE(eventually([&] { return !WhoAmIManagerTestPeer::refresh_task_running(*manager); }));
  EXPECT_TRUE(log_.contains("WhoAmI refresh task was unable to reschedule itself."));
  // One request in total shows that the task gave up after a single refresh that brought a
  // lifetime of 0, rather than asking again at once.
  EXPECT_EQ(peer().requests().size(), 1u);

  // The identity outlives its ended task, so it must be deleted before another can be set;
  // otherwise the next set would be a conflict.
  peer().script(json{{"DELETE /auth/token", {{"status", 200}, {"body", "{}"}}}});
  ASSERT_TRUE(run(manager->set_whoami(std::nullopt)).has_value());
  // Drops the refresh and the revocation sent so far, so that the final check sees only what the
  // huge lifetime causes.
  peer().clear_requests();
  // The largest unsigned value does not fit the signed seconds used for scheduling. It has to be
  // clamped, not wrapped to a negative number that would look due, and ends at the 24 h bound of
  // 86400000 ms.
  ASSERT_TRUE(run(manager->set_whoami(sample_whoami(std::numeric_limits<std::uint64_t>::max())))
                  .has_value());
  EXPECT_TRUE(
      eventually([&] { return log_.contains("Scheduling WhoAmI refresh task in 86400000 ms."); }));
  EXPECT_TRUE(peer().requests().empty());
}

}  // namespace
}  // namespace zelkd::core::whoami
