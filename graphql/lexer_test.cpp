// Token boundaries and string decoding of the lexer.

#include "graphql/lexer.hpp"

#include <gtest/gtest.h>

namespace graphql {
namespace {

// Collects kinds and values up to, but not including, the End token. A lexing error records a test
// failure with its message and ends the loop, so a broken lexer can't spin here. The bound of 1000
// is far above what the texts need.
std::vector<std::pair<TokenKind, std::string>> tokens(std::string_view text) {
  Lexer lexer(text, 1000);
  std::vector<std::pair<TokenKind, std::string>> out;
  for (;;) {
    auto t = lexer.next();
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    if (!t || t->kind == TokenKind::End) break;
    out.emplace_back(t->kind, t->value);
  }
  return out;
}

TEST(Lexer, SplitsTokensAndSkipsIgnoredText) {
  using K = TokenKind;
  // Covers a byte-order mark, a comma before the closing parenthesis and a comment ended by CRLF,
  // none of which yields a token. The minus sign and exponent stay within one Float.
  const auto got = tokens("\xEF\xBB\xBF query($a:[Int!]=-1.5e3,) # note\r\n{ ...F @x }");
  const std::vector<std::pair<TokenKind, std::string>> want = {
      {K::Name, "query"},   {K::ParenL, ""},  {K::Dollar, ""}, {K::Name, "a"},    {K::Colon, ""},
      {K::BracketL, ""},    {K::Name, "Int"}, {K::Bang, ""},   {K::BracketR, ""}, {K::Equals, ""},
      {K::Float, "-1.5e3"}, {K::ParenR, ""},  {K::BraceL, ""}, {K::Spread, ""},   {K::Name, "F"},
      {K::At, ""},          {K::Name, "x"},   {K::BraceR, ""}};
  EXPECT_EQ(got, want);
}

// Lines start after each line ending, a block string's included; columns count characters, not
// bytes, across every token of a line.
TEST(Lexer, LocationsAreOneBasedAfterEachLineEnding) {
  struct Case {
    std::string text;
    std::vector<ast::Location> locations;
  };
  const Case cases[] = {
      {"a\nb\r\nc\rd", {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
      {"ab c\t\"\xC3\xA9\" d, e", {{1, 1}, {1, 4}, {1, 6}, {1, 10}, {1, 13}}},
      {"x \"\"\"a\nbc\"\"\" y z", {{1, 1}, {1, 3}, {2, 7}, {2, 9}}},
  };
  for (const auto& c : cases) {
    Lexer lexer(c.text, 100);
    std::vector<ast::Location> locs;
    // An error also ends the loop, so it shows up as a list shorter than expected.
    for (auto t = lexer.next(); t && t->kind != TokenKind::End; t = lexer.next()) {
      locs.push_back(t->loc);
    }
    EXPECT_EQ(locs, c.locations) << c.text;
  }
}

TEST(BlockString, DedentsAndTrims) {
  struct Case {
    std::string raw;
    std::string value;
  };
  // The first line never counts towards the common indentation. A tab counts as one character: in
  // the last case the indents are 2 and 3, so 2 are removed and one space stays before c.
  const Case cases[] = {
      {"\n    Hello,\n      World!\n\n    Yours,\n      GraphQL.\n  ",
       "Hello,\n  World!\n\nYours,\n  GraphQL."},
      {"  first line keeps its indent\n    second", "  first line keeps its indent\nsecond"},
      {"", ""},
      {"\n   \n\t\n", ""},
      {"a\n\t b\n\t  c", "a\nb\n c"},
  };
  for (const auto& c : cases) EXPECT_EQ(block_string_value(c.raw), c.value) << c.raw;
}

}  // namespace
}  // namespace graphql
