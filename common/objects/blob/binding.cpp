/*
 * Converts a Binding to JSON and back, with its TOML options carried as plain JSON values. Writing
 * walks the options through write_toml_value and write_table, which call each other for nested
 * tables; read_toml_value and read_toml_table mirror them. JSON has no date-time, so one travels
 * as a single-key object, and the reader looks for that shape before it takes an object for a
 * table. The first read error stops the recursion and is handed up unchanged.
 */
#include "common/objects/blob/binding.hpp"

#include <array>
#include <limits>
#include <memory>
#include <sstream>
#include <type_traits>

#include "common/json/reader.hpp"

namespace common::objects::blob {

// One TOML value as JSON: tables as objects in ascending key order, date-times wrapped.
void write_toml_value(common::json::Writer& w, const ::toml::node& node);

// An object of TOML values (a binding's options).
std::expected<::toml::table, common::json::Error> read_toml_table(const common::json::Value& v);
namespace {

using common::json::Error;
using common::json::Value;

// kind_from_name and to_string use positions 0 and 1 directly, so swapping the names would swap
// the kinds on the wire. The unknown-variant message lists them in this order too.
constexpr std::array<std::string_view, 2> kKindNames = {"Data", "RingBuf"};

// Relies on toml++ streaming a date or time in TOML notation, such as 1979-05-27, because
// read_datetime parses the same text again.
template <typename T>
std::string toml_text(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

void write_datetime(common::json::Writer& w, const std::string& text) {
  w.begin_object();
  w.field(kTomlDatetimeKey, text);
  w.end_object();
}

void write_table(common::json::Writer& w, const ::toml::table& table) {
  w.begin_object();
  // toml++ keeps a table's keys sorted, which is the order the JSON form promises.
  for (const auto& [key, node] : table) {
    w.key(key.str());
    write_toml_value(w, node);
  }
  w.end_object();
}

// The match is exact and case-sensitive: "data" and "ring_buf" are both unknown variants.
std::expected<BindingKind, Error> kind_from_name(std::string_view name) {
  if (name == kKindNames[0]) return BindingKind::Data;
  if (name == kKindNames[1]) return BindingKind::RingBuf;
  return std::unexpected(common::json::unknown_variant(name, kKindNames));
}

using NodePtr = std::unique_ptr<::toml::node>;

// Moves the value into a heap node of its concrete type, so readers of different TOML types can
// share one return type. The reference is stripped from T because an lvalue argument would
// otherwise name a reference type.
template <typename T>
NodePtr make_node(T&& v) {
  return std::make_unique<std::remove_cvref_t<T>>(std::forward<T>(v));
}

// A date-time text as written by write_datetime, read with the TOML grammar itself.
std::expected<NodePtr, Error> read_datetime(const Value& text) {
  // Needs a JSON string; read_toml_value checks is_string before it calls this.
  const auto& s = text.get_ref<const std::string&>();
  try {
    // The text becomes the right side of a one-line document: "07:32:00" is parsed as v = 07:32:00
    // and yields a time node. The parser thus decides between date, time and date-time.
    auto doc = ::toml::parse("v = " + s);
    ::toml::node* v = doc.get("v");
    // The size check refuses text that smuggles in a second entry after a line break. Text that
    // parses to another type, such as 5, passes this check but matches none of the three casts and
    // ends in the error below.
    if (doc.size() == 1 && v != nullptr) {
      if (auto* dt = v->as_date_time()) return make_node(std::move(*dt));
      if (auto* d = v->as_date()) return make_node(std::move(*d));
      if (auto* t = v->as_time()) return make_node(std::move(*t));
    }
  } catch (const ::toml::parse_error&) {
    // Reported below like any other text that is not a date-time.
  }
  return std::unexpected(common::json::invalid_value(text, "a TOML datetime"));
}

std::expected<NodePtr, Error> read_toml_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      return make_node(::toml::value<bool>(v.get<bool>()));
    case Value::value_t::number_integer:
      return make_node(::toml::value<std::int64_t>(v.get<std::int64_t>()));
    case Value::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // TOML integers are signed 64-bit. 9223372036854775807 still fits, while 9223372036854775808
      // would turn negative in the cast, so it is refused.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(common::json::custom("u64 value was too large"));
      }
      return make_node(::toml::value<std::int64_t>(static_cast<std::int64_t>(u)));
    }
    case Value::value_t::number_float:
      return make_node(::toml::value<double>(v.get<double>()));
    case Value::value_t::string:
      return make_node(::toml::value<std::string>(v.get<std::string>()));
    case Value::value_t::array: {
      ::toml::array array;
      for (const auto& element : v) {
        auto node = read_toml_value(element);
        if (!node) return node;
        // The first star opens the expected and the second the pointer; the array then takes over
        // the node's content.
        array.push_back(std::move(**node));
      }
      return make_node(std::move(array));
    }
    case Value::value_t::object: {
      // All three conditions are needed. An object with a second key, or with a number under this
      // key, is read as an ordinary table. Once the shape matches there is no way back to a table:
      // the text "soon" is an error.
      if (v.size() == 1 && v.begin().key() == kTomlDatetimeKey && v.begin().value().is_string()) {
        return read_datetime(v.begin().value());
      }
      auto table = read_toml_table(v);
      if (!table) return std::unexpected(table.error());
      return make_node(std::move(*table));
    }
    // TOML has no null, so a null at any depth of the options ends here.
    default:
      return std::unexpected(common::json::invalid_type(v, "any valid TOML value"));
  }
}

}  // namespace

