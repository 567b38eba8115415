#include "daemon/server/errors.hpp"

#include <fmt/format.h>

namespace zelkd::server {

std::string RouterError::display() const {
  return fmt::format("Route not found: {} {}", method_, path_);
}
std::string RouterError::debug() const {
  return fmt::format("NotFound {{ method: {:?}, path: {:?} }}", method_, path_);
}

std::string PrivilegeMiddlewareError::display() const {
  return fmt::format("Insufficient Privileges: Blocking access to route {} {}", method_, path_);
}
std::string PrivilegeMiddlewareError::debug() const {
  return fmt::format("InsufficientPrivileges {{ method: {:?}, path: {:?} }}", method_, path_);
}

std::string RequestError::display() const {
  switch (kind_) {
    case Kind::BadRequest:
      return "Bad Request: " + text_;
    case Kind::JsonParseError:
      return "Invalid JSON In Request Body";
    case Kind::BodyReadError:
      return "Failed To Read Request Body";
  }
  return {};
}
std::string RequestError::debug() const {
  switch (kind_) {
    case Kind::BadRequest:
      return fmt::format("BadRequest({:?})", text_);
    case Kind::JsonParseError:
      return "JsonParseError";
    case Kind::BodyReadError:
      return "BodyReadError";
  }
  return {};
}
std::string RequestError::code() const {
  switch (kind_) {
    case Kind::BadRequest:
      return "BAD_REQUEST";
    case Kind::JsonParseError:
      return "INVALID_JSON";
    case Kind::BodyReadError:
      return "BODY_READ_ERROR";
  }
  return {};
}

std::string ConnectionError::display() const {
  switch (kind_) {
    case Kind::PayloadTooLarge:
      return "Payload Too Large: " + detail_;
    case Kind::MalformedRequest:
      return "Malformed Request: " + detail_;
    case Kind::MissingHost:
      return "Bad Request: Missing Host header";
    case Kind::Busy:
      return "Service Unavailable: " + detail_;
  }
  return {};
}
std::string ConnectionError::debug() const {
  switch (kind_) {
    case Kind::PayloadTooLarge:
      return fmt::format("PayloadTooLarge({:?})", detail_);
    case Kind::MalformedRequest:
      return fmt::format("MalformedRequest({:?})", detail_);
    case Kind::MissingHost:
      return "MissingHost";
    case Kind::Busy:
      return fmt::format("Busy({:?})", detail_);
  }
  return {};
}
std::string ConnectionError::code() const {
  switch (kind_) {
    case Kind::PayloadTooLarge:
      return "PAYLOAD_TOO_LARGE";
    case Kind::MalformedRequest:
      return "MALFORMED_REQUEST";
    case Kind::MissingHost:
      return "BAD_REQUEST";
    case Kind::Busy:
      return "SERVER_BUSY";
  }
  return {};
}
std::uint16_t ConnectionError::status_code() const {
  switch (kind_) {
    case Kind::PayloadTooLarge:
      return 413;
    case Kind::Busy:
      return 503;
    default:
      return 400;
  }
}

}  // namespace zelkd::server
