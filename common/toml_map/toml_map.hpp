#pragma once
// Mapping TOML documents (toml++) onto records: a record is a table (unknown keys ignored, a
// missing required key named in field order) or an array of its values in field order. Also
// converts TOML values to their JSON form, which is how option tables travel on the local API.

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/reader.hpp"
#include "common/traits/error_table.hpp"

namespace common::toml_map {

enum class TomlMapErrorKind : std::uint8_t {
  Syntax,         // "<the parser's description> at line L column C": the text is not TOML
  InvalidType,    // "invalid type: <found>, expected <what>"
  InvalidLength,  // "invalid length <n>, expected <what>"
  MissingField,   // "missing field `<key>`"
  AtKey,          // "<the fault (source)> for key `<key>` at line L column C"
};
std::span<const common::traits::ErrorRow<TomlMapErrorKind>> error_rows(TomlMapErrorKind);

// Why a document or a value did not map. Kept as the source of the errors that wrap it.
class Error final : public common::traits::TableError<TomlMapErrorKind, common::traits::Error> {
 public:
  using TableError::TableError;
  static Error syntax(std::string description, std::uint64_t line, std::uint64_t column);
  // `found` is a type name (`type_name`); `expected` says what would have fitted ("a string").
  static Error invalid_type(std::string_view found, std::string expected);
  static Error invalid_length(std::size_t length, std::string expected);
  static Error missing_field(std::string_view key);
  // `fault` located at the value of `key`, which starts at `line` and `column`.
  static Error at_key(Error fault, std::string key, std::uint64_t line, std::uint64_t column);
};

// Parses a TOML 1.0 document; a key given twice makes it invalid. The error text names line and
// column.
std::expected<::toml::table, Error> parse(std::string_view text);

// "string", "integer", "float", "boolean", "table", "array", "datetime", ...
std::string_view type_name(const ::toml::node& n);

std::expected<std::string, Error> read_string(const ::toml::node& n);
std::expected<bool, Error> read_bool(const ::toml::node& n);
std::expected<std::int64_t, Error> read_i64(const ::toml::node& n);
std::expected<const ::toml::table*, Error> read_table(const ::toml::node& n);
std::expected<const ::toml::array*, Error> read_array(const ::toml::node& n);

// Same contract as common::json::RecordReader, for TOML tables or arrays.
class RecordReader {
 public:
  using Visitor =
      std::function<std::expected<void, Error>(std::size_t field, const ::toml::node& v)>;

  RecordReader(std::string_view name, std::initializer_list<std::string_view> fields);

  std::expected<void, Error> read(const ::toml::node& n, const Visitor& visit);
  std::expected<void, Error> require(std::initializer_list<std::size_t> required) const;

 private:
  bool present(std::size_t field) const { return field < seen_.size() && seen_[field]; }

  std::string name_;
  std::vector<std::string_view> fields_;
  std::vector<bool> seen_;
};

// The JSON form of a TOML value: tables as objects (in key order), arrays as arrays, date-times
// as their TOML text.
common::json::Value to_json(const ::toml::node& n);

}  // namespace common::toml_map
