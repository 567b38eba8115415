/*
 * Loads the NVML shared library at run time and exposes its C functions as typed calls that return
 * std::expected. Opening a handle runs dlopen, looks up every name in a fixed table, then calls
 * the init function; the query methods fetch a pointer by slot, call it and turn a failing return
 * code into an NvmlError. A missing symbol is kept in the table with the loader's message and
 * surfaces only when a method needs it, so an older library stays usable for the rest. The handle
 * owns the library: destruction shuts NVML down first and unloads it second.
 */
#include "daemon/core/sys_graph/objects/nvidia/nvml_handle.hpp"

#include <dlfcn.h>

#include <array>
#include <utility>

#include "common/text/utf8.hpp"

namespace zelkd::core::sys_graph::objects::nvidia {

namespace {

using Row = common::traits::ErrorRow<NvmlErrorKind>;
using K = NvmlErrorKind;

// The {} placeholders are filled from the arguments given when the error is built, in the same
// order, so a change to such a text must be matched in the factory that builds that kind.
constexpr Row kNvmlRows[] = {
    {K::Uninitialized, "Uninitialized", "NVML was not first initialized with nvmlInit()"},
    {K::InvalidArgument, "InvalidArgument", "a supplied argument was invalid"},
    {K::NotSupported, "NotSupported",
     "the requested operation is not available on the target device"},
    {K::NoPermission, "NoPermission",
     "the current user does not have permission to perform this operation"},
    {K::AlreadyInitialized, "AlreadyInitialized", "NVML was already initialized"},
    {K::NotFound, "NotFound", "a query to find an object was unsuccessful"},
    {K::InsufficientSize, "InsufficientSize", "an input argument is not large enough"},
    {K::InsufficientPower, "InsufficientPower",
     "device's external power cables are not properly attached"},
    {K::DriverNotLoaded, "DriverNotLoaded", "NVIDIA driver is not loaded"},
    {K::Timeout, "Timeout", "the provided timeout was reached"},
    {K::IrqIssue, "IrqIssue", "NVIDIA kernel detected an interrupt issue with a device"},
    {K::LibraryNotFound, "LibraryNotFound", "a shared library couldn't be found or loaded"},
    {K::FunctionNotFound, "FunctionNotFound", "a function couldn't be found in a shared library"},
    {K::CorruptedInforom, "CorruptedInforom", "the infoROM is corrupted"},
    {K::GpuIsLost, "GpuIsLost", "device fell off the bus or has otherwise become inacessible"},
    {K::ResetRequired, "ResetRequired", "device requires a reset before it can be used again"},
    {K::OperatingSystem, "OperatingSystem",
     "device control has been blocked by the operating system/cgroups"},
    {K::LibRmVersionMismatch, "LibRmVersionMismatch",
     "RM detects a driver/library version mismatch"},
    {K::InUse, "InUse", "operation cannot be performed because the GPU is currently in use"},
    {K::Memory, "Memory", "insufficient memory"},
    {K::NoData, "NoData", "no data"},
    {K::VgpuEccNotSupported, "VgpuEccNotSupported",
     "the requested vgpu operation is not available on the target device because ECC is enabled"},
    {K::Unknown, "Unknown", "an internal driver error occured"},
    {K::UnexpectedCode, "UnexpectedCode", "unexpected enum variant value: {}"},
    {K::InsufficientSizeNeeds, "InsufficientSizeNeeds",
     "an input argument is not large enough, needs to be at least {}"},
    {K::SymbolMissing, "SymbolMissing", "function symbol failed to load: {}"},
    {K::LibraryOpen, "LibraryOpen", "{}"},
    {K::TooMany, "TooMany", "the library reports {} {}, more than the {} that are read"},
};
static_assert(common::traits::error_table_ok(kNvmlRows));

// The functions, looked up in this order; `Slot` indexes the table.
enum Slot : std::size_t {
  // Slots count up from zero and must keep the same order as kNames, because the number is used to
  // index both that array and the symbol table.
  kInit,
  kShutdown,
  kGetCount,
  kGetHandleByIndex,
  kGetUuid,
  kGetIndex,
  kGetBoardId,
  kGetPowerUsage,
  kGetName,
  kGetTotalEnergy,
  kGetNumFans,
  kGetFanSpeed,
  kGetTemperature,
  kGetUtilizationRates,
  kGetProcessUtilization,
  kGetComputeProcesses,
  kGetGraphicsProcesses,
  // Not a function but the number of slots, which sizes the name and symbol tables, so it has to
  // stay last.
  kSlots,
};

// Entry i is the exported name for slot i. Too many names fail to compile, but one too few leaves
// a null pointer at the end that would reach dlsym, so add a name together with its slot. The _v2
// and _v3 suffixes are part of the exported names and go with the signatures and structs used
// here.
constexpr std::array<const char*, kSlots> kNames = {
    "nvmlInit_v2",
    "nvmlShutdown",
    "nvmlDeviceGetCount_v2",
    "nvmlDeviceGetHandleByIndex_v2",
    "nvmlDeviceGetUUID",
    "nvmlDeviceGetIndex",
    "nvmlDeviceGetBoardId",
    "nvmlDeviceGetPowerUsage",
    "nvmlDeviceGetName",
    "nvmlDeviceGetTotalEnergyConsumption",
    "nvmlDeviceGetNumFans",
    "nvmlDeviceGetFanSpeed_v2",
    "nvmlDeviceGetTemperature",
    "nvmlDeviceGetUtilizationRates",
    "nvmlDeviceGetProcessUtilization",
    "nvmlDeviceGetComputeRunningProcesses_v3",
    "nvmlDeviceGetGraphicsRunningProcesses_v3",
};

// The library's GPU sensor, the only one read.
constexpr int kTemperatureGpu = 0;
// Both text calls answer at most this many bytes, NUL included.
constexpr unsigned int kTextBuffer = 96;

using Init = int();
using GetCount = int(unsigned int*);
using GetHandle = int(unsigned int, NvmlDevice*);
using GetText = int(NvmlDevice, char*, unsigned int);
using GetUint = int(NvmlDevice, unsigned int*);
using GetU64 = int(NvmlDevice, unsigned long long*);
using GetFan = int(NvmlDevice, unsigned int, unsigned int*);
using GetTemp = int(NvmlDevice, int, unsigned int*);
using GetUtil = int(NvmlDevice, NvmlUtilization*);
using GetSamples = int(NvmlDevice, NvmlProcessSample*, unsigned int*, unsigned long long);
using GetProcs = int(NvmlDevice, unsigned int*, NvmlProcessInfo*);

// Folds a raw return code into an expected value, so callers can test it and pass the error on.
std::expected<void, NvmlError> check(int rc) {
  if (rc == kNvmlSuccess) return {};
  return std::unexpected(NvmlError::from_code(rc));
}

}  // namespace

// The argument's value is ignored; its type alone selects this overload, and the whole table is
// returned.
std::span<const common::traits::ErrorRow<NvmlErrorKind>> error_rows(NvmlErrorKind) {
  return kNvmlRows;
}

// Codes 1 to 22 map to a kind by subtracting one, so the first 22 enumerators must stay in NVML's
// numeric order: code 9 becomes value 8, DriverNotLoaded. 999 is handled apart because it lies
// outside that run, and anything else, such as 500, becomes UnexpectedCode with the number in its
// text.
NvmlError NvmlError::from_code(int code) {
  NvmlError e = [&] {
    if (code >= 1 && code <= 22) return NvmlError(static_cast<K>(code - 1));
    if (code == 999) return NvmlError(K::Unknown);
    return NvmlError(K::UnexpectedCode, {code});
  }();
  // The raw code is kept for every kind, including those whose text doesn't show it.
  e.code_ = code;
  return e;
}

// Carries the same code as the plain InsufficientSize error but a different kind, whose text
// includes the needed size.
NvmlError NvmlError::insufficient_size(unsigned long long needed) {
  NvmlError e(K::InsufficientSizeNeeds, {needed});
  e.code_ = kNvmlInsufficientSize;
  return e;
}

// The count goes before the noun to suit the message: 70, "processes" and 64 read as "the library
// reports 70 processes, more than the 64 that are read". No library code is set, since no call
// failed.
NvmlError NvmlError::too_many(std::string_view what, unsigned long long count, unsigned int bound) {
  return NvmlError(K::TooMany, {count, what, bound});
}

NvmlError NvmlError::symbol_missing(std::string_view loader_message) {
  return NvmlError(K::SymbolMissing, {common::text::to_lossy_utf8(loader_message)});
}

// The row's text is a bare {}, so the loader's message becomes the whole error text.
NvmlError NvmlError::library_open(std::string_view loader_message) {
  return NvmlError(K::LibraryOpen, {common::text::to_lossy_utf8(loader_message)});
}

// Gives the function in a slot, or SymbolMissing with the message saved at load time. Nothing
// checks that Fn matches the C signature behind the slot, so each caller must pair them correctly.
// The pointer must not be used after the handle closes the library.
template <typename Fn>
std::expected<Fn*, NvmlError> NvmlHandle::function(std::size_t slot) const {
  const Symbol& s = symbols_[slot];
  if (!s.address) return std::unexpected(NvmlError::symbol_missing(s.error));
  return reinterpret_cast<Fn*>(s.address);
}

// Takes ownership of an open library and resolves the table without calling into it. A failed
// lookup doesn't stop the loop.
NvmlHandle::NvmlHandle(void* library) : library_(library), symbols_(kSlots) {
  // The loader's error text is kept per thread, so each failed lookup reads its own.
  for (std::size_t i = 0; i < kSlots; ++i) {
    ::dlerror();
    symbols_[i].address = ::dlsym(library_, kNames[i]);
    if (!symbols_[i].address) {
      const char* why = ::dlerror();
      symbols_[i].error = why ? why : std::string(kNames[i]) + ": undefined symbol";
    }
  }
}

// Clearing the source's library pointer leaves one owner, so shutdown and dlclose run once. The
// symbol table moves too, so the source may only be destroyed afterwards.
NvmlHandle::NvmlHandle(NvmlHandle&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)), symbols_(std::move(other.symbols_)) {}

