// The identity of a running zelkd against the loopback API stand-in: provisioning with
// ZELK_AUTH_KEY, the private identity file, reloading it after a restart, token refresh with a
// short lifetime, and the "/whoami" routes. No token reaches the log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/integration/support/daemon_process.hpp"
#include "tests/integration/support/program_run.hpp"
#include "tests/peers/https_peer.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zelk::test::DaemonProcess;
using zelk::test::HttpsPeer;

// A status of 0 means that no HTTP status could be read from curl's output.
struct Answer {
  int status = 0;
  std::string body;
};

using zelk::test::run_shell;

// Has curl print the status on a line of its own after the body, then splits there: "{}\n200"
// becomes status 200 and body "{}". The socket and the path go into the shell command in single
// quotes, unescaped, so neither may hold a single quote.
Answer curl(const fs::path& socket, const std::string& method, const std::string& path,
            const std::string& body = "") {
  std::string command = "curl -sS --max-time 60 --unix-socket '" + socket.string() + "' -X " +
                        method + " -w '\\n%{http_code}'";
  if (!body.empty()) {
    const fs::path file = socket.parent_path() / "request-body";
    // The body goes through a file, so the shell never parses its quotes. The temporary stream
    // closes at the end of this statement, before curl reads the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    command += " -H 'Content-Type: application/json' --data-binary @'" + file.string() + "'";
  }
  command += " 'http://localhost" + path + "' 2>&1";
  const std::string out = run_shell(command);
  // The last newline is the one written before the status, so newlines within the body stay in it.
  const auto newline = out.rfind('\n');
  if (newline == std::string::npos) return {0, out};
  return {std::atoi(out.c_str() + newline + 1), out.substr(0, newline)};
}

// Permission bits without the file type: 0100600 gives 0600. A missing path gives 0, which fails
// the comparisons with 0600 and 0700. A symbolic link is not followed.
mode_t mode_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class IdentityTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = std::make_unique<HttpsPeer>(); }
  static void TearDownTestSuite() { peer_.reset(); }

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "zelkd runs as root";
    setenv("SSL_CERT_FILE", peer_->ca_file().c_str(), 1);
    // The peer is shared by the whole suite, so requests from an earlier test would otherwise be
    // counted in this one.
    peer_->clear_requests();
  }

  void TearDown() override {
    // The key was set in the test process's own environment and would carry over into the next
    // test.
    unsetenv("ZELK_AUTH_KEY");
    stop();
  }

  void start() {
    // The link's host information would add its own requests to the ones counted here.
    daemon_.start({"--api-base-url", peer_->https_url("/"), "--disable-transponder"});
    ASSERT_TRUE(daemon_.wait_for_log("Starting the service.")) << daemon_.log();
    // Up to 600 polls, 100 ms apart. Running out of them is no failure here; the test's next
    // request shows it.
    for (int i = 0; i < 600 && curl(daemon_.user_socket(), "GET", "/status").status != 200; ++i)
      ::usleep(100'000);
  }

  void stop() {
    if (!daemon_.running()) return;
    daemon_.signal(SIGTERM);
    EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
  }

  json whoami_on(const fs::path& socket) {
    const auto answer = curl(socket, "GET", "/whoami");
    EXPECT_EQ(answer.status, 200) << answer.body;
    // Parsing does not throw: a malformed body gives a discarded value, which is not null and so
    // cannot pass for an absent identity.
    return json::parse(answer.body, nullptr, false);
  }

  fs::path identity_file() const { return daemon_.home() / "whoami" / "whoami"; }

  int count_requests(const std::string& path) const {
    int n = 0;
    // The path must match in full, so "/auth/token/refresh" does not count as "/auth/token". The
    // method is not compared.
    for (const auto& r : peer_->requests()) n += r.path == path;
    return n;
  }

  static std::unique_ptr<HttpsPeer> peer_;
  DaemonProcess daemon_{ZELKD_BINARY};
};

std::unique_ptr<HttpsPeer> IdentityTest::peer_;

const char* kCreated = R"({"owner_id":"owner-it","host_id":"host-it","access_token":"at-secret-1",)"
                       R"("refresh_token":"rt-secret-1","expires_in":3600})";

