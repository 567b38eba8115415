#pragma once
// Compact JSON writing in field order: no white space between tokens, an absent optional written as
// null, times as {"secs_since_epoch":..,"nanos_since_epoch":..}, and 128-bit integers written
// exactly. It appends straight to a string, so hot paths pay for no intermediate tree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.hpp"

namespace common::json {

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string& out) : external_(&out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // Object key; the next value call writes its value.
  Writer& key(std::string_view k);

  Writer& null();
  Writer& value(bool v);
  Writer& value(std::int64_t v);
  Writer& value(std::uint64_t v);
  Writer& value(std::int32_t v) { return value(static_cast<std::int64_t>(v)); }
  Writer& value(std::uint32_t v) { return value(static_cast<std::uint64_t>(v)); }
  Writer& value(unsigned __int128 v);
  Writer& value(__int128 v);
  // Non-finite numbers have no JSON form and are written as null.
  Writer& value(double v);
  Writer& value(std::string_view v);
  Writer& value(const char* v) { return value(std::string_view(v)); }
  Writer& value(const std::string& v) { return value(std::string_view(v)); }
  Writer& value(const SystemTime& t);
  // A JSON tree written as it stands (object members in their order).
  Writer& value(const Value& v);
  template <typename T>
  Writer& value(const std::optional<T>& v) {
    return v ? value(*v) : null();
  }
  // Pre-rendered JSON text, inserted verbatim.
  Writer& raw(std::string_view json);

  // Shorthand for key(k).value(v).
  template <typename T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  const std::string& str() const { return external_ ? *external_ : buffer_; }
  std::string take() { return external_ ? std::move(*external_) : std::move(buffer_); }

 private:
  std::string& out() { return external_ ? *external_ : buffer_; }
  void separate();

  std::string buffer_;
  std::string* external_ = nullptr;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal (quotes included) to `out`.
void append_quoted(std::string& out, std::string_view s);

}  // namespace common::json