NvmlHandle::~NvmlHandle() {
  if (!library_) return;
  // Shutdown has to come before dlclose, as its code lives in the library. It is skipped when the
  // symbol is absent or open() cleared it, and its return code is dropped because a destructor
  // can't report it.
  if (auto shutdown = function<Init>(kShutdown)) (*shutdown)();
  ::dlclose(library_);
}

std::expected<NvmlHandle, NvmlError> NvmlHandle::open(const std::string& library) {
  // RTLD_NOW makes unresolved function references fail here rather than at a later call, and
  // RTLD_LOCAL keeps the library's symbols from satisfying those of libraries loaded later.
  void* opened = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!opened) {
    const char* why = ::dlerror();
    return std::unexpected(NvmlError::library_open(why ? why : library + ": cannot be opened"));
  }
  // From here the handle owns the library, so each early return below also closes it.
  NvmlHandle handle(opened);
  auto init = handle.function<Init>(kInit);
  if (!init) {
    // Never initialised, so never shut down.
    handle.symbols_[kShutdown].address = nullptr;
    return std::unexpected(std::move(init.error()));
  }
  if (const int rc = (*init)(); rc != kNvmlSuccess) {
    // Clearing the address makes the destructor skip nvmlShutdown while still unloading the
    // library.
    handle.symbols_[kShutdown].address = nullptr;
    return std::unexpected(NvmlError::from_code(rc));
  }
  // Moved into the result, which leaves the local handle empty and its destructor with nothing to
  // do.
  return handle;
}