std::string_view to_string(BindingKind kind) {
  return kind == BindingKind::RingBuf ? kKindNames[1] : kKindNames[0];
}

void write_json(common::json::Writer& w, BindingKind kind) { w.value(to_string(kind)); }

// Each case calls the as_ function that matches node.type(), so the pointer it dereferences is not
// null. Arrays and tables recurse, and their begin and end calls must stay paired around the
// elements.
void write_toml_value(common::json::Writer& w, const ::toml::node& node) {
  switch (node.type()) {
    case ::toml::node_type::string:
      w.value(node.as_string()->get());
      break;
    case ::toml::node_type::integer:
      w.value(node.as_integer()->get());
      break;
    case ::toml::node_type::floating_point:
      w.value(node.as_floating_point()->get());
      break;
    case ::toml::node_type::boolean:
      w.value(node.as_boolean()->get());
      break;
    case ::toml::node_type::date:
      write_datetime(w, toml_text(node.as_date()->get()));
      break;
    case ::toml::node_type::time:
      write_datetime(w, toml_text(node.as_time()->get()));
      break;
    case ::toml::node_type::date_time:
      write_datetime(w, toml_text(node.as_date_time()->get()));
      break;
    case ::toml::node_type::array:
      w.begin_array();
      for (const auto& element : *node.as_array()) write_toml_value(w, element);
      w.end_array();
      break;
    case ::toml::node_type::table:
      write_table(w, *node.as_table());
      break;
    default:
      w.null();
      break;
  }
}

// All three keys are written even when opts is empty, because read_binding requires each of them.
void write_json(common::json::Writer& w, const Binding& binding) {
  w.begin_object();
  w.field("name", binding.name);
  w.key("kind");
  write_json(w, binding.kind);
  w.key("opts");
  write_table(w, binding.opts);
  w.end_object();
}

// "Data"/"RingBuf", or an object with that single key and a null value.
std::expected<BindingKind, Error> read_binding_kind(const Value& v) {
  if (v.is_string()) return kind_from_name(v.get_ref<const std::string&>());
  if (v.is_object()) {
    // The size is checked before begin() is used, since an empty object has no first member to
    // look at.
    if (v.size() != 1)
      return std::unexpected(common::json::invalid_value(v, "map with a single key"));
    auto kind = kind_from_name(v.begin().key());
    // The name is judged before the value, so {"Other":1} reports the unknown variant and not the
    // wrong type.
    if (!kind) return kind;
    if (!v.begin().value().is_null()) {
      return std::unexpected(common::json::invalid_type(v.begin().value(), "unit"));
    }
    return kind;
  }
  return std::unexpected(common::json::invalid_type(v, "string or map"));
}

std::expected<::toml::table, Error> read_toml_table(const Value& v) {
  if (auto r = common::json::expect_map(v); !r) return std::unexpected(r.error());
  ::toml::table table;
  // Sorted order makes the reported error predictable: with several bad options, the one whose key
  // sorts first is returned.
  for (const auto& [key, value] : common::json::sorted_members(v)) {
    auto node = read_toml_value(*value);
    if (!node) return std::unexpected(node.error());
    table.insert_or_assign(*key, std::move(**node));
  }
  return table;
}

std::expected<Binding, Error> read_binding(const Value& v) {
  Binding binding;
  common::json::RecordReader reader("Binding", {"name", "kind", "opts"},
                                    common::json::KeyOrder::Ascending);
  // The field number is the position in the reader's name list, so the cases must follow any
  // change to that list; default stands for opts.
  auto visit = [&](std::size_t field, const Value& x) -> std::expected<void, Error> {
    switch (field) {
      case 0: {
        auto name = common::json::read_string(x);
        if (!name) return std::unexpected(name.error());
        binding.name = std::move(*name);
        return {};
      }
      case 1: {
        auto kind = read_binding_kind(x);
        if (!kind) return std::unexpected(kind.error());
        binding.kind = *kind;
        return {};
      }
      default: {
        auto opts = read_toml_table(x);
        if (!opts) return std::unexpected(opts.error());
        binding.opts = std::move(*opts);
        return {};
      }
    }
  };
  if (auto r = reader.read(v, visit); !r) return std::unexpected(r.error());
  // Runs after every present member has been read, so a malformed member is reported ahead of a
  // missing one. For {"opts":{}} both name and kind are missing, and name is reported as the first
  // in field order.
  if (auto r = reader.require({0, 1, 2}); !r) return std::unexpected(r.error());
  return binding;
}

}  // namespace common::objects::blob
