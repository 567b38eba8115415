/*
 * Covers the identity record's expiry arithmetic, its JSON form in both directions, and its debug
 * output. Most expiry cases pass a fixed "now", so their results do not depend on when they run.
 * The JSON tests compare exact error texts, which pins both the wording and which of several
 * faults is reported. Helpers build a complete record or document, so a case needs to spell out
 * only the part it varies.
 */
#include "common/objects/whoami/whoami.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace common::objects::whoami {
namespace {

using namespace std::chrono_literals;
using Clock = WhoAmI::Clock;

// The quote inside the access token makes the JSON test exercise escaping, and both tokens contain
// SECRET so the debug test can find either one with a single search. The nanoseconds reveal any
// loss of precision in a round trip.
WhoAmI sample() {
  return WhoAmI{"owner-1",  "host-1", "a-SECRET\"1",
                "r-SECRET", 3600,     Clock::time_point(1'700'000'000s + 123'456'789ns)};
}

TEST(WhoAmIExpiration, CountsWholeElapsedSecondsFromTheTimestamp) {
  // The half second shows that the fraction is dropped from the difference, not from each time.
  // For 1900ms the timestamp ends in 98.6 seconds: the difference 1.9 counts as 1 and leaves 59,
  // while subtracting truncated times would give 2 and leave 58.
  const auto now = Clock::time_point(1'800'000'000s + 500ms);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    Clock::duration ago;
    std::uint64_t expires_in;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {100s, 3600, 3500},
      {1900ms, 60, 59},  // the fraction of a second is dropped
      {5s, 0, -5},
      {0s, 10, 10},
      {-1ns, 3600, std::nullopt},  // clock set back after the tokens were obtained
      {10s, std::numeric_limits<std::uint64_t>::max(),
       kMax - 10},  // saturated, never wrapped negative
      {0s, static_cast<std::uint64_t>(kMax) + 1, kMax},
  };
  for (const auto& c : cases) {
    WhoAmI w = sample();
    w.expires_in = c.expires_in;
    // A negative "ago" puts the timestamp after "now", which is how the -1ns case reaches the
    // empty result.
    w.timestamp = now - c.ago;
    EXPECT_EQ(w.seconds_until_expiration(now), c.expected) << c.expires_in;
  }
}

TEST(WhoAmIExpiration, ExtremeCreatorTimestampsDoNotOverflow) {
  WhoAmI w = sample();
  w.expires_in = 0;
  // The two ends of the clock are 2^64 - 1 nanoseconds apart, more than a signed 64-bit difference
  // can hold. With a zero lifetime the result is -18446744073, inside the bounds below.
  w.timestamp = Clock::time_point::min();
  auto left = w.seconds_until_expiration(Clock::time_point::max());
  ASSERT_TRUE(left);
  EXPECT_LT(*left, -18'000'000'000);  // about 2^64 ns between the two ends
  EXPECT_GT(*left, -19'000'000'000);
}

TEST(WhoAmIExpiration, UsesTheWallClockByDefault) {
  WhoAmI w = sample();
  // The clock moves on between this line and the call, so at most 3600 - 100 = 3500 seconds
  // remain. The lower bound allows ten seconds for a slow run.
  w.timestamp = Clock::now() - 100s;
  auto left = w.seconds_until_expiration();
  ASSERT_TRUE(left);
  EXPECT_LE(*left, 3500);
  EXPECT_GE(*left, 3490);
  // An hour ahead is far enough that a slow run cannot catch up with the timestamp before the
  // check.
  w.timestamp = Clock::now() + 1h;
  EXPECT_FALSE(w.seconds_until_expiration());
}

TEST(WhoAmIJson, WritesCompactFieldOrderAndReadsItBack) {
  const WhoAmI w = sample();
  auto text = w.to_json();
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(
      *text,
      R"({"owner_id":"owner-1","host_id":"host-1","access_token":"a-SECRET\"1","refresh_token":"r-SECRET",)"
      R"("expires_in":3600,"timestamp":{"secs_since_epoch":1700000000,"nanos_since_epoch":123456789}})");
  auto back = read_whoami_json(*text);
  ASSERT_TRUE(back) << back.error().display();
  // Compares whole records, so the escaped quote and the nanoseconds must both survive the round
  // trip.
  EXPECT_EQ(*back, w);

  const auto* bytes = reinterpret_cast<const std::byte*>(text->data());
  auto from_bytes = read_whoami_json(std::span<const std::byte>(bytes, text->size()));
  ASSERT_TRUE(from_bytes) << from_bytes.error().display();
  EXPECT_EQ(*from_bytes, w);
}

TEST(WhoAmIJson, RefusesToWriteATimeBeforeTheEpoch) {
  WhoAmI w = sample();
  // One nanosecond is the smallest step before the epoch. Dividing it down to seconds would give
  // 0, so this passes only if the sign is tested on the full count.
  w.timestamp = Clock::time_point(-1ns);
  auto text = w.to_json();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(), "SystemTime must be later than UNIX_EPOCH");
}

// Raw JSON text, spliced into the documents below without quotes around it.
constexpr const char* kTime = R"({"secs_since_epoch":1700000000,"nanos_since_epoch":5})";

// Both values go in as raw JSON, so a case can supply a wrong type or a negative number. Text in
// "extra" must bring its own leading comma, since it follows the timestamp directly.
std::string object_with(const std::string& expires_in, const std::string& timestamp,
                        const std::string& extra = "") {
  return R"({"owner_id":"o","host_id":"h","access_token":"a","refresh_token":"r","expires_in":)" +
         expires_in + R"(,"timestamp":)" + timestamp + extra + "}";
}

// Accepted and rejected documents share one table. The accepted ones include the array form,
// reversed keys, an unknown key and the largest unsigned lifetime. In the carry case, 1699999999
// seconds plus 1000000005 nanoseconds make 1700000000 seconds and 5 nanoseconds. The overflow case
// is far beyond the 9223372036 whole seconds the clock can hold.
TEST(WhoAmIJson, ReaderTable) {
  const std::string ok_array = std::string(R"(["o","h","a","r",60,)") + kTime + "]";
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  } cases[] = {
      {object_with("60", kTime), ""},
      {object_with("60", kTime, R"(,"scope":{"nested":[1,2]})"), ""},  // unknown key dropped
      {ok_array, ""},
      {R"( {"timestamp":[1700000000,5],"expires_in":60,"refresh_token":"r","access_token":"a","host_id":"h","owner_id":"o"} )",
       ""},
      {object_with("0", kTime), ""},
      {object_with("18446744073709551615", kTime), ""},
      {object_with("60", R"([1699999999,1000000005])"),
       ""},  // whole seconds carried out of the nanos
      {R"({"owner_id":"o","host_id":"h","access_token":"a","refresh_token":"r","expires_in":60})",
       "missing field `timestamp`"},
      {R"({"host_id":"h","access_token":"a","refresh_token":"r","expires_in":60})",
       "missing field `owner_id`"},
      {"{}", "missing field `owner_id`"},
      {R"(["o","h","a","r",60])", "invalid length 5, expected struct WhoAmI with 6 elements"},
      {std::string(R"(["o","h","a","r",60,)") + kTime + ",1]",
       "invalid length 7, expected fewer elements in array"},
      {object_with("-1", kTime), "invalid value: integer `-1`, expected u64"},
      {object_with("3600.5", kTime), "invalid type: floating point `3600.5`, expected u64"},
      {object_with("1e3", kTime), "invalid type: floating point `1000.0`, expected u64"},
      {object_with(R"("3600")", kTime), "invalid type: string \"3600\", expected u64"},
      {object_with("60", R"({"secs_since_epoch":1,"nanos_since_epoch":2,"zone":0})"),
       "unknown field `zone`, expected `secs_since_epoch` or `nanos_since_epoch`"},
      {object_with("60", R"({"secs_since_epoch":1})"), "missing field `nanos_since_epoch`"},
      {object_with("60", R"([9223372036854775807,0])"), "overflow deserializing SystemTime"},
      {R"({"owner_id":null,"host_id":"h","access_token":"a","refresh_token":"r","expires_in":60,"timestamp":[1,2]})",
       "invalid type: null, expected a string"},
      {R"({"owner_id":"o","owner_id":"p"})", "duplicate field `owner_id`"},
      {R"("me")", "invalid type: string \"me\", expected struct WhoAmI"},
  };
  for (const auto& c : cases) {
    auto r = read_whoami_json(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().display();
      // Each accepted document uses these same two values, so a mix-up of fields shows in the
      // object and the array form alike.
      EXPECT_EQ(r->owner_id, "o");
      EXPECT_EQ(r->refresh_token, "r");
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().display(), c.error) << c.json;
    }
  }
}

// With several bad keys, the one reported is the first in byte order of the key texts, not in
// document order, so the daemon and the client name the same fault whatever order a writer chose.
TEST(WhoAmIJson, ReportsTheFirstBadKeyInByteOrder) {
  // In the first case owner_id comes first in the text, yet access_token sorts before it, so the
  // error names the integer 2 and not 1. In the second, expires_in sorts before timestamp, so -1
  // is reported although the bad time was written earlier.
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"owner_id":1,"host_id":"h","access_token":2,"refresh_token":"r","expires_in":60,"timestamp":[1,2]})",
       "invalid type: integer `2`, expected a string"},
      {R"({"timestamp":"now","refresh_token":"r","expires_in":-1,"owner_id":"o","host_id":"h","access_token":"a"})",
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    auto r = read_whoami_json(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().display(), c.error) << c.json;
  }
}

