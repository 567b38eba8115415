/*
 * Turns utilization samples into busy time with arithmetic that stops at the 64-bit maximum.
 * Times::accumulate scales each percentage to nanoseconds and passes it to
 * Duration::add_nanoseconds, which carries full seconds; Duration::nanoseconds joins both parts
 * again.
 */
#include "daemon/core/sys_graph/objects/nvidia/device/process/utilization.hpp"

#include <limits>

namespace zelkd::core::sys_graph::objects::nvidia {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kMax : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kMax : out;
}

}  // namespace

void Duration::add_nanoseconds(std::uint64_t ns) {
  seconds = saturating_add(seconds, ns / kNanosPerSecond);
  // With nanos below one second, the sum stays under two seconds and one carry is enough: 0.7 s
  // plus 0.6 s leaves 300000000 and adds 1 to seconds.
  std::uint64_t sub = std::uint64_t{nanos} + ns % kNanosPerSecond;
  if (sub >= kNanosPerSecond) {
    sub -= kNanosPerSecond;
    seconds = saturating_add(seconds, 1);
  }
  nanos = static_cast<std::uint32_t>(sub);
}

std::optional<std::uint64_t> Duration::nanoseconds() const {
  // 128 bits hold even the largest seconds count times 10^9, so the range check sees the true
  // total.
  const unsigned __int128 total = static_cast<unsigned __int128>(seconds) * kNanosPerSecond + nanos;
  if (total > kMax) return std::nullopt;
  return static_cast<std::uint64_t>(total);
}

void Times::accumulate(const NvmlProcessSample& sample, std::uint64_t elapsed_us) {
  const std::uint64_t span = saturating_mul(elapsed_us, 10);
  sm.add_nanoseconds(saturating_mul(sample.sm_util, span));
  enc.add_nanoseconds(saturating_mul(sample.enc_util, span));
  dec.add_nanoseconds(saturating_mul(sample.dec_util, span));
}

}  // namespace zelkd::core::sys_graph::objects::nvidia
