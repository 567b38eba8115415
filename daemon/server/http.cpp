#include "daemon/server/http.hpp"

#include "common/json/writer.hpp"

namespace zelkd::server {

std::string_view request_path(std::string_view target) {
  const auto query = target.find('?');
  std::string_view path = target.substr(0, query);
  return path.empty() ? std::string_view("/") : path;
}

Response json_response(std::string json) {
  return Response{.status = 200, .body = std::move(json)};
}

Response error_response(const common::traits::ZelkHttpError& error) {
  common::json::Writer w;
  w.begin_object().field("code", error.code()).field("message", error.message()).end_object();
  return Response{.status = error.status_code(), .body = w.take()};
}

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
