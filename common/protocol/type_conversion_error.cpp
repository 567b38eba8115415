#include "common/protocol/type_conversion_error.hpp"

namespace common::protocol {

std::string TryFromIntError::display() const {
  return "the value is out of the range of the target integer type";
}

std::string TryFromIntError::debug() const { return "TryFromIntError(())"; }

std::string SystemTimeError::display() const {
  return "the time lies " + std::to_string(nanos_before_epoch_) + " ns before the Unix epoch";
}

std::string SystemTimeError::debug() const {
  return "SystemTimeError(" + std::to_string(nanos_before_epoch_) + "ns)";
}

TypeConversionError TypeConversionError::try_from_int(TryFromIntError error) {
  return TypeConversionError(Held(std::in_place_index<0>, std::move(error)));
}

TypeConversionError TypeConversionError::non_float64_number(std::string number_text) {
  return TypeConversionError(Held(std::in_place_index<1>, std::move(number_text)));
}

TypeConversionError TypeConversionError::timestamp(SystemTimeError error) {
  return TypeConversionError(Held(std::in_place_index<2>, std::move(error)));
}

std::string TypeConversionError::display() const {
  switch (kind()) {
    case Kind::kTryFromInt:
      return "Failed to convert from int: " + std::get<0>(held_).display();
    case Kind::kNonFloat64Number:
      return std::get<1>(held_) + " cannot be converted to a 64-bit float.";
    case Kind::kTimestamp:
      return "Failed to convert system time into a protobuf timestamp: " +
             std::get<2>(held_).display();
  }
  return {};
}

std::string TypeConversionError::debug() const {
  switch (kind()) {
    case Kind::kTryFromInt:
      return "TryFromInt(" + std::get<0>(held_).debug() + ")";
    case Kind::kNonFloat64Number:
      return "NonFloat64Number(" + std::get<1>(held_) + ")";
    case Kind::kTimestamp:
      return "Timestamp(" + std::get<2>(held_).debug() + ")";
  }
  return {};
}

const traits::Error* TypeConversionError::source() const {
  switch (kind()) {
    case Kind::kTryFromInt:
      return &std::get<0>(held_);
    case Kind::kNonFloat64Number:
      return nullptr;
    case Kind::kTimestamp:
      return &std::get<2>(held_);
  }
  return nullptr;
}

std::string TypeConversionError::code() const {
  switch (kind()) {
    case Kind::kTryFromInt:
      return "TRY_FROM_INT_ERROR";
    case Kind::kNonFloat64Number:
      return "NON_FLOAT64_NUMBER";
    case Kind::kTimestamp:
      return "INVALID_TIMESTAMP";
  }
  return {};
}

}  // namespace common::protocol
