/*
 * Turns TOML text into a toml++ tree and reads typed values, records and JSON out of it, returning
 * faults as Error values. parse comes first; the read_ functions then check a single node's type,
 * and RecordReader walks a struct's fields, handing each node found to the caller's visitor by
 * field index. A caller checks for absent fields with require after read. The table and array
 * pointers handed out point into the parsed tree, so the tree must outlive them.
 */
#include "common/toml_map/toml_map.hpp"

#include <algorithm>
#include <sstream>

namespace common::toml_map {
namespace {

Error type_error(const ::toml::node& n, std::string expected) {
  return Error::invalid_type(type_name(n), std::move(expected));
}

// Relies on the stream output that toml++ defines for its date and time types.
template <typename T>
std::string text_of(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

// The factories below pass their arguments in the order of the {} placeholders, so a change to a
// text here must keep step with them. {source} stands for the wrapped error, not for an argument.
constexpr common::traits::ErrorRow<TomlMapErrorKind> kTomlMapErrorRows[] = {
    {TomlMapErrorKind::Syntax, "Syntax", "{} at line {} column {}"},
    {TomlMapErrorKind::InvalidType, "InvalidType", "invalid type: {}, expected {}"},
    {TomlMapErrorKind::InvalidLength, "InvalidLength", "invalid length {}, expected {}"},
    {TomlMapErrorKind::MissingField, "MissingField", "missing field `{}`"},
    {TomlMapErrorKind::AtKey, "AtKey", "{source} for key `{}` at line {} column {}"},
};
static_assert(common::traits::error_table_ok(kTomlMapErrorRows));
std::span<const common::traits::ErrorRow<TomlMapErrorKind>> error_rows(TomlMapErrorKind) {
  return kTomlMapErrorRows;
}

Error Error::syntax(std::string description, std::uint64_t line, std::uint64_t column) {
  return Error(Kind::Syntax, {std::move(description), line, column});
}

Error Error::invalid_type(std::string_view found, std::string expected) {
  return Error(Kind::InvalidType, {found, std::move(expected)});
}

Error Error::invalid_length(std::size_t length, std::string expected) {
  return Error(Kind::InvalidLength, {length, std::move(expected)});
}

Error Error::missing_field(std::string_view key) { return Error(Kind::MissingField, {key}); }

// The fault is kept as the source of the new error, so its own kind and text survive under the
// added key and position.
Error Error::at_key(Error fault, std::string key, std::uint64_t line, std::uint64_t column) {
  return Error(Kind::AtKey, {std::move(key), line, column},
               common::traits::share_error(std::move(fault)));
}

std::expected<::toml::table, Error> parse(std::string_view text) {
  try {
    // toml++ reports bad syntax by throwing. Only parse_error is turned into an Error; other
    // exceptions, such as a failed allocation, pass through to the caller.
    return ::toml::parse(text);
  } catch (const ::toml::parse_error& e) {
    const auto& where = e.source().begin;
    return std::unexpected(Error::syntax(std::string(e.description()), where.line, where.column));
  }
}

// The names are string literals, so the returned view does not depend on the node's lifetime.
std::string_view type_name(const ::toml::node& n) {
  switch (n.type()) {
    case ::toml::node_type::string:
      return "string";
    case ::toml::node_type::integer:
      return "integer";
    case ::toml::node_type::floating_point:
      return "float";
    case ::toml::node_type::boolean:
      return "boolean";
    case ::toml::node_type::table:
      return "table";
    case ::toml::node_type::array:
      return "array";
    case ::toml::node_type::date:
      return "date";
    case ::toml::node_type::time:
      return "time";
    case ::toml::node_type::date_time:
      return "datetime";
    default:
      return "none";
  }
}

std::expected<std::string, Error> read_string(const ::toml::node& n) {
  if (auto s = n.as_string()) return s->get();
  return std::unexpected(type_error(n, "a string"));
}
std::expected<bool, Error> read_bool(const ::toml::node& n) {
  if (auto b = n.as_boolean()) return b->get();
  return std::unexpected(type_error(n, "a boolean"));
}
// The match is on the exact node type, with no conversion: a float such as 1.0 is refused even
// though its value is whole.
std::expected<std::int64_t, Error> read_i64(const ::toml::node& n) {
  if (auto i = n.as_integer()) return i->get();
  return std::unexpected(type_error(n, "i64"));
}
std::expected<const ::toml::table*, Error> read_table(const ::toml::node& n) {
  if (auto t = n.as_table()) return t;
  return std::unexpected(type_error(n, "a table"));
}
std::expected<const ::toml::array*, Error> read_array(const ::toml::node& n) {
  if (auto a = n.as_array()) return a;
  return std::unexpected(type_error(n, "a sequence"));
}

RecordReader::RecordReader(std::string_view name, std::initializer_list<std::string_view> fields)
    : name_(name), fields_(fields), seen_(fields.size(), false) {}

// Accepts a table by field name or an array by position. The first error from the visitor ends the
// read and is returned unchanged.
std::expected<void, Error> RecordReader::read(const ::toml::node& n, const Visitor& visit) {
  // Clears the marks of an earlier read, so that one reader can serve several records.
  std::fill(seen_.begin(), seen_.end(), false);
  if (const auto* table = n.as_table()) {
    // toml++ keeps keys sorted, not in document order; visiting in field order keeps errors stable.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const ::toml::node* v = table->get(fields_[i]);
      // An absent field is no error here; it stays unmarked for require to judge. Keys of the
      // table that are not among the fields are ignored.
      if (v == nullptr) continue;
      seen_[i] = true;
      if (auto r = visit(i, *v); !r) return r;
    }
    return {};
  }
  if (const auto* array = n.as_array()) {
    // The array must have exactly one element per field. With three fields, an array of two has
    // both elements visited and then fails with length 2.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i >= array->size()) {
        return std::unexpected(Error::invalid_length(
            array->size(), "struct " + name_ + " with " + std::to_string(fields_.size()) +
                               (fields_.size() == 1 ? " element" : " elements")));
      }
      seen_[i] = true;
      if (auto r = visit(i, *array->get(i)); !r) return r;
    }
    // Checked only after the fields were visited, so on this error the visitor has already run for
    // each field, and what it stored must not be taken as a complete record.
    if (array->size() > fields_.size()) {
      return std::unexpected(Error::invalid_length(array->size(), "fewer elements in array"));
    }
    return {};
  }
  return std::unexpected(type_error(n, "struct " + name_));
}

