/*
 * Pins down the JSON reader by its results: which texts parse, what the typed reads accept, and
 * the exact error text or kind when something is refused. Most tests are tables of input and
 * expected result, run by a loop that names the input when a row fails. The record tests go
 * through point_error, which chains parse, read_point and the display of whichever error came
 * first, so one string tells how the whole path ended. Where a parse result is dereferenced
 * unchecked, as in read_u32(*parse("[]")) style calls, the text is valid JSON and the outcome
 * under test is that of the typed read.
 */
#include "common/json/reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace common::json {
namespace {

// The defaults look like real values: x stays 0 and name stays empty when their members are
// absent, so absence has to be learned from require and not from the fields.
struct Point {
  std::uint32_t x = 0;
  std::optional<std::string> label;
  std::string name;
};

// A small record shaped like the shared records: required, optional, required.
std::expected<Point, Error> read_point(const Value& v, KeyOrder order = KeyOrder::Document) {
  // A name's position here is the index the callback gets, the index require takes, and the
  // element's place in the array form: [1,null,"a"] gives x = 1, no label and name = "a".
  RecordReader r("Point", {"x", "label", "name"}, order);
  Point p;
  // An error returned here comes back through ok. A member outside the table, such as "other" in
  // the tests below, must not reach this callback, because the default branch would read it as
  // name.
  auto ok = r.read(v, [&](std::size_t field, const Value& x) -> std::expected<void, Error> {
    switch (field) {
      case 0: {
        auto n = read_u32(x);
        if (!n) return std::unexpected(n.error());
        p.x = *n;
        return {};
      }
      case 1: {
        // null becomes an empty optional, so a null label and a missing one end up the same.
        // Another wrong type still fails as read_string does: 7 gives "expected a string".
        auto s = read_optional<std::string>(x, read_string);
        if (!s) return std::unexpected(s.error());
        p.label = *s;
        return {};
      }
      // Takes index 2, name. Written as default so that each path through the lambda returns a
      // result.
      default: {
        auto s = read_string(x);
        if (!s) return std::unexpected(s.error());
        p.name = *s;
        return {};
      }
    }
  });
  if (!ok) return std::unexpected(ok.error());
  // Indexes 0 and 2 are x and name. Leaving out 1 is what lets label be absent without an error.
  if (auto req = r.require({0, 2}); !req) return std::unexpected(req.error());
  return p;
}

// The "parse: " prefix tells a text the parser refused from a value the record reader refused. A
// repeated `x` gets the prefix because it never reaches read_point.
std::string point_error(std::string_view text, KeyOrder order = KeyOrder::Document) {
  auto v = parse(text);
  if (!v) return "parse: " + v.error().display();
  auto p = read_point(*v, order);
  return p ? "ok" : p.error().display();
}

// The wording depends on the fault: a wrong kind of value is an "invalid type", an integer outside
// the range an "invalid value", and an array of the wrong size an "invalid length". So 4294967296,
// which is 2^32 and one past the largest u32, is a bad value, while 1.5 is a bad type. Too few and
// too many elements have different texts.
TEST(JsonRecordReader, ErrorTextsFollowOneGrammar) {
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"({"x":1,"name":"a"})", "ok"},
      {R"({"x":1,"label":null,"name":"a","other":[1,{"deep":true}]})", "ok"},
      {R"([1,null,"a"])", "ok"},
      {R"({"name":"a"})", "missing field `x`"},
      // Presence is checked in field order after reading, so the first absent field is named.
      {R"({"label":"l"})", "missing field `x`"},
      {R"({"x":1})", "missing field `name`"},
      {R"({"x":-1,"name":"a"})", "invalid value: integer `-1`, expected u32"},
      {R"({"x":4294967296,"name":"a"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"x":1.5,"name":"a"})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"x":"1","name":"a"})", "invalid type: string \"1\", expected u32"},
      {R"({"x":1,"name":null})", "invalid type: null, expected a string"},
      {R"({"x":1,"name":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"x":1,"name":[]})", "invalid type: sequence, expected a string"},
      {R"({"x":1,"name":{}})", "invalid type: map, expected a string"},
      {R"([1,null])", "invalid length 2, expected struct Point with 3 elements"},
      {R"([1,null,"a",4])", "invalid length 4, expected fewer elements in array"},
      {R"("point")", "invalid type: string \"point\", expected struct Point"},
      {R"(7)", "invalid type: integer `7`, expected struct Point"},
      // A type error met while reading wins over a field missing earlier in the table.
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"x":1,"x":2,"name":"a"})", "parse: duplicate field `x`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(point_error(c.json), c.expected) << c.json;
  }
}

