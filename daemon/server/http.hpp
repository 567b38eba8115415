#pragma once
// The local API's request and response as the router sees them, free of the HTTP layer: a request
// read whole (head fields the routes use and the body) and a JSON response whose body is complete.
// The connection turns them into HTTP/1.1 messages.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/traits/error.hpp"

namespace zelkd::server {

struct Request {
  std::string method;  // "GET", "POST", ... as sent
  std::string target;  // path with its query, as sent
  std::string body;
};

// Every answer of the local API is JSON.
struct Response {
  std::uint16_t status = 200;
  std::string body;
};

using HttpError = std::shared_ptr<const common::traits::ZelkHttpError>;

// The request's path without its query; "/" for an empty one. Never percent-decoded: routing
// splits it on '/' first and decodes each segment alone, so an encoded '/' stays in its segment.
std::string_view request_path(std::string_view target);

// One path segment with every "%XX" turned into its byte; none when a '%' is not followed by two
// hex digits. '+' is kept as it stands (it means a blank only in a form body).
std::optional<std::string> percent_decode(std::string_view segment);

// 200 with the JSON text.
Response json_response(std::string json);
// The error's status and {"code": ..., "message": ...}.
Response error_response(const common::traits::ZelkHttpError& error);
// The standard reason phrase of a status ("OK", "Forbidden"), empty for one unknown here.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace zelkd::server
