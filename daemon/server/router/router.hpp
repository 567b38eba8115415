#pragma once
// Routing of one local API request: the first route whose method and path pattern match takes it,
// the before chain (privilege check) runs, then the route's handler, then the after chain (access
// log). Routers are built once at start-up and shared read-only by every connection.
//
//   auto router = Router{}
//       .before(std::make_unique<PrivilegeMiddleware>())
//       .router(StatusRouter::routes(Router{}))
//       .after(std::make_unique<AccessLogMiddleware>());
//   auto answer = co_await router.route(std::move(request), service, Privilege::User);

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json/reader.hpp"
#include "daemon/core/service/service.hpp"
#include "daemon/server/errors.hpp"
#include "daemon/server/http.hpp"
#include "daemon/server/privilege.hpp"

namespace zelkd::server::router {

inline constexpr std::string_view kRouterLogTarget = "zelkd::server::router";

using Params = std::unordered_map<std::string, std::string>;
using ServicePtr = std::shared_ptr<core::service::Service>;

// What a handler receives; it belongs to one request and is never shared.
class RequestContext {
 public:
  RequestContext(Request request, ServicePtr service, Privilege privilege, Privilege required);

  // The text captured for a path parameter, or BadRequest "Missing path parameter: " + name.
  std::expected<std::string, RequestError> require_param(std::string_view name) const;
  // The body's value at a "."-separated key path. The body is parsed once per request; every
  // lookup of a body that is not one JSON document reports the same error.
  std::expected<common::json::Value, RequestError> json_value(std::string_view key_path);

  Request request;
  std::string path;  // without the query, never percent-decoded (params are)
  std::string method;
  Params params;
  ServicePtr service;
  Privilege privilege;
  Privilege required_privilege;

 private:
  std::optional<std::expected<common::json::Value, RequestError>> document_;
};

// What the after chain learns of a request.
struct AfterInput {
  std::string method;
  std::string path;
};

template <typename In, typename Out>
class Middleware {
 public:
  using Result = std::expected<std::pair<In, Out>, HttpError>;
  virtual ~Middleware() = default;
  virtual boost::asio::awaitable<Result> process(In input, Out output) const = 0;
};

using BeforeMiddleware = Middleware<RequestContext, std::optional<Response>>;
using AfterMiddleware = Middleware<AfterInput, Response>;

template <typename In, typename Out>
class MiddlewareChain {
 public:
  using Result = typename Middleware<In, Out>::Result;

  void push(std::unique_ptr<Middleware<In, Out>> middleware) {
    chain_.push_back(std::move(middleware));
  }
  // Each middleware in order with what the previous returned; the first error stops the chain.
  boost::asio::awaitable<Result> process(In input, Out output) const {
    for (const auto& middleware : chain_) {
      auto next = co_await middleware->process(std::move(input), std::move(output));
      if (!next) co_return std::unexpected(std::move(next.error()));
      input = std::move(next->first);
      output = std::move(next->second);
    }
    co_return std::pair<In, Out>(std::move(input), std::move(output));
  }
  std::size_t size() const { return chain_.size(); }

 private:
  std::vector<std::unique_ptr<Middleware<In, Out>>> chain_;
};

// A handler answers the JSON text of its value, or an error.
using HandlerResult = std::expected<std::string, HttpError>;
using HandlerFn = std::function<boost::asio::awaitable<HandlerResult>(RequestContext)>;
// The stored form always ends in a response.
using Handler = std::function<boost::asio::awaitable<Response>(RequestContext)>;

class Route {
 public:
  Route(std::string method, std::string pattern, Privilege privilege, HandlerFn handler);

  // The captured parameters when method and path match, else none. The path is already split on
  // '/' and each segment percent-decoded once.
  std::optional<Params> match_segments(std::string_view method,
                                       const std::vector<std::string>& segments) const;

  const std::string& method() const { return method_; }
  const std::string& pattern() const { return pattern_; }
  Privilege privilege() const { return privilege_; }
  const Handler& handler() const { return handler_; }

 private:
  friend struct RouteTestPeer;
  std::string method_;
  std::string pattern_;
  std::vector<std::string> pieces_;
  Privilege privilege_;
  Handler handler_;
};

class Router {
 public:
  Router() = default;
  Router(Router&&) = default;
  Router& operator=(Router&&) = default;

  Router get(Privilege privilege, std::string pattern, HandlerFn handler) &&;
  Router post(Privilege privilege, std::string pattern, HandlerFn handler) &&;
  Router del(Privilege privilege, std::string pattern, HandlerFn handler) &&;
  // Appends the other router's routes after these; its middleware chains are discarded.
  Router router(Router other) &&;
  Router before(std::unique_ptr<BeforeMiddleware> middleware) &&;
  Router after(std::unique_ptr<AfterMiddleware> middleware) &&;

  // The answer, or an error for the caller to turn into one (no route, a failing after chain).
  boost::asio::awaitable<std::expected<Response, HttpError>> route(Request request,
                                                                   ServicePtr service,
                                                                   Privilege privilege) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  boost::asio::awaitable<std::expected<Response, HttpError>> execute_route(
      RequestContext context, const Handler& handler) const;

  std::vector<Route> routes_;
  MiddlewareChain<RequestContext, std::optional<Response>> before_;
  MiddlewareChain<AfterInput, Response> after_;
};

}  // namespace zelkd::server::router
