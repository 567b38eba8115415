/*
 * Drives the client against a scripted peer on a Unix socket in a temporary directory and checks
 * both directions: the raw request bytes the peer recorded, and the answer or error the client
 * returns. The fixture names two socket paths, and a test puts a peer on at most one of them, so a
 * request sent to the wrong path cannot succeed. The peer is set up before the call runs, because
 * the client connects during the call. The last two tests need no socket: they check
 * percent-encoding and error texts directly.
 */
#include "cli/core/daemon/daemon_client.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/sync/runtime.hpp"
#include "tests/peers/unix_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace cli::core::daemon {
namespace {

using common::objects::blob::AddBlobOptions;
using common::objects::blob::StopBlobOptions;
using zelk::test::http_reply;
using zelk::test::UnixPeer;

class DaemonClientTest : public testing::Test {
 protected:
  // Blocks until the coroutine has produced its Result, so the client on this stack frame outlives
  // the reference the call holds. The root path comes first, as the constructor expects; swapping
  // the two would send privileged calls to the user socket.
  Result run(const std::function<boost::asio::awaitable<Result>(const DaemonClient&)>& call) {
    DaemonClient client(root().string(), user().string());
    return runtime_.block_on(call(client));
  }
  std::filesystem::path root() const { return dir_ / "root.sock"; }
  std::filesystem::path user() const { return dir_ / "user.sock"; }

  zelk::test::TempDir dir_{"zelk-cli-client"};
  // Declared after dir_, so it is destroyed first, while the directory with the sockets still
  // exists.
  common::sync::Runtime runtime_;
};

TEST_F(DaemonClientTest, EachOperationSendsItsRequestOnItsSocket) {
  struct Case {
    std::string name;
    std::function<boost::asio::awaitable<Result>(const DaemonClient&)> call;
    bool privileged;
    std::string request_line;
    std::string body;
  };
  // The keys with reserved bytes show why encoding matters: in "a/b c" the slash becomes %2F and
  // the blank %20, so the path keeps two segments and the request line keeps its three parts. In
  // "x?y" the question mark becomes %3F, since a bare one would start a query. An empty body means
  // that nothing may follow the header fields.
  const std::vector<Case> cases = {
      {"status", [](const DaemonClient& c) { return c.status(); }, false, "GET /status HTTP/1.1",
       ""},
      {"list", [](const DaemonClient& c) { return c.list(); }, false, "GET /blobs HTTP/1.1", ""},
      {"get", [](const DaemonClient& c) { return c.get("happy_fox"); }, false,
       "GET /blobs/happy_fox HTTP/1.1", ""},
      {"get of a key with a slash and a blank",
       [](const DaemonClient& c) { return c.get("a/b c"); }, false, "GET /blobs/a%2Fb%20c HTTP/1.1",
       ""},
      {"add goes to the root socket",
       [](const DaemonClient& c) { return c.add("/pkgs/probe", AddBlobOptions{}); }, true,
       "POST /blobs HTTP/1.1",
       R"({"blob_desc":"/pkgs/probe","options":{"cascade_delete":false,"registry_id":null}})"},
      {"add with cascade delete",
       [](const DaemonClient& c) { return c.add("/p", AddBlobOptions{.cascade_delete = true}); },
       true, "POST /blobs HTTP/1.1",
       R"({"blob_desc":"/p","options":{"cascade_delete":true,"registry_id":null}})"},
      {"start", [](const DaemonClient& c) { return c.start("x"); }, true,
       "POST /blobs/x/start HTTP/1.1", ""},
      {"stop idempotent", [](const DaemonClient& c) { return c.stop("x", StopBlobOptions{true}); },
       true, "POST /blobs/x/stop HTTP/1.1", R"({"options":{"idempotent":true}})"},
      {"restart", [](const DaemonClient& c) { return c.restart("x"); }, true,
       "POST /blobs/x/restart HTTP/1.1", ""},
      {"remove", [](const DaemonClient& c) { return c.remove("x?y"); }, true,
       "DELETE /blobs/x%3Fy HTTP/1.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the socket the operation must use is there; the other one refuses connections.
    UnixPeer peer(c.privileged ? root() : user(), http_reply(200, "null"));
    auto answer = run(c.call);
    // An assertion that stops the test, because reading the value of a Result that holds an error
    // is undefined.
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, "null");
    const auto requests = peer.requests();
    // Exactly one request also rules out a repeated send, and makes the index below valid.
    ASSERT_EQ(requests.size(), 1u);
    const std::string& raw = requests[0];
    // Including the line end in the prefix proves that nothing trails the HTTP version.
    EXPECT_TRUE(raw.starts_with(c.request_line + "\r\n")) << raw;
    EXPECT_NE(raw.find("\r\nHost: localhost\r\n"), std::string::npos) << raw;
    // Skips the four bytes of the blank line that ends the header fields; the remainder must equal
    // the body exactly, so stray bytes after a request without a body would fail too.
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), c.body);
    EXPECT_EQ(raw.find("Content-Type"), std::string::npos) << raw;
  }
}

