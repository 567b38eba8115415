#include "common/random/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>

namespace common::random {
namespace {

TEST(Random, AlphabetIsTheProtocolOrder) {
  ASSERT_EQ(kAlphabet62.size(), 62u);
  EXPECT_EQ(kAlphabet62.substr(0, 10), "1234567890");
  EXPECT_EQ(kAlphabet62[10], 'a');
  EXPECT_EQ(kAlphabet62[36], 'A');
  EXPECT_EQ(std::set<char>(kAlphabet62.begin(), kAlphabet62.end()).size(), 62u);
}

TEST(Random, StringsUseOnlyTheAlphabetAndCoverItEvenly) {
  constexpr std::size_t kDraws = 62 * 2000;
  std::array<std::size_t, 256> counts{};
  const auto s = random_string(kDraws);
  ASSERT_EQ(s.size(), kDraws);
  for (unsigned char c : s) ++counts[c];
  for (char c : kAlphabet62) {
    // Expected 2000 each; a biased or truncated draw leaves some symbols far off.
    EXPECT_GT(counts[static_cast<unsigned char>(c)], 1600u) << c;
    EXPECT_LT(counts[static_cast<unsigned char>(c)], 2400u) << c;
  }
  std::size_t outside = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (kAlphabet62.find(static_cast<char>(i)) == std::string_view::npos) outside += counts[i];
  }
  EXPECT_EQ(outside, 0u);
  EXPECT_NE(random_string(16), random_string(16));
}

TEST(Random, UniformBelowStaysInRange) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto v = uniform_below(7);
    ASSERT_LT(v, 7u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(uniform_below(1), 0u);
}

}  // namespace
}  // namespace common::random
