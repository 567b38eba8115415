/*
 * Checks the time and JSON conversions and the errors they report. The tests are mostly tables of
 * cases run in a loop, with SCOPED_TRACE naming the failing row. JSON rows go through the parser,
 * the conversion and a comparison with a Value read from protobuf text format, then through the
 * library's own JSON type, which must give the same message. Map order is checked on the encoded
 * bytes, since the in-memory map promises none.
 */
#include "common/protocol/value_conversions.hpp"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/protocol/test_bytes.hpp"

namespace common::protocol {
namespace {

using google::protobuf::util::MessageDifferencer;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The time_point constructor accepts nanoseconds only where the clock's tick is no coarser than
// that; elsewhere this would not compile.
system_clock::time_point at(std::int64_t nanos_since_epoch) {
  return system_clock::time_point(nanoseconds(nanos_since_epoch));
}

TEST(ToProtobufTimestamp, SplitsSecondsAndNanos) {
  struct Case {
    std::int64_t nanos;
    std::int64_t seconds;
    std::int32_t rest;
  };
  // The rows cover zero, the last nanosecond before the seconds carry, and the largest count an
  // int64 holds: 9223372036854775807 splits into 9223372036 seconds and 854775807 nanoseconds.
  const Case cases[] = {
      {0, 0, 0},
      {1'500'000'000, 1, 500'000'000},
      {999'999'999, 0, 999'999'999},
      {1'700'000'000'000'000'001, 1'700'000'000, 1},
      {std::numeric_limits<std::int64_t>::max(), 9'223'372'036, 854'775'807},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    const auto ts = to_protobuf_timestamp(at(c.nanos));
    ASSERT_TRUE(ts.has_value());
    EXPECT_EQ(ts->seconds(), c.seconds);
    EXPECT_EQ(ts->nanos(), c.rest);
  }
}

TEST(ToProtobufTimestamp, RefusesTimesBeforeTheEpoch) {
  struct Case {
    std::int64_t nanos;
    std::uint64_t before;
  };
  // The last row is the edge case of the negation: the distance is 2^63, one more than the largest
  // int64, so it is held unsigned.
  const Case cases[] = {
      {-1, 1},
      {-1'500'000'000, 1'500'000'000},
      {std::numeric_limits<std::int64_t>::min(), 9'223'372'036'854'775'808u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    const auto ts = to_protobuf_timestamp(at(c.nanos));
    ASSERT_FALSE(ts.has_value());
    EXPECT_EQ(ts.error().kind(), TypeConversionError::Kind::Timestamp);
    EXPECT_EQ(ts.error().code(), "INVALID_TIMESTAMP");
    // The cast gives null both for a missing source and for one of another type, so the assertion
    // below must stop the test before the pointer is read.
    const auto* source = dynamic_cast<const SystemTimeError*>(ts.error().source());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->nanos_before_epoch(), c.before);
  }
}

// Uses EXPECT because gtest's ASSERT macros return void and can't stand in a function that returns
// a value. A malformed text therefore fails the test but still yields a Value.
google::protobuf::Value value_from_text(const std::string& text) {
  google::protobuf::Value value;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &value)) << text;
  return value;
}

TEST(JsonValueToProtobufValue, ConvertsEachKind) {
  struct Case {
    std::string json;
    std::string expected;  // text form of the Value
  };
  // Numbers show the rounding to a double: 9007199254740993 is 2^53 + 1, halfway between two
  // doubles, and goes to the even one, 2^53. 18446744073709551615 goes up to 2^64, while
  // -9223372036854775808 is -2^63 and stays exact. The empty text, array and object must still set
  // their kind.
  const std::vector<Case> cases = {
      {"null", "null_value: NULL_VALUE"},
      {"true", "bool_value: true"},
      {"false", "bool_value: false"},
      {"-1", "number_value: -1"},
      {"0", "number_value: 0"},
      {"1.25", "number_value: 1.25"},
      {"-0.0", "number_value: -0.0"},
      {"9007199254740993", "number_value: 9007199254740992"},
      {"18446744073709551615", "number_value: 18446744073709551616"},
      {"-9223372036854775808", "number_value: -9223372036854775808"},
      {R"("text")", R"(string_value: "text")"},
      {R"("")", R"(string_value: "")"},
      {"[]", "list_value {}"},
      {"{}", "struct_value {}"},
      {R"([1, "a", [null, {}]])",
       R"(list_value { values { number_value: 1 } values { string_value: "a" }
            values { list_value { values { null_value: NULL_VALUE } values { struct_value {} } } } })"},
      {R"({"a": {"b": [true]}, "c": null})",
       R"(struct_value { fields { key: "a" value { struct_value { fields { key: "b"
            value { list_value { values { bool_value: true } } } } } } }
            fields { key: "c" value { null_value: NULL_VALUE } } })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = common::json::parse(c.json);
    ASSERT_TRUE(parsed.has_value());
    const auto value = json_value_to_protobuf_value(std::move(*parsed));
    ASSERT_TRUE(value.has_value()) << value.error().display();
    EXPECT_TRUE(MessageDifferencer::Equals(*value, value_from_text(c.expected)))
        << value->DebugString();
    // -0.0 and 0.0 compare equal as floating-point numbers, so the message comparison above can't
    // tell them apart; the sign bit can.
    if (value->has_number_value()) {
      EXPECT_EQ(std::signbit(value->number_value()),
                std::signbit(value_from_text(c.expected).number_value()));
    }
    // The unordered JSON type of the library converts the same way.
    const auto plain = json_value_to_protobuf_value(nlohmann::json::parse(c.json));
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(MessageDifferencer::Equals(*plain, *value));
  }
}

