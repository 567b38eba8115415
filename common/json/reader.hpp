#pragma once
// Strict JSON reading for the shared records. `parse` refuses duplicate keys; `RecordReader` reads
// a record written as an object (keys matched exactly, unknown keys skipped) or as an array of its
// values in field order. Error texts follow one fixed grammar ("missing field `id`", "invalid type:
// string
// \"x\", expected u32") so every reader reports the same way.

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/traits/error_table.hpp"

namespace common::json {

// Object members keep document order, which is the order fields are visited in.
using Value = nlohmann::ordered_json;

enum class JsonErrorKind : std::uint8_t {
  Syntax,
  TooDeep,
  DuplicateField,
  DuplicateFieldAt,
  InvalidType,
  InvalidValue,
  InvalidLength,
  MissingField,
  UnknownVariant,
  UnknownField,
  Custom,
};
std::span<const traits::ErrorRow<JsonErrorKind>> error_rows(JsonErrorKind);

// One reading error: a document that is not JSON, or a value that does not fit its record. Made
// by the named constructors below, which give every reader the same texts.
class Error final : public traits::TableError<JsonErrorKind> {
 public:
  using TableError::TableError;
};

// Parses one JSON document. Duplicate object keys, trailing data and syntax errors are errors.
std::expected<Value, Error> parse(std::string_view text);
// Parses like `parse` within `max_depth` containers; a repeated key's error names where its
// object sits ("duplicate field `Tty` at `Config`", "... at `Mounts[1]`"). For answers read from
// outside, where the same text must fail the same way wherever it is read.
std::expected<Value, Error> parse_record(std::string_view text, std::size_t max_depth = 128);
// Parses like `parse`, except that a repeated object key keeps its last value (at the place of its
// first occurrence), and a document nested deeper than `max_depth` containers is refused. The
// client reads the daemon's answers this way; the daemon's own readers stay strict.
std::expected<Value, Error> parse_last_wins(std::string_view text, std::size_t max_depth = 128);

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence",
// "map".
std::string describe(const Value& v);

Error invalid_type(const Value& found, std::string_view expected);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_length(std::size_t count, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_variant(std::string_view found, std::span<const std::string_view> variants);
Error unknown_field(std::string_view found, std::span<const std::string_view> fields);
Error custom(std::string message);

// Scalars. Each takes exactly its JSON type; integers must fit the target type.
std::expected<std::string, Error> read_string(const Value& v);
// Same as read_string but with the expectation text of path fields.
std::expected<std::string, Error> read_path(const Value& v);
std::expected<bool, Error> read_bool(const Value& v);
std::expected<std::uint8_t, Error> read_u8(const Value& v);
std::expected<std::uint16_t, Error> read_u16(const Value& v);
std::expected<std::uint32_t, Error> read_u32(const Value& v);
std::expected<std::uint64_t, Error> read_u64(const Value& v);
std::expected<std::int32_t, Error> read_i32(const Value& v);
std::expected<std::int64_t, Error> read_i64(const Value& v);
// Accepts every JSON integer from 0 to 2^64-1; larger literals parse as floats and are refused.
std::expected<unsigned __int128, Error> read_u128(const Value& v);
std::expected<double, Error> read_f64(const Value& v);

// A time as {"secs_since_epoch": u64, "nanos_since_epoch": u32} or [secs, nanos]; no other key
// allowed. Whole seconds in the nanoseconds are carried into the seconds; past 2^63-1 seconds is an
// overflow.
struct SystemTime {
  std::uint64_t secs_since_epoch = 0;
  std::uint32_t nanos_since_epoch = 0;
  bool operator==(const SystemTime&) const = default;
};
std::expected<SystemTime, Error> read_system_time(const Value& v);

// The members of an object in ascending byte order of their keys.
std::vector<std::pair<const std::string*, const Value*>> sorted_members(const Value& object);

// A text-keyed map's object: anything else is "invalid type: .., expected a map".
std::expected<void, Error> expect_map(const Value& v);

// The order a record's object members are visited in, which decides the error reported when
// several members are wrong.
enum class KeyOrder {
  // As the writer ordered them.
  Document,
  // Ascending byte order of the keys: the error does not depend on the writer's order.
  Ascending,
};

// Reads one record. `name` is the record's type name ("Blob"): the object expectation is
// "struct Blob", the array one "struct Blob with N elements".
//
//   RecordReader r("Blob", {"id", "registry_id", ...});
//   auto ok = r.read(value, [&](std::size_t field, const Value& v) -> std::expected<void, Error>
//   {...}); then r.require({0, 2, ...}) reports the first absent required field in field order.
//
// Fields are visited in `order` (object form) or array order; a field given twice is refused. In
// the array form every field is visited (nulls included) and the element count must match.
// Optional fields treat null like absence: `is_null_or_absent` helps there.
class RecordReader {
 public:
  using Visitor = std::function<std::expected<void, Error>(std::size_t field, const Value& v)>;

  RecordReader(std::string_view name, std::initializer_list<std::string_view> fields,
               KeyOrder order = KeyOrder::Document);

  std::expected<void, Error> read(const Value& v, const Visitor& visit);
  // After read(): the first field of `required`, in field order, that was not present.
  std::expected<void, Error> require(std::initializer_list<std::size_t> required) const;
  // Every field is required.
  std::expected<void, Error> require_all() const;
  bool present(std::size_t field) const { return field < seen_.size() && seen_[field]; }

  const std::string& object_expectation() const { return object_expectation_; }

 private:
  std::expected<void, Error> visit_member(const std::string& key, const Value& value,
                                          const Visitor& visit);

  std::vector<std::string_view> fields_;
  std::vector<bool> seen_;
  KeyOrder order_;
  std::string object_expectation_;
  std::string array_expectation_;
};

// Optional fields: absent and null both mean "no value".
template <typename T, typename ReadFn>
std::expected<std::optional<T>, Error> read_optional(const Value& v, ReadFn&& read) {
  if (v.is_null()) return std::optional<T>{};
  auto r = read(v);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>{std::move(*r)};
}

// Stores a read value in `out`, or passes the read's error on: the body of most record visitors.
template <typename T, typename Out>
std::expected<void, Error> assign(std::expected<T, Error> r, Out& out) {
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// A JSON array read element by element with `read` (from `const Value&` to `std::expected<T,
// Error>`); the first element that fails stops the reading. Anything else than an array is
// "invalid type: .., expected a sequence".
template <typename ReadFn>
auto read_sequence(const Value& v, ReadFn&& read)
    -> std::expected<std::vector<typename std::invoke_result_t<ReadFn&, const Value&>::value_type>,
                     Error> {
  using T = typename std::invoke_result_t<ReadFn&, const Value&>::value_type;
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto item = read(element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace common::json
