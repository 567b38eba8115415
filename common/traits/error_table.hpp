#pragma once
// One template for every component's error: the variants' texts, codes and statuses are a table
// written once as data, and `TableError` serves `display()`, `debug()`, `code()`, `status_code()`
// and `source()` from it. A component writes
//
//   // error.hpp
//   enum class ThingErrorKind : std::uint8_t { NotFound, Io };
//   std::span<const common::traits::ErrorRow<ThingErrorKind>> error_rows(ThingErrorKind);
//   class ThingError final : public common::traits::TableError<ThingErrorKind, ZelkHttpError> {
//    public:
//     using TableError::TableError;
//     static ThingError not_found(std::string id) { return ThingError(Kind::NotFound, {id}); }
//   };
//
//   // error.cpp
//   constexpr common::traits::ErrorRow<ThingErrorKind> kRows[] = {
//       {ThingErrorKind::NotFound, "NotFound", "Thing not found: {}", "THING_NOT_FOUND", 404},
//       {ThingErrorKind::Io, "Io", "Thing IO error: {source}", "THING_IO", 500},
//   };
//   static_assert(common::traits::error_table_ok(kRows));
//   std::span<const ErrorRow<ThingErrorKind>> error_rows(ThingErrorKind) { return kRows; }
//
// A code is listed once in `protocol_codes.hpp`, the one list of what the daemon can send.
// `error_rows` is found by argument-dependent lookup on the kind, so it lives in the kind's
// namespace. The base is `NoErrorBase` for a plain value error (returned in std::expected), or
// `Error`, `ZelkProtocolError` or `ZelkHttpError` for one that must fit those interfaces.
//
// Display text: "{}" takes the next argument's text, "{source}" the wrapped error's display
// text, "{{" and "}}" are literal braces. Debug text: `Name`, or `Name(arg, ..., source-debug)`
// with string arguments quoted. Code: the row's, or the wrapped protocol error's when the row's is
// empty. Status: the row's, or the wrapped HTTP error's when the row's is 0, else 500.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/traits/error.hpp"
#include "common/traits/protocol_codes.hpp"

namespace common::traits {

template <typename Kind>
struct ErrorRow {
  Kind kind;
  // The variant's name as `debug()` shows it.
  std::string_view name;
  // The display text, with "{}" and "{source}" as above.
  std::string_view text;
  // Upper case with underscores; empty to pass on the wrapped error's code.
  std::string_view code = {};
  // HTTP status; 0 to pass on the wrapped error's (500 when it has none).
  std::uint16_t status = 0;
};

// A value a variant carries: its text for `display()` and its form for `debug()`.
class ErrorArg {
 public:
  // Text: shown as is, quoted and escaped in debug().
  ErrorArg(std::string text);  // NOLINT(google-explicit-constructor): written as `{id, path}`
  ErrorArg(std::string_view text) : ErrorArg(std::string(text)) {}  // NOLINT
  ErrorArg(const char* text) : ErrorArg(std::string(text)) {}       // NOLINT
  // A number: the same digits in both texts.
  template <typename N>
    requires(std::integral<N> && !std::same_as<N, bool> && !std::same_as<N, char>)
  ErrorArg(N number)  // NOLINT
      : display_(std::to_string(number)), debug_(display_) {}
  // Two different texts, e.g. "START" shown and `Start` in debug().
  ErrorArg(std::string display, std::string debug)
      : display_(std::move(display)), debug_(std::move(debug)) {}

  const std::string& display() const { return display_; }
  const std::string& debug() const { return debug_; }

 private:
  std::string display_;
  std::string debug_;
};

namespace detail {

// Whether every brace in `text` is "{}", "{source}", "{{" or "}}".
constexpr bool valid_error_text(std::string_view text) {
  constexpr std::string_view kSource = "{source}";
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      if (text.substr(i, 2) == "{{" || text.substr(i, 2) == "{}") {
        ++i;
      } else if (text.substr(i, kSource.size()) == kSource) {
        i += kSource.size() - 1;
      } else {
        return false;
      }
    } else if (text[i] == '}') {
      if (text.substr(i, 2) != "}}") return false;
      ++i;
    }
  }
  return true;
}

constexpr bool valid_error_code(std::string_view code) {
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string format_error_text(std::string_view text, std::span<const ErrorArg> args,
                              const Error* source);
std::string format_error_debug(std::string_view name, std::span<const ErrorArg> args,
                               const Error* source);
std::string error_code_of(std::string_view own, const Error* source);
std::uint16_t error_status_of(std::uint16_t own, const Error* source);

}  // namespace detail

namespace detail {

// The name of the enumerator `V` as the compiler spells it in this function's signature: clang
// writes "[V = ns::Kind::Name]", or "[V = (ns::Kind)5]" for a value that has no enumerator, which
// answers empty.
template <auto V>
constexpr std::string_view enumerator_name() {
  constexpr std::string_view kSignature = __PRETTY_FUNCTION__;
  constexpr std::string_view kMarker = "V = ";
  const std::size_t start = kSignature.find(kMarker);
  const std::size_t end = kSignature.rfind(']');
  if (start == std::string_view::npos || end == std::string_view::npos) return {};
  std::string_view value = kSignature.substr(start + kMarker.size(), end - start - kMarker.size());
  if (const std::size_t colon = value.rfind(':'); colon != std::string_view::npos)
    value = value.substr(colon + 1);
  if (value.find(')') != std::string_view::npos) return {};
  return value;
}

template <typename Kind, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> enumerator_names(std::index_sequence<I...>) {
  return {enumerator_name<static_cast<Kind>(I)>()...};
}

}  // namespace detail

