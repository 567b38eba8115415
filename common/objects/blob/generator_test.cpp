#include "common/objects/blob/generator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <vector>

#include "common/log/logger.hpp"
#include "common/objects/blob/generator_test_peer.hpp"

namespace common::objects::blob {
namespace {

constexpr std::string_view kTarget = "common::objects::blob::generator";

TEST(BlobIdGenerator, WordListsAreTheFixedSortedLists) {
  const auto adjs = BlobIdGenerator::adjectives();
  const auto ns = BlobIdGenerator::nouns();
  ASSERT_EQ(adjs.size(), 635u);
  ASSERT_EQ(ns.size(), 671u);
  EXPECT_EQ(adjs.front(), "absolute");
  EXPECT_EQ(adjs.back(), "zigzag");
  EXPECT_EQ(ns.front(), "act");
  EXPECT_EQ(ns.back(), "zone");
  EXPECT_TRUE(std::is_sorted(adjs.begin(), adjs.end()));
  EXPECT_TRUE(std::is_sorted(ns.begin(), ns.end()));
  EXPECT_EQ(std::adjacent_find(adjs.begin(), adjs.end()), adjs.end());
  EXPECT_EQ(std::adjacent_find(ns.begin(), ns.end()), ns.end());
}

// Ids already handed out depend on every word and its position, so the lists are pinned whole: an
// edit, a swap or a dropped word anywhere changes the digest of the list joined with ", ".
TEST(BlobIdGenerator, WordListsAreExactlyTheFixedWords) {
  auto digest = [](std::span<const std::string_view> words) {
    std::uint64_t h = 0xcbf29ce484222325u;
    auto mix = [&h](std::string_view s) {
      for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3u;
      }
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0) mix(", ");
      mix(words[i]);
    }
    return h;
  };
  EXPECT_EQ(digest(BlobIdGenerator::adjectives()), 0x816ad64d8cfa9c49u);
  EXPECT_EQ(digest(BlobIdGenerator::nouns()), 0x8aeabcc8de1c2089u);
  EXPECT_EQ(BlobIdGenerator::adjectives()[317], "leafy");
  EXPECT_EQ(BlobIdGenerator::nouns()[335], "make");
}

TEST(BlobIdGenerator, SeedZeroGivesTheKnownSequence) {
  BlobIdGenerator gen(0);
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"lumpy_plant", 267040}, {"exotic_winter", 418638}, {"mixed_daughter", 89262}};
  for (const auto& [id, state] : expected) {
    EXPECT_EQ(gen.generate(), id);
    EXPECT_EQ(gen.state(), state);
    EXPECT_TRUE(BlobIdGeneratorTestPeer::is_used(gen, id));
  }
  EXPECT_EQ(BlobIdGeneratorTestPeer::used_count(gen), 3u);
}

TEST(BlobIdGenerator, UsedIdIsSkippedAndItsStateConsumed) {
  BlobIdGenerator gen(0);
  gen.mark_used("lumpy_plant");
  gen.mark_used("lumpy_plant");
  EXPECT_EQ(BlobIdGeneratorTestPeer::used_count(gen), 1u);
  EXPECT_EQ(gen.generate(), "exotic_winter");
  EXPECT_EQ(gen.state(), 418638u);
  EXPECT_EQ(gen.generate(), "mixed_daughter");
}

TEST(BlobIdGenerator, RelinquishedIdCanBeGeneratedAgain) {
  // Seeded with the state of lumpy_plant, so the next state is that of exotic_winter.
  BlobIdGenerator gen(267040);
  gen.mark_used("exotic_winter");
  gen.relinquish("exotic_winter");
  EXPECT_FALSE(BlobIdGeneratorTestPeer::is_used(gen, "exotic_winter"));
  EXPECT_EQ(gen.generate(), "exotic_winter");

  BlobIdGenerator kept(267040);
  kept.mark_used("exotic_winter");
  EXPECT_EQ(kept.generate(), "mixed_daughter");
}

TEST(BlobIdGenerator, RelinquishOfUnknownIdChangesNothing) {
  BlobIdGenerator gen(0);
  gen.mark_used("lumpy_plant");
  gen.relinquish("not_used");
  gen.relinquish("lumpy");
  EXPECT_EQ(BlobIdGeneratorTestPeer::used_count(gen), 1u);
  EXPECT_TRUE(BlobIdGeneratorTestPeer::is_used(gen, "lumpy_plant"));
  EXPECT_EQ(gen.generate(), "exotic_winter");
}