TEST(WhoAmIJson, OnlyWhiteSpaceMayFollowTheValue) {
  EXPECT_TRUE(read_whoami_json(object_with("60", kTime) + " \n"));
  auto r = read_whoami_json(object_with("60", kTime) + " x");
  ASSERT_FALSE(r);
  // Checks only that the message gives a position, leaving the rest of its wording free.
  EXPECT_NE(r.error().display().find("line 1"), std::string::npos) << r.error().display();
}

TEST(WhoAmIJson, ArrayAndObjectFormsGiveTheSameRecord) {
  auto from_object = read_whoami_json(object_with("60", kTime));
  auto from_array = read_whoami_json(std::string(R"(["o","h","a","r",60,[1700000000,5]])"));
  ASSERT_TRUE(from_object && from_array);
  EXPECT_EQ(*from_object, *from_array);
  EXPECT_EQ(from_object->expires_in, 60u);
  EXPECT_EQ(from_object->timestamp, Clock::time_point(1'700'000'000s + 5ns));

  // 2000000005 nanoseconds carry two whole seconds: 1699999998 + 2 = 1700000000, with 5
  // nanoseconds left, the same instant as in kTime.
  auto carried = read_whoami_json(object_with("60", R"([1699999998,2000000005])"));
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->timestamp, from_object->timestamp);
}

TEST(WhoAmIJson, EmptyTokensAreAccepted) {
  auto r = read_whoami_json(std::string(R"(["","","","",0,[0,0]])"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->access_token.empty());
  // Zero seconds and zero nanoseconds give the epoch, which is also the value of a default time
  // point.
  EXPECT_EQ(r->timestamp, Clock::time_point{});
}

TEST(WhoAmIDebug, NeverPrintsTokens) {
  std::ostringstream out;
  out << sample();
  const std::string text = out.str();
  // Finding the two ids first shows the record was really printed; otherwise empty output would
  // pass the search for SECRET.
  EXPECT_NE(text.find("owner-1"), std::string::npos);
  EXPECT_NE(text.find("host-1"), std::string::npos);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

}  // namespace
}  // namespace common::objects::whoami
