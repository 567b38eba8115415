/*
 * Exercises routing from the bottom up: path matching and percent-decoding, body lookups, error
 * bodies, then whole requests through a Router with its chains, and last the daemon's route table.
 * The plain tests call the pieces directly, while the RouterTest fixture runs the routing
 * coroutine to its end on a one-thread runtime and captures the log. Requests carry a null service
 * throughout, so the handlers used here must not touch it.
 */
#include "daemon/server/router/router.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"
#include "daemon/server/middleware/middleware.hpp"
#include "daemon/server/router/router_test_peer.hpp"
#include "daemon/server/router/routes.hpp"

namespace zelkd::server::router {
namespace {

using boost::asio::awaitable;

// Each row goes through RouteTestPeer, which splits the raw path, decodes each segment once and
// then compares, so decoding and matching are covered together. /status/ fails because it has
// three pieces against two, and /blobs/x%2Fstop because x/stop stays one segment, leaving three
// pieces against four. %252F shows the single decoding: it captures %2F, not a slash.
TEST(RouteMatch, PiecesCompareExactlyAndParametersCaptureAnything) {
  struct Case {
    std::string pattern;
    std::string method;
    std::string path;
    std::optional<Params> expected;
  };
  const std::vector<Case> cases = {
      {"/status", "GET", "/status", Params{}},
      {"/status", "POST", "/status", std::nullopt},
      {"/status", "GET", "/status/", std::nullopt},
      {"/status", "GET", "/Status", std::nullopt},
      {"/blobs/:blob_key", "GET", "/blobs/", Params{{"blob_key", ""}}},
      {"/blobs/:blob_key", "GET", "/blobs/a%20b", Params{{"blob_key", "a b"}}},
      {"/blobs/:blob_key", "GET", "/blobs/a%2Fb", Params{{"blob_key", "a/b"}}},
      {"/blobs/:blob_key", "GET", "/blobs/%252F", Params{{"blob_key", "%2F"}}},
      {"/blobs/:blob_key", "GET", "/blobs/a%2", std::nullopt},
      {"/blobs/:blob_key/stop", "POST", "/blobs/x%2Fstop", std::nullopt},
      {"/status", "GET", "/st%61tus", Params{}},
      {"/blobs/:blob_key", "GET", "/blobs/a/b", std::nullopt},
      {"/blobs/:blob_key/stop", "POST", "/blobs/x/stop", Params{{"blob_key", "x"}}},
      {"/blobs/:blob_key/stop", "POST", "/blobs/x/start", std::nullopt},
      {"/a/:k/:k", "GET", "/a/1/2", Params{{"k", "2"}}},
      {"/a//b", "GET", "/a//b", Params{}},
      {"/a//b", "GET", "/a/b", std::nullopt},
  };
  for (const auto& c : cases) {
    // The route's own method follows from the pattern: those ending in /stop are POST, the rest
    // GET. The case's method is the request's, so POST on /status is a mismatch.
    const std::string route_method = c.pattern.ends_with("/stop") ? "POST" : "GET";
    Route route(route_method, c.pattern, Privilege::User,
                [](RequestContext) -> awaitable<HandlerResult> { co_return "null"; });
    EXPECT_EQ(RouteTestPeer::match(route, c.method, c.path), c.expected)
        << c.pattern << " " << c.method << " " << c.path;
  }
}

// A path left empty once the query is cut becomes the root. Escapes stay as they are, since
// decoding comes later, per segment.
TEST(RequestPath, QueryIsDroppedAndAnEmptyPathIsRoot) {
  EXPECT_EQ(request_path("/status?verbose=1"), "/status");
  EXPECT_EQ(request_path(""), "/");
  EXPECT_EQ(request_path("?x"), "/");
  EXPECT_EQ(request_path("/blobs/a%2F..%2Fb"), "/blobs/a%2F..%2Fb");
}

// Decoding makes one pass: %2541 becomes %41, not A. A plus sign stays a plus, and a zero byte is
// a valid result, so its expected string is built with an explicit length; a literal would end at
// the zero.
TEST(PercentDecode, EachEscapeBecomesItsByteOnceAndABrokenOneIsRefused) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"plain", "plain"},
      {"", ""},
      {"a%20b", "a b"},
      {"%2F%2f", "//"},
      {"%2e%2E", ".."},
      {"%25", "%"},
      {"%2541", "%41"},
      {"a+b", "a+b"},
      {"%00", std::string(1, '\0')},
      {"%C3%A9", "\xC3\xA9"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"ab%", std::nullopt},
      {"%g0", std::nullopt},
      {"%0g", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(percent_decode(text), expected) << text;
}

// An absent key and a step into something that is not an object give the same BAD_REQUEST naming
// the whole key path, while a body that fails to parse gives INVALID_JSON. Duplicate members and
// text after the document count as parse failures.
TEST(JsonValue, KeyPathsSelectMembersAndEveryFailureHasItsKind) {
  struct Case {
    std::string body;
    std::string path;
    std::string expected;  // the value's JSON text, or the error's code and message
  };
  const std::vector<Case> cases = {
      {R"({"options":{"idempotent":true}})", "options", R"({"idempotent":true})"},
      {R"({"options":{"idempotent":true}})", "options.idempotent", "true"},
      {R"({"options":{"idempotent":true}})", "opts",
       "BAD_REQUEST Bad Request: Invalid JSON path: opts"},
      {R"({"options":5})", "options.idempotent",
       "BAD_REQUEST Bad Request: Invalid JSON path: options.idempotent"},
      {"[1,2]", "options", "BAD_REQUEST Bad Request: Invalid JSON path: options"},
      {"", "options", "INVALID_JSON Invalid JSON In Request Body"},
      {"{", "options", "INVALID_JSON Invalid JSON In Request Body"},
      {R"({"a":1,"a":2})", "a", "INVALID_JSON Invalid JSON In Request Body"},
      {R"({"a":1} x)", "a", "INVALID_JSON Invalid JSON In Request Body"},
  };
  for (const auto& c : cases) {
    RequestContext context(Request{.method = "POST", .target = "/x", .body = c.body}, nullptr,
                           Privilege::Super, Privilege::User);
    auto value = context.json_value(c.path);
    const std::string got =
        value ? value->dump() : value.error().code() + " " + value.error().message();
    EXPECT_EQ(got, c.expected) << c.body << " @ " << c.path;
  }
}

// The first lookup parses and stores the body and the second reads the stored document, so a
// lookup must leave it intact. No route filled params here, hence the missing-parameter error.
TEST(JsonValue, TwoLookupsReadTheSameBody) {
  RequestContext context(
      Request{.method = "POST", .target = "/blobs", .body = R"({"blob_desc":"/p","options":{}})"},
      nullptr, Privilege::Super, Privilege::User);
  EXPECT_EQ(context.json_value("blob_desc")->dump(), R"("/p")");
  EXPECT_EQ(context.json_value("options")->dump(), "{}");
  EXPECT_EQ(context.require_param("blob_key").error().message(),
            "Bad Request: Missing path parameter: blob_key");
}

// Pins the exact body text, including the order of the JSON members, so a changed wording or order
// fails here as well as a changed status.
TEST(ErrorResponse, StatusCodeAndMessageOfEveryServerError) {
  struct Case {
    HttpError error;
    std::uint16_t status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {share(RouterError::not_found("PUT", "/status")), 404,
       R"({"code":"ROUTE_NOT_FOUND","message":"Route not found: PUT /status"})"},
      {share(PrivilegeMiddlewareError::insufficient_privileges("POST", "/stats/start")), 403,
       R"({"code":"INSUFFICIENT_PRIVILEGES","message":"Insufficient Privileges: Blocking access to route POST /stats/start"})"},
      {share(RequestError::json_parse_error()), 400,
       R"({"code":"INVALID_JSON","message":"Invalid JSON In Request Body"})"},
      {share(RequestError::body_read_error()), 400,
       R"({"code":"BODY_READ_ERROR","message":"Failed To Read Request Body"})"},
      {share(RequestError::bad_request("Invalid JSON path: options")), 400,
       R"({"code":"BAD_REQUEST","message":"Bad Request: Invalid JSON path: options"})"},
      {share(ConnectionError(ConnectionError::Kind::PayloadTooLarge, "too big")), 413,
       R"({"code":"PAYLOAD_TOO_LARGE","message":"Payload Too Large: too big"})"},
  };
  for (const auto& c : cases) {
    const Response response = error_response(*c.error);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

// Records the order in which it runs; answers at once when asked to.
class Recorder final : public BeforeMiddleware {
 public:
  // Keeps a reference to the caller's trace, so the vector must outlive the router that owns this
  // middleware.
  Recorder(std::vector<std::string>& trace, std::string name, bool answer)
      : trace_(trace), name_(std::move(name)), answer_(answer) {}
  awaitable<Result> process(RequestContext context,
                            std::optional<Response> response) const override {
    trace_.push_back(name_);
    // Setting a response does not stop the chain, only an error does: later before middlewares
    // would still run, and just the handler is skipped.
    if (answer_) response = Response{.status = 200, .body = R"("early")"};
    co_return std::pair(std::move(context), std::move(response));
  }

 private:
  std::vector<std::string>& trace_;
  std::string name_;
  bool answer_;
};

class RouterTest : public testing::Test {
 protected:
  std::expected<Response, HttpError> route(const Router& router, std::string method,
                                           std::string target, Privilege privilege) {
    return runtime_.block_on(router.route(
        Request{.method = std::move(method), .target = std::move(target)}, nullptr, privilege));
  }

  // Declared before runtime_, so it is destroyed after it and is still there while the runtime
  // shuts down.
  common::log::CaptureSink log_;
  common::sync::Runtime runtime_{common::sync::RuntimeOptions{.worker_threads = 1}};
};

// The refusal arrives as a value, not an error, because execute_route turns a before error into a
// response and then runs the after chain. That is why the log holds a 403 line though the handler
// count stays at zero.
TEST_F(RouterTest, PrivilegeIsCheckedBeforeTheHandlerAndTheAccessLogSeesTheRefusal) {
  int calls = 0;
  auto router = Router{}
                    .before(std::make_unique<middleware::PrivilegeMiddleware>())
                    .post(Privilege::Super, "/stats/start",
                          [&calls](RequestContext) -> awaitable<HandlerResult> {
                            ++calls;
                            co_return "null";
                          })
                    .after(std::make_unique<middleware::AccessLogMiddleware>());
  auto refused = route(router, "POST", "/stats/start", Privilege::User);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log_.contains("POST /stats/start (403 Forbidden)"));

  // The query takes no part in matching or in the log, so the line expected below has no ?x=1.
  auto served = route(router, "POST", "/stats/start?x=1", Privilege::Super);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, "null");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(log_.contains("POST /stats/start (200 OK)"));
}

// The path matches but the method does not, which counts as no route at all: the answer is 404.
// route returns before either chain runs, so the access log middleware writes nothing.
TEST_F(RouterTest, AnUnmatchedRequestIsNotFoundWithAWarningAndNoAccessLine) {
  auto router = Router{}
                    .get(Privilege::User, "/status",
                         [](RequestContext) -> awaitable<HandlerResult> { co_return "null"; })
                    .after(std::make_unique<middleware::AccessLogMiddleware>());
  auto answer = route(router, "PUT", "/status", Privilege::Super);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error()->status_code(), 404);
  EXPECT_EQ(answer.error()->message(), "Route not found: PUT /status");
  EXPECT_TRUE(log_.contains("No route found for PUT /status"));
  EXPECT_FALSE(log_.contains("(404"));
}