std::expected<unsigned int, NvmlError> NvmlHandle::device_count() const {
  auto fn = function<GetCount>(kGetCount);
  if (!fn) return std::unexpected(fn.error());
  unsigned int count = 0;
  if (auto r = check((*fn)(&count)); !r) return std::unexpected(r.error());
  return count;
}

std::expected<NvmlDevice, NvmlError> NvmlHandle::device_by_index(unsigned int index) const {
  auto fn = function<GetHandle>(kGetHandleByIndex);
  if (!fn) return std::unexpected(fn.error());
  NvmlDevice device = nullptr;
  if (auto r = check((*fn)(index, &device)); !r) return std::unexpected(r.error());
  return device;
}

namespace {

// Shared by the calls that fill a character buffer. It accepts the lookup result unopened, so a
// missing symbol is passed on without a library call.
template <typename Fn>
std::expected<std::string, NvmlError> text_call(std::expected<Fn*, NvmlError> fn,
                                                NvmlDevice device) {
  if (!fn) return std::unexpected(fn.error());
  std::array<char, kTextBuffer> buffer{};
  if (auto r = check((*fn)(device, buffer.data(), kTextBuffer)); !r) {
    return std::unexpected(r.error());
  }
  // A library that fills the whole buffer without a NUL still yields at most 96 bytes.
  std::size_t n = 0;
  while (n < buffer.size() && buffer[n] != '\0') ++n;
  return std::string(buffer.data(), n);
}

// Shared by the calls that write one result through a last pointer argument. The other arguments
// go first, in the order given, so fan_speed becomes fn(device, fan, &value). Calls with another
// parameter order need their own body.
template <typename T, typename Fn, typename... Args>
std::expected<T, NvmlError> value_call(std::expected<Fn*, NvmlError> fn, Args... args) {
  if (!fn) return std::unexpected(fn.error());
  T value{};
  if (auto r = check((*fn)(args..., &value)); !r) return std::unexpected(r.error());
  return value;
}

}  // namespace

