#include "common/protocol/message_id.hpp"

#include <cstdint>
#include <limits>
#include <span>

#include "common/random/random.hpp"

namespace common::protocol::message_id {

namespace {

constexpr std::uint64_t kAlphabetSize = common::random::kAlphabet62.size();

constexpr std::uint64_t count_ids() {
  std::uint64_t n = 1;
  for (std::size_t i = 0; i < kLength; ++i) n *= kAlphabetSize;
  return n;
}

// Every id, as a number of kLength base-62 digits: 62^10 is below 2^60.
constexpr std::uint64_t kIds = count_ids();
// The draws kept: whole copies of the ids' range, about 96 % of all 64-bit values.
constexpr std::uint64_t kKeepBelow = kIds * (std::numeric_limits<std::uint64_t>::max() / kIds);

}  // namespace

std::string generate() {
  // One 64-bit draw makes the whole id: a draw below kKeepBelow is uniform modulo 62^10, so its
  // ten low base-62 digits are uniform and independent. A draw above is thrown away whole rather
  // than reduced, which would favour the low ids.
  std::uint64_t draw = 0;
  do {
    common::random::fill_secure_buffered(
        std::span(reinterpret_cast<std::uint8_t*>(&draw), sizeof draw));
  } while (draw >= kKeepBelow);
  std::string id(kLength, '\0');
  for (char& c : id) {
    c = common::random::kAlphabet62[draw % kAlphabetSize];
    draw /= kAlphabetSize;
  }
  return id;
}

}  // namespace common::protocol::message_id
