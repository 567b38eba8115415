/*
 * Tests the JSON form of a Binding in both directions: exact output text, a round trip, the
 * accepted input shapes and the exact error messages. Options are written as TOML source and
 * parsed, so the tests start from the node types a real document produces. The helpers below join
 * the parser, writer and reader, and the tests compare either whole texts or whole bindings.
 */
#include "common/objects/blob/binding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/toml_map/toml_map.hpp"

namespace common::objects::blob {
namespace {

std::string to_json_text(const Binding& b) {
  common::json::Writer w;
  write_json(w, b);
  return w.take();
}

// The fixed name "events" and kind RingBuf reappear in the expected texts. A TOML error is
// recorded as a failure without stopping the test, which then goes on with empty options.
Binding binding_with_opts(std::string_view toml_text) {
  auto doc = common::toml_map::parse(toml_text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().display());
  Binding b{.name = "events", .kind = BindingKind::RingBuf, .opts = {}};
  if (doc) b.opts = *doc;
  return b;
}

// The text has to be valid JSON, because the result can carry only the binding reader's own
// errors.
std::expected<Binding, common::json::Error> read_text(std::string_view text) {
  auto v = common::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return read_binding(*v);
}

TEST(Binding, KindTexts) {
  EXPECT_EQ(to_string(BindingKind::Data), "Data");
  EXPECT_EQ(to_string(BindingKind::RingBuf), "RingBuf");
}

// An empty table must still appear as {}, since the reader treats a missing opts as an error.
TEST(Binding, WritesEmptyOptionsAsEmptyObject) {
  Binding b{.name = "counters", .kind = BindingKind::Data, .opts = {}};
  EXPECT_EQ(to_json_text(b), R"({"name":"counters","kind":"Data","opts":{}})");
}

TEST(Binding, WritesEveryTomlValueAsItsNaturalJson) {
  // The keys are deliberately out of order here, both at the top and inside nested, so the
  // expected text also proves the sorting: zeta is written before alpha in the source and comes
  // out after it.
  const auto b = binding_with_opts(R"(
    size = 4096
    ratio = 1.5
    whole = 2.0
    label = "x\"y"
    on = true
    list = [1, "two", [3]]
    nested = { zeta = 1, alpha = { y = false, b = "in" } }
    when = 1979-05-27T07:32:00Z
    day = 1979-05-27
    at = 07:32:00
    broken = nan
    far = inf
  )");
  // The value 2.0 must keep its fraction, or it would read back as an integer. The inner y and b
  // show that sorting applies at each depth.
  EXPECT_EQ(to_json_text(b), R"({"name":"events","kind":"RingBuf","opts":{)"
                             R"("at":{"$__toml_private_datetime":"07:32:00"},)"
                             R"("broken":null,)"
                             R"("day":{"$__toml_private_datetime":"1979-05-27"},)"
                             R"("far":null,)"
                             R"("label":"x\"y",)"
                             R"("list":[1,"two",[3]],)"
                             R"("nested":{"alpha":{"b":"in","y":false},"zeta":1},)"
                             R"("on":true,)"
                             R"("ratio":1.5,)"
                             R"("size":4096,)"
                             R"("when":{"$__toml_private_datetime":"1979-05-27T07:32:00Z"},)"
                             R"("whole":2.0}})");
}

TEST(Binding, RoundTripsThroughJsonWithTomlTypesKept) {
  // There is no nan or inf here: both are written as null, which the reader refuses as an option
  // value. The date-times cover an offset with a fraction of a second, a local one and a bare
  // date.
  const auto b = binding_with_opts(R"(
    size = -12
    ratio = 0.25
    label = "name"
    on = false
    list = [1, 2.5, "three", { four = 4 }]
    nested = { deep = { deeper = [true] } }
    when = 2024-01-02T03:04:05.5+01:00
    local = 2024-01-02T03:04:05
    day = 2024-01-02
  )");
  auto back = read_text(to_json_text(b));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, b);
  // The lookup is asserted first because the next line dereferences it. The type checks then show
  // that the wrapped values came back as dates and not as tables or strings.
  ASSERT_NE(back->opts.get("when"), nullptr);
  EXPECT_TRUE(back->opts.get("when")->is_date_time());
  EXPECT_TRUE(back->opts.get("day")->is_date());
  EXPECT_TRUE(back->opts.get("ratio")->is_floating_point());
}

