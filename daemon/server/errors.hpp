#pragma once
// The errors of the server frame itself: no route, a privilege too low, and a request whose
// parameters or body do not fit the route. Each leaves the daemon as a JSON error answer.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/traits/error_table.hpp"

namespace zelkd::server {

enum class RouterErrorKind : std::uint8_t { NotFound };
std::span<const common::traits::ErrorRow<RouterErrorKind>> error_rows(RouterErrorKind);

class RouterError final
    : public common::traits::TableError<RouterErrorKind, common::traits::ZelkHttpError> {
 public:
  static RouterError not_found(std::string method, std::string path) {
    return RouterError(Kind::NotFound, {std::move(method), std::move(path)});
  }

 private:
  using TableError::TableError;
};

enum class PrivilegeMiddlewareErrorKind : std::uint8_t { InsufficientPrivileges };
std::span<const common::traits::ErrorRow<PrivilegeMiddlewareErrorKind>> error_rows(
    PrivilegeMiddlewareErrorKind);

class PrivilegeMiddlewareError final
    : public common::traits::TableError<PrivilegeMiddlewareErrorKind,
                                        common::traits::ZelkHttpError> {
 public:
  static PrivilegeMiddlewareError insufficient_privileges(std::string method, std::string path) {
    return PrivilegeMiddlewareError(Kind::InsufficientPrivileges,
                                    {std::move(method), std::move(path)});
  }

 private:
  using TableError::TableError;
};

enum class RequestErrorKind : std::uint8_t { BadRequest, JsonParseError, BodyReadError };
std::span<const common::traits::ErrorRow<RequestErrorKind>> error_rows(RequestErrorKind);

class RequestError final
    : public common::traits::TableError<RequestErrorKind, common::traits::ZelkHttpError> {
 public:
  static RequestError bad_request(std::string text) {
    return RequestError(Kind::BadRequest, {std::move(text)});
  }
  static RequestError json_parse_error() { return RequestError(Kind::JsonParseError); }
  static RequestError body_read_error() { return RequestError(Kind::BodyReadError); }

 private:
  using TableError::TableError;
};

// Refusals of the connection itself, before a request reaches the router.
enum class ConnectionErrorKind : std::uint8_t { PayloadTooLarge, MalformedRequest, MissingHost };
std::span<const common::traits::ErrorRow<ConnectionErrorKind>> error_rows(ConnectionErrorKind);

class ConnectionError final
    : public common::traits::TableError<ConnectionErrorKind, common::traits::ZelkHttpError> {
 public:
  // `detail` follows the variant's text; MissingHost shows none.
  ConnectionError(Kind kind, std::string detail)
      : TableError(kind, kind == Kind::MissingHost
                             ? std::vector<common::traits::ErrorArg>{}
                             : std::vector<common::traits::ErrorArg>{std::move(detail)}) {}
};

template <typename E>
std::shared_ptr<const common::traits::ZelkHttpError> share(E error) {
  return std::make_shared<const E>(std::move(error));
}

}  // namespace zelkd::server
