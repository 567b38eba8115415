/*
 * Checks the RFC 3339 parser from both sides: accepted texts must give the exact instant,
 * nanoseconds and offset, and refused texts must give the exact error message. Both tests run a
 * table through DateTime::parse_rfc3339, so a new case is one more row.
 */
#include "common/objects/registry/date_time.hpp"

#include <gtest/gtest.h>

namespace common::objects::registry {
namespace {

using namespace std::chrono;

// The first four rows write the same instant in different ways and differ only in the offset kept,
// which takes part in equality. The last row goes back 23 h 59 min from 23:59:59 and lands on
// 00:00:59 of the same day.
TEST(DateTimeRfc3339, ReadsInstantAndOffset) {
  const sys_seconds noon = sys_days(2025y / 8 / 4) + 12h;
  struct Case {
    const char* text;
    DateTime expected;
  } cases[] = {
      {"2025-08-04T12:00:00Z", {noon, 0, 0}},
      {"2025-08-04t12:00:00z", {noon, 0, 0}},
      {"2025-08-04T14:00:00+02:00", {noon, 0, 7200}},
      {"2025-08-04T10:30:00-01:30", {noon, 0, -5400}},
      {"2025-08-04T12:00:00.5Z", {noon, 500'000'000, 0}},
      {"2025-08-04T12:00:00.000000001Z", {noon, 1, 0}},
      {"2025-08-04T12:00:00.1234567899Z", {noon, 123'456'789, 0}},  // past nanoseconds: dropped
      {"2025-08-04T12:00:00-00:00", {noon, 0, 0}},
      {"2024-02-29T00:00:00Z", {sys_days(2024y / 2 / 29), 0, 0}},
      {"2016-12-31T23:59:60Z", {sys_days(2017y / 1 / 1), 0, 0}},  // leap second
      {"0000-01-01T00:00:00Z", {sys_days(0y / 1 / 1), 0, 0}},
      {"9999-12-31T23:59:59+23:59",
       {sys_days(9999y / 12 / 31) + 23h + 59min + 59s - 23h - 59min, 0, 86340}},
  };
  for (const auto& c : cases) {
    auto r = DateTime::parse_rfc3339(c.text);
    // ASSERT leaves the test on failure, so the value below is read only when there is one.
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

// The rows are grouped by message. Text that stops early is premature, even after a bare dot,
// while a wrong character in its place is invalid: "+0200" fails at the "0" where a colon is due.
// Range errors need text whose syntax is right throughout, since the parser checks syntax first.
TEST(DateTimeRfc3339, RefusesWhatIsNotAnRfc3339DateTime) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "premature end of input"},
      {"2025-08-04", "premature end of input"},
      {"2025-08-04T12:00:00", "premature end of input"},
      {"2025-08-04T12:00:00.", "premature end of input"},
      {"2025-08-04 12:00:00Z", "input contains invalid characters"},
      {"2025-08-04T12:00:00+0200", "input contains invalid characters"},
      {"2025-08-04T12:00Z", "input contains invalid characters"},
      {"2025-08-04T12:00:00.Z", "input contains invalid characters"},
      {"2025-8-04T12:00:00Z", "input contains invalid characters"},
      {"2025-08-04T12:00:00 Z", "input contains invalid characters"},
      {" 2025-08-04T12:00:00Z", "input contains invalid characters"},
      {"2025-08-04T12:00:00ZZ", "trailing input"},
      {"2025-08-04T12:00:00+02:00 ", "trailing input"},
      {"2025-13-01T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2025-08-00T00:00:00Z", "input is out of range"},
      {"2025-08-04T24:00:00Z", "input is out of range"},
      {"2025-08-04T12:60:00Z", "input is out of range"},
      {"2025-08-04T12:00:61Z", "input is out of range"},
      {"2025-08-04T12:00:00+24:00", "input is out of range"},
      {"2025-08-04T12:00:00+02:60", "input is out of range"},
  };
  for (const auto& c : cases) {
    auto r = DateTime::parse_rfc3339(c.text);
    ASSERT_FALSE(r) << c.text;
    // The error is a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace common::objects::registry