TEST(ToProtobufStruct, KeepsEveryKeyAndEncodesThemInByteOrder) {
  auto parsed = common::json::parse(R"({"b": 1, "a": 2, "B": 3})");
  ASSERT_TRUE(parsed.has_value());
  // get_ref reaches the object inside the parsed value, so the map itself is moved into the
  // conversion without a copy.
  const auto converted =
      to_protobuf_struct(std::move(parsed->get_ref<common::json::Value::object_t&>()));
  ASSERT_TRUE(converted.has_value());
  ASSERT_EQ(converted->fields_size(), 3);
  EXPECT_EQ(converted->fields().at("b").number_value(), 1);
  EXPECT_EQ(converted->fields().at("a").number_value(), 2);
  EXPECT_EQ(converted->fields().at("B").number_value(), 3);
  // On the wire the entries follow the keys' byte order: "B", "a", "b".
  const std::string hex = test::record_hex(*converted);
  // Each pattern is the start of a map entry: 0A is the tag of field 1, the key, as
  // length-delimited data, 01 its length, and 42, 61 or 62 the letter "B", "a" or "b".
  const auto pos_upper_b = hex.find("0A 01 42");
  const auto pos_a = hex.find("0A 01 61");
  const auto pos_b = hex.find("0A 01 62");
  ASSERT_NE(pos_upper_b, std::string::npos);
  EXPECT_LT(pos_upper_b, pos_a);
  EXPECT_LT(pos_a, pos_b);

  // An empty object is a success with no fields, here through the overload for the library's own
  // JSON type.
  const auto empty = to_protobuf_struct(nlohmann::json::object_t{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->fields_size(), 0);
}

// A text of 1000 characters is too long for a string's inline storage, so it lives on the heap.
// The object gets its own copy, which leaves long_text intact for the comparison after the object
// has been consumed.
TEST(ToProtobufStruct, MovesTextsOut) {
  const std::string long_text(1000, 'x');
  common::json::Value::object_t object;
  object.emplace("k", long_text);
  const auto converted = to_protobuf_struct(std::move(object));
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->fields().at("k").string_value(), long_text);
}

// Builds each error through its factory and checks kind, code, texts and source together, so a
// change to a table row must be matched here.
TEST(TypeConversionError, CodesMessagesAndSources) {
  struct Case {
    TypeConversionError error;
    TypeConversionError::Kind kind;
    std::string code;
    std::string display_prefix;
    bool has_source;
    std::string debug_prefix;
  };
  // For the two kinds with a source, the display prefix stops where the source's text begins. The
  // number error has no source, so its whole message is given.
  const std::vector<Case> cases = {
      {TypeConversionError::try_from_int(TryFromIntError()), TypeConversionError::Kind::TryFromInt,
       "TRY_FROM_INT_ERROR", "Failed to convert from int: ", true, "TryFromInt(TryFromIntError"},
      {TypeConversionError::non_float64_number("1e400"),
       TypeConversionError::Kind::NonFloat64Number, "NON_FLOAT64_NUMBER",
       "1e400 cannot be converted to a 64-bit float.", false, "NonFloat64Number(1e400)"},
      {TypeConversionError::timestamp(SystemTimeError(1)), TypeConversionError::Kind::Timestamp,
       "INVALID_TIMESTAMP", "Failed to convert system time into a protobuf timestamp: ", true,
       "Timestamp(SystemTimeError(1ns))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.kind(), c.kind);
    // Read through the interface every component's error is passed around as.
    const std::shared_ptr<const traits::ZelkProtocolError> shared =
        std::make_shared<TypeConversionError>(c.error);
    EXPECT_EQ(shared->code(), c.code);
    EXPECT_EQ(shared->message(), shared->display());
    // With a start position of 0, rfind can match only at the beginning, so a result of 0 means
    // "starts with".
    EXPECT_EQ(shared->display().rfind(c.display_prefix, 0), 0u) << shared->display();
    EXPECT_EQ(shared->source() != nullptr, c.has_source);
    if (shared->source()) {
      // The outer text must contain the source's own text, which shows that {source} in the
      // template was filled in.
      EXPECT_NE(shared->display().find(shared->source()->display()), std::string::npos);
    }
    EXPECT_EQ(shared->debug().rfind(c.debug_prefix, 0), 0u) << shared->debug();
  }
}

}  // namespace
}  // namespace common::protocol
