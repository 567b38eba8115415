/*
 * Checks the TOML mapping by parsing short documents and comparing what comes out: records, fault
 * texts, syntax failures and the JSON form of a table. Record cases go from `parse` to the node
 * under a key, then through `read` with a visitor that stores the fields, then `require` for what
 * was absent. Nodes are read while the parsed table that owns them is still alive.
 */
#include "common/toml_map/toml_map.hpp"

#include <gtest/gtest.h>

namespace common::toml_map {
namespace {

struct Info {
  std::string name;
  std::string object;
};

std::expected<Info, Error> read_info(const ::toml::node& n) {
  // The order of the names sets the indices used below: 0 is `name` and 1 is `object`, both in the
  // visitor and in `require`.
  RecordReader r("ParsedInfo", {"name", "object"});
  Info info;
  auto ok = r.read(n, [&](std::size_t field, const ::toml::node& v) -> std::expected<void, Error> {
    auto s = read_string(v);
    if (!s) return std::unexpected(s.error());
    (field == 0 ? info.name : info.object) = *s;
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  // Runs after `read`, since presence is answered from the fields seen there. A table holding only
  // `name` gets through `read` and fails here with "missing field `object`".
  if (auto req = r.require({0, 1}); !req) return std::unexpected(req.error());
  return info;
}

TEST(TomlMap, RecordFormsAndErrors) {
  struct Case {
    const char* doc;
    const char* expected;  // "ok" or the error text
  } cases[] = {
      {"[info]\nname = \"n\"\nobject = \"o\"\nextra = 1\n", "ok"},
      {"info = [\"n\", \"o\"]\n", "ok"},
      {"[info]\nname = \"n\"\n", "missing field `object`"},
      {"[info]\nname = 5\nobject = \"o\"\n", "invalid type: integer, expected a string"},
      {"info = [\"n\"]\n", "invalid length 1, expected struct ParsedInfo with 2 elements"},
      {"info = [\"n\", \"o\", \"x\"]\n", "invalid length 3, expected fewer elements in array"},
      {"info = \"n\"\n", "invalid type: string, expected struct ParsedInfo"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.doc);
    ASSERT_TRUE(doc) << c.doc << doc.error().display();
    auto info = read_info(*doc->get("info"));
    if (std::string_view(c.expected) == "ok") {
      ASSERT_TRUE(info) << c.doc << info.error().display();
      EXPECT_EQ(info->name, "n");
      EXPECT_EQ(info->object, "o");
    } else {
      ASSERT_FALSE(info) << c.doc;
      EXPECT_EQ(info.error().display(), c.expected);
    }
  }
}

TEST(TomlMap, OneFieldRecordNamesOneElement) {
  auto doc = parse("auth = []\n");
  ASSERT_TRUE(doc);
  // The array is empty and the record has one field, so the text must say "1 element", where the
  // two-field record above says "2 elements".
  RecordReader r("Auth", {"key"});
  auto read =
      r.read(*doc->get("auth"),
             [](std::size_t, const ::toml::node&) -> std::expected<void, Error> { return {}; });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "invalid length 0, expected struct Auth with 1 element");
}

TEST(TomlMap, DuplicateKeysAndSyntaxErrorsFailTheDocument) {
  EXPECT_FALSE(parse("a = 1\na = 2\n"));
  EXPECT_FALSE(parse("[t]\n[t]\n"));
  // The value is missing on the first line. Only that position is checked, not the parser's own
  // wording.
  auto bad = parse("a = \n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().display().find("line 1"), std::string::npos);
}

TEST(TomlMap, ValuesConvertToJson) {
  auto doc = parse(
      "[opts]\nsize = 4096\nratio = 0.5\nname = \"x\"\non = true\nlist = [1, 2]\n[opts.sub]\nk = "
      "\"v\"\n");
  ASSERT_TRUE(doc);
  auto j = to_json(*doc->get("opts"));
  EXPECT_EQ(j["size"], 4096);
  EXPECT_EQ(j["ratio"], 0.5);
  EXPECT_EQ(j["name"], "x");
  EXPECT_EQ(j["on"], true);
  EXPECT_EQ(j["list"], common::json::Value::parse("[1,2]"));
  EXPECT_EQ(j["sub"]["k"], "v");
}

}  // namespace
}  // namespace common::toml_map
