#include "common/protocol/message_id.hpp"

#include <array>
#include <cstdint>

#include "common/random/random.hpp"

namespace common::protocol::message_id {

std::string generate() {
  std::string id;
  id.reserve(kLength);
  // Eight fifths of the length per batch: six bits a byte, values 62 and 63 thrown away, so each
  // character is uniform over the alphabet.
  std::array<std::uint8_t, kLength * 8 / 5> batch{};
  while (id.size() < kLength) {
    common::random::fill_secure_buffered(batch);
    for (const std::uint8_t byte : batch) {
      const unsigned value = byte & 0x3Fu;
      if (value >= common::random::kAlphabet62.size()) continue;
      id.push_back(common::random::kAlphabet62[value]);
      if (id.size() == kLength) break;
    }
  }
  return id;
}

}  // namespace common::protocol::message_id
