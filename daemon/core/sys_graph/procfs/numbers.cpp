/*
 * Converts whole texts to numbers: a character left over, such as a trailing newline, makes either
 * parser refuse, so callers must trim first. parse_unsigned reports which fault it met, worded by
 * kNumberFaultRows, while parse_double only says that there is no number. Neither keeps state
 * between calls.
 */
#include "daemon/core/sys_graph/procfs/numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/traits/error_table.hpp"

namespace zelkd::core::sys_graph {

constexpr common::traits::ErrorRow<NumberFault> kNumberFaultRows[] = {
    {NumberFault::Empty, "Empty", "cannot parse integer from empty string"},
    {NumberFault::InvalidDigit, "InvalidDigit", "invalid digit found in string"},
    {NumberFault::TooLarge, "TooLarge", "number too large to fit in target type"},
};
static_assert(common::traits::plain_error_table_ok(kNumberFaultRows));
std::span<const common::traits::ErrorRow<NumberFault>> error_rows(NumberFault) {
  return kNumberFaultRows;
}

std::string_view to_string(NumberFault fault) { return common::traits::error_text(fault); }

std::expected<std::uint64_t, NumberFault> parse_unsigned(std::string_view text, std::uint64_t max) {
  // Only one plus is dropped, so "+" alone is Empty and "++5" is InvalidDigit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(NumberFault::Empty);
  std::uint64_t value = 0;
  // A pass of its own, so that a text both too large and malformed is InvalidDigit, not TooLarge.
  for (const char c : text) {
    if (c < '0' || c > '9') return std::unexpected(NumberFault::InvalidDigit);
  }
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Compared before multiplying, since the product itself could wrap. With max 255, "256"
    // reaches value 25 and digit 6: (255 - 6) / 10 is 24, and 25 is above it.
    if (value > (max - digit) / 10) return std::unexpected(NumberFault::TooLarge);
    value = value * 10 + digit;
  }
  return value;
}

std::optional<double> parse_double(std::string_view text) {
  bool negative = false;
  // from_chars takes a minus but no plus, so the sign is handled here.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A second sign is no number.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  // from_chars leaves value untouched in this case, so the exponent's sign picks the result:
  // 1e-400 gives 0, 1e400 infinity.
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero, too large to infinity, as a decimal reader does.
    bool tiny = false;
    for (const char c : text) {
      if (c == 'e' || c == 'E') {
        tiny = text.find('-', static_cast<std::size_t>(&c - text.data())) != std::string_view::npos;
        break;
      }
    }
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace zelkd::core::sys_graph
