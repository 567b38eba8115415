/*
 * Holds one constant table for each family of server errors, giving every kind its name, message
 * text, code and HTTP status. The overloads of error_rows lead from a kind's type to its table:
 * the type alone picks the overload and the value is not looked at. A table that error_table_ok
 * refuses stops the build.
 */
#include "daemon/server/errors.hpp"

namespace zelkd::server {

namespace {

using common::traits::ErrorRow;

// The braces take the arguments in the order the factory passes them, method then path: "GET" and
// "/x" give "Route not found: GET /x".
constexpr ErrorRow<RouterErrorKind> kRouterRows[] = {
    {RouterErrorKind::NotFound, "NotFound", "Route not found: {} {}", "ROUTE_NOT_FOUND", 404},
};
static_assert(common::traits::error_table_ok(kRouterRows));

constexpr ErrorRow<PrivilegeMiddlewareErrorKind> kPrivilegeRows[] = {
    {PrivilegeMiddlewareErrorKind::InsufficientPrivileges, "InsufficientPrivileges",
     "Insufficient Privileges: Blocking access to route {} {}", "INSUFFICIENT_PRIVILEGES", 403},
};
static_assert(common::traits::error_table_ok(kPrivilegeRows));

// All three answer 400, so a client tells them apart by the code. Only BadRequest has a
// placeholder, matching the factories, of which only bad_request passes a text.
constexpr ErrorRow<RequestErrorKind> kRequestRows[] = {
    {RequestErrorKind::BadRequest, "BadRequest", "Bad Request: {}", "BAD_REQUEST", 400},
    {RequestErrorKind::JsonParseError, "JsonParseError", "Invalid JSON In Request Body",
     "INVALID_JSON", 400},
    {RequestErrorKind::BodyReadError, "BodyReadError", "Failed To Read Request Body",
     "BODY_READ_ERROR", 400},
};
static_assert(common::traits::error_table_ok(kRequestRows));

// MissingHost has no placeholder because the ConnectionError constructor drops the detail for it.
// It shares its code, BAD_REQUEST, with the BadRequest row above.
constexpr ErrorRow<ConnectionErrorKind> kConnectionRows[] = {
    {ConnectionErrorKind::PayloadTooLarge, "PayloadTooLarge", "Payload Too Large: {}",
     "PAYLOAD_TOO_LARGE", 413},
    {ConnectionErrorKind::MalformedRequest, "MalformedRequest", "Malformed Request: {}",
     "MALFORMED_REQUEST", 400},
    {ConnectionErrorKind::MissingHost, "MissingHost", "Bad Request: Missing Host header",
     "BAD_REQUEST", 400},
};
static_assert(common::traits::error_table_ok(kConnectionRows));

}  // namespace

// The span refers to an array with static storage, so it stays valid for the whole run.
std::span<const ErrorRow<RouterErrorKind>> error_rows(RouterErrorKind) { return kRouterRows; }
std::span<const ErrorRow<PrivilegeMiddlewareErrorKind>> error_rows(PrivilegeMiddlewareErrorKind) {
  return kPrivilegeRows;
}
std::span<const ErrorRow<RequestErrorKind>> error_rows(RequestErrorKind) { return kRequestRows; }
std::span<const ErrorRow<ConnectionErrorKind>> error_rows(ConnectionErrorKind) {
  return kConnectionRows;
}

}  // namespace zelkd::server
