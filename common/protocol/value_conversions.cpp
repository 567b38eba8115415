/*
 * Turns system times and JSON trees into protobuf messages. The JSON entry points take their input
 * by value and hand it to one template pair, fill_value and fill_struct, which call each other
 * down the tree and write straight into the message being built. Both JSON types share that code
 * through the Json parameter. Errors travel back up as the expected result, and the wrappers then
 * drop the half-filled message.
 */
#include "common/protocol/value_conversions.hpp"

#include <cstdint>
#include <utility>

namespace common::protocol {

namespace {

// Declared ahead because fill_value and fill_struct recurse into each other.
template <typename Json>
std::expected<void, TypeConversionError> fill_struct(typename Json::object_t&& object,
                                                     google::protobuf::Struct& out);

// Writes in place, so that a message on an arena gets every part on that arena.
template <typename Json>
std::expected<void, TypeConversionError> fill_value(Json&& value, google::protobuf::Value& out) {
  using Type = nlohmann::detail::value_t;
  // Unsigned and signed integers are read through their own types: 18446744073709551615 read as
  // int64 would turn into -1.
  switch (value.type()) {
    case Type::boolean:
      out.set_bool_value(value.template get<bool>());
      break;
    case Type::number_unsigned:
      out.set_number_value(static_cast<double>(value.template get<std::uint64_t>()));
      break;
    case Type::number_integer:
      out.set_number_value(static_cast<double>(value.template get<std::int64_t>()));
      break;
    case Type::number_float:
      out.set_number_value(value.template get<double>());
      break;
    case Type::string:
      out.set_string_value(std::move(value.template get_ref<typename Json::string_t&>()));
      break;
    case Type::array: {
      // Selects the list kind before the loop, so an empty array still becomes an empty list and
      // not a Value with no kind set.
      auto* list = out.mutable_list_value();
      auto& elements = value.template get_ref<typename Json::array_t&>();
      list->mutable_values()->Reserve(static_cast<int>(elements.size()));
      for (auto& element : elements) {
        if (auto filled = fill_value(std::move(element), *list->add_values()); !filled) {
          return filled;
        }
      }
      break;
    }
    case Type::object:
      return fill_struct<Json>(std::move(value.template get_ref<typename Json::object_t&>()),
                               *out.mutable_struct_value());
    // Binary and discarded values never come out of a JSON text; like null they carry nothing.
    case Type::null:
    case Type::binary:
    case Type::discarded:
      out.set_null_value(google::protobuf::NULL_VALUE);
      break;
  }
  return {};
}

// Json can't be deduced from its nested object_t, so callers must name it, as in
// fill_struct<Json>. Each key is copied into the map, and fields[key] creates the entry that
// fill_value then writes in place.
template <typename Json>
std::expected<void, TypeConversionError> fill_struct(typename Json::object_t&& object,
                                                     google::protobuf::Struct& out) {
  auto& fields = *out.mutable_fields();
  for (auto& [key, value] : object) {
    if (auto filled = fill_value(std::move(value), fields[key]); !filled) return filled;
  }
  return {};
}

// Callers must pass an rvalue: for an lvalue Json would be deduced as a reference type, which has
// no nested object_t or string_t.
template <typename Json>
std::expected<google::protobuf::Value, TypeConversionError> value_to_value(Json&& value) {
  google::protobuf::Value out;
  if (auto filled = fill_value(std::move(value), out); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  return out;
}

template <typename Json>
std::expected<google::protobuf::Struct, TypeConversionError> object_to_struct(
    typename Json::object_t&& object) {
  google::protobuf::Struct out;
  if (auto filled = fill_struct<Json>(std::move(object), out); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  return out;
}

}  // namespace

std::expected<google::protobuf::Timestamp, TypeConversionError> to_protobuf_timestamp(
    std::chrono::system_clock::time_point time) {
  const std::int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  // The sign is tested before the split because / and % truncate toward zero: -1 would give 0
  // seconds and -1 nanos, and a Timestamp's nanos must not be negative. For the smallest int64,
  // nanos + 1 negates to 9223372036854775807, and the final + 1 is done unsigned.
  if (nanos < 0) {
    // The magnitude of the most negative count does not fit in a signed number.
    const auto before = static_cast<std::uint64_t>(-(nanos + 1)) + 1;
    return std::unexpected(TypeConversionError::timestamp(SystemTimeError(before)));
  }
  google::protobuf::Timestamp out;
  out.set_seconds(nanos / 1'000'000'000);
  // The remainder is at most 999'999'999, so the narrowing to int32 loses nothing.
  out.set_nanos(static_cast<std::int32_t>(nanos % 1'000'000'000));
  return out;
}

std::expected<google::protobuf::Struct, TypeConversionError> to_protobuf_struct(
    common::json::Value::object_t object) {
  return object_to_struct<common::json::Value>(std::move(object));
}

std::expected<google::protobuf::Struct, TypeConversionError> to_protobuf_struct(
    nlohmann::json::object_t object) {
  return object_to_struct<nlohmann::json>(std::move(object));
}

std::expected<google::protobuf::Value, TypeConversionError> json_value_to_protobuf_value(
    common::json::Value value) {
  return value_to_value(std::move(value));
}

std::expected<google::protobuf::Value, TypeConversionError> json_value_to_protobuf_value(
    nlohmann::json value) {
  return value_to_value(std::move(value));
}

}  // namespace common::protocol