TEST(BlobIdGenerator, GenerationSuffixFollowsTheCountOfIdsInUse) {
  BlobIdGenerator gen(0);
  for (std::uint64_t i = 0; i < BlobIdGenerator::kPeriod - 2; ++i)
    gen.mark_used("x" + std::to_string(i));
  // 426074 in use: the next id is still the plain pair.
  EXPECT_EQ(gen.generate(), "lumpy_plant");
  // 426075 in use: from now on ids carry generation 1.
  EXPECT_EQ(gen.generate(), "exotic_winter_1");
  EXPECT_EQ(gen.generate(), "mixed_daughter_1");
}

TEST(BlobIdGenerator, TheCycleVisitsEveryStateButTheFixedPoint) {
  EXPECT_EQ(BlobIdGenerator::id_for_state(BlobIdGenerator::kFixedPoint, 0), "irritating_zone");
  common::random::Lcg lcg{.state = 0,
                          .multiplier = BlobIdGenerator::kMultiplier,
                          .increment = BlobIdGenerator::kIncrement,
                          .modulus = BlobIdGenerator::kModulus};
  std::vector<bool> seen(BlobIdGenerator::kModulus, false);
  std::uint64_t distinct = 0;
  for (std::uint64_t i = 0; i < BlobIdGenerator::kPeriod; ++i) {
    const auto s = lcg.next();
    ASSERT_LT(s, BlobIdGenerator::kModulus);
    ASSERT_NE(s, BlobIdGenerator::kFixedPoint);
    if (!seen[s]) ++distinct;
    seen[s] = true;
  }
  EXPECT_EQ(distinct, BlobIdGenerator::kPeriod);
  EXPECT_EQ(lcg.state, 0u) << "the cycle closes after exactly one period";

  // The fixed point maps onto itself, which is why the generator must not stay there.
  lcg.state = BlobIdGenerator::kFixedPoint;
  EXPECT_EQ(lcg.next(), BlobIdGenerator::kFixedPoint);
}

TEST(BlobIdGenerator, FixedPointSeedStillYieldsFreshIds) {
  for (std::uint64_t seed :
       {BlobIdGenerator::kFixedPoint, BlobIdGenerator::kFixedPoint + BlobIdGenerator::kModulus}) {
    BlobIdGenerator gen(seed);
    std::vector<std::string> ids;
    for (int i = 0; i < 50; ++i) ids.push_back(gen.generate());
    // Moved onto the cycle as if seeded with 0.
    EXPECT_EQ(ids[0], "lumpy_plant");
    EXPECT_EQ(ids[1], "exotic_winter");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "irritating_zone"), 0);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_NE(gen.state(), BlobIdGenerator::kFixedPoint);
  }
}

TEST(BlobIdGenerator, ExhaustedGenerationFallsBackToTheNextOne) {
  common::log::CaptureSink capture;
  BlobIdGenerator gen(0);
  // Every generation-1 id of the cycle in use: 426076 ids, so the current generation is 1 and none
  // of its ids is free.
  for (std::uint64_t s = 0; s < BlobIdGenerator::kModulus; ++s) {
    if (s != BlobIdGenerator::kFixedPoint) gen.mark_used(BlobIdGenerator::id_for_state(s, 1));
  }
  ASSERT_EQ(BlobIdGeneratorTestPeer::used_count(gen), BlobIdGenerator::kPeriod);
  const auto id = gen.generate();
  EXPECT_TRUE(id.ends_with("_2")) << id;
  EXPECT_EQ(BlobIdGeneratorTestPeer::used_count(gen), BlobIdGenerator::kPeriod + 1);
  const auto lines = capture.lines(kTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "Every BLOB id of generation 1 is in use. Drawing from generation 2.");
}

TEST(BlobIdGenerator, NegativeClockSeedsWithZeroAndWarns) {
  common::log::CaptureSink capture;
  EXPECT_EQ(BlobIdGenerator::seed_from_unix_time(1'700'000'000), 1'700'000'000u);
  EXPECT_TRUE(capture.lines(kTarget).empty());
  EXPECT_EQ(BlobIdGenerator::seed_from_unix_time(-1), 0u);
  const auto lines = capture.lines(kTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].message,
            "Seeding the LCG with 0 because the Unix timestamp on this system is negative.");
}

TEST(BlobIdGenerator, DefaultSeedIsTheClock) {
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  BlobIdGenerator gen;
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_GE(gen.state(), before);
  EXPECT_LE(gen.state(), after);
  EXPECT_EQ(BlobIdGeneratorTestPeer::used_count(gen), 0u);
}

}  // namespace
}  // namespace common::objects::blob