TEST_F(IdentityTest, ProvisionsKeepsPrivateFileReloadsAndDeletes) {
  // Nested pairs that start with a string become JSON objects, here keyed by method and path.
  peer_->script(json{{"POST /hosts", {{"status", 201}, {"body", kCreated}}},
                     {"DELETE /auth/token", {{"status", 200}, {"body", "{}"}}}});
  setenv("ZELK_AUTH_KEY", "key-secret", 1);
  start();
  ASSERT_TRUE(daemon_.wait_for_log("Writing WhoAmI object to file")) << daemon_.log();
  // Fatal on a mismatch, because the next line indexes the first request.
  ASSERT_EQ(count_requests("/hosts"), 1);
  EXPECT_EQ(*peer_->requests()[0].header("Authorization"), "Bearer key-secret");

  const auto root = whoami_on(daemon_.socket());
  EXPECT_EQ(root.value("host_id", ""), "host-it");
  EXPECT_EQ(root.value("access_token", ""), "at-secret-1");
  // Readers on the user socket never see tokens.
  const auto user = whoami_on(daemon_.user_socket());
  EXPECT_EQ(user.value("host_id", ""), "host-it");
  // The default "x" makes a missing field fail: it must be present and empty.
  EXPECT_EQ(user.value("access_token", "x"), "");
  EXPECT_EQ(mode_of(identity_file()), 0600);
  EXPECT_EQ(mode_of(identity_file().parent_path()), 0700);

  // Setting over a held identity is a conflict.
  const auto conflict = curl(daemon_.socket(), "POST", "/whoami", root.dump());
  EXPECT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_NE(conflict.body.find("WHOAMI_CONFLICT"), std::string::npos);

  // Restart without a key: the stored identity comes back.
  stop();
  unsetenv("ZELK_AUTH_KEY");
  start();
  EXPECT_EQ(whoami_on(daemon_.socket()).value("host_id", ""), "host-it");
  // Requests were not cleared at the restart, so a count still at 1 shows that the host was not
  // provisioned again.
  EXPECT_EQ(count_requests("/hosts"), 1);

  const auto deleted = curl(daemon_.socket(), "DELETE", "/whoami");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(whoami_on(daemon_.socket()).is_null());
  EXPECT_FALSE(fs::exists(identity_file()));
  EXPECT_EQ(count_requests("/auth/token"), 1);

  // Stopped first, so that the log searched below includes what the shutdown wrote.
  stop();
  for (const char* secret : {"key-secret", "at-secret-1", "rt-secret-1"}) {
    EXPECT_EQ(daemon_.log().find(secret), std::string::npos) << secret;
  }
}

TEST_F(IdentityTest, RefusedKeyLeavesTheDaemonAnonymous) {
  peer_->script(json{{"POST /hosts", {{"status", 401}, {"body", R"({"error":"no"})"}}}});
  setenv("ZELK_AUTH_KEY", "wrong-key", 1);
  start();
  EXPECT_TRUE(whoami_on(daemon_.socket()).is_null());
  EXPECT_FALSE(fs::exists(identity_file()));
  // The directory is expected even without an identity in it.
  EXPECT_EQ(mode_of(identity_file().parent_path()), 0700);
}

TEST_F(IdentityTest, ShortLivedTokensAreRefreshed) {
  // The first token's lifetime of 4 forces a refresh during the test; the new one's 3600 keeps a
  // further refresh away from the checks.
  peer_->script(json{
      {"POST /hosts",
       {{"status", 201},
        {"body", R"({"owner_id":"o","host_id":"h","access_token":"at-old","refresh_token":)"
                 R"("rt-old","expires_in":4})"}}},
      {"POST /auth/token/refresh",
       {{"status", 200},
        {"body", R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600})"}}}});
  setenv("ZELK_AUTH_KEY", "key", 1);
  start();
  ASSERT_TRUE(
      daemon_.wait_for_log("Successfully refreshed WhoAmI object.", 1, std::chrono::minutes(3)))
      << daemon_.log();
  EXPECT_EQ(whoami_on(daemon_.socket()).value("access_token", ""), "at-new");
  std::ifstream in(identity_file());
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string stored((std::istreambuf_iterator<char>(in)), {});
  // The rotated refresh token must be on disk too, since a restart reloads the identity from
  // there. The search expects JSON without spaces.
  EXPECT_NE(stored.find("\"refresh_token\":\"rt-new\""), std::string::npos);
  bool sent_old = false;
  for (const auto& r : peer_->requests())
    sent_old |= r.path == "/auth/token/refresh" && r.body == R"({"refresh_token":"rt-old"})";
  EXPECT_TRUE(sent_old);
}

}  // namespace
