// The client's identity commands for real: `zelk whoami`, `zelk login --key` against the API
// stand-in, `zelk login` with a one-time code over the login web-socket stand-in, and
// `zelk logout --delete-host`, all against the real daemon; and a daemon stand-in that refuses the
// identity. No token ever shows in what the client prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/support/daemon_process.hpp"
#include "tests/integration/support/program_run.hpp"
#include "tests/peers/https_peer.hpp"
#include "tests/peers/unix_peer.hpp"
#include "tests/peers/ws_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using zelk::test::DaemonProcess;
using zelk::test::http_reply;
using zelk::test::HttpsPeer;
using zelk::test::Run;
using zelk::test::slurp;
using zelk::test::TempDir;
using zelk::test::UnixPeer;
using zelk::test::WsPeer;

constexpr const char* kAccess = "access-SECRET-1";
constexpr const char* kRefresh = "refresh-SECRET-2";
constexpr const char* kKey = "key-SECRET-3";
constexpr uid_t kNobody = 65534;

json identity(const std::string& host = "host-1") {
  return json{{"owner_id", "owner-1"},
              {"host_id", host},
              {"access_token", kAccess},
              {"refresh_token", kRefresh},
              {"expires_in", 3600}};
}

// Passes the arguments on as given, so the sockets and URLs must come from the caller, through
// with() or a list of its own.
Run zelk(const std::vector<std::string>& args) {
  return zelk::test::run_program(ZELK_BINARY, args);
}

// Searches both output streams for the three secrets. The checks do not stop the test, so one run
// can report several leaks, with `what` naming the case.
void expect_no_secret(const Run& run, const std::string& what) {
  for (const char* secret : {kAccess, kRefresh, kKey}) {
    EXPECT_EQ(run.out.find(secret), std::string::npos) << what << ": " << run.out;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << what << ": " << run.err;
  }
}

// The whole of what `whoami` prints without an identity. It is compared for equality, blank lines
// included, and serves as the probe that a failed login stored nothing in the daemon.
const std::string kNotLoggedIn =
    "\nYou are not currently logged in.\n\nPlease type: `zelk login` to log in.\n\n";

class LoginTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    api_ = std::make_unique<HttpsPeer>();
    gateway_ = std::make_unique<WsPeer>();
    cas_ = std::make_unique<TempDir>("zelk-login-ca");
    // SSL_CERT_FILE names a single file, yet the client talks to two servers with a certificate
    // authority file each. Joining both files lets one setting cover the API and the gateway.
    cas_->write("bundle.pem", slurp(api_->ca_file()) + slurp(gateway_->ca_file()));
  }
  static void TearDownTestSuite() {
    api_.reset();
    gateway_.reset();
    cas_.reset();
  }

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "zelkd runs as root";
    // The final 1 overwrites a value that is already set. This matters because the test of the
    // refusing daemon in this same process points the variable at a different file.
    setenv("SSL_CERT_FILE", (*cas_ / "bundle.pem").c_str(), 1);
    // An empty script drops the answers of the previous test, and clearing the requests makes the
    // counts start at zero. The gateway's connections are not cleared here, so tests compare their
    // number with one taken beforehand.
    api_->script(json::object());
    api_->clear_requests();
    // Without the link: its host-information job would meet the unscripted PUT /hosts, which the
    // stand-in answers as a host it does not know, and delete the identity under the test.
    daemon_.start({"--api-base-url", api_->https_url("/"), "--disable-transponder"});
    ASSERT_TRUE(daemon_.wait_for_log("Starting the service.")) << daemon_.log();
    // The log line alone does not prove that the sockets answer, so `zelk status` is repeated
    // until it exits with 0. With 600 rounds of 100 ms the sleeping adds up to 60 s at most, plus
    // the time of the runs themselves.
    for (int i = 0; i < 600 && zelk(with({"status"})).status != 0; ++i) ::usleep(100'000);
  }

  void TearDown() override {
    // googletest calls TearDown even after a fatal failure in SetUp, so there may be no daemon to
    // stop.
    if (!daemon_.running()) return;
    daemon_.signal(SIGTERM);
    // The daemon must end with 0 on SIGTERM. Waiting for its exit before searching the log means
    // that lines written during shutdown are checked for tokens too.
    EXPECT_EQ(daemon_.wait_exit(), 0) << daemon_.log();
    EXPECT_EQ(daemon_.log().find(kAccess), std::string::npos);
    EXPECT_EQ(daemon_.log().find(kRefresh), std::string::npos);
  }

  // Puts the connection options in front of the subcommand. The URL paths differ on purpose from
  // those the client ends up using: the tests expect /hosts although /v1 is given here, and
  // /whoami on the web socket although /messages is given.
  std::vector<std::string> with(std::vector<std::string> args) const {
    std::vector<std::string> all = {"--socket",
                                    daemon_.socket().string(),
                                    "--user-socket",
                                    daemon_.user_socket().string(),
                                    "--no-map-config",
                                    "--api-url",
                                    api_->https_url("/v1"),
                                    "--ws-url",
                                    gateway_->wss_url("/messages"),
                                    "--code-url",
                                    "https://login.example/some/page?from=cli"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  std::size_t api_calls(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& r : api_->requests()) n += r.method == method;
    return n;
  }

  static std::unique_ptr<HttpsPeer> api_;
  static std::unique_ptr<WsPeer> gateway_;
  static std::unique_ptr<TempDir> cas_;
  DaemonProcess daemon_{ZELKD_BINARY};
};

