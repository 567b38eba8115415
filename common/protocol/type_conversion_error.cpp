/*
 * Builds the three conversion errors and holds the table that gives each kind its name, display
 * template and code. A factory picks the kind and attaches either a shared source error or the
 * number's text. The source's own display text then stands where the template has {source}, so
 * SystemTimeError(1) ends the outer message with "the time lies 1 ns before the Unix epoch".
 */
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

namespace {
using K = TypeConversionErrorKind;
constexpr traits::ErrorRow<K> kRows[] = {
    {K::TryFromInt, "TryFromInt", "Failed to convert from int: {source}", "TRY_FROM_INT_ERROR"},
    {K::NonFloat64Number, "NonFloat64Number", "{} cannot be converted to a 64-bit float.",
     "NON_FLOAT64_NUMBER"},
    {K::Timestamp, "Timestamp", "Failed to convert system time into a protobuf timestamp: {source}",
     "INVALID_TIMESTAMP"},
};
// A table that fails this check stops the build.
static_assert(traits::error_table_ok(kRows));
}  // namespace

// The argument's value is ignored; its type alone selects this overload.
std::span<const traits::ErrorRow<TypeConversionErrorKind>> error_rows(TypeConversionErrorKind) {
  return kRows;
}

TypeConversionError TypeConversionError::try_from_int(TryFromIntError error) {
  return TypeConversionError(Kind::TryFromInt, {}, traits::share_error(error));
}

TypeConversionError TypeConversionError::non_float64_number(std::string number_text) {
  // The number's text stands unquoted in debug(), as JSON writes it.
  return TypeConversionError(Kind::NonFloat64Number, {traits::ErrorArg(number_text, number_text)});
}

TypeConversionError TypeConversionError::timestamp(SystemTimeError error) {
  return TypeConversionError(Kind::Timestamp, {}, traits::share_error(error));
}

}  // namespace common::protocol
