#pragma once
// For tests: texts that all share one value of the standard library's string hash. That hash has
// a fixed seed and, on 16 bytes, two block steps that can be undone, so a document could be
// written offline with any number of such texts, each landing in the same bucket of a table that
// hashes them that way. The first 8 bytes of text i are "key." with i after them, little-endian.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace common::hash::testing {

inline std::vector<std::string> keys_with_one_fixed_hash(std::size_t count) {
  constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
  std::uint64_t inverse = kMul;  // Newton's iteration for the inverse modulo 2^64
  for (int i = 0; i < 6; ++i) inverse *= 2 - kMul * inverse;
  const auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };
  const auto block = [&](std::uint64_t x) { return shift_mix(x * kMul) * kMul; };
  const auto unblock = [&](std::uint64_t y) { return shift_mix(y * inverse) * inverse; };
  const std::uint64_t start = 0xc70f6907ULL ^ (16 * kMul);
  constexpr std::uint64_t kMiddle = 0x0123456789abcdefULL;
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t first = 0x2e79656b00000000ULL | i;
    const std::uint64_t second = unblock(kMiddle ^ ((start ^ block(first)) * kMul));
    std::string key(16, '\0');
    std::memcpy(key.data(), &first, 8);
    std::memcpy(key.data() + 8, &second, 8);
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace common::hash::testing
