// BLOB status, flags and the option records: display texts, JSON forms and reader errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/objects/blob/flags.hpp"
#include "common/objects/blob/options.hpp"
#include "common/objects/blob/status.hpp"

namespace common::objects::blob {
namespace {

// Bad input is recorded as a non-fatal failure and a default Value is returned, so the caller
// still runs. A fatal ASSERT would not compile here, because it returns from the function without
// a value.
common::json::Value parse_json(std::string_view text) {
  auto v = common::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : common::json::Value();
}

// The write_json overload is picked by the type of `value`, so this one helper serves statuses,
// flags and option records.
template <typename T>
std::string written(const T& value) {
  common::json::Writer w;
  write_json(w, value);
  return w.take();
}

// Each row is checked in both directions: the enum value gives the display and JSON texts, and
// reading the JSON text gives the enum value back.
TEST(BlobStatus, DisplayAndJsonTexts) {
  const std::vector<std::tuple<BlobStatus, std::string_view, std::string_view>> table = {
      {BlobStatus::Unknown, "Unknown", "\"UNKNOWN\""},
      {BlobStatus::Starting, "Starting", "\"STARTING\""},
      {BlobStatus::Started, "Started", "\"STARTED\""},
      {BlobStatus::Stopping, "Stopping", "\"STOPPING\""},
      {BlobStatus::Stopped, "Stopped", "\"STOPPED\""},
      {BlobStatus::Failure, "Failure", "\"FAILURE\""},
  };
  for (const auto& [status, display, json_form] : table) {
    EXPECT_EQ(to_string(status), display);
    EXPECT_EQ(written(status), json_form);
    auto back = read_blob_status(parse_json(json_form));
    // ASSERT stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, status);
  }
}

// Matching is by exact bytes: lower case or a trailing blank is enough to end in Unknown. The JSON
// reader is more lenient about case, as the next test shows.
TEST(BlobStatus, FromStrIsExactAndNeverFails) {
  EXPECT_EQ(blob_status_from_str("STARTING"), BlobStatus::Starting);
  EXPECT_EQ(blob_status_from_str("FAILURE"), BlobStatus::Failure);
  for (std::string_view text : {"started", "UNKNOWN", "", "STARTED ", "RUNNING"}) {
    EXPECT_EQ(blob_status_from_str(text), BlobStatus::Unknown) << text;
  }
}

// Case is folded but blanks are not trimmed, so "started" is accepted while " STARTED" becomes
// Unknown. An accented letter stays accented in upper case, so it does not match the plain E of
// STOPPED.
TEST(BlobStatus, ReaderUpperCasesTheWord) {
  const std::vector<std::pair<std::string_view, BlobStatus>> table = {
      {R"("started")", BlobStatus::Started},
      {R"("Started")", BlobStatus::Started},
      {R"("STARTED")", BlobStatus::Started},
      {R"("stopping")", BlobStatus::Stopping},
      {R"("RUNNING")", BlobStatus::Unknown},
      {R"("")", BlobStatus::Unknown},
      {R"("UNKNOWN")", BlobStatus::Unknown},
      {R"(" STARTED")", BlobStatus::Unknown},
      // Full case mapping: the long s and the st ligature upper-case to plain letters.
      {"\"\u017Ftarted\"", BlobStatus::Started},
      {"\"\uFB06opped\"", BlobStatus::Stopped},
      {"\"stopp\u00E9d\"", BlobStatus::Unknown},
  };
  for (const auto& [text, status] : table) {
    auto r = read_blob_status(parse_json(text));
    // An unrecognised word still counts as a successful read, with Unknown as its value.
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, status) << text;
  }
  // A value of the wrong JSON type is an error, unlike an unknown word.
  auto number = read_blob_status(parse_json("5"));
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().display(), "invalid type: integer `5`, expected a string");
}

