#include "common/clients/https_client.hpp"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "common/clients/test_support.hpp"
#include "common/clients/user_agent.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"
#include "zelk/build_info.hpp"

// Name resolution can stall for seconds (an unreachable DNS server) and cannot be interrupted. This
// test program's own getaddrinfo holds lookups of one reserved name until the test lets them go
// (or, should nothing let them go, for 50 s: each of the test's two cases then fails within the
// test's time) and hands every other to the system's, so a test can show that a stalled lookup
// does not hold a request.
namespace {
constexpr std::string_view kStalledName = "stalled-dns.zelk.test";
struct StalledLookups {
  std::mutex mutex;
  std::condition_variable changed;
  bool let_go = false;  // the held lookups may end
  int ended = 0;        // lookups of the name that have returned
};
StalledLookups& stalled_lookups() {
  static StalledLookups lookups;
  return lookups;
}
}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && node == kStalledName) {
    auto& lookups = stalled_lookups();
    std::unique_lock lock(lookups.mutex);
    lookups.changed.wait_for(lock, std::chrono::seconds(50), [&] { return lookups.let_go; });
    ++lookups.ended;
    return EAI_NONAME;
  }
  return real(node, service, hints, res);
}

namespace common::clients {

struct HttpsResponseTestPeer {
  static std::size_t held_for_body(const HttpsResponse& r) { return r.held_for_body(); }
};

namespace {

using namespace std::chrono_literals;
using Json = common::json::Value;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

TEST(FormatDurationTest, UsesTheLargestWholeUnitWithoutTrailingZeros) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  for (const auto& c : std::initializer_list<Case>{{15s, "15s"},
                                                   {1500ms, "1.5s"},
                                                   {1'000'000'001ns, "1.000000001s"},
                                                   {250ms, "250ms"},
                                                   {1'250us, "1.25ms"},
                                                   {12us, "12µs"},
                                                   {7ns, "7ns"},
                                                   {0ns, "0ns"}}) {
    EXPECT_EQ(format_duration(c.d), c.text);
  }
}

TEST(UserAgentTest, NamesProductVersionPlatformBuildAndProfile) {
  std::string expected_prefix =
      std::string("zelk/") + zelk::build_info::kVersion + " (linux; x86_64) ";
  std::string ua = user_agent();
  EXPECT_EQ(ua, user_agent());
  EXPECT_EQ(ua, std::string("zelk/0.14.1 (linux; x86_64) ") + zelk::build_info::kBuildId + " " +
                    zelk::build_info::kProfile);
  EXPECT_TRUE(ua.starts_with(expected_prefix)) << ua;
  EXPECT_TRUE(ua.ends_with(std::string(" ") + zelk::build_info::kProfile)) << ua;
  EXPECT_TRUE(std::regex_match(ua.substr(expected_prefix.size()), std::regex("[0-9a-f]{7} [a-z]+")))
      << ua;
}

TEST(UrlPolicyTest, PlainHttpOnlyToLoopbackAndOnlyHttpSchemes) {
  for (const char* ok :
       {"https://example.com/x", "https://10.0.0.1:8443/", "http://127.0.0.1:8080/",
        "http://127.9.8.7/", "http://[::1]:99/", "http://localhost/", "HTTP://LOCALHOST:1/a?b=c"}) {
    EXPECT_EQ(refuse_url(ok), std::nullopt) << ok;
  }
  for (const char* bad :
       {"http://example.com/", "http://10.0.0.1/", "http://[::2]/", "http://localhost.example.com/",
        "ftp://localhost/", "not a url", "/relative/path", "https:///nohost"}) {
    EXPECT_NE(refuse_url(bad), std::nullopt) << bad;
  }
  EXPECT_THAT(*refuse_url("http://example.com/"), HasSubstr("loopback"));
}

TEST(HeaderValueTest, ControlCharactersAreRefused) {
  EXPECT_TRUE(is_valid_header_value("Bearer abc.DEF-123_~+/="));
  EXPECT_TRUE(is_valid_header_value("with\ttab and spaces"));
  for (const char* bad : {"a\r\nX-Injected: 1", "a\nb", "a\rb", "a\x01", "a\x7f"}) {
    EXPECT_FALSE(is_valid_header_value(bad)) << bad;
  }
  EXPECT_FALSE(is_valid_header_value(std::string_view("a\0b", 3)));
}

class HttpsClientTest : public testing::PeerTest {
 protected:
  HttpsConnector connector() {
    auto c = HttpsConnector::create();
    EXPECT_TRUE(c.has_value());
    return *c;
  }

  std::expected<HttpsResponse, HttpsClientError> get(const HttpsClient& client, std::string url,
                                                     std::vector<Header> headers = {}) {
    return run(client.request(HttpsRequest{Method::Get, std::move(url), std::move(headers), {}}));
  }

  std::string body_of(HttpsResponse& r) {
    auto body = run(r.read_to_end(1 << 20));
    EXPECT_TRUE(body.has_value()) << (body ? "" : body.error().detail());
    return body.value_or("");
  }
};

TEST_F(HttpsClientTest, ErrorStatusIsReturnedWithItsBodyUnread) {
  peer().script(
      Json{{"POST /hosts",
            {{"status", 500}, {"headers", {{"X-Trace", "t1"}}}, {"body", R"({"code":"BOOM"})"}}}});
  HttpsClient client(connector(), 15s);
  auto r = run(client.request(
      HttpsRequest{Method::Post, peer().https_url("/hosts"), {{"X-One", "1"}}, "payload"}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->status(), 500u);
  EXPECT_EQ(r->header("x-trace"), "t1");
  EXPECT_EQ(body_of(*r), R"({"code":"BOOM"})");

  auto seen = peer().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/hosts");
  EXPECT_EQ(seen[0].body, "payload");
  ASSERT_NE(seen[0].header("Host"), nullptr);
  EXPECT_EQ(*seen[0].header("Host"), "localhost:" + std::to_string(peer().https_port()));
  ASSERT_NE(seen[0].header("X-One"), nullptr);
}

// A request to a server that never answers ends by the client's bound, which its error names, and
// not before it (a bound cannot fire early, however loaded the machine). The bound also covers
// the second request's fresh TLS handshake: it is seconds, far past what that takes.
TEST_F(HttpsClientTest, SilentServerTimesOutAndTheClientStaysUsable) {
  peer().script(Json{{"/hang", {{"hang", true}}}, {"/ok", {{"body", "fine"}}}});
  HttpsClient client(connector(), 5s);
  auto started = Clock::now();
  // Bounded only so that a request that waits on fails the test instead of hanging it.
  auto ended = run(common::sync::timeout(
      90s, client.request(HttpsRequest{Method::Get, peer().https_url("/hang"), {}, {}})));
  auto took = Clock::now() - started;
  ASSERT_TRUE(ended.has_value()) << "the request did not end";
  auto& r = *ended;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), HttpsClientError::Kind::Timeout);
  EXPECT_EQ(r.error().display(), "HTTPS Request Timeout Exceeded: 5s");
  EXPECT_GE(took, 5s);

  auto again = get(client, peer().https_url("/ok"));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(body_of(*again), "fine");
}

// The body outlasts the bound and still comes whole. The peer pauses after each of its four
// pieces, so the last piece comes at least three pauses after the request went: the exchange
// outlasts the bound however fast the machine. The bound leaves the head (a TLS handshake) seconds.
TEST_F(HttpsClientTest, TheBoundCoversTheHeadNotASlowBody) {
  peer().script(Json{{"/slow", {{"body", "abcdefgh"}, {"chunk_size", 2}, {"trickle_ms", 2000}}}});
  HttpsClient client(connector(), 5s);
  auto started = Clock::now();
  auto r = get(client, peer().https_url("/slow"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(body_of(*r), "abcdefgh");
  EXPECT_GT(Clock::now() - started, 5s);
}

TEST_F(HttpsClientTest, ATimeoutBeyondTheClockMeansNoBound) {
  peer().script(Json{{"/ok", {{"body", "fine"}}}});
  HttpsClient client(connector(), std::chrono::nanoseconds::max());
  auto r = get(client, peer().https_url("/ok"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(body_of(*r), "fine");
}

TEST_F(HttpsClientTest, AStalledNameLookupDoesNotHoldTheRequestPastItsBounds) {
  using Response = std::expected<HttpsResponse, HttpsClientError>;
  struct Case {
    std::optional<std::chrono::nanoseconds> timeout;
    std::optional<std::chrono::nanoseconds> inactivity;
    HttpsClientError::Kind kind;
    const char* text;
  };
  for (const auto& c : std::initializer_list<Case>{
           {200ms, std::nullopt, HttpsClientError::Kind::Timeout,
            "HTTPS Request Timeout Exceeded: 200ms"},
           {std::nullopt, 200ms, HttpsClientError::Kind::Request,
            "HTTPS Request Error: transfer stalled: no data received for 200ms."}}) {
    HttpsClient client(connector(), c.timeout, c.inactivity);
    auto& lookups = stalled_lookups();
    int ended_before = 0;
    {
      std::lock_guard lock(lookups.mutex);
      lookups.let_go = false;
      ended_before = lookups.ended;
    }
    // The answer comes while the lookup is still held; only then is the lookup let go, and it
    // ends on its own before run() returns. An answer that waited for the lookup would come only
    // once the hook gave up holding it.
    bool lookup_held_at_answer = false;
    auto r = run([&]() -> boost::asio::awaitable<Response> {
      HttpsRequest request{Method::Get, "https://" + std::string(kStalledName) + "/x", {}, {}};
      auto out = co_await client.request(std::move(request));
      {
        std::lock_guard lock(lookups.mutex);
        lookup_held_at_answer = lookups.ended == ended_before;
        lookups.let_go = true;
      }
      lookups.changed.notify_all();
      co_return out;
    }());
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_TRUE(lookup_held_at_answer) << c.text;
  }
}

TEST_F(HttpsClientTest, KeepAliveConnectionsAreReused) {
  peer().script(Json{{"/a", {{"body", "1"}}}, {"/close", {{"body", "2"}, {"close", true}}}});
  HttpsClient client(connector(), 15s);
  for (const char* path : {"/a", "/a", "/close", "/a"}) {
    auto r = get(client, peer().https_url(path));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    body_of(*r);
  }
  auto seen = peer().requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].port, seen[1].port);
  EXPECT_EQ(seen[1].port, seen[2].port);
  // The server closed after the third answer.
  EXPECT_NE(seen[2].port, seen[3].port);
}

TEST_F(HttpsClientTest, AnUnreadBodyKeepsItsConnectionOutOfThePool) {
  peer().script(Json{{"/a", {{"body", "unread"}}}});
  HttpsClient client(connector(), 15s);
  for (int i = 0; i < 2; ++i) {
    auto r = get(client, peer().https_url("/a"));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  auto seen = peer().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].port, seen[1].port);
}

// Informational answers (100 Continue, 103 Early Hints) may come unasked before the real one; they
// are skipped, and the connection stays in step for the next request.
TEST_F(HttpsClientTest, InformationalAnswersBeforeTheFinalOneAreSkipped) {
  peer().script(Json{{"/hinted",
                      {{"status", 201},
                       {"interim", {{100, Json::array()}, {103, {{"Link", "</style.css>"}}}}},
                       {"headers", {{"X-Final", "yes"}}},
                       {"body", "created"}}},
                     {"/next", {{"body", "second"}}}});
  HttpsClient client(connector(), 15s);
  for (const auto& url : {peer().https_url("/hinted"), peer().http_url("/hinted")}) {
    peer().clear_requests();
    {
      auto r = get(client, url);
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->status(), 201u) << url;
      EXPECT_EQ(r->header("X-Final"), "yes") << url;
      EXPECT_EQ(r->header("Link"), std::nullopt) << url;
      EXPECT_EQ(body_of(*r), "created") << url;
    }

    auto next = get(client, url.substr(0, url.rfind('/')) + "/next");
    ASSERT_TRUE(next.has_value()) << next.error().display();
    EXPECT_EQ(next->status(), 200u) << url;
    EXPECT_EQ(body_of(*next), "second") << url;
    auto seen = peer().requests();
    ASSERT_EQ(seen.size(), 2u) << url;
    EXPECT_EQ(seen[0].port, seen[1].port) << url;
  }
}

TEST_F(HttpsClientTest, ChunkedBodyEndsWithItsTrailers) {
  peer().script(Json{{"/chunked",
                      {{"body", "hello world"},
                       {"chunked", true},
                       {"chunk_size", 4},
                       {"trailers", {{"X-Digest", "abc"}}}}}});
  HttpsClient client(connector(), 15s);
  auto r = get(client, peer().https_url("/chunked"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::string data;
  std::vector<BodyPart::Kind> kinds;
  while (true) {
    auto part = run(r->next());
    ASSERT_TRUE(part.has_value()) << part.error().detail();
    if (part->kind == BodyPart::Kind::Data) {
      data += part->data;
      continue;
    }
    kinds.push_back(part->kind);
    if (part->kind == BodyPart::Kind::End) break;
  }
  EXPECT_EQ(data, "hello world");
  EXPECT_EQ(kinds, (std::vector{BodyPart::Kind::Trailers, BodyPart::Kind::End}));
}

// What a response holds to read its body into grows with the pieces the body comes in: a body
// of small pieces (a quiet Engine stream, open for as long as its subscription) holds a few KiB,
// a large one still reads in pieces of up to 64 KiB.
TEST_F(HttpsClientTest, TheBodyBufferGrowsWithWhatTheBodyBrings) {
  const std::string small(3000, 's');
  const std::string large(300'000, 'l');
  peer().script(Json{{"/small", {{"body", small}, {"chunked", true}, {"chunk_size", 100}}},
                     {"/large", {{"body", large}}}});
  HttpsClient client(connector(), 15s);
  struct Case {
    const char* path;
    const std::string& body;
    std::size_t least;
    std::size_t most;
  };
  const Case cases[] = {
      {"/small", small, 0, 16 * 1024},
      {"/large", large, 64 * 1024, 256 * 1024},
  };
  for (const auto& c : cases) {
    auto r = get(client, peer().https_url(c.path));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    std::string data;
    std::size_t most_held = 0;
    for (;;) {
      auto part = run(r->next());
      ASSERT_TRUE(part.has_value()) << part.error().detail();
      most_held = std::max(most_held, HttpsResponseTestPeer::held_for_body(*r));
      if (part->kind == BodyPart::Kind::End) break;
      if (part->kind == BodyPart::Kind::Data) data += part->data;
    }
    EXPECT_EQ(data, c.body) << c.path;
    EXPECT_GE(most_held, c.least) << c.path;
    EXPECT_LE(most_held, c.most) << c.path;
  }
}

TEST_F(HttpsClientTest, ReadToEndRefusesBodiesOverItsLimit) {
  peer().script(Json{{"/sized", {{"body", "0123456789"}}},
                     {"/chunked", {{"body", "0123456789"}, {"chunked", true}, {"chunk_size", 3}}}});
  HttpsClient client(connector(), 15s);
  for (const char* path : {"/sized", "/chunked"}) {
    auto r = get(client, peer().https_url(path));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto body = run(r->read_to_end(9));
    ASSERT_FALSE(body.has_value()) << path;
    EXPECT_THAT(body.error().detail(), HasSubstr("exceeds the limit of 9 bytes"));
  }
  auto exact = get(client, peer().https_url("/chunked"));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(run(exact->read_to_end(10)).value_or(""), "0123456789");
}

TEST_F(HttpsClientTest, PlainHttpToLoopbackIsServedWithoutTls) {
  peer().script(Json{{"/plain", {{"body", "clear"}}}});
  HttpsClient client(connector(), 15s);
  auto r = get(client, peer().http_url("/plain"));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(body_of(*r), "clear");
}

TEST_F(HttpsClientTest, RefusedRequestsNeverReachTheNetwork) {
  HttpsClient client(connector(), 15s);
  struct Case {
    std::string url;
    std::vector<Header> headers;
    const char* reason;
  };
  std::vector<Case> cases = {
      // 192.0.2.0/24 is reserved for documentation: a connection attempt would hang, not fail.
      {"http://192.0.2.1:9/x", {}, "loopback"},
      {"http://example.invalid/x", {}, "loopback"},
      {peer().https_url("/x"), {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, "Authorization"},
      {peer().https_url("/x"), {{"Bad Name", "v"}}, "Bad Name"},
  };
  for (const auto& c : cases) {
    // Refused before anything is waited for: a connection attempt (to 192.0.2.1 it would sit out
    // the client's 15 s limit) or any other wait would not answer at once.
    EXPECT_TRUE(run(common::sync::testing::answers_at_once(
        client.request(HttpsRequest{Method::Get, c.url, c.headers, {}}))))
        << c.url;
    auto r = get(client, c.url, c.headers);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().kind(), HttpsClientError::Kind::Request);
    EXPECT_THAT(r.error().display(), HasSubstr(c.reason));
  }
  EXPECT_TRUE(peer().requests().empty());
}

TEST_F(HttpsClientTest, UnverifiedServersAreRefused) {
  peer().script(Json{{"*", {{"body", "secret"}}}});
  {
    // The certificate names localhost only.
    HttpsClient client(connector(), 15s);
    auto r = get(client, "https://127.0.0.1:" + std::to_string(peer().https_port()) + "/x");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().display(), HasSubstr("certificate verify failed"));
  }
  {
    trust(peer().other_ca_file());
    HttpsClient client(connector(), 15s);
    auto r = get(client, peer().https_url("/x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().display(), HasSubstr("certificate verify failed"));
  }
  EXPECT_TRUE(peer().requests().empty());
}

// On the multi-threaded runtime: concurrent requests share one client, the pool hands idle
// connections to later tasks on other strands, and aborting a task stuck in a request ends it:
// the client's own bound is minutes away, so nothing else could.
TEST_F(HttpsClientTest, ConcurrentTasksShareTheClientAndAbortPromptly) {
  peer().script(Json{{"/slow", {{"body", "abcdef"}, {"chunk_size", 2}, {"trickle_ms", 30}}},
                     {"/hang", {{"hang", true}}}});
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 4});
  HttpsClient client(connector(), 10min);
  auto fetch = [](const HttpsClient& c, std::string url) -> boost::asio::awaitable<std::string> {
    HttpsRequest request{Method::Get, std::move(url), {}, {}};
    auto r = co_await c.request(std::move(request));
    if (!r) co_return "error: " + r.error().display();
    auto body = co_await r->read_to_end(1024);
    co_return body ? *body : "error: " + body.error().detail();
  };
  constexpr int kTasks = 8;
  auto bodies = runtime.block_on([&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<common::sync::JoinHandle<std::string>> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.push_back(
          common::sync::spawn(runtime.executor(), fetch(client, peer().https_url("/slow"))));
    }
    std::vector<std::string> out;
    for (auto& t : tasks) {
      auto joined = co_await t.join();
      out.push_back(joined ? *joined : "join failed");
    }
    co_return out;
  }());
  EXPECT_EQ(bodies, std::vector<std::string>(kTasks, "abcdef"));
  auto first = peer().requests();
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kTasks));

  EXPECT_EQ(runtime.block_on(fetch(client, peer().https_url("/slow"))), "abcdef");
  auto seen = peer().requests();
  ASSERT_EQ(seen.size(), first.size() + 1);
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [&](const auto& r) {
    return r.port == seen.back().port;
  })) << "a later task should reuse an idle connection";

  // Bounded only so that an abort that does not end the task fails the test instead of hanging it.
  auto aborted = runtime.block_on(common::sync::timeout(90s, [&]() -> boost::asio::awaitable<bool> {
    auto task = common::sync::spawn(runtime.executor(), fetch(client, peer().https_url("/hang")));
    boost::asio::steady_timer pause(runtime.executor(), 200ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    task.abort();
    auto joined = co_await task.join();
    // Either the abort ended the task, or the request gave up with an error of its own.
    co_return !joined.has_value() || joined->starts_with("error: ");
  }()));
  ASSERT_TRUE(aborted.has_value()) << "the aborted task did not end";
  EXPECT_TRUE(*aborted);
}

}  // namespace
}  // namespace common::clients
