#include "common/text/utf8.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace common::text {

void PrintTo(const Utf8Fault& f, std::ostream* os) {
  *os << "{index " << f.index << ", length " << f.length << (f.truncated ? ", truncated}" : "}");
}

namespace {

using namespace std::string_literals;

TEST(Utf8, WellFormedTextIsValidAndKeptAsIs) {
  const std::string cases[] = {
      ""s,
      "plain ascii"s,
      "nul \0 inside"s,
      "\x7F"s,              // U+007F, last one-byte form
      "\xC2\x80"s,          // U+0080, first two-byte form
      "\xDF\xBF"s,          // U+07FF
      "\xE0\xA0\x80"s,      // U+0800, first three-byte form
      "\xED\x9F\xBF"s,      // U+D7FF, just below the surrogates
      "\xEE\x80\x80"s,      // U+E000, just above them
      "\xEF\xBF\xBF"s,      // U+FFFF
      "\xF0\x90\x80\x80"s,  // U+10000, first four-byte form
      "\xF4\x8F\xBF\xBF"s,  // U+10FFFF, the last code point
      "caf\xC3\xA9 \xF0\x9F\x94\x91"s,
  };
  for (const auto& text : cases) {
    EXPECT_TRUE(is_valid_utf8(text)) << testing::PrintToString(text);
    EXPECT_EQ(find_utf8_fault(text), std::nullopt) << testing::PrintToString(text);
    EXPECT_EQ(to_lossy_utf8(text), text) << testing::PrintToString(text);
  }
}

// Each case: the text, its first fault, and the lossy form where every maximal ill-formed subpart
// became one U+FFFD (shown as "#" here and expanded below).
// The encoder at each length's first and last code point: its bytes, and what the validator says.
TEST(Utf8, CodePointsAreAppendedInTheirShortestForm) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'\0', "\0"s},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [cp, bytes] : cases) {
    std::string out = "a";
    append_utf8(out, cp);
    EXPECT_EQ(out, "a" + bytes) << static_cast<std::uint32_t>(cp);
    EXPECT_TRUE(is_valid_utf8(out)) << static_cast<std::uint32_t>(cp);
  }
}

// A scanner's step: the length of the sequence at a position, 0 where an ill-formed one starts.
TEST(Utf8, SequenceLengthAtAPosition) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"a", 1},        {"\xC3\xA9", 2},     {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80", 4},
      {"\xC0\xAF", 0}, {"\xE0\x80\xAF", 0}, {"\xED\xA0\x80", 0}, {"\xF4\x90\x80\x80", 0},
      {"\xE2\x82", 0}, {"\x80", 0},
  };
  for (const auto& [text, length] : cases) {
    EXPECT_EQ(utf8_sequence_length("x" + text + "y", 1), length) << testing::PrintToString(text);
  }
}

TEST(Utf8, IllFormedTextIsFoundAndReplacedByMaximalSubpart) {
  struct Case {
    const char* name;
    std::string text;
    Utf8Fault fault;
    std::string lossy;
  } cases[] = {
      {"lone continuation", "a\x80z"s, {1, 1, false}, "a#z"},
      {"two continuations", "\x80\xBF"s, {0, 1, false}, "##"},
      {"C0 lead (overlong)", "\xC0\xAF"s, {0, 1, false}, "##"},
      {"C1 lead (overlong)", "\xC1\xBF"s, {0, 1, false}, "##"},
      {"overlong three-byte", "\xE0\x80\xAF"s, {0, 1, false}, "###"},
      {"overlong four-byte", "\xF0\x80\x80\xAF"s, {0, 1, false}, "####"},
      {"high surrogate", "\xED\xA0\x80"s, {0, 1, false}, "###"},
      {"low surrogate", "x\xED\xBF\xBF"s, {1, 1, false}, "x###"},
      {"past U+10FFFF", "\xF4\x90\x80\x80"s, {0, 1, false}, "####"},
      {"F5 lead", "\xF5\x80\x80\x80"s, {0, 1, false}, "####"},
      {"FE and FF", "\xFE\xFF"s, {0, 1, false}, "##"},
      {"truncated two-byte at end", "ab\xC3"s, {2, 1, true}, "ab#"},
      {"truncated three-byte at end", "a\xE2\x82"s, {1, 2, true}, "a#"},
      {"truncated four-byte at end", "\xF0\x9F\x98"s, {0, 3, true}, "#"},
      {"truncated inside text", "\xE2\x82z"s, {0, 2, false}, "#z"},
      {"second byte after a good prefix", "\xF0\x9F\x41"s, {0, 2, false}, "#A"},
      {"third byte after a good prefix", "\xF0\x9F\x98\x41"s, {0, 3, false}, "#A"},
      // The example the Unicode standard gives for the maximal-subpart practice.
      {"mixed",
       "a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d"s,
       {1, 3, false},
       "a###b#c##d"},
      {"fault after valid multibyte", "\xC3\xA9\xFF"s, {2, 1, false}, "\xC3\xA9#"},
  };
  for (auto& c : cases) {
    std::string expected;
    for (char ch : c.lossy) {
      if (ch == '#') {
        expected += "\xEF\xBF\xBD";
      } else {
        expected += ch;
      }
    }
    EXPECT_FALSE(is_valid_utf8(c.text)) << c.name;
    EXPECT_EQ(find_utf8_fault(c.text), c.fault) << c.name;
    EXPECT_EQ(to_lossy_utf8(c.text), expected) << c.name;
    EXPECT_TRUE(is_valid_utf8(to_lossy_utf8(c.text))) << c.name;
  }
}

TEST(Utf8, UnicodeWhiteSpaceIsTrimmedFromBothEnds) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t\n\v\f\rx y\n", "x y"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80", "x"},                      // U+0085, U+00A0, U+1680
      {"\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+2000, U+200A, U+2028/9
      {"\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},              // U+202F, U+205F, U+3000
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                          // U+200B is not White_Space
      {"\xC2 x", "\xC2 x"},                                        // a broken sequence stays
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_unicode_space(text), trimmed) << text;
  EXPECT_EQ(unicode_space_length("a\xC2\xA0", 1), 2u);
  EXPECT_EQ(unicode_space_length("a\xC2", 1), 0u);
}

// A cut never splits a character: it ends before one that would not fit whole, and says that
// something was left out.
TEST(Utf8, ACutEndsOnACharacterBoundary) {
  struct Case {
    std::string_view text;
    std::size_t limit;
    std::string_view cut;
  };
  const Case cases[] = {
      {"short", 8, "short"},
      {"exactly8", 8, "exactly8"},
      {"longer than that", 6, "longer..."},
      {"ab\xC3\xA9"
       "cd",
       3, "ab..."},  // the limit falls inside U+00E9
      {"ab\xC3\xA9"
       "cd",
       4, "ab\xC3\xA9..."},         // it fits whole
      {"\xE2\x82\xACx", 2, "..."},  // nothing whole fits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_utf8(c.text, c.limit), c.cut) << c.text << " at " << c.limit;
  }
}

}  // namespace
}  // namespace common::text