// /x/fixed fits both patterns, and the one registered first takes it; /x/other fits only the
// merged /x/:any.
TEST_F(RouterTest, FirstMatchingRouteWinsAndMergedRoutersKeepOrderButDropTheirChains) {
  std::vector<std::string> trace;
  auto first = [](RequestContext) -> awaitable<HandlerResult> { co_return R"("first")"; };
  auto second = [](RequestContext) -> awaitable<HandlerResult> { co_return R"("second")"; };
  Router other = Router{}
                     .before(std::make_unique<Recorder>(trace, "dropped", false))
                     .get(Privilege::User, "/x/:any", second);
  auto router = Router{}
                    .before(std::make_unique<Recorder>(trace, "a", false))
                    .before(std::make_unique<Recorder>(trace, "b", false))
                    .get(Privilege::User, "/x/fixed", first)
                    .router(std::move(other));
  EXPECT_EQ(route(router, "GET", "/x/fixed", Privilege::User)->body, R"("first")");
  EXPECT_EQ(route(router, "GET", "/x/other", Privilege::User)->body, R"("second")");
  // Two requests, each passing a and then b, give four entries; a "dropped" entry would mean that
  // merging had carried over the other router's chain.
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "a", "b"}));
}

TEST_F(RouterTest, ABeforeMiddlewareThatAnswersSkipsTheHandler) {
  std::vector<std::string> trace;
  int calls = 0;
  auto router =
      Router{}
          .before(std::make_unique<Recorder>(trace, "answers", true))
          .get(Privilege::User, "/status", [&calls](RequestContext) -> awaitable<HandlerResult> {
            ++calls;
            co_return "null";
          });
  // The body is the recorder's and not the handler's "null", and the count confirms that the
  // handler never ran.
  EXPECT_EQ(route(router, "GET", "/status", Privilege::User)->body, R"("early")");
  EXPECT_EQ(calls, 0);
}

// Compares the whole table, so adding, removing or moving a route or changing its privilege must
// be matched here. Order is part of the check because the first matching route wins.
TEST(DaemonRouter, RoutesAndPrivilegesInRegistrationOrder) {
  const Router router = daemon_router();
  std::vector<std::string> got;
  for (const auto& r : router.routes())
    got.push_back(r.method() + " " + r.pattern() + " " + std::string(to_string(r.privilege())));
  const std::vector<std::string> expected = {
      "GET /status User",
      "GET /whoami User",
      "POST /whoami Super",
      "DELETE /whoami Super",
      "POST /blobs Super",
      "GET /blobs User",
      "GET /blobs/:blob_key User",
      "DELETE /blobs/:blob_key Super",
      "POST /blobs/:blob_key/start Super",
      "POST /blobs/:blob_key/stop Super",
      "POST /blobs/:blob_key/restart Super",
      "GET /stats User",
      "POST /stats/start Super",
      "POST /stats/stop Super",
  };
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace zelkd::server::router
