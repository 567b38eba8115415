#pragma once
// One bind entry of a package's ZELK file: which map of the eBPF object it binds, how (data
// section or ring buffer), and its options as written, which the scheduler interprets. Also the
// JSON form used on the local API, where TOML values travel as their natural JSON values.

#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace common::objects::blob {

enum class BindingKind : std::uint8_t {
  Data = 0,     // an array map whose value area is mapped
  RingBuf = 1,  // a ring buffer
};

// "Data" or "RingBuf": the display text and the JSON word.
std::string_view to_string(BindingKind kind);

struct Binding {
  std::string name;
  BindingKind kind = BindingKind::Data;
  // Empty when the entry has no options.
  ::toml::table opts;

  bool operator==(const Binding& other) const {
    return name == other.name && kind == other.kind && opts == other.opts;
  }
};

// The key a TOML date-time is wrapped in, so it reads back as a date-time and not as a string.
inline constexpr std::string_view kTomlDatetimeKey = "$__toml_private_datetime";

void write_json(common::json::Writer& w, BindingKind kind);
// {"name":..,"kind":..,"opts":{..}}; NaN and infinite floats are written as null.
void write_json(common::json::Writer& w, const Binding& binding);

std::expected<Binding, common::json::Error> read_binding(const common::json::Value& v);

}  // namespace common::objects::blob
