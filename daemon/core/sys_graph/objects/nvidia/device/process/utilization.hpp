#pragma once
// How long the GPU's engines have been busy for one process: three durations built up from the
// library's per-process utilization samples, each sample a percentage of the time it covers.
//   Times t;
//   t.accumulate(sample, 1'000'000);   // 50 % SM over one second: sm grows by 0.5 s
//   t.sm.nanoseconds();                // 500000000, or nothing past 2^64 - 1 ns

#include <cstdint>
#include <optional>

#include "daemon/core/sys_graph/objects/nvidia/nvml_handle.hpp"

namespace zelkd::core::sys_graph::objects::nvidia {

// Whole seconds and the nanoseconds below one second. Saturates at the largest number of seconds
// instead of wrapping.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  void add_nanoseconds(std::uint64_t ns);
  // The whole duration in nanoseconds; nothing when that does not fit in 64 bits.
  std::optional<std::uint64_t> nanoseconds() const;
  bool operator==(const Duration&) const = default;
};

struct Times {
  Duration sm;
  Duration enc;
  Duration dec;

  // Adds utilization x elapsed x 10 ns to each engine's duration (a percentage of the elapsed
  // microseconds, in nanoseconds); a product past 64 bits counts as the largest 64-bit number.
  // The memory utilization is not used.
  void accumulate(const NvmlProcessSample& sample, std::uint64_t elapsed_us);
  bool operator==(const Times&) const = default;
};

}  // namespace zelkd::core::sys_graph::objects::nvidia