std::unique_ptr<HttpsPeer> LoginTest::api_;
std::unique_ptr<WsPeer> LoginTest::gateway_;
std::unique_ptr<TempDir> LoginTest::cas_;

TEST_F(LoginTest, KeyLoginWhoamiAndLogoutWithHostDeletion) {
  auto before = zelk(with({"whoami"}));
  // Having no identity is an answer and not an error, hence exit status 0.
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(before.out, kNotLoggedIn);

  api_->script(json{{"POST /hosts", {{"status", 201}, {"body", identity().dump()}}},
                    {"DELETE /hosts/host-1", {{"status", 200}, {"body", "{}"}}}});
  auto login = zelk(with({"login", "--key", kKey}));
  EXPECT_EQ(login.status, 0) << login.out << login.err;
  expect_no_secret(login, "login --key");
  // The daemon may already be sending its host information (PUT); only the POST is the client's.
  std::vector<zelk::test::PeerRequest> requests;
  for (auto& r : api_->requests())
    if (r.method == "POST") requests.push_back(std::move(r));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/hosts");
  // header() gives a pointer that is null when the header is absent, so this must stop the test
  // before the next line reads through it.
  ASSERT_NE(requests[0].header("Authorization"), nullptr);
  EXPECT_EQ(*requests[0].header("Authorization"), std::string("Bearer ") + kKey);
  // The client describes the machine in the body of the request that creates the host.
  EXPECT_TRUE(json::parse(requests[0].body).contains("kernel_release")) << requests[0].body;

  auto who = zelk(with({"whoami"}));
  EXPECT_EQ(who.status, 0);
  EXPECT_EQ(who.out, "\nCurrently logged in as:\n\nUser ID: owner-1\nHost ID: host-1\n\n");
  expect_no_secret(who, "whoami");

  // Already logged in: nothing but the daemon is contacted.
  auto again = zelk(with({"login", "--key", kKey}));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out,
            "\nYou are already logged in.\n\nPlease type: `zelk logout` to log out.\nPlease type: "
            "`zelk whoami` to see who you are logged in as.\n\n");
  // Still the one POST of the first login; a second would mean the client had created another host
  // before finding the stored identity.
  EXPECT_EQ(api_calls("POST"), 1u);

  auto logout = zelk(with({"logout", "--delete-host"}));
  EXPECT_EQ(logout.status, 0) << logout.out << logout.err;
  expect_no_secret(logout, "logout");
  // The daemon revokes the refresh token on its own (DELETE /auth/token); the host is the client's.
  std::vector<zelk::test::PeerRequest> deletions;
  for (auto& r : api_->requests())
    if (r.method == "DELETE" && r.path.starts_with("/hosts")) deletions.push_back(std::move(r));
  ASSERT_EQ(deletions.size(), 1u);
  const auto& deleted = deletions[0];
  EXPECT_EQ(deleted.path, "/hosts/host-1");
  // Creating the host was authorised by the key, but deleting it takes the access token from the
  // stored identity. The client therefore needs that identity until the deletion is done.
  EXPECT_EQ(*deleted.header("Authorization"), std::string("Bearer ") + kAccess);
  EXPECT_EQ(zelk(with({"whoami"})).out, kNotLoggedIn);
}

