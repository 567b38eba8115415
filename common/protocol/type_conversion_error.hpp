#pragma once
// The failure of turning a time or a JSON value into a protobuf well-known type. It leaves the
// daemon with its code ("TRY_FROM_INT_ERROR", "NON_FLOAT64_NUMBER", "INVALID_TIMESTAMP") and
// display text.

#include <cstdint>
#include <span>
#include <string>

#include "common/traits/error_table.hpp"

namespace common::protocol {

// An integer that does not fit the width it is converted to.
class TryFromIntError final : public traits::Error {
 public:
  std::string display() const override;
  std::string debug() const override;
};

// A system time before the Unix epoch, by how much it lies before it.
class SystemTimeError final : public traits::Error {
 public:
  explicit SystemTimeError(std::uint64_t nanos_before_epoch)
      : nanos_before_epoch_(nanos_before_epoch) {}

  std::string display() const override;
  std::string debug() const override;
  std::uint64_t nanos_before_epoch() const { return nanos_before_epoch_; }

 private:
  std::uint64_t nanos_before_epoch_;
};

// In this order; `kind()` reports which one.
enum class TypeConversionErrorKind : std::uint8_t { TryFromInt, NonFloat64Number, Timestamp };
std::span<const traits::ErrorRow<TypeConversionErrorKind>> error_rows(TypeConversionErrorKind);

// The source is the held error for TryFromInt and Timestamp; none for NonFloat64Number.
class TypeConversionError final
    : public traits::TableError<TypeConversionErrorKind, traits::ZelkProtocolError> {
 public:
  static TypeConversionError try_from_int(TryFromIntError error);
  // `number_text` is the number's JSON text.
  static TypeConversionError non_float64_number(std::string number_text);
  static TypeConversionError timestamp(SystemTimeError error);

 private:
  using TableError::TableError;
};

}  // namespace common::protocol
