/*
 * Reads fan speeds, running processes and utilization samples of one device through an NvmlHandle,
 * handing failures back as NvmlError. The process and sample readers call twice: first with no
 * buffer to learn the count, then with a buffer whose size is capped at kMaxRecords. The list can
 * change between the two calls, so the second call's count decides the final length.
 */
#include "daemon/core/sys_graph/objects/nvidia/device/device.hpp"

#include <algorithm>

namespace zelkd::core::sys_graph::objects::nvidia {

namespace {

// The error of a call that was given `capacity` records: an insufficient size says what it needs.
NvmlError sized(NvmlError error, unsigned int capacity, unsigned int count) {
  if (error.code() == kNvmlInsufficientSize && count > capacity) {
    return NvmlError::insufficient_size(count);
  }
  return error;
}

}  // namespace

std::expected<std::vector<unsigned int>, NvmlError> read_fan_speeds(const NvmlHandle& nvml,
                                                                    NvmlDevice device) {
  auto fans = nvml.num_fans(device);
  if (!fans) return std::unexpected(fans.error());
  // Too many fans is an error, not a shortened list; likewise one failed fan read below discards
  // the speeds gathered so far.
  if (*fans > kMaxFans) return std::unexpected(NvmlError::too_many("fans", *fans, kMaxFans));
  std::vector<unsigned int> speeds;
  for (unsigned int fan = 0; fan < *fans; ++fan) {
    auto speed = nvml.fan_speed(device, fan);
    if (!speed) return std::unexpected(speed.error());
    speeds.push_back(*speed);
  }
  return speeds;
}

std::expected<std::vector<NvmlProcessInfo>, NvmlError> read_running_processes(
    const NvmlHandle& nvml, NvmlDevice device, ProcessKind kind) {
  auto call = [&](unsigned int* count, NvmlProcessInfo* out) {
    return kind == ProcessKind::Compute ? nvml.compute_processes(device, count, out)
                                        : nvml.graphics_processes(device, count, out);
  };
  unsigned int count = 0;
  // Success with zero capacity means there is nothing to list; an insufficient size is the
  // expected answer when processes exist.
  if (auto r = call(&count, nullptr); r) {
    return std::vector<NvmlProcessInfo>{};
  } else if (r.error().code() != kNvmlInsufficientSize) {
    return std::unexpected(r.error());
  }
  // Five spare records leave room for processes that start between the calls: a count of 3
  // allocates 8. Comparing before adding keeps count + 5 from wrapping.
  const unsigned int capacity = count > kMaxRecords - 5 ? kMaxRecords : count + 5;
  std::vector<NvmlProcessInfo> records(capacity, NvmlProcessInfo{});
  count = capacity;
  if (auto r = call(&count, records.data()); !r) {
    return std::unexpected(sized(r.error(), capacity, count));
  }
  // Drops the unused spare records; the min keeps resize from appending zeroed ones.
  records.resize(std::min(count, capacity));
  return records;
}

std::expected<std::optional<std::vector<NvmlProcessSample>>, NvmlError> read_process_samples(
    const NvmlHandle& nvml, NvmlDevice device, unsigned long long since) {
  unsigned int count = 0;
  if (auto r = nvml.process_utilization(device, nullptr, &count, since); r) {
    return std::vector<NvmlProcessSample>{};
  } else if (r.error().code() == kNvmlNotFound) {
    // Not found gives nullopt, which callers can tell apart from an empty list.
    return std::nullopt;
  } else if (r.error().code() != kNvmlInsufficientSize) {
    return std::unexpected(r.error());
  }
  if (count == 0) return std::vector<NvmlProcessSample>{};
  const unsigned int capacity = std::min(count, kMaxRecords);
  std::vector<NvmlProcessSample> samples(capacity, NvmlProcessSample{});
  unsigned int returned = capacity;
  if (auto r = nvml.process_utilization(device, samples.data(), &returned, since); !r) {
    // The second call can also answer not found, and it maps to the same nullopt.
    if (r.error().code() == kNvmlNotFound) return std::nullopt;
    return std::unexpected(sized(r.error(), capacity, returned));
  }
  samples.resize(std::min(capacity, returned));
  return samples;
}

}  // namespace zelkd::core::sys_graph::objects::nvidia