// With {"x":"bad","name":5} document order meets x first, while ascending order meets name first
// because "n" sorts before "x". The array form has no keys, so both orders go by position and
// report the first element.
TEST(JsonRecordReader, KeyOrderDecidesWhichWrongMemberIsReported) {
  const std::string x_wrong = "invalid type: string \"bad\", expected u32";
  const std::string name_wrong = "invalid type: integer `5`, expected a string";
  struct Case {
    const char* json;
    // One expected result for each order. Rows where the two differ show that the order matters;
    // rows where they agree show faults it must not change.
    std::string document;
    std::string ascending;
  } cases[] = {
      {R"({"x":"bad","name":5})", x_wrong, name_wrong},
      {R"({"name":5,"x":"bad"})", name_wrong, name_wrong},
      {R"({"zz":0,"name":"a","x":1})", "ok", "ok"},
      {R"({"name":"a","label":7})", "invalid type: integer `7`, expected a string",
       "invalid type: integer `7`, expected a string"},
      {R"({"label":"l"})", "missing field `x`", "missing field `x`"},
      {R"(["bad",null,5])", x_wrong, x_wrong},
      {R"([1,null])", "invalid length 2, expected struct Point with 3 elements",
       "invalid length 2, expected struct Point with 3 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct Point",
       "invalid type: boolean `true`, expected struct Point"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(point_error(c.json, KeyOrder::Document), c.document) << c.json;
    EXPECT_EQ(point_error(c.json, KeyOrder::Ascending), c.ascending) << c.json;
  }
}

// The two bytes C3 A9 are one non-ASCII letter in UTF-8. Compared as signed chars they would be
// negative and sort before "B"; as unsigned bytes they come after "z" (7A). "B" (42) before "a"
// (61) shows that case is not folded.
TEST(JsonRecordReader, SortedMembersCompareKeysAsUnsignedBytes) {
  auto v = parse("{\"b\":1,\"\xc3\xa9\":2,\"a\":3,\"B\":4,\"z\":5}");
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& [key, value] : sorted_members(*v)) keys.push_back(*key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "z", "\xc3\xa9"}));
  EXPECT_TRUE(sorted_members(Value::object()).empty());

  // The kind of the value decides, not its content: an empty array is refused as a map just as a
  // full one would be.
  EXPECT_TRUE(expect_map(*v));
  EXPECT_EQ(expect_map(Value::array()).error().display(), "invalid type: sequence, expected a map");
}

// The object lists its members in the reverse of the table's order, so they have to be matched by
// name; the array is matched by position. Each parsed tree is a temporary that ends with its
// statement, so Point has to own its strings.
TEST(JsonRecordReader, ReadsValuesFromBothForms) {
  auto obj = read_point(*parse(R"({"name":"n","label":"l","x":4294967295})"));
  ASSERT_TRUE(obj);
  // 2^32 - 1, the largest u32, must still be accepted.
  EXPECT_EQ(obj->x, 4294967295u);
  EXPECT_EQ(obj->label, "l");
  EXPECT_EQ(obj->name, "n");
  auto arr = read_point(*parse(R"([3,null,"m"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->x, 3u);
  EXPECT_FALSE(arr->label.has_value());
}

TEST(JsonRecordReader, SequencesReadEveryElementOrStopAtTheFirstError) {
  // The lambda is needed because a default argument is lost when a function is passed by name, and
  // read_point has one for its order. The two elements use different forms, as each is read by
  // itself.
  auto points = read_sequence(*parse(R"([[1,null,"a"],{"x":2,"name":"b"}])"),
                              [](const Value& v) { return read_point(v); });
  ASSERT_TRUE(points) << points.error().display();
  ASSERT_EQ(points->size(), 2u);
  EXPECT_EQ((*points)[0].name, "a");
  EXPECT_EQ((*points)[1].x, 2u);

  // An empty array is a success with no elements, not an error.
  auto empty = read_sequence(*parse("[]"), read_u32);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The first two rows hold the same two wrong elements in opposite order, so the error shows
  // which one stopped the read. An object is no sequence even when its key looks like an index.
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"([1,"two",-3])", "invalid type: string \"two\", expected u32"},
      {R"([1,-3,"two"])", "invalid value: integer `-3`, expected u32"},
      {R"({"0":1})", "invalid type: map, expected a sequence"},
      {R"(null)", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = read_sequence(*parse(c.json), read_u32);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().display(), c.expected) << c.json;
  }
}

