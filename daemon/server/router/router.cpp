/*
 * Turns a request target into percent-decoded segments, tries the routes in registration order and
 * runs the first match between the before and after chains. Matching compares whole segments, so
 * an encoded slash cannot add one. A refusal by the before chain becomes a response and still
 * passes the after chain, whereas a bad path or an unmatched request leaves as an error and runs
 * neither chain. The registration calls consume the router and return it, so they can be chained.
 */
#include "daemon/server/router/router.hpp"

#include "common/log/logger.hpp"
#include "daemon/server/router/router_test_peer.hpp"

namespace zelkd::server::router {
namespace {

// Empty pieces are kept: "/a/" is "", "a", "".
std::vector<std::string_view> split(std::string_view text, char separator) {
  // The pieces are views into text, which must outlive them; there is at least one, as empty text
  // gives a single empty piece.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    // After a trailing separator start equals the text's size, where substr is still valid and
    // yields the last, empty piece.
    start = end + 1;
  }
}

// The path's segments, each percent-decoded once after the split so that an encoded '/' stays
// inside its segment; none when one does not decode.
std::optional<std::vector<std::string>> decoded_segments(std::string_view path) {
  std::vector<std::string> segments;
  for (const auto piece : split(path, '/')) {
    auto decoded = percent_decode(piece);
    if (!decoded) return std::nullopt;
    segments.push_back(std::move(*decoded));
  }
  return segments;
}

}  // namespace

// Path and method are read from the request member, not from req, which has been moved from;
// request must therefore stay declared before them.
RequestContext::RequestContext(Request req, ServicePtr svc, Privilege priv, Privilege required)
    : request(std::move(req)),
      path(request_path(request.target)),
      method(request.method),
      service(std::move(svc)),
      privilege(priv),
      required_privilege(required) {}

std::expected<std::string, RequestError> RequestContext::require_param(
    std::string_view name) const {
  // A parameter captured as empty text counts as present: /blobs/ against /blobs/:blob_key yields
  // an empty string, not an error.
  const auto it = params.find(std::string(name));
  if (it == params.end())
    return std::unexpected(
        RequestError::bad_request("Missing path parameter: " + std::string(name)));
  return it->second;
}

std::expected<common::json::Value, RequestError> RequestContext::json_value(
    std::string_view key_path) {
  // The outer optional records that parsing was tried, the inner expected how it ended, so a
  // failed parse is kept too and not repeated.
  if (!document_) {
    auto parsed = common::json::parse(request.body);
    if (parsed)
      document_.emplace(std::move(*parsed));
    else
      document_.emplace(std::unexpected(RequestError::json_parse_error()));
  }
  if (!*document_) return std::unexpected(document_->error());
  const common::json::Value* current = &**document_;
  for (const auto key : split(key_path, '.')) {
    if (!current->is_object())
      return std::unexpected(
          RequestError::bad_request("Invalid JSON path: " + std::string(key_path)));
    const auto it = current->find(std::string(key));
    if (it == current->end())
      return std::unexpected(
          RequestError::bad_request("Invalid JSON path: " + std::string(key_path)));
    current = &*it;
  }
  return *current;
}

Route::Route(std::string method, std::string pattern, Privilege privilege, HandlerFn handler)
    : method_(std::move(method)), pattern_(std::move(pattern)), privilege_(privilege) {
  for (const auto piece : split(pattern_, '/')) pieces_.emplace_back(piece);
  // The coroutine reaches fn through the closure held in handler_, so the route must not be
  // destroyed or moved while a request is running.
  handler_ = [fn = std::move(handler)](RequestContext context) -> boost::asio::awaitable<Response> {
    HandlerResult result = co_await fn(std::move(context));
    if (!result) co_return error_response(*result.error());
    co_return json_response(std::move(*result));
  };
}

std::optional<Params> RouteTestPeer::match(const Route& route, std::string_view method,
                                           std::string_view path) {
  if (method != route.method_) return std::nullopt;
  const auto segments = decoded_segments(path);
  if (!segments) return std::nullopt;
  return route.match_segments(method, *segments);
}

