/*
 * Stateless helpers around a request and its answer: they cut the path out of a target, decode a
 * segment, wrap JSON or an error into a Response and name a status. request_path and reason_phrase
 * return views, while the others build strings of their own.
 */
#include "daemon/server/http.hpp"

#include "common/json/writer.hpp"

namespace zelkd::server {

std::string_view request_path(std::string_view target) {
  const auto query = target.find('?');
  // Without a '?' the position is npos and substr takes everything. "/a?b=1" gives "/a", a view
  // into `target` that must not outlive it.
  std::string_view path = target.substr(0, query);
  return path.empty() ? std::string_view("/") : path;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // The '%' and its two digits need three characters: "%4" has only two left and is refused.
    if (segment.size() - i < 3) return std::nullopt;
    const int high = hex_value(segment[i + 1]);
    const int low = hex_value(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a '/'. Any byte can come out, a zero byte included.
    out += static_cast<char>(high * 16 + low);
    // Skips the digits, so decoded text is not read again: "%2541" becomes "%41", not "A".
    i += 2;
  }
  return out;
}

Response json_response(std::string json) {
  return Response{.status = 200, .body = std::move(json)};
}

Response error_response(const common::traits::ZelkHttpError& error) {
  common::json::Writer w;
  w.begin_object().field("code", error.code()).field("message", error.message()).end_object();
  return Response{.status = error.status_code(), .body = w.take()};
}

// The views point at string literals and stay valid after the call.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return {};
  }
}

}  // namespace zelkd::server
