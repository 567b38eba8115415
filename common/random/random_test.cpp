/*
 * Checks the random helpers by what they hand out, since random output has no fixed value to
 * compare with. Large samples are counted per symbol or byte value and held to limits far wider
 * than chance explains, while sets catch repeats and missing values. The last test forks a process
 * and compares the bytes drawn on both sides.
 */
#include "common/random/random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <vector>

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
  // 124,000 draws give 2000 per symbol with a standard deviation near 44, so limits 400 away do
  // not trip by chance. Taking a byte modulo 62 would give the first eight symbols 5/256 of the
  // draws, about 2422, and fail.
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
  // With 2000 draws, missing one of the seven values by chance is practically impossible, so this
  // shows that both ends of the range are reachable.
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(uniform_below(1), 0u);
}

// Draws of several sizes, across many refills of the buffer: no draw repeats another, and the
// bytes cover every value about evenly.
TEST(Random, BufferedDrawsNeverRepeatAndSpreadEvenly) {
  std::set<std::vector<std::uint8_t>> seen;
  std::array<std::size_t, 256> counts{};
  std::size_t total = 0;
  const std::size_t sizes[] = {1, 13, 16, 100, 5000};
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> draw(sizes[i % 5]);
    fill_secure_buffered(draw);
    for (const std::uint8_t b : draw) ++counts[b];
    total += draw.size();
    // One-byte draws are left out because 600 of them over 256 values must repeat.
    if (draw.size() >= 13) EXPECT_TRUE(seen.insert(draw).second) << "draw " << i;
  }
  const double expected = static_cast<double>(total) / 256;
  for (std::size_t v = 0; v < counts.size(); ++v) {
    EXPECT_GT(static_cast<double>(counts[v]), expected * 0.9) << v;
    EXPECT_LT(static_cast<double>(counts[v]), expected * 1.1) << v;
  }
}

// A child forked while the buffer holds bytes must not hand out the bytes its parent will.
TEST(Random, BufferedDrawsDifferAfterAFork) {
  std::uint8_t first = 0;
  // Makes this thread's buffer hold bytes before the fork, so the child inherits a copy of them.
  fill_secure_buffered({&first, 1});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::array<std::uint8_t, 32> draw{};
    fill_secure_buffered(draw);
    const bool written = write(fds[1], draw.data(), draw.size()) == 32;
    // Leaves without running the exit handlers and stream flushes inherited from the test process.
    _exit(written ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies early ends the loop with a zero read
  // instead of blocking it.
  close(fds[1]);
  std::array<std::uint8_t, 32> from_child{};
  std::size_t got = 0;
  while (got < from_child.size()) {
    const ssize_t n = read(fds[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, from_child.size());
  std::array<std::uint8_t, 32> from_parent{};
  fill_secure_buffered(from_parent);
  EXPECT_NE(from_child, from_parent);
}

}  // namespace
}  // namespace common::random