// Keys must be unique within one object only: two array elements may both hold k, but an element
// holding k twice is refused at whatever depth it sits. Text after the document, a cut-off
// document and an empty text are refused too.
TEST(JsonParse, RefusesDuplicatesAnywhereAndBadDocuments) {
  EXPECT_FALSE(parse(R"({"a":{"b":1,"b":2}})"));
  EXPECT_FALSE(parse(R"([{"k":1},{"k":1,"k":1}])"));
  EXPECT_TRUE(parse(R"([{"k":1},{"k":1}])"));
  EXPECT_FALSE(parse("{\"a\":1} x"));
  EXPECT_FALSE(parse("{"));
  EXPECT_FALSE(parse(""));
  // Parsing succeeds and keeps the number as a double, so it is a later integer read that fails,
  // with a type error.
  auto big = parse("18446744073709551616");  // 2^64 no longer fits an integer
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is_number_float());
}

// An object past a handful of keys finds a repeated key through a hash of the keys before it
// (its time is shown by the json benchmark with a million keys): the document order is kept and a
// key repeated at the very end is still found, whichever parse reads it.
TEST(JsonParse, LargeObjectsKeepOrderAndFindRepeatedKeys) {
  constexpr std::size_t kKeys = 5'000;
  // The closing brace is left off so that each case below can append one more member before
  // closing the object.
  std::string text = "{";
  for (std::size_t i = 0; i < kKeys; ++i) {
    if (i) text += ',';
    text += "\"label." + std::to_string(i) + "\":" + std::to_string(i);
  }
  auto v = parse(text + "}");
  ASSERT_TRUE(v) << v.error().display();
  ASSERT_EQ(v->size(), kKeys);
  // The first, last and total together show that nothing was dropped or sorted: in byte order
  // "label.999" would come last, not "label.4999".
  EXPECT_EQ(v->begin().key(), "label.0");
  EXPECT_EQ(std::prev(v->end()).key(), "label.4999");
  EXPECT_EQ(v->back(), kKeys - 1);

  // The first key, an early one and the last: a repeat must be found wherever its first occurrence
  // stands.
  for (const char* key : {"label.0", "label.17", "label.4999"}) {
    const std::string repeated = text + ",\"" + key + "\":\"again\"}";
    auto refused = parse(repeated);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().display(), std::string("duplicate field `") + key + "`");
    auto lenient = parse_last_wins(repeated);
    ASSERT_TRUE(lenient) << lenient.error().display();
    // The later value replaces the earlier one instead of adding a member, so the size stays at
    // 5000.
    EXPECT_EQ(lenient->size(), kKeys) << key;
    EXPECT_EQ((*lenient)[key], "again") << key;
  }
  // The replaced member keeps the place of its first occurrence, index 17, and does not move to
  // the end where the repeat was written.
  auto at_place = parse_last_wins(text + ",\"label.17\":null}");
  ASSERT_TRUE(at_place);
  EXPECT_EQ(std::next(at_place->begin(), 17).key(), "label.17");
  EXPECT_TRUE(std::next(at_place->begin(), 17).value().is_null());
}

// The path joins member names with dots and puts array indexes, counted from 0, in brackets:
// [1][0] is the first element of the second element. A repeat in the outermost object has no path.
// The same key in two sibling objects is no repeat.
TEST(JsonParseRecord, ARepeatedKeyIsNamedWithWhereItsObjectSits) {
  struct Case {
    const char* text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {R"({"Id":"a","Id":"b"})", "duplicate field `Id`"},
      {R"({"Config":{"Tty":true,"Tty":false}})", "duplicate field `Tty` at `Config`"},
      {R"({"HostConfig":{"Mounts":[{},{"Type":"bind","Type":"volume"}]}})",
       "duplicate field `Type` at `HostConfig.Mounts[1]`"},
      {R"([{"k":1},[{"k":1,"k":2}]])", "duplicate field `k` at `[1][0]`"},
      {R"({"a":{"k":1},"b":{"k":1}})", ""},
      {"[[[1]]]", ""},
  };
  for (const auto& c : cases) {
    auto v = parse_record(c.text);
    if (c.error.empty()) {
      // The streamed operands are evaluated only when the check fails, so v.error() is reached
      // only when v holds an error.
      EXPECT_TRUE(v) << c.text << ": " << v.error().display();
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().display(), c.error) << c.text;
    }
  }
  // The same three nested arrays pass in the table above, where the default limit applies.
  EXPECT_EQ(parse_record("[[[1]]]", 2).error().display(), "nesting deeper than 2 levels");
}