std::expected<std::string, NvmlError> NvmlHandle::uuid(NvmlDevice device) const {
  return text_call(function<GetText>(kGetUuid), device);
}

std::expected<std::string, NvmlError> NvmlHandle::name(NvmlDevice device) const {
  return text_call(function<GetText>(kGetName), device);
}

std::expected<unsigned int, NvmlError> NvmlHandle::index(NvmlDevice device) const {
  return value_call<unsigned int>(function<GetUint>(kGetIndex), device);
}

std::expected<unsigned int, NvmlError> NvmlHandle::board_id(NvmlDevice device) const {
  return value_call<unsigned int>(function<GetUint>(kGetBoardId), device);
}

std::expected<unsigned int, NvmlError> NvmlHandle::power_usage(NvmlDevice device) const {
  return value_call<unsigned int>(function<GetUint>(kGetPowerUsage), device);
}

// Needs the 64-bit signature: the library writes an unsigned long long, which would overrun the
// unsigned int that GetUint supplies.
std::expected<unsigned long long, NvmlError> NvmlHandle::total_energy_consumption(
    NvmlDevice device) const {
  return value_call<unsigned long long>(function<GetU64>(kGetTotalEnergy), device);
}

std::expected<unsigned int, NvmlError> NvmlHandle::num_fans(NvmlDevice device) const {
  return value_call<unsigned int>(function<GetUint>(kGetNumFans), device);
}

std::expected<unsigned int, NvmlError> NvmlHandle::fan_speed(NvmlDevice device,
                                                             unsigned int fan) const {
  return value_call<unsigned int>(function<GetFan>(kGetFanSpeed), device, fan);
}

std::expected<unsigned int, NvmlError> NvmlHandle::temperature(NvmlDevice device) const {
  return value_call<unsigned int>(function<GetTemp>(kGetTemperature), device, kTemperatureGpu);
}

std::expected<NvmlUtilization, NvmlError> NvmlHandle::utilization_rates(NvmlDevice device) const {
  return value_call<NvmlUtilization>(function<GetUtil>(kGetUtilizationRates), device);
}

// The caller supplies the buffer, and count is passed by pointer so the library can read and
// update it. Both go through unchecked, and a failure is returned as the plain library code,
// leaving any retry with a larger buffer to the caller.
std::expected<void, NvmlError> NvmlHandle::process_utilization(NvmlDevice device,
                                                               NvmlProcessSample* out,
                                                               unsigned int* count,
                                                               unsigned long long last_seen) const {
  auto fn = function<GetSamples>(kGetProcessUtilization);
  if (!fn) return std::unexpected(fn.error());
  return check((*fn)(device, out, count, last_seen));
}

// Here count comes before the buffer, the reverse of process_utilization, following the C
// signature. The buffer must hold at least as many entries as count says on entry.
std::expected<void, NvmlError> NvmlHandle::compute_processes(NvmlDevice device, unsigned int* count,
                                                             NvmlProcessInfo* out) const {
  auto fn = function<GetProcs>(kGetComputeProcesses);
  if (!fn) return std::unexpected(fn.error());
  return check((*fn)(device, count, out));
}

// Same contract as compute_processes, using the graphics slot.
std::expected<void, NvmlError> NvmlHandle::graphics_processes(NvmlDevice device,
                                                              unsigned int* count,
                                                              NvmlProcessInfo* out) const {
  auto fn = function<GetProcs>(kGetGraphicsProcesses);
  if (!fn) return std::unexpected(fn.error());
  return check((*fn)(device, count, out));
}

}  // namespace zelkd::core::sys_graph::objects::nvidia
