/*
 * Checks the hasher against known digests, plain and keyed, and then checks that the way the input
 * is cut into updates doesn't change the result. Both tests take their bytes from vector_input()
 * and their expected digests from kVectors.
 */
#include "common/hash/blake3_hasher.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace common::hash {
namespace {

// The official vectors' input: byte i is i % 251. Expected digests were produced by the independent
// reference implementation, and the lengths cross chunk (1024) and SIMD batch boundaries.
struct Vector {
  std::size_t length;
  const char* hash;
  const char* keyed_hash;
};
// The incremental test picks its row by index, so a row added or moved before the last one breaks
// it.
constexpr Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
     "54fdabf387342d85ad8311a51ec4cd1bd4a78c7ea9ec9a1c465464e81d8a63e8"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213",
     "7f94672fbcb107e1087704c3bafe3880317fee34738758723a0fa15da6de1ada"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11",
     "3ad6dc94df9e47a59233ece143c9c4b6b6dc172485048fddd4a8b54ec691f0b3"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7",
     "07a46d7341f51f836fcb3affdfab7c279c20f45826094e5f80cebb5f2d92a767"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444",
     "2ea8cf5e1a4388f4936b15b93005eddb1812e4a566923ad4cf64b16f84a61095"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3",
     "5e00d87347f2a7afa5ac9d949b3361eced27ee9a2fd56d5feba77815cd2fc1c8"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b",
     "4215ffe4555496fdf59fd976f0a6bef90de196f3679a7cb6d54b89316df70eb9"},
    {31745, "5c80ce0c3bbe9a6f432a1c6c2ccbde45923d23249386988a30f512d23919eb98",
     "5c42566839b534d82b1c80c25b583c69561e6698306d5b4912c26823b2cac6a4"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085",
     "656096d83d2d3da06bace46c2fa3f5c7dd01f26c701c03112f351907f4fe72c2"},
};

// The period of 251 doesn't divide the chunk size, so neighbouring chunks differ: 1024 = 4 * 251 +
// 20, and the second chunk starts with byte 20, not 0. Chunks swapped or read twice would
// therefore show in the digest.
std::vector<std::uint8_t> vector_input(std::size_t length) {
  std::vector<std::uint8_t> input(length);
  for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
  return input;
}

TEST(Blake3, OfficialVectorsPlainAndKeyed) {
  std::array<std::uint8_t, 32> key{};
  const std::string_view key_text = "whats the Elephant and Castle for";
  // The key is exactly 32 bytes, so the text's 33rd character, the final "r", is left out.
  std::copy_n(key_text.begin(), 32, key.begin());
  for (const auto& v : kVectors) {
    const auto input = vector_input(v.length);
    Blake3Hasher plain;
    plain.update(input);
    EXPECT_EQ(plain.finalize_hex(), v.hash) << "length " << v.length;
    Blake3Hasher keyed(key);
    keyed.update(input);
    EXPECT_EQ(keyed.finalize_hex(), v.keyed_hash) << "length " << v.length;
  }
}

TEST(Blake3, IncrementalUpdatesMatchOneShot) {
  const auto input = vector_input(102400);
  // Uneven pieces, as a download delivers them.
  for (std::size_t piece : {1u, 7u, 1000u, 4097u, 65536u}) {
    // A new hasher for each piece size, since bytes fed earlier stay in the state.
    Blake3Hasher h;
    for (std::size_t pos = 0; pos < input.size(); pos += piece) {
      // The last piece is cut to what is left: pieces of 65536 give one full update and one of
      // 36864.
      h.update(std::span(input).subspan(pos, std::min(piece, input.size() - pos)));
    }
    // Row 8 is the one for 102400 bytes, the length of the input above; the two must change
    // together.
    EXPECT_EQ(h.finalize_hex(), kVectors[8].hash) << "piece " << piece;
  }
}

}  // namespace
}  // namespace common::hash