std::optional<Params> Route::match_segments(std::string_view method,
                                            const std::vector<std::string>& pieces) const {
  if (method != method_) return std::nullopt;
  // Equal counts mean a parameter takes exactly one segment: /blobs/a/b splits into four pieces
  // and cannot match the three of /blobs/:blob_key.
  if (pieces.size() != pieces_.size()) return std::nullopt;
  Params params;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& expected = pieces_[i];
    // A leading slash gives a pattern an empty first piece, and front() on an empty string is
    // undefined, hence the order of the two tests.
    if (!expected.empty() && expected.front() == ':') {
      // A name used twice keeps its last segment: /a/:k/:k on /a/1/2 gives k = 2.
      params.insert_or_assign(expected.substr(1), pieces[i]);
    } else if (expected != pieces[i]) {
      return std::nullopt;
    }
  }
  return params;
}

Router Router::get(Privilege privilege, std::string pattern, HandlerFn handler) && {
  routes_.emplace_back("GET", std::move(pattern), privilege, std::move(handler));
  return std::move(*this);
}

Router Router::post(Privilege privilege, std::string pattern, HandlerFn handler) && {
  routes_.emplace_back("POST", std::move(pattern), privilege, std::move(handler));
  return std::move(*this);
}

Router Router::del(Privilege privilege, std::string pattern, HandlerFn handler) && {
  routes_.emplace_back("DELETE", std::move(pattern), privilege, std::move(handler));
  return std::move(*this);
}

Router Router::router(Router other) && {
  for (auto& route : other.routes_) routes_.push_back(std::move(route));
  return std::move(*this);
}

Router Router::before(std::unique_ptr<BeforeMiddleware> middleware) && {
  before_.push(std::move(middleware));
  return std::move(*this);
}

Router Router::after(std::unique_ptr<AfterMiddleware> middleware) && {
  after_.push(std::move(middleware));
  return std::move(*this);
}

boost::asio::awaitable<std::expected<Response, HttpError>> Router::route(
    Request request, ServicePtr service, Privilege privilege) const {
  const std::string path(request_path(request.target));
  const auto segments = decoded_segments(path);
  if (!segments) {
    common::log::get(kRouterLogTarget)
        ->warn("Refused {} {}: bad percent-encoding", request.method, path);
    co_return std::unexpected(
        share(RequestError::bad_request("Invalid percent-encoding in path: " + path)));
  }
  for (const auto& route : routes_) {
    auto params = route.match_segments(request.method, *segments);
    if (!params) continue;
    // The request can be moved inside the loop because this branch ends in co_return; another pass
    // or the warning below would read a moved-from request.
    RequestContext context(std::move(request), std::move(service), privilege, route.privilege());
    context.params = std::move(*params);
    co_return co_await execute_route(std::move(context), route.handler());
  }
  common::log::get(kRouterLogTarget)->warn("No route found for {} {}", request.method, path);
  co_return std::unexpected(share(RouterError::not_found(request.method, path)));
}

boost::asio::awaitable<std::expected<Response, HttpError>> Router::execute_route(
    RequestContext context, const Handler& handler) const {
  // Copied now, since the context is moved into the before chain and the after chain needs both
  // strings.
  AfterInput after_input{.method = context.method, .path = context.path};
  Response response;
  {
    auto before = co_await before_.process(std::move(context), std::nullopt);
    if (!before) {
      // An error here is answered rather than returned, so the after chain also sees refusals.
      response = error_response(*before.error());
    } else if (before->second) {
      response = std::move(*before->second);
    } else {
      response = co_await handler(std::move(before->first));
    }
  }
  auto after = co_await after_.process(std::move(after_input), std::move(response));
  if (!after) co_return std::unexpected(std::move(after.error()));
  co_return std::move(after->second);
}

}  // namespace zelkd::server::router