// A key and the path to its object come from the document: the text shows them escaped and cut,
// however long they are and whatever they hold.
TEST(JsonParseRecord, ARepeatedKeyIsShownEscapedAndCut) {
  // Keys are cut after 128 bytes and paths after 256, each followed by "...". The lengths here lie
  // well past both limits.
  const std::string long_key(10'000, 'k');
  const std::string cut_key = std::string(128, 'k') + "...";
  // 43 euro signs of three bytes: the cut at 128 bytes falls inside the 43rd.
  std::string euros;
  for (int i = 0; i < 43; ++i) euros += "\xE2\x82\xAC";
  // 43 signs take 129 bytes, and 128 would keep two bytes of the last one. The cut therefore steps
  // back to 126, which is 42 whole signs, so the message stays valid UTF-8.
  const std::string cut_euros = euros.substr(0, 126) + "...";
  const std::string long_path_key(300, 'p');
  struct Case {
    std::string text;
    std::string error;
  };
  // In the first row the newline, the escape character, the backtick and the backslash all come
  // out escaped. The backtick needs it because it also marks where the quoted key ends.
  const Case cases[] = {
      {R"({"a\nb\u001b`x\\":1,"a\nb\u001b`x\\":2})", "duplicate field `a\\nb\\u{1b}\\`x\\\\`"},
      {"{\"" + long_key + "\":1,\"" + long_key + "\":2}", "duplicate field `" + cut_key + "`"},
      {"{\"" + euros + "\":1,\"" + euros + "\":2}", "duplicate field `" + cut_euros + "`"},
      {"{\"" + long_path_key + "\":{\"k\":1,\"k\":2}}",
       "duplicate field `k` at `" + std::string(256, 'p') + "...`"},
      {"{\"" + long_path_key + "\":{\"" + long_key + "\":1,\"" + long_key + "\":2}}",
       "duplicate field `" + cut_key + "` at `" + std::string(256, 'p') + "...`"},
  };
  for (const auto& c : cases) {
    auto v = parse_record(c.text);
    // Only the first 80 bytes are printed, as some of these texts run to 20,000 bytes.
    ASSERT_FALSE(v) << c.text.substr(0, 80);
    EXPECT_EQ(v.error().display(), c.error) << c.text.substr(0, 80);
  }
  // The strict parse quotes a key under the same limit.
  auto strict = parse("{\"" + long_key + "\":1,\"" + long_key + "\":2}");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().display(), "duplicate field `" + cut_key + "`");
}

// A number past what a double holds is refused with the start of its digits, not all of them.
TEST(JsonParse, ANumberOverflowQuotesTheStartOfTheNumberOnly) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A double ends near 1.8e308, so each of these overflows, unlike 2^64, which becomes a double.
  // Up to 40 characters are quoted: 1e400 is shown whole, while the 1 with a million zeros is
  // shown as the 1, 39 zeros and "...".
  const Case cases[] = {
      {"1e400", "number overflow parsing '1e400'"},
      {"[-1e400]", "number overflow parsing '-1e400'"},
      {"1" + std::string(1'000'000, '0'),
       "number overflow parsing '1" + std::string(39, '0') + "...'"},
      {R"({"n":)" + std::string(1'000, '9') + "}",
       "number overflow parsing '" + std::string(40, '9') + "...'"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text.substr(0, 40);
    EXPECT_EQ(v.error().display(), c.error);
    // An overflow shares its kind with malformed text.
    EXPECT_EQ(v.error().kind(), JsonErrorKind::Syntax);
  }
}

// Callers tell the faults apart by kind, not by their texts.
TEST(JsonErrors, EachFaultHasItsKind) {
  struct Case {
    std::string text;
    JsonErrorKind kind;
  };
  const Case cases[] = {
      {"{", JsonErrorKind::Syntax},
      {"[[[[1]]]]", JsonErrorKind::TooDeep},
      {R"({"a":1,"a":2})", JsonErrorKind::DuplicateField},
      {R"({"o":{"a":1,"a":2}})", JsonErrorKind::DuplicateFieldAt},
  };
  for (const auto& c : cases) {
    // The limit of 3 is there for the row with four nested arrays; the other rows go at most two
    // levels deep.
    auto v = parse_record(c.text, 3);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().kind(), c.kind) << c.text << ": " << v.error().debug();
  }
  // 300 is an integer but past 255, so its value is at fault. The string "3" on the next line is
  // of the wrong type although it holds a digit.
  EXPECT_EQ(read_u8(*parse("300")).error().kind(), JsonErrorKind::InvalidValue);
  EXPECT_EQ(read_u8(*parse("\"3\"")).error().kind(), JsonErrorKind::InvalidType);
  EXPECT_EQ(read_system_time(*parse("[1]")).error().kind(), JsonErrorKind::InvalidLength);
  EXPECT_EQ(read_system_time(*parse(R"({"secs_since_epoch":1})")).error().kind(),
            JsonErrorKind::MissingField);
  // The unknown x is reported and not the two absent fields, so unknown names are refused before
  // presence is checked. The debug text gives the variant's name with its parts quoted, where
  // display gives a sentence.
  EXPECT_EQ(read_system_time(*parse(R"({"x":1})")).error().debug(),
            "UnknownField(\"x\", \"expected `secs_since_epoch` or `nanos_since_epoch`\")");
}

