#pragma once
// A date and time read from RFC 3339 text with its UTC offset ("2025-08-04T12:00:00Z",
// "2025-08-04T14:00:00.5+02:00"). The registry dates its download URLs this way.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace common::objects::registry {

struct DateTime {
  // The instant in UTC: whole seconds plus nanoseconds within that second.
  std::chrono::sys_seconds utc{};
  std::uint32_t nanos = 0;
  // The offset the text was written with, east of UTC, in seconds ("Z" is 0).
  std::int32_t offset_seconds = 0;

  bool operator==(const DateTime&) const = default;

  // Strict RFC 3339 date-time: "T" (or "t") between date and time, seconds required, an optional
  // fraction, then "Z" or a "+hh:mm"/"-hh:mm" offset. A leap second 60 folds into the next minute.
  // The error is the parser's message ("input contains invalid characters", ...).
  static std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);
};

}  // namespace common::objects::registry
