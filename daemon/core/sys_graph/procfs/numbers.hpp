#pragma once
// The number forms of /proc and sysfs texts.
//   auto pid = parse_unsigned(field, std::numeric_limits<std::uint32_t>::max());

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace zelkd::core::sys_graph {

// Unsigned decimal number: an optional "+" then one or more ASCII digits, at most `max`.
enum class NumberFault { Empty, InvalidDigit, TooLarge };
std::string_view to_string(NumberFault fault);
std::expected<std::uint64_t, NumberFault> parse_unsigned(std::string_view text, std::uint64_t max);

// A decimal floating-point number with an optional sign, fraction and exponent, or the words for
// infinity and not-a-number; values beyond the range become infinities.
std::optional<double> parse_double(std::string_view text);

}  // namespace zelkd::core::sys_graph
