#pragma once
// Random identifiers: a cryptographically strong source (the kernel's getrandom) drawing uniformly
// from the 62-character alphabet that message ids, tickets, login codes and stage file names share.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common::random {

// Digits 1 to 9, then 0, then a to z, then A to Z. The order is part of the protocol.
inline constexpr std::string_view kAlphabet62 =
    "1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Fills `out` from the kernel's random source. Aborts the process if the kernel cannot supply
// randomness, since no caller could continue safely with predictable ids.
void fill_secure(std::span<std::uint8_t> out);

// The same bytes from the same source, read from the kernel a few kilobytes at a time into a
// buffer per thread: for callers that draw a few bytes very often (message ids), where one system
// call per draw would cost more than the rest of their work. A forked child never reuses bytes its
// parent had buffered.
void fill_secure_buffered(std::span<std::uint8_t> out);

// A uniformly random value in [0, bound) (bound > 0), without modulo bias.
std::uint64_t uniform_below(std::uint64_t bound);

// `length` characters drawn uniformly and independently from `alphabet` (not empty).
std::string random_string(std::size_t length, std::string_view alphabet = kAlphabet62);

}  // namespace common::random
