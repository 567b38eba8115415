/*
 * Refuses a request whose privilege is below its route's before the handler can run, and writes
 * one log line per response afterwards; on success both hand their arguments on unchanged.
 */
#include "daemon/server/middleware/middleware.hpp"

#include "common/log/logger.hpp"

namespace zelkd::server::middleware {

boost::asio::awaitable<PrivilegeMiddleware::Result> PrivilegeMiddleware::process(
    router::RequestContext context, std::optional<Response> response) const {
  if (context.privilege < context.required_privilege)
    co_return std::unexpected(
        share(PrivilegeMiddlewareError::insufficient_privileges(context.method, context.path)));
  co_return std::pair(std::move(context), std::move(response));
}

boost::asio::awaitable<AccessLogMiddleware::Result> AccessLogMiddleware::process(
    router::AfterInput input, Response response) const {
  // Logged first, because the return below moves the strings out of input and response.
  common::log::get(kAccessLogTarget)
      ->info("{} {} ({} {})", input.method, input.path, response.status,
             reason_phrase(response.status));
  co_return std::pair(std::move(input), std::move(response));
}

}  // namespace zelkd::server::middleware
