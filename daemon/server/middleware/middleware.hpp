#pragma once
// The daemon's two middlewares: the privilege check before a route's handler and the access log
// after it. Both hold no state.

#include "daemon/server/router/router.hpp"

namespace zelkd::server::middleware {

inline constexpr std::string_view kAccessLogTarget = "zelkd::server::middleware::after::access_log";

// Refuses a request whose connection privilege is below the route's (403).
class PrivilegeMiddleware final : public router::BeforeMiddleware {
 public:
  boost::asio::awaitable<Result> process(router::RequestContext context,
                                         std::optional<Response> response) const override;
};

// Logs "METHOD /path (200 OK)" at info; never fails.
class AccessLogMiddleware final : public router::AfterMiddleware {
 public:
  boost::asio::awaitable<Result> process(router::AfterInput input,
                                         Response response) const override;
};

}  // namespace zelkd::server::middleware