TEST_F(LoginTest, RefusedKeyLoginsFailAndLeaveTheDaemonWithoutIdentity) {
  struct Case {
    std::string name;
    json answer;
    std::string line;
  };
  // Both variants are well-formed JSON with status 201 and are wrong in a single key: one lacks
  // host_id, the other has the text "3600" where the number 3600 belongs. The client must check
  // presence as well as type.
  json no_host = identity();
  no_host.erase("host_id");
  json string_expiry = identity();
  string_expiry["expires_in"] = "3600";
  const std::string api_failed =
      "Failed to make a request or receive a response from the API gateway.";
  const std::string bad_key =
      "Received a JSON response from the server that has an invalid JSON key: ";
  // An error status or a body that is no JSON gives the general API failure. A parsed answer with
  // a bad key gives a line that ends in that key's name, such as "invalid JSON key: host_id".
  const std::vector<Case> cases = {
      {"401", {{"status", 401}, {"body", R"({"error":"bad key"})"}}, api_failed},
      {"500", {{"status", 500}, {"body", "{}"}}, api_failed},
      {"not JSON", {{"status", 201}, {"body", "<html>"}}, api_failed},
      {"no host_id", {{"status", 201}, {"body", no_host.dump()}}, bad_key + "host_id"},
      {"expires_in as text",
       {{"status", 201}, {"body", string_expiry.dump()}},
       bad_key + "expires_in"},
  };
  for (const auto& c : cases) {
    api_->script(json{{"POST /hosts", c.answer}});
    auto run = zelk(with({"login", "--key", kKey}));
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.out << run.err;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << c.name << ": " << run.out;
    expect_no_secret(run, c.name);
    // One daemon serves all the cases, so this also guards the next one: with an identity left
    // behind, the next login would answer "already logged in" with status 0 and the refusal would
    // go untested.
    EXPECT_EQ(zelk(with({"whoami"})).out, kNotLoggedIn) << c.name;
  }
}

