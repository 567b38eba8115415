#pragma once
// Times and JSON documents into protobuf's well-known types, for the messages that carry a moment
// (`Timestamp`) or a free-form result (`Struct`). The JSON conversions consume their input and move
// its texts into the result.

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>

#include "common/json/reader.hpp"
#include "common/protocol/type_conversion_error.hpp"

namespace common::protocol {

// Whole seconds since the Unix epoch and the remaining nanoseconds; a time before the epoch fails
// with the `Timestamp` variant ("INVALID_TIMESTAMP").
std::expected<google::protobuf::Timestamp, TypeConversionError> to_protobuf_timestamp(
    std::chrono::system_clock::time_point time);

// Every key of the object with its converted value. Fails with the error of the first value that
// fails; nothing partial is returned.
std::expected<google::protobuf::Struct, TypeConversionError> to_protobuf_struct(
    common::json::Value::object_t object);
std::expected<google::protobuf::Struct, TypeConversionError> to_protobuf_struct(
    nlohmann::json::object_t object);

// null, booleans, texts, arrays and objects by kind; every number as the nearest 64-bit float
// (integers beyond 2^53 in magnitude lose precision).
std::expected<google::protobuf::Value, TypeConversionError> json_value_to_protobuf_value(
    common::json::Value value);
std::expected<google::protobuf::Value, TypeConversionError> json_value_to_protobuf_value(
    nlohmann::json value);

}  // namespace common::protocol