TEST(JsonScalars, IntegerRangesAndU128) {
  EXPECT_EQ(*read_u64(*parse("18446744073709551615")), 18446744073709551615ull);
  // One past the largest u64 has already become a double in parse, so even a 128-bit read refuses
  // it. The ".0" in the message shows this.
  EXPECT_EQ(read_u128(*parse("18446744073709551616")).error().display(),
            "invalid type: floating point `18446744073709551616.0`, expected u128");
  EXPECT_EQ(*read_i32(*parse("-2147483648")), -2147483648);
  // 2^31 is one past the largest i32; the line before reads the smallest.
  EXPECT_EQ(read_i32(*parse("2147483648")).error().display(),
            "invalid value: integer `2147483648`, expected i32");
  // An integer is accepted where a float is wanted, though not the reverse: 1.5 was refused as a
  // u32 above.
  EXPECT_DOUBLE_EQ(*read_f64(*parse("3")), 3.0);
  EXPECT_EQ(read_path(*parse("1")).error().display(),
            "invalid type: integer `1`, expected path string");
}

// Nanoseconds of a second or more carry into the seconds: 4 s and 1000000007 ns become 5 s and 7
// ns, and 3 s with 2000000007 ns give the same. Unlike the Point record, this one refuses an
// unknown field.
TEST(JsonScalars, SystemTimeForms) {
  // The overflow rows hit two limits. 2^64 - 1 seconds plus a carried second no longer fits a u64,
  // which gives the "epoch offset" text. 2^63 seconds fits a u64 but not a signed 64-bit count,
  // and 2^63 - 1 plus a carry arrives at the same number.
  struct Case {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"({"secs_since_epoch":5,"nanos_since_epoch":7})", "ok"},
      {R"([5,7])", "ok"},
      {R"({"secs_since_epoch":5})", "missing field `nanos_since_epoch`"},
      {R"({"secs_since_epoch":5,"nanos_since_epoch":7,"x":1})",
       "unknown field `x`, expected `secs_since_epoch` or `nanos_since_epoch`"},
      {R"([5])", "invalid length 1, expected struct SystemTime"},
      {R"([4,1000000007])", "ok"},
      {R"({"secs_since_epoch":3,"nanos_since_epoch":2000000007})", "ok"},
      {R"([18446744073709551615,1000000000])", "overflow deserializing SystemTime epoch offset"},
      {R"([9223372036854775808,0])", "overflow deserializing SystemTime"},
      {R"([9223372036854775807,1000000000])", "overflow deserializing SystemTime"},
      {R"("now")", "invalid type: string \"now\", expected struct SystemTime"},
      // Several faults: the first key in byte order is the one reported, whatever the text's order.
      {R"({"zone":0,"secs_since_epoch":"x","nanos_since_epoch":"y"})",
       "invalid type: string \"y\", expected u32"},
      {R"({"zone":0,"secs_since_epoch":"x"})", "invalid type: string \"x\", expected u64"},
      {R"({"a":0,"secs_since_epoch":5})",
       "unknown field `a`, expected `secs_since_epoch` or `nanos_since_epoch`"},
  };
  for (const auto& c : cases) {
    auto t = read_system_time(*parse(c.json));
    if (std::string_view(c.expected) == "ok") {
      ASSERT_TRUE(t) << c.json << ": " << t.error().display();
      // Each accepted row is chosen to mean 5 s and 7 ns, so one comparison serves them all.
      EXPECT_EQ(*t, (SystemTime{5, 7}));
    } else {
      ASSERT_FALSE(t) << c.json;
      EXPECT_EQ(t.error().display(), c.expected);
    }
  }
}

