#pragma once
// The GPU management library, opened at run time (never linked): our own declarations of the few
// calls the GPU objects make, every function looked up once when the library is opened, and the
// library's return codes as errors with their fixed texts. Shared read-only by every query.
//   auto handle = NvmlHandle::open("libnvidia-ml.so.1");
//   auto count = handle->device_count();             // std::expected<unsigned, NvmlError>
//   if (!count) return Resolved::error(count.error().display());

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/traits/error_table.hpp"

namespace zelkd::core::sys_graph::objects::nvidia {

// Return codes of the library that the callers tell apart.
inline constexpr int kNvmlSuccess = 0;
inline constexpr int kNvmlNotFound = 6;
inline constexpr int kNvmlInsufficientSize = 7;

// The library's opaque device handle.
struct NvmlDeviceOpaque;
using NvmlDevice = NvmlDeviceOpaque*;

// The two rates of the utilization call, percentages.
struct NvmlUtilization {
  unsigned int gpu;
  unsigned int memory;
};

// One per-process utilization sample; the time stamp is in microseconds.
struct NvmlProcessSample {
  unsigned int pid;
  unsigned long long time_stamp;
  unsigned int sm_util;
  unsigned int mem_util;
  unsigned int enc_util;
  unsigned int dec_util;
};

// One running-process record. All bits set means "not available" in each member after the pid.
struct NvmlProcessInfo {
  unsigned int pid;
  unsigned long long used_gpu_memory;
  unsigned int gpu_instance_id;
  unsigned int compute_instance_id;
};

inline constexpr unsigned long long kNvmlValueNotAvailable = ~0ULL;
inline constexpr unsigned int kNvmlNoInstance = 0xFFFFFFFFu;

// One row per return code of the library (1 to 22, then 999), then the failures of our own.
enum class NvmlErrorKind : std::uint8_t {
  Uninitialized,
  InvalidArgument,
  NotSupported,
  NoPermission,
  AlreadyInitialized,
  NotFound,
  InsufficientSize,
  InsufficientPower,
  DriverNotLoaded,
  Timeout,
  IrqIssue,
  LibraryNotFound,
  FunctionNotFound,
  CorruptedInforom,
  GpuIsLost,
  ResetRequired,
  OperatingSystem,
  LibRmVersionMismatch,
  InUse,
  Memory,
  NoData,
  VgpuEccNotSupported,
  Unknown,
  // A code the table does not know.
  UnexpectedCode,
  // An insufficient size where the library said how much it needs.
  InsufficientSizeNeeds,
  // The opened library does not provide the function.
  SymbolMissing,
  // The library could not be opened at all.
  LibraryOpen,
  // A count the library announced is beyond what is read (what, how many, the bound).
  TooMany,
};
std::span<const common::traits::ErrorRow<NvmlErrorKind>> error_rows(NvmlErrorKind);

class NvmlError final : public common::traits::TableError<NvmlErrorKind> {
 public:
  using TableError::TableError;

  // The error of a return code other than success.
  static NvmlError from_code(int code);
  static NvmlError insufficient_size(unsigned long long needed);
  static NvmlError symbol_missing(std::string_view loader_message);
  static NvmlError library_open(std::string_view loader_message);
  // `count` things of the kind `what` announced, more than the `bound` that are read.
  static NvmlError too_many(std::string_view what, unsigned long long count, unsigned int bound);

  // The library's return code, or 0 for a failure that did not come from it.
  int code() const { return code_; }

 private:
  int code_ = 0;
};

// An opened and initialised library; shut down and closed with its last holder.
class NvmlHandle {
 public:
  NvmlHandle(const NvmlHandle&) = delete;
  NvmlHandle& operator=(const NvmlHandle&) = delete;
  NvmlHandle(NvmlHandle&& other) noexcept;
  NvmlHandle& operator=(NvmlHandle&&) = delete;
  ~NvmlHandle();

  // Opens `library` (a file name the dynamic loader searches for, or a path), looks up every
  // function once and initialises the library.
  static std::expected<NvmlHandle, NvmlError> open(const std::string& library);

  std::expected<unsigned int, NvmlError> device_count() const;
  std::expected<NvmlDevice, NvmlError> device_by_index(unsigned int index) const;
  // Text calls: the raw bytes before the first NUL of a zero-filled 96-byte buffer.
  std::expected<std::string, NvmlError> uuid(NvmlDevice device) const;
  std::expected<std::string, NvmlError> name(NvmlDevice device) const;
  std::expected<unsigned int, NvmlError> index(NvmlDevice device) const;
  std::expected<unsigned int, NvmlError> board_id(NvmlDevice device) const;
  std::expected<unsigned int, NvmlError> power_usage(NvmlDevice device) const;
  std::expected<unsigned long long, NvmlError> total_energy_consumption(NvmlDevice device) const;
  std::expected<unsigned int, NvmlError> num_fans(NvmlDevice device) const;
  std::expected<unsigned int, NvmlError> fan_speed(NvmlDevice device, unsigned int fan) const;
  // The GPU's own sensor.
  std::expected<unsigned int, NvmlError> temperature(NvmlDevice device) const;
  std::expected<NvmlUtilization, NvmlError> utilization_rates(NvmlDevice device) const;

  // The raw two-step calls: `count` in, the number of records out (or needed); `out` may be null
  // with a count of 0 to ask for the number.
  std::expected<void, NvmlError> process_utilization(NvmlDevice device, NvmlProcessSample* out,
                                                     unsigned int* count,
                                                     unsigned long long last_seen) const;
  std::expected<void, NvmlError> compute_processes(NvmlDevice device, unsigned int* count,
                                                   NvmlProcessInfo* out) const;
  std::expected<void, NvmlError> graphics_processes(NvmlDevice device, unsigned int* count,
                                                    NvmlProcessInfo* out) const;

  // The lookup of one function, by the index of the table below.
  struct Symbol {
    void* address = nullptr;
    std::string error;  // the loader's message when `address` is null
  };

 private:
  explicit NvmlHandle(void* library);
  template <typename Fn>
  std::expected<Fn*, NvmlError> function(std::size_t slot) const;

  void* library_ = nullptr;
  std::vector<Symbol> symbols_;
};

}  // namespace zelkd::core::sys_graph::objects::nvidia