std::expected<void, Error> RecordReader::require(
    std::initializer_list<std::size_t> required) const {
  // Sorted so that the error names the earliest missing field, whatever order the caller listed
  // them in: with {2, 0} and both absent, field 0 is reported. An empty list succeeds.
  std::vector<std::size_t> order(required);
  std::sort(order.begin(), order.end());
  for (auto idx : order) {
    if (!present(idx)) return std::unexpected(Error::missing_field(fields_.at(idx)));
  }
  return {};
}

// Converts the tree recursively, so the call depth follows the nesting of the document.
common::json::Value to_json(const ::toml::node& n) {
  using common::json::Value;
  switch (n.type()) {
    case ::toml::node_type::string:
      return Value(n.as_string()->get());
    case ::toml::node_type::integer:
      return Value(n.as_integer()->get());
    case ::toml::node_type::floating_point:
      return Value(n.as_floating_point()->get());
    case ::toml::node_type::boolean:
      return Value(n.as_boolean()->get());
    // JSON has no date or time type, so these three become strings in the form toml++ prints.
    case ::toml::node_type::date:
      return Value(text_of(n.as_date()->get()));
    case ::toml::node_type::time:
      return Value(text_of(n.as_time()->get()));
    case ::toml::node_type::date_time:
      return Value(text_of(n.as_date_time()->get()));
    case ::toml::node_type::array: {
      // Starting from an explicit array keeps an empty TOML array an array in the JSON; the table
      // case below does the same with an object.
      Value out = Value::array();
      for (const auto& e : *n.as_array()) out.push_back(to_json(e));
      return out;
    }
    case ::toml::node_type::table: {
      Value out = Value::object();
      for (const auto& [k, v] : *n.as_table()) out[std::string(k.str())] = to_json(v);
      return out;
    }
    default:
      return Value(nullptr);
  }
}

}  // namespace common::toml_map
