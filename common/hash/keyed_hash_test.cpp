#include "common/hash/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>

#include "common/hash/test_collisions.hpp"

namespace common::hash {
namespace {

// The reference vectors of SipHash-2-4 (key 00 01 .. 0f, messages 00 01 .. of each length).
TEST(KeyedHash, SipHashGivesTheReferenceValues) {
  std::uint64_t k0 = 0, k1 = 0;
  for (int i = 7; i >= 0; --i) {
    k0 = (k0 << 8) | static_cast<std::uint64_t>(i);
    k1 = (k1 << 8) | static_cast<std::uint64_t>(i + 8);
  }
  std::string message;
  for (char c = 0; c < 15; ++c) message += c;
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},
      {1, 0x74f839c593dc67fdULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash24(k0, k1, std::string_view(message).substr(0, c.length)), c.hash) << c.length;
  }
}

// Texts written to share one bucket of a table under the standard library's hash spread over a
// keyed table's buckets as any others do.
TEST(KeyedHash, TextsMadeToShareAFixedHashSpreadOverTheBuckets) {
  const auto keys = testing::keys_with_one_fixed_hash(4096);
  std::unordered_set<std::string_view> fixed(keys.begin(), keys.end());
  if (fixed.bucket_size(fixed.bucket(keys[0])) != keys.size()) {
    GTEST_SKIP() << "this standard library hashes strings another way";
  }
  std::set<std::uint64_t> hashes;
  for (const auto& key : keys) hashes.insert(keyed_hash(key));
  EXPECT_EQ(hashes.size(), keys.size());

  const KeyedViewSet keyed(keys.begin(), keys.end());
  std::size_t largest = 0;
  for (std::size_t b = 0; b < keyed.bucket_count(); ++b) {
    largest = std::max(largest, keyed.bucket_size(b));
  }
  // 4,096 texts in at least as many buckets: a fair hash puts a dozen in its fullest at most.
  EXPECT_LE(largest, 16u);
}

}  // namespace
}  // namespace common::hash