// Only root reaches the root socket, where the daemon takes an identity. A login by any other user
// stops before it asks the API server or the gateway for one: a host made there would be left
// behind with tokens nobody holds, one more on every retry.
TEST_F(LoginTest, ALoginThatCannotStoreTheIdentityAsksNoServerForOne) {
  // The layout of /run/zelk: others may reach the user socket (0666), not the root socket (0600);
  // the stand-ins' certificates are readable by all, so that a request would get through.
  const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  // The mode becomes 0755: 0700 for the owner, 0050 for the group and 0005 for others. Others need
  // the execute bit to reach the sockets by name, so that the refusal comes from the root socket's
  // own mode and not from the directory.
  fs::permissions(daemon_.dir().path(), readable);
  fs::permissions(cas_->path(), readable);
  fs::permissions(*cas_ / "bundle.pem",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // The client as that user: a copy it can reach, wherever the build tree lies, run in the copy's
  // directory.
  const TempDir bin("zelk-nobody");
  const auto client = zelk::test::copy_for_user(ZELK_BINARY, bin.path(), kNobody);
  ASSERT_TRUE(client.has_value()) << client.error();
  // Both servers are ready to grant an identity. A client that asked would get one, so the zero
  // counts below mean that it did not ask, not that its request failed.
  api_->script(json{{"POST /hosts", {{"status", 201}, {"body", identity().dump()}}}});
  gateway_->script(json{{"action", "answer"}, {"ping", true}, {"answer", identity("host-ws")}});
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {{"with a key", {"login", "--key", kKey}},
                                   {"with a one-time code", {"login"}}};
  for (const auto& c : cases) {
    api_->clear_requests();
    // Earlier tests may have left connections in the gateway's record, so the number before the
    // run is the reference.
    const auto connections = gateway_->connections().size();
    auto run = zelk::test::run_program(*client, with(c.args), bin.path(), kNobody);
    // Status 3 sets an unreachable daemon apart from the refusals by a server or by the daemon,
    // for which the other tests expect 1. The message must name the root socket, since the user
    // socket is within this user's reach.
    EXPECT_EQ(run.status, 3) << c.name << ": " << run.out << run.err;
    EXPECT_NE(run.out.find("Failed to establish a connection with the daemon using socket: " +
                           daemon_.socket().string()),
              std::string::npos)
        << c.name << ": " << run.out;
    EXPECT_EQ(api_calls("POST"), 0u) << c.name;
    EXPECT_EQ(gateway_->connections().size(), connections) << c.name;
    expect_no_secret(run, c.name);
  }
  EXPECT_EQ(zelk(with({"whoami"})).out, kNotLoggedIn);
}

TEST_F(LoginTest, OneTimeCodeLoginOverTheGatewaySocket) {
  // host-ws differs from the default host-1, so the `whoami` at the end shows that the stored
  // identity is the one sent over the web socket.
  gateway_->script(json{{"action", "answer"}, {"ping", true}, {"answer", identity("host-ws")}});
  const auto before = gateway_->connections().size();
  auto run = zelk(with({"login"}));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  expect_no_secret(run, "login");
  EXPECT_NE(run.out.find("\n\nSuccessfully logged in.\n\n"), std::string::npos) << run.out;

  const auto connections = gateway_->connections();
  ASSERT_EQ(connections.size(), before + 1);
  const auto& c = connections.back();
  EXPECT_EQ(c.path, "/whoami");
  // value() on the next line throws for anything but a JSON object, so this is checked first. A
  // missing code then becomes an empty string, which the pattern rejects.
  ASSERT_TRUE(c.message.is_object()) << c.message.dump();
  const std::string code = c.message.value("code", "");
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-zA-Z]{10}"))) << code;
  EXPECT_NE(run.out.find("Please login at: https://login.example/x/" + code + "\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(c.message.contains("hostname"));
  EXPECT_EQ(zelk(with({"whoami"})).out,
            "\nCurrently logged in as:\n\nUser ID: owner-1\nHost ID: host-ws\n\n");
  EXPECT_EQ(zelk(with({"logout"})).status, 0);
}

TEST_F(LoginTest, AGatewayThatMisbehavesEndsTheLoginWithoutIdentity) {
  json no_host = identity();
  no_host.erase("host_id");
  struct Case {
    std::string name;
    json plan;
    std::string line;
  };
  const std::string receive = "Failed to send a message to the web socket gateway.";
  // The binary case carries a complete identity and is still refused, so the kind of message
  // counts and not just its content. The garbage case is JSON cut off after a key.
  const std::vector<Case> cases = {
      {"closes early", {{"action", "close"}}, receive},
      {"binary", {{"action", "binary"}, {"answer", identity()}}, receive},
      {"garbage", {{"action", "garbage"}, {"text", "{\"owner_id\": "}}, receive},
      {"no host_id",
       {{"action", "answer"}, {"answer", no_host}},
       "Received a JSON response from the server that has an invalid JSON key: host_id"},
  };
  for (const auto& c : cases) {
    gateway_->script(c.plan);
    auto run = zelk(with({"login"}));
    EXPECT_EQ(run.status, 1) << c.name << ": " << run.out << run.err;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << c.name << ": " << run.out;
    EXPECT_EQ(run.out.find("Successfully logged in."), std::string::npos) << c.name;
    expect_no_secret(run, c.name);
    EXPECT_EQ(zelk(with({"whoami"})).out, kNotLoggedIn) << c.name;
  }
  // A gateway that is not there at all.
  auto args = with({"login"});
  // with() places an option's value right after its name, so the element after the match is the
  // URL to replace.
  const auto ws = std::find(args.begin(), args.end(), "--ws-url");
  ASSERT_NE(ws, args.end());
  *std::next(ws) = "wss://localhost:1/messages";
  auto run = zelk(args);
  EXPECT_EQ(run.status, 1);
  // The message shows the URL as it was given, with /messages, although the client asks for
  // another path when it connects.
  EXPECT_NE(
      run.out.find("Failed to establish a web socket connection with wss://localhost:1/messages"),
      std::string::npos)
      << run.out;
}

TEST_F(LoginTest, HostDeletionThatKeepsFailingKeepsTheIdentity) {
  api_->script(json{{"POST /hosts", {{"status", 201}, {"body", identity().dump()}}},
                    {"DELETE /hosts/host-1", {{"status", 503}, {"body", "{}"}}}});
  // The logout below needs a stored identity, so a failed login ends the test here.
  ASSERT_EQ(zelk(with({"login", "--key", kKey})).status, 0);
  auto run = zelk(with({"logout", "--delete-host"}));
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("Failed to make a request or receive a response from the API gateway."),
            std::string::npos)
      << run.out;
  // Counts by full path, which leaves out the login's POST to /hosts. One logout must give five
  // deletion requests: the client repeats the call on a 503 and then gives up.
  std::size_t host_deletions = 0;
  for (const auto& r : api_->requests()) host_deletions += r.path == "/hosts/host-1";
  EXPECT_EQ(host_deletions, 5u);
  // The host is deleted before the daemon is told to forget the identity. After a failure the
  // tokens are thus still there for another logout to use.
  EXPECT_EQ(zelk(with({"whoami"})).out,
            "\nCurrently logged in as:\n\nUser ID: owner-1\nHost ID: host-1\n\n");
}

// A daemon that refuses the identity: the login and logout fail with its answer.
TEST(LoginAgainstARefusingDaemon, TheRefusalIsPrintedAndTheExitStatusIsNonZero) {
  HttpsPeer api;
  setenv("SSL_CERT_FILE", api.ca_file().c_str(), 1);
  api.script(json{{"POST /hosts", {{"status", 201}, {"body", identity().dump()}}}});
  TempDir dir("zelk-refusing");
  for (int status : {409, 500}) {
    UnixPeer user(dir / "user.sock", http_reply(200, "null"));
    // No identity yet, and every change of it refused.
    UnixPeer root(dir / "root.sock", [status](const std::string& request) {
      // The handler sees the raw request text, which begins with the method. Reads get "null",
      // meaning no identity, so the login goes ahead and meets the refusal only when it tries to
      // store one.
      return request.starts_with("GET ")
                 ? http_reply(200, "null")
                 : http_reply(status, R"({"code":"ZELK_WHOAMI","message":"identity refused"})");
    });
    const std::vector<std::string> base = {"--socket",        (dir / "root.sock").string(),
                                           "--user-socket",   (dir / "user.sock").string(),
                                           "--no-map-config", "--api-url",
                                           api.https_url("/")};
    auto args = base;
    args.insert(args.end(), {"login", "--key", kKey});
    auto login = zelk(args);
    EXPECT_EQ(login.status, 1) << status << ": " << login.out;
    EXPECT_NE(login.out.find("The daemon refused the request: ZELK_WHOAMI: identity refused"),
              std::string::npos)
        << login.out;
    expect_no_secret(login, "refused login");
    // Two requests reach the root socket during a login, and the second is the one that hands over
    // the identity. The size is asserted because the next line reads index 1.
    ASSERT_EQ(root.requests().size(), 2u);
    EXPECT_NE(root.requests()[1].find("POST /whoami"), std::string::npos);

    args = base;
    args.push_back("logout");
    auto logout = zelk(args);
    EXPECT_EQ(logout.status, 1) << status << ": " << logout.out;
    EXPECT_NE(logout.out.find("identity refused"), std::string::npos) << logout.out;
  }
}

}  // namespace
