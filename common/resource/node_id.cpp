/*
 * Draws node ids from secure random bytes and prints them as hyphenated hex.
 */
#include "common/resource/node_id.hpp"

#include "common/random/random.hpp"

namespace common::resource {

NodeId NodeId::random() {
  NodeId id;
  common::random::fill_secure(id.bytes_);
  // Keeps the low nibble and sets the high one to 4: 0xab becomes 0x4b.
  id.bytes_[6] = static_cast<std::uint8_t>((id.bytes_[6] & 0x0f) | 0x40);
  id.bytes_[8] = static_cast<std::uint8_t>((id.bytes_[8] & 0x3f) | 0x80);
  return id;
}

std::string NodeId::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Four hyphens and 32 digits fill the 36 characters reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0f]);
  }
  return out;
}

}  // namespace common::resource
