/*
 * Parses RFC 3339 text into a UTC instant, nanoseconds and the written offset. Control runs in two
 * stages: a cursor consumes the text strictly left to right and keeps the first syntax fault, then
 * the numbers are checked against the calendar and clock ranges. Only values that pass both reach
 * the arithmetic, which subtracts the offset from the local time.
 */
#include "common/objects/registry/date_time.hpp"

#include <optional>

namespace common::objects::registry {
namespace {

constexpr std::string_view kPremature = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

// Reads the text front to back. The first fault is kept and every later step does nothing, so the
// grammar reads as a straight sequence and the caller checks `error()` once.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Reads exactly `count` digits, so "8-" fails where two are wanted. The result is 0 after a
  // fault, which callers must not take for a real value until error() has been checked.
  int digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count && !error_; ++i) {
      if (at_end()) return fail(kPremature);
      const char c = text_[pos_];
      if (c < '0' || c > '9') return fail(kInvalid);
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return value;
  }

  // Consumes one character that must be one of `chars`; returns it.
  char one_of(std::string_view chars) {
    if (error_) return 0;
    if (at_end()) return static_cast<char>(fail(kPremature));
    const char c = text_[pos_];
    if (chars.find(c) == std::string_view::npos) return static_cast<char>(fail(kInvalid));
    ++pos_;
    return c;
  }

  // The optional fraction of a second, as nanoseconds; digits past nanosecond precision are
  // dropped.
  std::uint32_t fraction() {
    // No dot means no fraction, which is valid and consumes nothing.
    if (error_ || at_end() || text_[pos_] != '.') return 0;
    ++pos_;
    std::uint32_t nanos = 0;
    std::size_t count = 0;
    for (; !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; ++pos_, ++count) {
      // Digits past the ninth are consumed but not added, which keeps the value below
      // 1,000,000,000 and within 32 bits.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
    }
    if (count == 0) return static_cast<std::uint32_t>(fail(at_end() ? kPremature : kInvalid));
    // Scales a short fraction up to nanoseconds: ".5" leaves nanos = 5 and count = 1, and eight
    // more multiplications give 500,000,000.
    for (; count < 9; ++count) nanos *= 10;
    return nanos;
  }

  void end() {
    if (!error_ && !at_end()) fail(kTrailing);
  }
  int fail(std::string_view message) {
    // Only a view is stored, so messages must outlive the cursor; the constants above do.
    if (!error_) error_ = message;
    return 0;
  }
  const std::optional<std::string_view>& error() const { return error_; }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::optional<std::string_view> error_;
};

}  // namespace

std::expected<DateTime, std::string> DateTime::parse_rfc3339(std::string_view text) {
  Cursor in(text);
  const int year = in.digits(4);
  in.one_of("-");
  const int month = in.digits(2);
  in.one_of("-");
  const int day = in.digits(2);
  in.one_of("Tt");
  const int hour = in.digits(2);
  in.one_of(":");
  const int minute = in.digits(2);
  in.one_of(":");
  const int second = in.digits(2);
  const std::uint32_t nanos = in.fraction();
  // After a fault this is 0, so the offset branch below is skipped.
  const char zone = in.one_of("Zz+-");
  int offset_hour = 0;
  int offset_minute = 0;
  if (zone == '+' || zone == '-') {
    offset_hour = in.digits(2);
    in.one_of(":");
    offset_minute = in.digits(2);
  }
  in.end();
  if (in.error()) return std::unexpected(std::string(*in.error()));

  using namespace std::chrono;
  // The chrono types are spelled in full because the local variables year, month and day hide
  // them.
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // date.ok() knows month lengths and leap years, so it refuses 2023-02-29 and day 0. Second 60 is
  // let through in any minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60 || offset_hour > 23 ||
      offset_minute > 59) {
    return std::unexpected(std::string(kOutOfRange));
  }
  // "+02:00" gives 7200 and "-01:30" gives -5400; the sign covers hours and minutes together.
  const std::int32_t offset = (offset_hour * 3600 + offset_minute * 60) * (zone == '-' ? -1 : 1);
  // Plain addition carries second 60 over: 23:59:60 on 31 December becomes 00:00:00 on 1 January.
  const sys_seconds local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  return DateTime{local - seconds(offset), nanos, offset};
}

}  // namespace common::objects::registry