TEST(JsonErrors, UnknownVariantListsEveryWord) {
  std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("z", three).display(),
            "unknown variant `z`, expected one of `a`, `b`, `c`");
  // The span covers only the first two words. Two are joined with "or", while three are listed
  // after "one of".
  EXPECT_EQ(unknown_variant("z", std::span(three, 2)).display(),
            "unknown variant `z`, expected `a` or `b`");
}

// A cut-off or garbled answer must not carry what the parser last read (a token, a secret) into
// the error text; where and why stay.
TEST(JsonParse, SyntaxErrorsSayWhereAndWhyButQuoteNoInput) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"access_token":"s3cr3t-t0ken)",
       "parse error at line 1, column 30: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"{\"refresh_token\":\"s3cr3t\nt0ken\"}",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {R"({"a":1} s3cr3t)",
       "parse error at line 1, column 9: syntax error while parsing value - invalid literal; "
       "expected end of input"},
      {R"({"a":1} "s3cr3t")",
       "parse error at line 1, column 16: syntax error while parsing value - unexpected string "
       "literal; expected end of input"},
      {R"({"token":s3cr3t})",
       "parse error at line 1, column 10: syntax error while parsing value - invalid literal"},
      {R"({"token":"it's s3cr3t)",
       "parse error at line 1, column 22: syntax error while parsing value - invalid string: "
       "missing closing quote"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().display(), c.expected);
    // States the rule apart from the exact texts, so it still holds the line if an expected text
    // is changed.
    EXPECT_EQ(v.error().display().find("s3cr3t"), std::string::npos);
  }
}

}  // namespace
}  // namespace common::json

namespace common::json {
namespace {

// The depth bound is inclusive: four nested arrays pass with 4 and fail with 3. Objects count as
// arrays do, and an empty one counts too, so {"a":{"b":{}}} has three levels and fails with 2.
TEST(JsonParseLastWins, RepeatedKeysKeepTheLastValueAndDepthIsBounded) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t max_depth;
    std::string expected;  // the compact dump, or "error: " and a fragment of the message
  };
  const std::string deep4 = "[[[[1]]]]";
  const std::vector<Case> cases = {
      {"repeated key, last wins", R"({"a":1,"b":2,"a":3})", 128, R"({"a":3,"b":2})"},
      {"repeated key nested", R"({"o":{"k":"x","k":"y"}})", 128, R"({"o":{"k":"y"}})"},
      {"repeated key changes type", R"({"k":{"x":1},"k":null})", 128, R"({"k":null})"},
      {"depth at the bound", deep4, 4, "[[[[1]]]]"},
      {"depth past the bound", deep4, 3, "error: nesting deeper than 3 levels"},
      {"objects count as levels", R"({"a":{"b":{}}})", 2, "error: nesting deeper than 2"},
      {"cut off", R"({"a":1,"b")", 128, "error: "},
      {"not JSON", "<html>", 128, "error: "},
      {"trailing data", "{} {}", 128, "error: "},
  };
  for (const auto& c : cases) {
    auto v = parse_last_wins(c.text, c.max_depth);
    if (c.expected.starts_with("error: ")) {
      ASSERT_FALSE(v.has_value()) << c.name << ": " << v->dump();
      // substr(7) drops "error: ". Rows with nothing after it leave an empty fragment, which is
      // found in any message, so they check only that the text is refused.
      EXPECT_NE(v.error().display().find(c.expected.substr(7)), std::string::npos)
          << c.name << ": " << v.error().display();
    } else {
      ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().display();
      // The dump also fixes the member order: a keeps its place before b although its last value
      // came after it.
      EXPECT_EQ(v->dump(), c.expected) << c.name;
    }
  }
  // The strict parse still refuses what the lenient one accepts.
  EXPECT_FALSE(parse(R"({"a":1,"a":2})").has_value());
}

}  // namespace
}  // namespace common::json
