/*
 * Runs the API client's operations against a scripted local peer and checks both what goes out and
 * what comes back. A test scripts the peer's answers by method and path, or with "*" for whatever
 * is asked, builds a client, runs an operation and then looks at its result or at the requests the
 * peer recorded. Because the operations answer with different types, their results are flattened
 * into one Outcome so that tables can mix them. The script and the recorded requests are state
 * held by the peer, so the script is set before a call, and loops that count requests clear the
 * record first. Builder, encoding, UTF-8 and error-text checks need no peer.
 */
#include "common/clients/api_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clients/test_support.hpp"
#include "common/clients/user_agent.hpp"
#include "common/sync/timer.hpp"

namespace common::clients {
namespace {

using namespace std::chrono_literals;
using Json = common::json::Value;
using objects::host_info::HostInfo;
using ::testing::HasSubstr;
using Kind = ApiClientError::Kind;

// Used both as the host that is sent and as the host the peer answers with, so tests can compare
// the exact to_json() text and the parsed value. The last field is left empty.
HostInfo sample_host() {
  return HostInfo{"box",    "0.14.1", "release", "abcdef1", "Linux",
                  "x86_64", "6.1.0",  "#1 SMP",  "debian",  std::nullopt};
}

// A complete create_host answer. The "extra" key is one the reader has to ignore, and there is no
// timestamp in it, since the client supplies that itself.
Json whoami_answer() {
  return Json{{"owner_id", "o-1"},     {"host_id", "h-1"},   {"access_token", "at"},
              {"refresh_token", "rt"}, {"expires_in", 3600}, {"extra", true}};
}

// A complete download answer, nested as package, version, artifacts. The tests derive their broken
// answers from other text, so this one has to stay readable as a DownloadInfo.
Json download_answer() {
  // The digest is 64 hex digits, the length of a 32-byte BLAKE3 hash.
  Json artifact = {{"algorithm", "blake3"},
                   {"digest", std::string(64, 'a')},
                   {"spec", "v0"},
                   {"url", "https://cdn.example.com/a.tar.zst"},
                   {"expires_at", "2025-08-04T12:00:00Z"}};
  // Exactly one artifact, which the success test counts.
  Json version = {{"version", "1.0.0"}, {"downloads", 3}, {"artifacts", Json::array({artifact})}};
  return Json{{"registry_id", "reg-1"}, {"name", "tcp-trace"}, {"description", "d"},
              {"public", true},         {"stars", 1},          {"version", version}};
}

// What an operation came back with, flattened so one table can hold every operation.
struct Outcome {
  std::string kind;  // "success", "failure" or the error's message
  // Stays 0 when the call ended in an error, because an error carries no status here.
  unsigned status = 0;
  // Null for successes and errors.
  Json body;  // the failure's body

