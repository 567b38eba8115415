#include "common/objects/blob/generator.hpp"

#include <chrono>

#include "common/log/logger.hpp"

namespace common::objects::blob {
namespace {

constexpr std::string_view kLogTarget = "common::objects::blob::generator";

std::int64_t unix_time_now() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

BlobIdGenerator::BlobIdGenerator() : BlobIdGenerator(seed_from_unix_time(unix_time_now())) {}

BlobIdGenerator::BlobIdGenerator(std::uint64_t seed)
    : lcg_{.state = seed, .multiplier = kMultiplier, .increment = kIncrement, .modulus = kModulus} {
}

std::uint64_t BlobIdGenerator::seed_from_unix_time(std::int64_t secs) {
  if (secs < 0) {
    common::log::get(kLogTarget)
        ->warn("Seeding the LCG with 0 because the Unix timestamp on this system is negative.");
    return 0;
  }
  return static_cast<std::uint64_t>(secs);
}

std::uint64_t BlobIdGenerator::step() {
  const std::uint64_t s = lcg_.next();
  if (s != kFixedPoint) return s;
  // Only a seed can lead here (no state on the cycle maps to the fixed point), and the LCG would
  // then stay put forever. Continue on the cycle as if seeded with 0.
  lcg_.state = 0;
  return lcg_.next();
}

std::string BlobIdGenerator::id_for_state(std::uint64_t state, std::uint64_t generation) {
  const auto adjs = adjectives();
  const auto ns = nouns();
  state %= kModulus;
  std::string id;
  id.reserve(32);
  id += adjs[state % adjs.size()];
  id += kSeparator;
  id += ns[state / adjs.size()];
  if (generation > 0) {
    id += kSeparator;
    id += std::to_string(generation);
  }
  return id;
}

std::string BlobIdGenerator::generate() {
  // Every id of one generation can be in use at once only after ids of an earlier generation were
  // relinquished. A whole cycle without a free id proves that, and the next generation's ids are
  // tried instead so that this always ends.
  std::uint64_t extra_generation = 0;
  std::uint64_t misses = 0;
  for (;;) {
    const std::uint64_t s = step();
    const std::uint64_t generation = (used_.size() + 1) / kPeriod + extra_generation;
    std::string id = id_for_state(s, generation);
    if (!used_.contains(id)) {
      used_.insert(id);
      return id;
    }
    if (++misses >= kPeriod) {
      common::log::get(kLogTarget)
          ->warn("Every BLOB id of generation {} is in use. Drawing from generation {}.",
                 generation, generation + 1);
      ++extra_generation;
      misses = 0;
    }
  }
}

void BlobIdGenerator::mark_used(std::string id) { used_.insert(std::move(id)); }

void BlobIdGenerator::relinquish(std::string_view id) {
  if (auto it = used_.find(id); it != used_.end()) used_.erase(it);
}

}  // namespace common::objects::blob