TEST(Binding, ReaderAcceptsBothKindForms) {
  auto from_string = read_text(R"({"name":"a","kind":"RingBuf","opts":{}})");
  auto from_object = read_text(R"({"name":"a","kind":{"RingBuf":null},"opts":{}})");
  // A binding may also be an array of its values in field order: name, kind, opts.
  auto from_array = read_text(R"(["a",{"Data":null},{"k":1}])");
  ASSERT_TRUE(from_string && from_object && from_array);
  EXPECT_EQ(from_string->kind, BindingKind::RingBuf);
  EXPECT_EQ(*from_object, *from_string);
  EXPECT_EQ(from_array->kind, BindingKind::Data);
  EXPECT_EQ(from_array->opts.get("k")->as_integer()->get(), 1);
}

TEST(Binding, ReaderErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Whole messages are compared, so a change of wording in the shared JSON readers shows up here
  // as well. The cases go through the kind forms, missing fields, option values, the order of
  // checks and the array form.
  const std::vector<Case> cases = {
      {R"({"name":"a","kind":"ring_buf","opts":{}})",
       "unknown variant `ring_buf`, expected `Data` or `RingBuf`"},
      {R"({"name":"a","kind":"data","opts":{}})",
       "unknown variant `data`, expected `Data` or `RingBuf`"},
      {R"({"name":"a","kind":{"Data":null,"RingBuf":null},"opts":{}})",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"a","kind":{},"opts":{}})", "invalid value: map, expected map with a single key"},
      {R"({"name":"a","kind":3,"opts":{}})", "invalid type: integer `3`, expected string or map"},
      {R"({"name":"a","kind":{"Data":1},"opts":{}})", "invalid type: integer `1`, expected unit"},
      {R"({"name":"a","kind":{"Other":null},"opts":{}})",
       "unknown variant `Other`, expected `Data` or `RingBuf`"},
      {R"({"name":"a","kind":"Data"})", "missing field `opts`"},
      {R"({"opts":{}})", "missing field `name`"},
      {R"({"name":"a","kind":"Data","opts":null})", "invalid type: null, expected a map"},
      {R"({"name":"a","kind":"Data","opts":[]})", "invalid type: sequence, expected a map"},
      {R"({"name":"a","kind":"Data","opts":{"x":null}})",
       "invalid type: null, expected any valid TOML value"},
      {R"({"name":"a","kind":"Data","opts":{"x":[1,null]}})",
       "invalid type: null, expected any valid TOML value"},
      {R"({"name":"a","kind":"Data","opts":{"x":18446744073709551615}})",
       "u64 value was too large"},
      {R"({"name":"a","kind":"Data","opts":{"x":{"$__toml_private_datetime":"soon"}}})",
       "invalid value: string \"soon\", expected a TOML datetime"},
      {R"({"name":null,"kind":"Data","opts":{}})", "invalid type: null, expected a string"},
      // "kind" sorts before "name", so the kind is the error reported.
      {R"({"name":5,"kind":"bad","opts":{}})",
       "unknown variant `bad`, expected `Data` or `RingBuf`"},
      {R"(["a","Data"])", "invalid length 2, expected struct Binding with 3 elements"},
      {R"(["a","Data",{},1])", "invalid length 4, expected fewer elements in array"},
      {R"("a")", "invalid type: string \"a\", expected struct Binding"},
  };
  for (const auto& c : cases) {
    auto r = read_text(c.json);
    // This must stop the test, because error() may not be called on a result that holds a value. A
    // wrong message only records a failure, and the remaining cases still run.
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().display(), c.message) << c.json;
  }
}

TEST(Binding, ReaderKeepsLargestSignedIntegerAndIgnoresUnknownKeys) {
  // The two numbers are the ends of the signed 64-bit range, and each takes its own path: max may
  // arrive as an unsigned number and passes the limit check, while min arrives as a signed one.
  // The unknown key owner is skipped whatever its value.
  auto r = read_text(
      R"({"owner":[1],"name":"a","kind":"Data","opts":{"max":9223372036854775807,"min":-9223372036854775808}})");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->opts.get("max")->as_integer()->get(), INT64_MAX);
  EXPECT_EQ(r->opts.get("min")->as_integer()->get(), INT64_MIN);
}

}  // namespace
}  // namespace common::objects::blob