// The named bit comes first and the remaining bits follow as a single hex number. For 0x11, bit 0
// gives BROKEN and 0x10 is left over. With all 64 bits set, taking away bit 0 leaves
// 0xfffffffffffffffe. No bits at all give an empty text.
TEST(BlobFlags, TextForm) {
  const std::vector<std::pair<std::uint64_t, std::string_view>> table = {
      {0, ""},        {1, "BROKEN"},           {0x11, "BROKEN | 0x10"},
      {0x10, "0x10"}, {0x21, "BROKEN | 0x20"}, {~std::uint64_t{0}, "BROKEN | 0xfffffffffffffffe"},
  };
  for (const auto& [bits, text] : table) {
    const auto flags = BlobFlags::from_bits(bits);
    EXPECT_EQ(to_string(flags), text);
    // Adding plain quotes is enough to form the expected JSON, because none of these texts holds a
    // character that needs escaping.
    EXPECT_EQ(written(flags), "\"" + std::string(text) + "\"");
    // The text must parse back to the same bits, including those without a name.
    auto back = parse_blob_flags(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, flags) << text;
  }
  EXPECT_TRUE(BlobFlags::NONE.empty());
  EXPECT_EQ(BlobFlags::BROKEN.bits(), 1u);
}

// Parts are combined bitwise, so BROKEN with 0x4 gives 0x1 | 0x4 = 0x5. A wholly blank text means
// no flags, yet an empty part next to a separator is an error.
TEST(BlobFlags, ReaderAcceptsBlanksAndNamesAndRefusesBadParts) {
  const std::vector<std::pair<std::string_view, std::uint64_t>> good = {
      {"BROKEN|0x20", 0x21},
      {"  BROKEN   |   0x20  ", 0x21},
      {"NONE", 0},
      {"   ", 0},
      {"", 0},
      {"BROKEN | 0x4", 0x5},
      {"0x1", 1},
      {"NONE | BROKEN", 1},
      {"0xFF", 0xff},
      {"0x0", 0},
  };
  for (const auto& [text, bits] : good) {
    auto r = parse_blob_flags(text);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().display();
    EXPECT_EQ(r->bits(), bits) << text;
  }
  // Names are case-sensitive, and hex needs at least one digit and takes no sign. The last row is
  // 2^64, one more than 64 bits can hold, and is refused instead of wrapping to 0.
  const std::vector<std::pair<std::string_view, std::string_view>> bad = {
      {"BROKEN|", "encountered empty flag"},
      {"| BROKEN", "encountered empty flag"},
      {"BROKEN || 0x2", "encountered empty flag"},
      {"broken", "unrecognized named flag `broken`"},
      {"BROKEN | STARTED", "unrecognized named flag `STARTED`"},
      {"0xZZ", "invalid hex flag `0xZZ`"},
      {"0x", "invalid hex flag `0x`"},
      {"0x+1", "invalid hex flag `0x+1`"},
      {"0x10000000000000000", "invalid hex flag `0x10000000000000000`"},
  };
  for (const auto& [text, message] : bad) {
    auto r = parse_blob_flags(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().display(), message) << text;
  }
  // The JSON reader wants a string, so the number 1 is refused even though the text 0x1 would be a
  // valid flag.
  auto not_text = read_blob_flags(parse_json("1"));
  ASSERT_FALSE(not_text.has_value());
  EXPECT_EQ(not_text.error().display(),
            "invalid type: integer `1`, expected a string value of `|` separated flags");
}

// An absent registry id is written as an explicit null, so the key appears in both forms of the
// add options.
TEST(BlobOptions, WrittenForms) {
  EXPECT_EQ(written(AddBlobOptions{.cascade_delete = true, .registry_id = "pkg-1"}),
            R"({"cascade_delete":true,"registry_id":"pkg-1"})");
  EXPECT_EQ(written(AddBlobOptions{}), R"({"cascade_delete":false,"registry_id":null})");
  EXPECT_EQ(written(StopBlobOptions{.idempotent = false}), R"({"idempotent":false})");
  EXPECT_EQ(written(StopBlobOptions{.idempotent = true}), R"({"idempotent":true})");
}