// For a static_assert next to each table: rows in the order of the enum, each named by its
// enumerator's own name (so `debug()` and the code say the same), a row for every kind (no
// enumerator follows the last row: a kind appended without its row would show "unknown error"),
// codes in upper case and listed in `kProtocolCodes`, well-formed display texts.
template <typename Kind, std::size_t N>
constexpr bool error_table_ok(const ErrorRow<Kind> (&rows)[N]) {
  constexpr auto kNames = detail::enumerator_names<Kind>(std::make_index_sequence<N + 1>());
  if (!kNames[N].empty()) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].kind) != i) return false;
    if (rows[i].name.empty() || rows[i].name != kNames[i]) return false;
    if (!detail::valid_error_code(rows[i].code)) return false;
    if (!rows[i].code.empty() && !is_protocol_code(rows[i].code)) return false;
    if (!detail::valid_error_text(rows[i].text)) return false;
  }
  return true;
}

// A kind whose table `error_rows(kind)` finds.
template <typename Kind>
concept TabledErrorKind = std::is_enum_v<Kind> && requires(Kind kind) {
  { error_rows(kind) } -> std::convertible_to<std::span<const ErrorRow<Kind>>>;
};

// A plain enum error, returned as is (a channel's `Closed`, a storage step that failed): its text
// and its name come from the kind's table all the same. Such rows take no arguments.
template <typename Kind, std::size_t N>
constexpr bool plain_error_table_ok(const ErrorRow<Kind> (&rows)[N]) {
  if (!error_table_ok(rows)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (rows[i].text.find_first_of("{}") != std::string_view::npos) return false;
  }
  return true;
}

namespace detail {
template <typename Kind>
const ErrorRow<Kind>* plain_row(Kind kind, std::span<const ErrorRow<Kind>> rows) {
  const auto index = static_cast<std::size_t>(kind);
  return index < rows.size() ? &rows[index] : nullptr;
}
}  // namespace detail

template <TabledErrorKind Kind>
std::string_view error_text(Kind kind) {
  const auto* row = detail::plain_row(kind, std::span<const ErrorRow<Kind>>(error_rows(kind)));
  return row != nullptr ? row->text : std::string_view("unknown error");
}

template <TabledErrorKind Kind>
std::string_view error_name(Kind kind) {
  const auto* row = detail::plain_row(kind, std::span<const ErrorRow<Kind>>(error_rows(kind)));
  return row != nullptr ? row->name : std::string_view("UnknownError");
}

// An error value of any kind moved onto the heap as an `Error`, to be kept as a source.
template <ErrorText E>
class HeldError final : public Error {
 public:
  explicit HeldError(E error) : error_(std::move(error)) {}
  std::string display() const override { return std::string(error_.display()); }
  std::string debug() const override { return std::string(error_.debug()); }
  const Error* source() const override {
    if constexpr (requires {
                    { error_.source() } -> std::convertible_to<const Error*>;
                  }) {
      return error_.source();
    } else {
      return nullptr;
    }
  }
  const E& get() const { return error_; }

 private:
  E error_;
};

// `error` as a source to keep: itself when it is an `Error`, held when it is a plain value.
template <ErrorText E>
std::shared_ptr<const Error> share_error(E error) {
  if constexpr (std::derived_from<E, Error>) {
    return std::make_shared<const E>(std::move(error));
  } else {
    return std::make_shared<const HeldError<E>>(std::move(error));
  }
}

// An operating system error as a source: "No such file or directory (os error 2)" in both texts.
class OsError final : public Error {
 public:
  explicit OsError(std::error_code code) : code_(code) {}
  std::string display() const override;
  std::string debug() const override { return display(); }
  std::error_code code() const { return code_; }

 private:
  std::error_code code_;
};

// A library's message as a source, e.g. a parser's: shown as is, quoted in debug().
class TextError final : public Error {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }
  std::string debug() const override;

 private:
  std::string text_;
};

struct NoErrorBase {};

template <TabledErrorKind K, typename Base = NoErrorBase>
class TableError : public Base {
 public:
  using Kind = K;

  explicit TableError(Kind kind, std::vector<ErrorArg> args = {},
                      std::shared_ptr<const Error> source = nullptr)
      : kind_(kind), args_(std::move(args)), source_(std::move(source)) {}

  Kind kind() const { return kind_; }
  // The variant's name, as debug() starts.
  std::string_view name() const { return row().name; }
  const std::vector<ErrorArg>& args() const { return args_; }

  // These override `Error`'s when `Base` is one of the interfaces.
  std::string display() const {
    return detail::format_error_text(row().text, args_, source_.get());
  }
  std::string debug() const { return detail::format_error_debug(row().name, args_, source_.get()); }
  const Error* source() const { return source_.get(); }
  std::string code() const { return detail::error_code_of(row().code, source_.get()); }
  std::uint16_t status_code() const { return detail::error_status_of(row().status, source_.get()); }

 private:
  const ErrorRow<Kind>& row() const {
    static_assert(is_protocol_code("UNKNOWN"));
    static constexpr ErrorRow<Kind> kMissing{Kind{}, "UnknownError", "unknown error", "UNKNOWN",
                                             500};
    const std::span<const ErrorRow<Kind>> rows = error_rows(kind_);
    const auto index = static_cast<std::size_t>(kind_);
    return index < rows.size() ? rows[index] : kMissing;
  }

  Kind kind_;
  std::vector<ErrorArg> args_;
  std::shared_ptr<const Error> source_;
};

}  // namespace common::traits
