#pragma once
// The reads behind the GPU device fields that take more than one library call: the fan speeds, the
// running-process lists and the per-process utilization samples. Each answers the library's error
// as it came; nothing is cached.
//   auto fans = read_fan_speeds(*nvml, device);   // std::expected<std::vector<unsigned>, ...>

#include <expected>
#include <optional>
#include <vector>

#include "daemon/core/sys_graph/objects/nvidia/nvml_handle.hpp"

namespace zelkd::core::sys_graph::objects::nvidia {

// The most records one list read allocates room for, whatever count the library announces; a
// larger list fails with the library's insufficient-size error instead of a huge allocation.
inline constexpr unsigned int kMaxRecords = 1u << 16;

// The most GPUs and the most fans of one GPU that are read: a count beyond them (a driver that
// answers garbage) fails the field instead of looping over billions of library calls.
inline constexpr unsigned int kMaxDevices = 256;
inline constexpr unsigned int kMaxFans = 64;

// One speed per fan, fan 0 first; the first fan that cannot be read fails the whole list.
std::expected<std::vector<unsigned int>, NvmlError> read_fan_speeds(const NvmlHandle& nvml,
                                                                    NvmlDevice device);

enum class ProcessKind { Compute, Graphics };
// The running processes in the library's order: a counting call, then a call with room for five
// more than counted, for processes started in between.
std::expected<std::vector<NvmlProcessInfo>, NvmlError> read_running_processes(
    const NvmlHandle& nvml, NvmlDevice device, ProcessKind kind);

// The samples newer than `since`, in the library's order; nothing when the library has none newer
// (its not-found answer).
std::expected<std::optional<std::vector<NvmlProcessSample>>, NvmlError> read_process_samples(
    const NvmlHandle& nvml, NvmlDevice device, unsigned long long since);

}  // namespace zelkd::core::sys_graph::objects::nvidia
