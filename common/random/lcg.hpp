#pragma once
// A small linear congruential generator for reproducible, non-secret sequences (the BLOB id
// generator walks its word pairs with it). Never use it where an id must be unguessable.

#include <cstdint>

namespace common::random {

struct Lcg {
  std::uint64_t state = 0;
  std::uint64_t multiplier = 0;
  std::uint64_t increment = 0;
  std::uint64_t modulus = 1;

  // One step: state = (multiplier * state + increment) mod modulus, wrapping in 64 bits.
  std::uint64_t next() {
    state = (multiplier * state + increment) % modulus;
    return state;
  }
};

}  // namespace common::random
