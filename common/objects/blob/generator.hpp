#pragma once
// BLOB ids ("lumpy_plant"): an adjective and a noun drawn by a clock-seeded LCG, with the set of
// ids in use so no two BLOBs share one. The BLOB store owns one generator and gives it exclusive
// access; the generator itself takes no locks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/random/lcg.hpp"

namespace common::objects::blob {

class BlobIdGenerator {
 public:
  static constexpr std::uint64_t kMultiplier = 1664525;
  static constexpr std::uint64_t kIncrement = 1013904223;
  // The largest prime not above 635 * 671, so a state maps to exactly one word pair.
  static constexpr std::uint64_t kModulus = 426077;
  // The one state the step maps onto itself; every other state lies on a single cycle.
  static constexpr std::uint64_t kFixedPoint = 425741;
  // Length of that cycle.
  static constexpr std::uint64_t kPeriod = 426076;
  static constexpr std::string_view kSeparator = "_";

  // Seeded with the current Unix time in whole seconds.
  BlobIdGenerator();
  explicit BlobIdGenerator(std::uint64_t seed);

  // The seed for a Unix time: the time itself, or 0 (with a warning) for a clock before 1970.
  static std::uint64_t seed_from_unix_time(std::int64_t secs);

  // A new id that is not in use; it is in use afterwards. Always ends.
  std::string generate();
  void mark_used(std::string id);
  // Frees an id so it may be generated again; an id not in use is ignored.
  void relinquish(std::string_view id);

  std::uint64_t state() const { return lcg_.state; }

  // The id a state stands for, with the generation suffix for `generation` > 0.
  static std::string id_for_state(std::uint64_t state, std::uint64_t generation);

  static std::span<const std::string_view> adjectives();
  static std::span<const std::string_view> nouns();

 private:
  friend struct BlobIdGeneratorTestPeer;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::uint64_t step();

  std::unordered_set<std::string, Hash, std::equal_to<>> used_;
  common::random::Lcg lcg_;
};

}  // namespace common::objects::blob
