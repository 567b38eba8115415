#pragma once
// The errors of the server frame itself: no route, a privilege too low, and a request whose
// parameters or body do not fit the route. Each leaves the daemon as a JSON error answer.

#include <cstdint>
#include <memory>
#include <string>

#include "common/traits/error.hpp"

namespace zelkd::server {

class RouterError final : public common::traits::ZelkHttpError {
 public:
  static RouterError not_found(std::string method, std::string path) {
    return RouterError(std::move(method), std::move(path));
  }
  std::string display() const override;
  std::string debug() const override;
  std::string code() const override { return "ROUTE_NOT_FOUND"; }
  std::uint16_t status_code() const override { return 404; }

 private:
  RouterError(std::string method, std::string path)
      : method_(std::move(method)), path_(std::move(path)) {}
  std::string method_;
  std::string path_;
};

class PrivilegeMiddlewareError final : public common::traits::ZelkHttpError {
 public:
  static PrivilegeMiddlewareError insufficient_privileges(std::string method, std::string path) {
    return PrivilegeMiddlewareError(std::move(method), std::move(path));
  }
  std::string display() const override;
  std::string debug() const override;
  std::string code() const override { return "INSUFFICIENT_PRIVILEGES"; }
  std::uint16_t status_code() const override { return 403; }

 private:
  PrivilegeMiddlewareError(std::string method, std::string path)
      : method_(std::move(method)), path_(std::move(path)) {}
  std::string method_;
  std::string path_;
};

class RequestError final : public common::traits::ZelkHttpError {
 public:
  enum class Kind : std::uint8_t { BadRequest, JsonParseError, BodyReadError };

  static RequestError bad_request(std::string text) {
    return RequestError(Kind::BadRequest, std::move(text));
  }
  static RequestError json_parse_error() { return RequestError(Kind::JsonParseError, {}); }
  static RequestError body_read_error() { return RequestError(Kind::BodyReadError, {}); }

  Kind kind() const { return kind_; }
  std::string display() const override;
  std::string debug() const override;
  std::string code() const override;
  std::uint16_t status_code() const override { return 400; }

 private:
  RequestError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Refusals of the connection itself, before a request reaches the router.
class ConnectionError final : public common::traits::ZelkHttpError {
 public:
  // `Busy`: the bodies already held in flight leave no room for this one; the peer may retry.
  enum class Kind : std::uint8_t { PayloadTooLarge, MalformedRequest, MissingHost, Busy };

  ConnectionError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  std::string display() const override;
  std::string debug() const override;
  std::string code() const override;
  std::uint16_t status_code() const override;

 private:
  Kind kind_;
  std::string detail_;
};

template <typename E>
std::shared_ptr<const common::traits::ZelkHttpError> share(E error) {
  return std::make_shared<const E>(std::move(error));
}

}  // namespace zelkd::server
