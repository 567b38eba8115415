#pragma once
// The interfaces through which component errors leave the daemon. `Error` is what every error
// offers (display text, debug form, the error it wraps); `ZelkProtocolError` adds the upper-case
// code and the message sent to the gateway and the local API; `ZelkHttpError` adds the local API's
// HTTP status.
//
// Every component's error offers the same two texts, `display()` and `debug()`, whether it is a
// plain value (most are: returned in std::expected) or derives from `Error` for a boundary where
// any component's error must fit (passed as std::shared_ptr<const ZelkHttpError> or unique_ptr).
// A component writes its variants' texts, codes and statuses once, as a table that
// common/traits/error_table.hpp's `TableError` serves.

#include <concepts>
#include <cstdint>
#include <string>

namespace common::traits {

// The text interface of an error value: `display()` for people (a log line, an answer) and
// `debug()` for diagnostics (the variant's name and what it holds).
template <typename E>
concept ErrorText = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
  { e.debug() } -> std::convertible_to<std::string>;
};

class Error {
 public:
  virtual ~Error();

  // The text for people, as a log line or an answer shows it.
  virtual std::string display() const = 0;
  // Variant name and held value, for diagnostics.
  virtual std::string debug() const = 0;
  // The wrapped error, if any. It lives as long as this error.
  virtual const Error* source() const { return nullptr; }
};

class ZelkProtocolError : public Error {
 public:
  ~ZelkProtocolError() override;

  // Upper case with underscores, e.g. "INVALID_TIMESTAMP". Fixed per variant, or the code of the
  // wrapped error for a variant that passes it on.
  virtual std::string code() const = 0;
  // As a rule the display text.
  virtual std::string message() const { return display(); }
};

class ZelkHttpError : public ZelkProtocolError {
 public:
  ~ZelkHttpError() override;

  // 400, 403, 404, 409, 500 or 502.
  virtual std::uint16_t status_code() const = 0;
};

}  // namespace common::traits
