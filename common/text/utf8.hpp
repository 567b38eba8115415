#pragma once
// UTF-8 checks for bytes that come from outside (files, paths, BTF names, HTTP answers): one strict
// validator (no overlong forms, surrogates or code points past U+10FFFF), a finder that says where
// and how the first fault stands, and a lossy conversion for texts that must be shown anyway.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::text {

// The first ill-formed sequence of a text.
struct Utf8Fault {
  // Where the sequence starts.
  std::size_t index = 0;
  // Its maximal ill-formed subpart (at least 1 byte): what one U+FFFD stands for.
  std::size_t length = 0;
  // The text ends inside a sequence that was well-formed up to there.
  bool truncated = false;
  bool operator==(const Utf8Fault&) const = default;
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The length of the well-formed sequence starting at `pos` (< bytes.size()), or 0 when an
// ill-formed one starts there. For scanners that check a text as they go.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos);

// Each maximal ill-formed subpart becomes one U+FFFD; valid text is returned unchanged.
std::string to_lossy_utf8(std::string_view bytes);

// The length of the Unicode White_Space character that starts at `pos` (ASCII blanks and the
// UTF-8 forms of U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000),
// or 0 when none does.
std::size_t unicode_space_length(std::string_view text, std::size_t pos);

// Unicode White_Space trimmed from both ends of a UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// A path as a message shows it: lossy UTF-8 with control characters escaped, as messages reach
// log lines.
std::string path_text(const std::filesystem::path& path);

// At most `limit` bytes of `text`, cut before a character that would not fit whole, then "..."
// when anything was left out: a name or token from outside, as an error or a log line shows it.
std::string cut_utf8(std::string_view text, std::size_t limit);

// `text` made fit for one log line: lossy UTF-8, with line breaks, tabs and every other control
// character written as an escape (\n, \r, \t, \x1b), so no outside text can start a line of its
// own.
std::string escape_control_characters(std::string_view text);

// Appends the UTF-8 form of a code point the caller has checked (at most U+10FFFF). Inline: a
// decoded record's texts are built through it one character at a time.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace common::text
