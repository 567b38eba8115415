/*
 * Converts the parts of a record that have no plain JSON form of their own: byte strings, optional
 * paths and times. The writers report no error and leave checks to their caller, while each reader
 * takes one parsed value and returns the first fault it meets as an error.
 */
#include "common/objects/bpf/record_json.hpp"

#include <limits>

namespace common::objects::bpf::detail {
namespace {

namespace json = common::json;

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

}  // namespace

void write_os_string(json::Writer& w, std::string_view bytes) {
  w.begin_object().key("Unix").begin_array();
  // Without unsigned char a byte such as 0xff could widen as a negative char to a huge number
  // instead of 255.
  for (unsigned char c : bytes) w.value(static_cast<std::uint64_t>(c));
  w.end_array().end_object();
}

void write_path(json::Writer& w, const std::optional<std::filesystem::path>& p) {
  if (p) {
    w.value(std::string_view(p->native()));
  } else {
    w.null();
  }
}

std::expected<std::string, json::Error> read_os_string(const json::Value& v) {
  static constexpr std::string_view kVariants[] = {"Unix", "Windows"};
  auto variant = [&](const std::string& name) -> std::expected<void, json::Error> {
    if (name == "Windows")
      return std::unexpected(json::custom("cannot deserialize Windows OS string on Unix"));
    if (name != "Unix") return std::unexpected(json::unknown_variant(name, kVariants));
    return {};
  };
  // A string can name a variant but not carry bytes, so it is refused either way; an unknown name
  // is reported first.
  if (v.is_string()) {
    if (auto r = variant(v.get_ref<const std::string&>()); !r) return std::unexpected(r.error());
    return std::unexpected(json::custom("invalid type: unit variant, expected newtype variant"));
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "string or map"));
  // Also keeps out the empty object, on which begin() has no key to give.
  if (v.size() != 1) return std::unexpected(json::invalid_value(v, "map with a single key"));
  if (auto r = variant(v.begin().key()); !r) return std::unexpected(r.error());
  const json::Value& bytes = v.begin().value();
  if (!bytes.is_array()) return std::unexpected(json::invalid_type(bytes, "a sequence"));
  std::string out;
  out.reserve(bytes.size());
  for (const auto& b : bytes) {
    auto byte = json::read_u8(b);
    if (!byte) return std::unexpected(byte.error());
    out.push_back(static_cast<char>(*byte));
  }
  return out;
}

std::expected<std::optional<std::filesystem::path>, json::Error> read_optional_path(
    const json::Value& v) {
  if (v.is_null()) return std::optional<std::filesystem::path>{};
  auto s = json::read_path(v);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::filesystem::path>{std::move(*s)};
}

std::expected<WallTime, json::Error> read_wall_time(const json::Value& v) {
  auto t = json::read_system_time(v);
  if (!t) return std::unexpected(t.error());
  const std::uint64_t carry = t->nanos_since_epoch / kNanosPerSec;
  // Compares before adding, since the unsigned sum would wrap.
  if (t->secs_since_epoch > std::numeric_limits<std::uint64_t>::max() - carry) {
    return std::unexpected(json::custom("overflow deserializing SystemTime epoch offset"));
  }
  const std::uint64_t secs = t->secs_since_epoch + carry;
  const std::uint64_t nanos = t->nanos_since_epoch % kNanosPerSec;
  // WallTime counts signed 64-bit nanoseconds.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Arranged so that no step overflows. With 9223372036 seconds, 854775807 ns still fit, while one
  // more makes the quotient 9223372035 and the time is refused.
  if (secs > (kMax - nanos) / kNanosPerSec)
    return std::unexpected(json::custom("overflow deserializing SystemTime"));
  return WallTime(std::chrono::nanoseconds(static_cast<std::int64_t>(secs * kNanosPerSec + nanos)));
}

}  // namespace common::objects::bpf::detail
