/*
 * Checks the writer's exact output: one long chain over its value forms, a tree parsed and written
 * back, and appending to a string the caller owns.
 */
#include "common/json/writer.hpp"

#include <gtest/gtest.h>

namespace common::json {
namespace {

TEST(JsonWriter, CompactInFieldOrderWithNullsTimesAndWideIntegers) {
  // 1 << 127 cast to the signed type is the most negative 128-bit value, which has no positive
  // counterpart; 1.0 / 0.0 is infinity.
  Writer w;
  w.begin_object()
      .field("id", "a\"b\\c\n\x01")
      .field("registry", std::optional<std::string>{})
      .field("count", std::uint64_t{18446744073709551615ull})
      .field("neg", std::int64_t{-5})
      .field("big", static_cast<unsigned __int128>(1) << 100)
      .field("min", static_cast<__int128>(static_cast<unsigned __int128>(1) << 127))
      .field("ratio", 2.0)
      .field("inf", 1.0 / 0.0)
      .field("now", SystemTime{10, 20})
      .key("list")
      .begin_array()
      .value(true)
      .value(std::uint32_t{1})
      .begin_object()
      .end_object()
      .end_array()
      .end_object();
  EXPECT_EQ(
      w.str(),
      R"({"id":"a\"b\\c\n\u0001","registry":null,"count":18446744073709551615,"neg":-5,)"
      R"("big":1267650600228229401496703205376,"min":-170141183460469231731687303715884105728,)"
      R"("ratio":2.0,"inf":null,"now":{"secs_since_epoch":10,"nanos_since_epoch":20},)"
      R"("list":[true,1,{}]})");
}

TEST(JsonWriter, TreeRoundTripsThroughStrictParser) {
  // Already compact, with keys out of alphabetical order, so equal output shows that member order
  // is kept.
  const char* text = R"({"z":1,"a":[1.5,"x",null,{"k":false}],"m":{}})";
  auto v = parse(text);
  ASSERT_TRUE(v);
  Writer w;
  w.value(*v);
  EXPECT_EQ(w.str(), text);
}

TEST(JsonWriter, AppendsToCallersBuffer) {
  // The existing text must stay in front, and the raw part gets a comma but no quoting.
  std::string out = "prefix:";
  Writer w(out);
  w.begin_array().value("a").raw("{\"pre\":1}").end_array();
  EXPECT_EQ(out, R"(prefix:["a",{"pre":1}])");
}

}  // namespace
}  // namespace common::json
