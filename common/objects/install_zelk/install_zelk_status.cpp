/*
 * Renders a status as text, splitting the timestamp by integer division into seconds and
 * nanoseconds and leaving the state to its own debug_string().
 */
#include "common/objects/install_zelk/install_zelk_status.hpp"

#include <cstdint>
#include <cstdio>

namespace common::objects::install_zelk {

namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

std::int64_t nanos_since_epoch(InstallZelkStatus::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string InstallZelkStatus::debug_string() const {
  const std::int64_t ns = nanos_since_epoch(timestamp_);
  // Magnitude in unsigned arithmetic so the most negative value does not overflow.
  const std::uint64_t magnitude =
      ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  char buf[48];
  // The sign is printed apart because the quotient alone can lose it: -500,000,000 ns has 0 whole
  // seconds and must show as "-0.500000000". The %09llu keeps leading zeros, so 1 ns shows as
  // ".000000001".
  std::snprintf(buf, sizeof buf, "%s%llu.%09llu", ns < 0 ? "-" : "",
                static_cast<unsigned long long>(magnitude / kNanosPerSec),
                static_cast<unsigned long long>(magnitude % kNanosPerSec));
  return "InstallZelkStatus { timestamp: " + std::string(buf) +
         ", state: " + state_.debug_string() + " }";
}

}  // namespace common::objects::install_zelk
