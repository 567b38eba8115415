/*
 * Decodes UTF-8 one sequence at a time and builds validation, lossy conversion and text clean-up
 * for messages on that. sequence_at is the one place that judges well-formedness: the validator
 * stops at its first fault, while the lossy conversion replaces the fault and goes on after it.
 * Escaping for log lines starts from the lossy text. The white space functions match byte patterns
 * directly and do not validate.
 */
#include "common/text/utf8.hpp"

#include <cstdint>

namespace common::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The sequence starting at `pos`: its length when well-formed, else the fault it starts.
struct Sequence {
  std::size_t length = 0;
  std::optional<Utf8Fault> fault;
};

// `pos` must be below s.size(), because the lead byte is read without a bounds check. The result
// has either a nonzero length or a fault, not both.
Sequence sequence_at(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {1, std::nullopt};
  std::size_t length = 0;
  // The second byte's range is narrowed for the leads whose full range would allow overlong forms
  // (E0, F0), surrogates (ED) or code points past U+10FFFF (F4).
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Bytes 80 to C1 and F5 to FF cannot start a sequence. The fault covers just this byte, so a
    // scan resumes at the next one.
    return {0, Utf8Fault{pos, 1, false}};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // `i` counts the bytes accepted so far, which is the fault's length. E2 82 at the end of the
    // text gives length 2, truncated; E2 82 7A also gives 2, but not truncated, and leaves 7A to
    // be read afresh.
    if (pos + i >= s.size()) return {0, Utf8Fault{pos, i, true}};
    const std::uint8_t b = byte(pos + i);
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {0, Utf8Fault{pos, i, false}};
  }
  return {length, std::nullopt};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos) {
  return sequence_at(bytes, pos).length;
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Sequence seq = sequence_at(bytes, pos);
    if (seq.fault) return seq.fault;
    pos += seq.length;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !find_utf8_fault(bytes); }

std::string to_lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Sequence seq = sequence_at(bytes, pos);
    if (seq.fault) {
      out += kReplacement;
      // A fault is at least one byte long, so the loop always advances.
      pos += seq.fault->length;
    } else {
      out.append(bytes.substr(pos, seq.length));
      pos += seq.length;
    }
  }
  return out;
}

// Reads past the end give 0, which matches no pattern, so a space character cut short counts as
// none.
std::size_t unicode_space_length(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u;
  };
  const unsigned c = b(pos);
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(pos + 1) == 0x85 || b(pos + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(pos + 1) == 0x9A && b(pos + 2) == 0x80) return 3;
  if (c == 0xE2 && b(pos + 1) == 0x80) {
    const unsigned d = b(pos + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(pos + 1) == 0x81 && b(pos + 2) == 0x9F) return 3;
  if (c == 0xE3 && b(pos + 1) == 0x80 && b(pos + 2) == 0x80) return 3;
  return 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = unicode_space_length(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t n = 0;
    // Tries tails of one to three bytes and accepts one only if a space character fills it
    // exactly. For a text ending in E3 80 80, the tails 80 and 80 80 give 0 and the third gives 3.
    for (std::size_t len = 1; len <= 3 && len <= end - begin; ++len) {
      if (unicode_space_length(text, end - len) == len) {
        n = len;
        break;
      }
    }
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string path_text(const std::filesystem::path& path) {
  return escape_control_characters(path.native());
}

std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[limit] exists because the text is longer than the limit. The dots come on top of the
  // limit, so the result can be limit + 3 bytes long.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

std::string escape_control_characters(std::string_view text) {
  const std::string valid = to_lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (const char ch : valid) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass the test for below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  return out;
}

}  // namespace common::text