// In an object the keys may come in either order, unknown keys are ignored and registry_id may be
// left out. An array has no names to go by, so it carries both elements in field order, with null
// standing for no id.
TEST(BlobOptions, ReadersAcceptObjectsAndArrays) {
  const std::vector<std::pair<std::string_view, AddBlobOptions>> add = {
      {R"([true,null])", {.cascade_delete = true, .registry_id = std::nullopt}},
      {R"([false,"r"])", {.cascade_delete = false, .registry_id = "r"}},
      {R"({"cascade_delete":false})", {.cascade_delete = false, .registry_id = std::nullopt}},
      {R"({"registry_id":null,"cascade_delete":true,"extra":1})",
       {.cascade_delete = true, .registry_id = std::nullopt}},
      {R"({"cascade_delete":true,"registry_id":"r"})",
       {.cascade_delete = true, .registry_id = "r"}},
  };
  for (const auto& [text, expected] : add) {
    auto r = read_add_blob_options(parse_json(text));
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().display();
    // The comparison covers both fields, so a row also fails if a field it does not mention gets a
    // value.
    EXPECT_EQ(*r, expected) << text;
  }
  auto stop = read_stop_blob_options(parse_json("[true]"));
  ASSERT_TRUE(stop.has_value());
  EXPECT_TRUE(stop->idempotent);
  auto stop_object = read_stop_blob_options(parse_json(R"({"idempotent":false})"));
  ASSERT_TRUE(stop_object.has_value());
  EXPECT_FALSE(stop_object->idempotent);
}

// Arrays are checked for length in both directions, with different messages: [true] is one element
// short and [true,null,1] has one too many. Only cascade_delete can be reported as missing from an
// add object.
TEST(BlobOptions, ReaderErrors) {
  const std::vector<std::pair<std::string_view, std::string_view>> add = {
      {"[true]", "invalid length 1, expected struct AddBlobOptions with 2 elements"},
      {"[true,null,1]", "invalid length 3, expected fewer elements in array"},
      {R"({"registry_id":"r"})", "missing field `cascade_delete`"},
      {R"({"cascade_delete":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"cascade_delete":true,"registry_id":7})",
       "invalid type: integer `7`, expected a string"},
      {R"("x")", "invalid type: string \"x\", expected struct AddBlobOptions"},
  };
  for (const auto& [text, message] : add) {
    auto r = read_add_blob_options(parse_json(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().display(), message) << text;
  }
  // The message says "1 element" here and "2 elements" for the add options, so the count affects
  // the wording. A null is a type error for idempotent and is not treated as an absent field.
  const std::vector<std::pair<std::string_view, std::string_view>> stop = {
      {"[]", "invalid length 0, expected struct StopBlobOptions with 1 element"},
      {"{}", "missing field `idempotent`"},
      {"1", "invalid type: integer `1`, expected struct StopBlobOptions"},
      {R"({"idempotent":null})", "invalid type: null, expected a boolean"},
  };
  for (const auto& [text, message] : stop) {
    auto r = read_stop_blob_options(parse_json(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().display(), message) << text;
  }
  // The daemon parses request bodies strictly, so a repeated key never reaches the reader.
  auto repeated = common::json::parse(R"({"idempotent":true,"idempotent":false})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().display(), "duplicate field `idempotent`");
}

// The second id must win, and a second build() must equal the first, which would fail if build()
// moved the id out of the builder.
TEST(BlobOptions, BuilderKeepsTheLastIdAndIsNotConsumed) {
  AddBlobOptionsBuilder builder;
  builder.registry_id("first").registry_id("second");
  const auto a = builder.build();
  EXPECT_EQ(a.registry_id, "second");
  EXPECT_FALSE(a.cascade_delete);
  EXPECT_EQ(builder.build(), a);
  EXPECT_EQ(AddBlobOptionsBuilder().build(), AddBlobOptions{});
  // The setters return references to the temporary builder, which lives until the end of this
  // statement. build() returns by value, so the result does not depend on it afterwards.
  const auto installer = AddBlobOptionsBuilder().registry_id("pkg").cascade_delete(true).build();
  EXPECT_EQ(installer, (AddBlobOptions{.cascade_delete = true, .registry_id = "pkg"}));
}

}  // namespace
}  // namespace common::objects::blob