  // Tells the three endings apart in order: an error gives its message as the kind, then a success
  // its status, then a failure its status and body. T is deduced from the result, so one function
  // serves every operation.
  template <typename T>
  static Outcome of(const std::expected<ApiClientResponse<T>, ApiClientError>& r) {
    if (!r) return Outcome{r.error().display(), 0, nullptr};
    // The success's data is dropped here; tests that care about it call the operation directly and
    // read the variant.
    if (auto* s = std::get_if<ApiSuccess<T>>(&*r)) return Outcome{"success", s->status, nullptr};
    // ApiFailure is the variant's only other alternative, so this get cannot throw.
    const auto& f = std::get<ApiFailure>(*r);
    return Outcome{"failure", f.status, f.body};
  }
};

// Fixture that adds client building and dispatch by operation name to PeerTest, so a table row can
// name its operation as a string.
class ApiClientTest : public testing::PeerTest {
 protected:
  // An empty base stands for the peer's own https root. The two bounds can be set apart, which
  // lets a test make one short and the other long and see from the error which of them ended the
  // call.
  ApiClient client(std::string base = "", std::chrono::nanoseconds timeout = kDefaultApiTimeout,
                   std::chrono::nanoseconds inactivity = kDefaultApiInactivity) {
    // Filled in here because a default argument cannot call peer(), a non-static member.
    if (base.empty()) base = peer().https_url("/");
    // The builder's setters and build() are callable on rvalues only, hence the single chain from
    // a temporary.
    auto built = ApiClientBuilder()
                     .https_connector(*HttpsConnector::create())
                     .api_base_url(boost::urls::url(base))
                     .timeout(timeout)
                     .inactivity_timeout(inactivity)
                     .build();
    // EXPECT rather than ASSERT, as gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }

  // Runs the named operation with fixed arguments: "key" as the auth key, "at" as the access
  // token, "rt" as the refresh token, "h-1" as the host id. The request table repeats these
  // values, so change them together.
  Outcome call(const ApiClient& api, const std::string& op) {
    if (op == "create_host") return Outcome::of(run(api.create_host("key", sample_host())));
    if (op == "update_host") return Outcome::of(run(api.update_host("at", sample_host())));
    if (op == "delete_host") return Outcome::of(run(api.delete_host("h-1", "at")));
    if (op == "refresh_token") return Outcome::of(run(api.refresh_token("rt")));
    if (op == "delete_refresh_token") return Outcome::of(run(api.delete_refresh_token("rt")));
    // Any name not matched above ends up here, so an operation's name in a table must be spelled
    // exactly.
    return Outcome::of(run(api.get_download_links("at", "tcp-trace")));
  }

  // `call` for a call that must end by a bound of its own: nothing when it has not ended after
  // minutes, so that a call that waits on fails the test instead of hanging it.
  std::optional<Outcome> call_ending(const ApiClient& api, const std::string& op) {
    // The same arguments as in call. The awaitable is handed over unstarted, so the guard in ended
    // covers the whole operation.
    if (op == "create_host") return ended(api.create_host("key", sample_host()));
    if (op == "update_host") return ended(api.update_host("at", sample_host()));
    if (op == "delete_host") return ended(api.delete_host("h-1", "at"));
    if (op == "refresh_token") return ended(api.refresh_token("rt"));
    if (op == "delete_refresh_token") return ended(api.delete_refresh_token("rt"));
    return ended(api.get_download_links("at", "tcp-trace"));
  }

 private:
  // T is the operation's whole expected result, not its data type; Outcome::of then deduces the
  // data type from it.
  template <typename T>
  std::optional<Outcome> ended(boost::asio::awaitable<T> work) {
    // Two results are nested here: the outer one is empty when the two minutes ran out, the inner
    // one is the operation's own. Two minutes is far above the 250 ms and 300 ms bounds the tests
    // expect to fire.
    auto bounded = run(common::sync::timeout(2min, std::move(work)));
    if (!bounded) return std::nullopt;
    return Outcome::of(*bounded);
  }
};

TEST(ApiClientBuilderTest, NamesTheFirstMissingParameter) {
  // Both parameters are missing, which fixes the order of the checks: the connector is named
  // before the URL.
  auto none = ApiClientBuilder().build();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().parameter(), "https_connector");
  EXPECT_EQ(none.error().debug(), "MissingRequiredParameter(\"https_connector\")");
  auto no_url = ApiClientBuilder().https_connector(*HttpsConnector::create()).build();
  ASSERT_FALSE(no_url.has_value());
  EXPECT_EQ(no_url.error().parameter(), "api_base_url");
  auto no_connector = ApiClientBuilder().api_base_url(boost::urls::url("https://x/")).build();
  ASSERT_FALSE(no_connector.has_value());
  EXPECT_EQ(no_connector.error().parameter(), "https_connector");
}

TEST(ApiClientHelpersTest, PathSegmentsAndUtf8) {
  EXPECT_EQ(encode_path_segment("host-1.a_b~"), "host-1.a_b~");
  // Each reserved character becomes its byte in hex: "/" is %2F, "?" is %3F, "#" is %23 and the
  // space is %20, while the letters stay.
  EXPECT_EQ(encode_path_segment("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
  // A dot inside a longer segment stays, as in the first case, but a segment that is nothing but
  // "." or ".." is encoded, since it would otherwise be a step in the path.
  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(encode_path_segment("."), "%2E");
  // Encoding works on bytes, not characters: one accented letter is two UTF-8 bytes and gives two
  // escapes, in upper-case hex.
  EXPECT_EQ(encode_path_segment("\xc3\xa9"), "%C3%A9");

  // Sequences of two and of four bytes are both valid.
  EXPECT_EQ(utf8_error("plain \xc3\xa9 \xf0\x9f\x98\x80"), std::nullopt);
  // The index counts bytes from 0: "a" and "b" take 0 and 1, so the stray byte is at 2.
  EXPECT_EQ(utf8_error("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  // 0xE2 opens a three-byte sequence but the input ends after two. That is reported as incomplete,
  // at the index where the sequence began, not where the input stopped.
  EXPECT_EQ(utf8_error("a\xe2\x82"), "incomplete utf-8 byte sequence from index 1");
  // These bytes would decode to the surrogate U+D800, which UTF-8 forbids. Just the first byte is
  // counted as the fault.
  EXPECT_EQ(utf8_error("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
  // An overlong form: the payload bits give 0x2F, a "/", which must be written as one byte.
  EXPECT_EQ(utf8_error("\xc0\xaf"), "invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(ApiClientErrorTest, TextsFollowTheirPrefixes) {
  EXPECT_EQ(ApiClientError::of(Kind::InvalidJsonKey, "owner_id").display(),
            "Invalid JSON Key: owner_id.");
  EXPECT_EQ(ApiClientError::of(Kind::Utf8Error, "x").display(), "UTF-8 error: x");
  EXPECT_EQ(ApiClientError::api_request(HttpsClientError::timed_out(15s)).display(),
            "API request failed: HTTPS Request Timeout Exceeded: 15s.");
  // The debug text shows the nesting of variants, where the display text above joins prefix and
  // cause into a sentence.
  EXPECT_EQ(ApiClientError::api_request(HttpsClientError::timed_out(15s)).debug(),
            "ApiRequest(Timeout(15s))");
}

TEST_F(ApiClientTest, RequestUriKeepsOnlyTheBaseOrigin) {
  // The port belongs to the origin and must survive; the path, query and fragment must all give
  // way to the request's path.
  auto api = client("https://api.example.com:8443/v1/x?q=1#frag");
  EXPECT_EQ(api.http_uri("/hosts").value_or(""), "https://api.example.com:8443/hosts");
  // An escape already in the path is neither decoded to "/" nor escaped again to %252F. Host ids,
  // which are encoded beforehand, depend on this.
  EXPECT_EQ(api.http_uri("/hosts/a%2Fb").value_or(""), "https://api.example.com:8443/hosts/a%2Fb");

  // Building a client with such a base succeeds; the refusal comes when a request URL is formed.
  auto plain = client("http://api.example.com/");
  auto refused = plain.http_uri("/hosts");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), Kind::InvalidUri);
  EXPECT_THAT(refused.error().display(), HasSubstr("loopback"));
  EXPECT_TRUE(client("http://127.0.0.1:9/").http_uri("/hosts").has_value());
  // A path without its leading slash, one that brings a query, and one with a raw space. They give
  // ParseError, as distinct from the InvalidUri of a refused scheme.
  for (const char* bad : {"hosts", "/hosts?x=1", "/a b"}) {
    auto r = api.http_uri(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), Kind::ParseError) << bad;
  }
}

TEST_F(ApiClientTest, EachOperationSendsItsMethodPathHeadersAndBody) {
  // One answer for all operations. Some of them read it as an error, which does not matter, as
  // this test ignores the outcomes and looks at the requests.
  peer().script(Json{{"*", {{"status", 200}, {"body", "{}"}}}});
  // The base has a path of its own, and none of the expected paths below contain it.
  auto api = client(peer().https_url("/v1/"));
  std::string host_json = sample_host().to_json();
  struct Case {
    std::string op;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // after User-Agent, in order
    std::string body;
  };
  std::vector<Case> cases = {
      {"create_host", "POST", "/hosts", {{"Authorization", "Bearer key"}}, host_json},
      {"update_host", "PUT", "/hosts", {{"Authorization", "Bearer at"}}, host_json},
      {"delete_host", "DELETE", "/hosts/h-1", {{"Authorization", "Bearer at"}}, ""},
      {"refresh_token",
       "POST",
       "/auth/token/refresh",
       {{"Content-Type", "application/json"}},
       R"({"refresh_token":"rt"})"},
      {"delete_refresh_token",
       "DELETE",
       "/auth/token",
       {{"Content-Type", "application/json"}},
       R"({"refresh_token":"rt"})"},
      {"get_download_links",
       "POST",
       "/zelks/download",
       {{"Authorization", "Bearer at"}},
       R"({"query":"tcp-trace"})"},
  };
  for (const auto& c : cases) {
    // Without this, the count of one below would hold for the first case alone.
    peer().clear_requests();
    call(api, c.op);
    auto seen = peer().requests();
    ASSERT_EQ(seen.size(), 1u) << c.op;
    const auto& r = seen[0];
    EXPECT_EQ(r.method, c.method) << c.op;
    EXPECT_EQ(r.path, c.path) << c.op;
    EXPECT_EQ(r.body, c.body) << c.op;
    // The headers the operation names, in order, right after Host.
    std::vector<std::pair<std::string, std::string>> expected = {{"User-Agent", user_agent()}};
    expected.insert(expected.end(), c.headers.begin(), c.headers.end());
    // Guards the iterator arithmetic below. With User-Agent and one header per case, expected has
    // two entries, so with Host at least three must be present.
    ASSERT_GE(r.headers.size(), expected.size() + 1) << c.op;
    EXPECT_EQ(r.headers[0].first, "Host") << c.op;
    // Compares names, values and order. Headers after this stretch are left open.
    EXPECT_EQ(std::vector(r.headers.begin() + 1, r.headers.begin() + 1 + expected.size()), expected)
        << c.op;
    // Each case names exactly one of the two headers, and the other must be absent: a credential
    // travels either in Authorization or in a JSON body. This reads the first header, so a new
    // case needs at least one.
    bool bearer = c.headers[0].first == "Authorization";
    EXPECT_EQ(r.header("Authorization") != nullptr, bearer) << c.op;
    EXPECT_EQ(r.header("Content-Type") != nullptr, !bearer) << c.op;
  }
}

TEST_F(ApiClientTest, StatusesAndBodiesMapToSuccessFailureOrError) {
  std::string whoami = whoami_answer().dump();
  // The JSON is taken by value, so the caller's copy is untouched and can be altered afresh for
  // the next row.
  auto without = [](Json v, const char* key) {
    v.erase(key);
    return v.dump();
  };
  auto with = [](Json v, const char* key, Json value) {
    v[key] = value;
    return v.dump();
  };
  std::string tokens = R"({"access_token":"a2","refresh_token":"r2","expires_in":60})";
  std::string error_body = R"({"code":"NOPE","message":"no"})";
  std::string html = "<html><body>Bad Gateway</body></html>";
  struct Case {
    std::string op;
    unsigned status;
    std::string body;
    std::string expected;  // "success", "failure" or the error's text (or its beginning)
  };
  // The rows pin three rules. A status outside the operation's success range is a failure only if
  // its body is JSON; 401 with HTML is a JSON error instead. A success whose data has a missing or
  // mistyped key names that key: expires_in as 3600.0, as -1 or left out is refused alike.
  // update_host is the exception, as an unreadable host is still a success.
  std::vector<Case> cases = {
      {"create_host", 201, whoami, "success"},
      {"create_host", 200, whoami, "failure"},
      {"create_host", 201, without(whoami_answer(), "owner_id"), "Invalid JSON Key: owner_id."},
      {"create_host", 201, without(whoami_answer(), "expires_in"), "Invalid JSON Key: expires_in."},
      {"create_host", 201, with(whoami_answer(), "expires_in", 3600.0),
       "Invalid JSON Key: expires_in."},
      {"create_host", 201, with(whoami_answer(), "expires_in", -1),
       "Invalid JSON Key: expires_in."},
      {"create_host", 201, with(whoami_answer(), "host_id", nullptr), "Invalid JSON Key: host_id."},
      {"create_host", 401, html, "JSON serde error: "},
      {"update_host", 200, sample_host().to_json(), "success"},
      {"update_host", 200, R"({"not":"a host"})", "success"},
      {"update_host", 201, error_body, "failure"},
      {"update_host", 403, error_body, "failure"},
      {"delete_host", 200, "", "success"},
      {"delete_host", 202, error_body, "failure"},
      {"delete_host", 404, error_body, "failure"},
      {"refresh_token", 202, tokens, "success"},
      {"refresh_token", 200, without(Json::parse(tokens), "refresh_token"),
       "Invalid JSON Key: refresh_token."},
      {"refresh_token", 204, "", "JSON serde error: "},
      {"refresh_token", 401, error_body, "failure"},
      {"delete_refresh_token", 200, "", "success"},
      {"delete_refresh_token", 404, "", "success"},
      {"delete_refresh_token", 500, error_body, "failure"},
      {"get_download_links", 201, download_answer().dump(), "success"},
      {"get_download_links", 201, R"({"registry_id":"r"})", "JSON serde error: "},
      {"get_download_links", 200, download_answer().dump(), "failure"},
      {"get_download_links", 404, error_body, "failure"},
      {"get_download_links", 502, html, "JSON serde error: "},
      {"delete_refresh_token", 502, html, "JSON serde error: "},
      // The edges of each operation's success range, and bodies the deletions never examine.
      {"create_host", 500, error_body, "failure"},
      {"update_host", 204, "", "JSON serde error: "},
      {"delete_host", 200, html, "success"},
      {"delete_host", 201, error_body, "failure"},
      {"refresh_token", 200, tokens, "success"},
      {"refresh_token", 299, tokens, "success"},
      {"refresh_token", 300, error_body, "failure"},
      {"delete_refresh_token", 204, "", "success"},
      {"delete_refresh_token", 299, html, "success"},
      {"delete_refresh_token", 404, html, "success"},
      {"delete_refresh_token", 300, error_body, "failure"},
      {"delete_refresh_token", 401, error_body, "failure"},
      {"delete_refresh_token", 405, error_body, "failure"},
      {"get_download_links", 202, download_answer().dump(), "failure"},
      {"get_download_links", 201, "\xff",
       "UTF-8 error: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  auto api = client();
  for (const auto& c : cases) {
    std::string label = c.op + " " + std::to_string(c.status) + " " + c.body;
    // The body goes into the script as hex because the script is itself JSON, whose text could not
    // carry the lone 0xFF byte of the last row.
    peer().script(Json{{"*", {{"status", c.status}, {"body_hex", [&] {
                                                       std::string hex;
                                                       // unsigned char matters: where plain char is signed,
                                                       // 0xFF would be negative and its shifted value would
                                                       // index before the table.
                                                       for (unsigned char ch : c.body) {
                                                         static constexpr char kHex[] =
                                                             "0123456789abcdef";
                                                         // The high half comes first, so "{" (0x7B) becomes
                                                         // "7b".
                                                         hex += kHex[ch >> 4];
                                                         hex += kHex[ch & 0xf];
                                                       }
                                                       return hex;
                                                     }()}}}});
    Outcome got = call(api, c.op);
    // The expected column has two uses: these two words are compared as the kind, anything else is
    // the beginning of an error text.
    if (c.expected == "success" || c.expected == "failure") {
      EXPECT_EQ(got.kind, c.expected) << label;
      EXPECT_EQ(got.status, c.status) << label;
      if (c.expected == "failure") {
        EXPECT_EQ(got.body, Json::parse(c.body)) << label;
      }
    } else {
      // Only the beginning is compared, since the JSON rows give just the prefix and leave the
      // parser's own wording open.
      EXPECT_TRUE(got.kind.starts_with(c.expected)) << label << " gave " << got.kind;
    }
  }
}

TEST_F(ApiClientTest, SuccessDataIsReadFromTheAnswer) {
  auto api = client();
  // The refresh answer arrives in chunks of 7, so its keys and tokens are split and must be joined
  // again before parsing.
  peer().script(
      Json{{"POST /hosts", {{"status", 201}, {"body", whoami_answer().dump()}}},
           {"PUT /hosts", {{"status", 200}, {"body", sample_host().to_json()}}},
           {"POST /auth/token/refresh",
            {{"status", 200},
             {"chunked", true},
             {"chunk_size", 7},
             {"body", R"({"access_token":"a2","refresh_token":"r2","expires_in":60})"}}},
           {"POST /zelks/download", {{"status", 201}, {"body", download_answer().dump()}}}});

  // The timestamp is not in the answer, so it is checked by bracketing: it must lie between a
  // reading taken before the call and one taken after, on the same clock.
  auto before = objects::whoami::WhoAmI::Clock::now();
  auto created = run(api.create_host("key", sample_host()));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  auto& who = std::get<ApiSuccess<objects::whoami::WhoAmI>>(*created).data;
  EXPECT_EQ(who.owner_id, "o-1");
  EXPECT_EQ(who.host_id, "h-1");
  EXPECT_EQ(who.access_token, "at");
  EXPECT_EQ(who.refresh_token, "rt");
  EXPECT_EQ(who.expires_in, 3600u);
  EXPECT_GE(who.timestamp, before);
  EXPECT_LE(who.timestamp, objects::whoami::WhoAmI::Clock::now());

  auto updated = run(api.update_host("at", sample_host()));
  ASSERT_TRUE(updated.has_value());
  // Index 0 is ApiSuccess; had the call come back as a failure, get would throw and the test would
  // fail.
  EXPECT_EQ(std::get<0>(*updated).data, sample_host());

  // Valid JSON, but with one field it is not a whole HostInfo. The update still counts as a
  // success and its data is empty.
  peer().script(Json{{"PUT /hosts", {{"status", 200}, {"body", R"({"hostname":"only"})"}}}});
  auto unreadable = run(api.update_host("at", sample_host()));
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_EQ(std::get<0>(*unreadable).data, std::nullopt);

  // The same two answers as at the start; the script set just before names PUT /hosts alone.
  peer().script(
      Json{{"POST /auth/token/refresh",
            {{"status", 200},
             {"chunked", true},
             {"chunk_size", 7},
             {"body", R"({"access_token":"a2","refresh_token":"r2","expires_in":60})"}}},
           {"POST /zelks/download", {{"status", 201}, {"body", download_answer().dump()}}}});
  auto refreshed = run(api.refresh_token("rt"));
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().display();
  EXPECT_EQ(std::get<0>(*refreshed).data, (RefreshedTokens{"a2", "r2", 60}));

  auto links = run(api.get_download_links("at", "tcp-trace"));
  ASSERT_TRUE(links.has_value()) << links.error().display();
  EXPECT_EQ(std::get<0>(*links).data.name, "tcp-trace");
  EXPECT_EQ(std::get<0>(*links).data.version.artifacts.size(), 1u);
}

// The first id would otherwise add a path level, a query and a fragment; the second would climb
// out of /hosts.
TEST_F(ApiClientTest, HostIdTravelsAsOnePathSegment) {
  peer().script(Json{{"*", {{"status", 200}}}});
  auto api = client();
  for (auto [id, path] :
       {std::pair{"a/b?c#d", "/hosts/a%2Fb%3Fc%23d"}, std::pair{"..", "/hosts/%2E%2E"}}) {
    peer().clear_requests();
    auto r = run(api.delete_host(id, "at"));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto seen = peer().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, path);
  }
}

// A server that never answers: the call ends, by the head's bound, which its error names. Any other
// bound is minutes away.
TEST_F(ApiClientTest, SilentServerTimesOut) {
  peer().script(Json{{"*", {{"hang", true}}}});
  // Ten minutes of inactivity lies beyond the two-minute guard, so if the head's bound did not
  // fire, the call would give nothing instead of an error with another text.
  auto api = client("", 250ms, 10min);
  const auto got = call_ending(api, "refresh_token");
  ASSERT_TRUE(got.has_value()) << "the call did not end";
  EXPECT_EQ(got->kind, "API request failed: HTTPS Request Timeout Exceeded: 250ms.");
}

// The time-out ends with the head; a body that stops coming after it must still end the call, by
// the inactivity bound, which its error names: the head's bound (a minute, which the head takes
// nowhere near) would give another.
TEST_F(ApiClientTest, ABodyThatStallsAfterTheHeadEndsTheCall) {
  std::string body = whoami_answer().dump();
  std::string tokens = R"({"access_token":"a2","refresh_token":"r2","expires_in":60})";
  struct Case {
    std::string op;
    unsigned status;
    std::string body;
    bool chunked;
  };
  // Covers bodies with a known length and chunked ones, and both a success's body and a failure's,
  // as the last row's 500 has to be read too.
  const Case cases[] = {
      {"create_host", 201, body, false},
      {"refresh_token", 200, tokens, false},
      {"refresh_token", 200, tokens, true},
      {"delete_refresh_token", 500, R"({"code":"NOPE"})", false},
  };
  auto api = client("", 1min, 300ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + (c.chunked ? " chunked" : " sized"));
    // Sized bodies stall at 5, short of even the shortest one's 15 bytes, so the head has arrived
    // and the body is unfinished.
    peer().script(Json{{"*",
                        {{"status", c.status},
                         {"body", c.body},
                         {"chunked", c.chunked},
                         {"stall_after", c.chunked ? 0 : 5}}}});
    const auto got = call_ending(api, c.op);
    ASSERT_TRUE(got.has_value()) << "the call did not end";
    EXPECT_EQ(got->kind,
              "Failed to read or write HTTP stream: transfer stalled: no data received for 300ms.");
  }
}

// A 2xx answer cut off inside a token: the error says where the JSON broke, never what it held.
TEST_F(ApiClientTest, ACutOffAnswerDoesNotPutTheTokenIntoTheError) {
  // The text ends inside the access token's string, before its closing quote, so the token is what
  // the parser is reading when it fails.
  const std::string cut_whoami =
      R"({"owner_id":"o-1","host_id":"h-1","access_token":"s3cr3t-access-t0ken)";
  // Here a whole token comes first and the second is cut, so neither the finished nor the
  // unfinished one may show up.
  const std::string cut_tokens = R"({"access_token":"s3cr3t-access-t0ken","refresh_token":"s3cr3t)";
  struct Case {
    std::string op;
    unsigned status;
    std::string body;
  };
  // Success and failure statuses are both listed, because either way the body is parsed as JSON
  // and can fail.
  const Case cases[] = {
      {"create_host", 201, cut_whoami},        {"create_host", 401, cut_whoami},
      {"refresh_token", 200, cut_tokens},      {"refresh_token", 401, cut_tokens},
      {"get_download_links", 201, cut_tokens}, {"delete_refresh_token", 500, cut_tokens},
  };
  auto api = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + std::to_string(c.status));
    peer().script(Json{{"*", {{"status", c.status}, {"body", c.body}}}});
    Outcome got = call(api, c.op);
    EXPECT_THAT(got.kind, ::testing::StartsWith("JSON serde error: "));
    // The position is what remains for diagnosis; the bodies have no line breaks, so the line is
    // 1.
    EXPECT_THAT(got.kind, HasSubstr("line 1, column "));
    // Both tokens begin with this text, so one check covers them.
    EXPECT_THAT(got.kind, ::testing::Not(HasSubstr("s3cr3t")));
  }
}

TEST_F(ApiClientTest, BodiesOverTheCapAreRefused) {
  std::string unit(1024, 'x');
  // One unit past the cap: 16 MiB / 1024 is 16384, so 16385 units make 16778240 bytes, 1024 too
  // many.
  std::size_t units = kMaxApiResponseBody / unit.size() + 1;
  auto api = client();
  // A sized answer announces its length up front, while a chunked one gives no total, so the cap
  // has to hold for both.
  for (bool chunked : {false, true}) {
    peer().script(Json{{"*",
                        {{"status", 500},
                         {"body", unit},
                         {"body_repeat", units},
                         {"chunked", chunked},
                         {"chunk_size", 1 << 16}}}});
    // A 500 makes the client read the body, which the deletion's success statuses would not
    // require to be JSON. The body is no JSON either, so without the cap the error would be a
    // different one.
    Outcome got = call(api, "delete_refresh_token");
    EXPECT_EQ(got.kind, "Failed to read or write HTTP stream: response body exceeds the limit of " +
                            std::to_string(kMaxApiResponseBody) + " bytes.")
        << (chunked ? "chunked" : "sized");
  }
}

TEST_F(ApiClientTest, ControlCharactersInSecretsStopTheRequest) {
  peer().script(Json{{"*", {{"status", 201}, {"body", whoami_answer().dump()}}}});
  auto api = client();
  // Put into a header as it is, the line break would end the Authorization line and start a second
  // header.
  std::string evil = "tok\r\nX-Injected: 1";
  std::vector<std::pair<Outcome, std::string>> outcomes = {
      {Outcome::of(run(api.create_host(evil, sample_host()))),
       "Invalid HTTP request to create host endpoint."},
      {Outcome::of(run(api.update_host(evil, sample_host()))),
       "Invalid HTTP request to update host endpoint."},
      {Outcome::of(run(api.delete_host("h", evil))),
       "Invalid HTTP request to delete host endpoint."},
      {Outcome::of(run(api.get_download_links("a\nb", "q"))),
       "Invalid HTTP request to download links endpoint."},
  };
  // The texts name the endpoint and leave out the value that was refused.
  for (const auto& [got, text] : outcomes) EXPECT_EQ(got.kind, text);
  // The refresh token travels in the JSON body, where any character is escaped.
  peer().script(Json{
      {"*",
       {{"status", 200}, {"body", R"({"access_token":"a","refresh_token":"r","expires_in":1})"}}}});
  // The very value refused above is accepted here, since JSON writes the line break as an escape
  // inside the string.
  EXPECT_EQ(Outcome::of(run(api.refresh_token(evil))).kind, "success");
  auto seen = peer().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/auth/token/refresh");
}

TEST_F(ApiClientTest, PlainHttpAnswersOnLoopbackAndIsRefusedElsewhere) {
  peer().script(Json{{"*", {{"status", 200}, {"body", "{}"}}}});
  EXPECT_EQ(call(client(peer().http_url("/")), "delete_host").kind, "success");
  // The host is from a range reserved for documentation, and the error expected is about the
  // scheme, not about connecting.
  auto far = call(client("http://192.0.2.1:9/"), "delete_host");
  EXPECT_TRUE(far.kind.starts_with("Invalid URI: plain http is only allowed to loopback hosts"))
      << far.kind;
  // The one request is the loopback call's; the refused call added none.
  EXPECT_EQ(peer().requests().size(), 1u);
}

TEST_F(ApiClientTest, UntrustedServerIsARequestError) {
  peer().script(Json{{"*", {{"status", 201}, {"body", whoami_answer().dump()}}}});
  // Has to come before client(), which creates the connector: the peer's certificate is then
  // checked against an authority that did not issue it.
  trust(peer().other_ca_file());
  Outcome got = call(client(), "create_host");
  EXPECT_THAT(got.kind, HasSubstr("API request failed: HTTPS Request Error: TLS handshake failed: "
                                  "certificate verify failed"));
  // The handshake fails before any HTTP is sent, so the auth key has not left the client.
  EXPECT_TRUE(peer().requests().empty());
}

}  // namespace
}  // namespace common::clients