TEST_F(DaemonClientTest, BrokenExchangesAreErrorsOfTheirKind) {
  struct Case {
    std::string name;
    std::optional<std::string> reply;  // none: nothing listens
    HttpWrapperError::Kind kind;
    std::string text;
  };
  // An empty reply is not the same as none: a peer is there but sends nothing, which is an Http
  // error, while a missing socket is a Connect error. The cut-off case announces 40 bytes and
  // delivers 7, so 33 are missing when the connection ends.
  const std::vector<Case> cases = {
      {"no socket", std::nullopt, HttpWrapperError::Kind::Connect, "No such file or directory"},
      {"closed before answering", "", HttpWrapperError::Kind::Http,
       "closed the connection before answering"},
      {"cut off mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n[{\"id\":",
       HttpWrapperError::Kind::Http, "cut off"},
      {"not HTTP", "<html>hello</html>\r\n\r\n", HttpWrapperError::Kind::Http, "malformed answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one turn of the loop, so a peer is gone before the next one takes the same path.
    std::optional<UnixPeer> peer;
    if (c.reply) peer.emplace(user(), *c.reply);
    auto answer = run([](const DaemonClient& client) { return client.list(); });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), c.kind);
    // Looks for a fragment, which leaves the rest of the message free to change.
    EXPECT_NE(answer.error().display().find(c.text), std::string::npos) << answer.error().display();
  }
}

TEST_F(DaemonClientTest, ADaemonThatDoesNotAnswerEndsTheExchangeAtTheTimeOut) {
  UnixPeer silent(user(), http_reply(200, "[]"), std::chrono::seconds(3));
  // Built by hand because run() uses the default bound of 120 s. The peer's 3 s is fifteen times
  // this 200 ms, which leaves a wide margin on a slow machine.
  DaemonClient client(root().string(), user().string(), std::chrono::milliseconds(200));
  auto answer = runtime_.block_on(client.list());
  ASSERT_FALSE(answer.has_value());
  // Running out of time counts as Http, not Connect, because the bound covers the whole exchange.
  EXPECT_EQ(answer.error().kind(), HttpWrapperError::Kind::Http);
  EXPECT_NE(answer.error().display().find("the daemon did not answer within"), std::string::npos)
      << answer.error().display();
}

TEST_F(DaemonClientTest, ErrorStatusesComeBackWithTheirBody) {
  const std::string body = R"({"code":"ZELK_INDEX_KEY","message":"Invalid BLOB index key: x"})";
  UnixPeer peer(root(), http_reply(400, body));
  auto answer = run([](const DaemonClient& c) { return c.start("x"); });
  // A 400 is still a complete exchange, so it arrives as a value; callers must check success() as
  // well as has_value().
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 400u);
  EXPECT_FALSE(answer->success());
  EXPECT_EQ(answer->body, body);
}

TEST(EncodeSegment, KeepsUnreservedBytesAndEncodesTheRest) {
  // "%41" must become "%2541": the percent sign is itself encoded, so a key that looks encoded is
  // not turned into "A" at the other end. Encoding works on bytes, hence two escapes for the two
  // UTF-8 bytes of "é". The explicit length of 2 keeps the leading zero byte, at which a plain C
  // string would end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"happy_fox", "happy_fox"},
      {"A-z.0~9", "A-z.0~9"},
      {"..", ".."},
      {"a/b", "a%2Fb"},
      {"x y", "x%20y"},
      {"%41", "%2541"},
      {"?#", "%3F%23"},
      {"é", "%C3%A9"},
      {std::string("\0\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(encode_segment(key), expected) << key;
}

// display() gives the bare cause for users, while debug() wraps the same text, quoted, in the name
// of its kind.
TEST(HttpWrapperErrorText, EveryVariantShowsItsCauseAlone) {
  struct Case {
    HttpWrapperError error;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {HttpWrapperError(HttpWrapperError::Kind::Connect, "No such file or directory"),
       "No such file or directory", "Connect(\"No such file or directory\")"},
      {HttpWrapperError(HttpWrapperError::Kind::Http, "the answer was cut off"),
       "the answer was cut off", "Http(\"the answer was cut off\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace cli::core::daemon
