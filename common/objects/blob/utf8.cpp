/*
 * Both public functions walk the bytes from the front and let one decoder judge the sequence at
 * the current position. The check stops at the first bad sequence; the lossy copy writes a
 * replacement for it and goes on behind the bad prefix.
 */
#include "common/objects/blob/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace common::objects::blob {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at `pos`, or 0 when it is invalid; `*consumed` is then the length
// of the maximal invalid prefix (at least 1) that one replacement character stands for.
std::size_t valid_sequence(std::string_view s, std::size_t pos, std::size_t* consumed) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(pos);
  *consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After E0 a second byte below A0 would be an overlong form of a code point under 0x800; after
    // ED one above 9F would encode a surrogate.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= s.size()) return 0;
    const std::uint8_t b = byte(pos + i);
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    // For E2 82 41 this returns at i = 2 with *consumed at 2, so one replacement stands for E2 82
    // and 41 is decoded afresh as "A".
    if (b < min || b > max) return 0;
    *consumed = i + 1;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t n = valid_sequence(bytes, pos, &consumed);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string to_lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t n = valid_sequence(bytes, pos, &consumed);
    if (n == 0) {
      out += kReplacement;
      pos += consumed;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

}  // namespace common::objects::blob
