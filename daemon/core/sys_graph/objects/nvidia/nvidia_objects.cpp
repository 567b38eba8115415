#include "daemon/core/sys_graph/objects/nvidia/nvidia_objects.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/sync/blocking.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/sys_graph/contexts/contexts.hpp"
#include "daemon/core/sys_graph/objects/held_bytes.hpp"
#include "daemon/core/sys_graph/objects/nvidia/device/device.hpp"
#include "daemon/core/sys_graph/objects/nvidia/subscription_state.hpp"
#include "daemon/core/sys_graph/objects/proc/proc_objects.hpp"
#include "daemon/core/sys_graph/roots/sorted_set.hpp"
#include "daemon/core/sys_graph/scalars/units.hpp"
#include "daemon/core/sys_graph/streams/interval_stream.hpp"

namespace zelkd::core::sys_graph::objects::nvidia {

namespace {

using boost::asio::awaitable;
using graphql::Json;
using graphql::ResolveContext;
using graphql::Resolved;

// Each object carries the request it is answered for: the library's calls are its reads.
struct NvidiaObject {
  std::shared_ptr<const NvmlHandle> nvml;
  std::shared_ptr<SharedSubscriptionState> state;
  std::shared_ptr<ReadRequest> reads;
};

struct DeviceObject {
  std::shared_ptr<const NvmlHandle> nvml;
  NvmlDevice device = nullptr;
  std::shared_ptr<SharedSubscriptionState> state;
  std::shared_ptr<ReadRequest> reads;
};

struct ProcessInfoObject {
  NvmlProcessInfo info;
  std::shared_ptr<ReadRequest> reads;
};

template <typename T>
Resolved object(T value) {
  return owned_object(std::move(value));
}

Resolved failure(const NvmlError& e) { return Resolved::error(e.display()); }

template <typename T>
Resolved number_or_error(const std::expected<T, NvmlError>& v) {
  return v ? Resolved::leaf(Json(*v)) : failure(v.error());
}

// Text of the library enters the answer as valid UTF-8, whatever bytes a driver puts there.
std::expected<std::string, NvmlError> as_text(std::expected<std::string, NvmlError> raw) {
  if (!raw) return raw;
  return common::text::to_lossy_utf8(*raw);
}

Resolved text_or_error(std::expected<std::string, NvmlError> raw) {
  auto text = as_text(std::move(raw));
  return text ? Resolved::leaf(Json(std::move(*text))) : failure(text.error());
}

// Runs a field's library calls on a device thread, as a read of `reads`: a driver call may take
// long or never return, and neither the runtime's threads nor the blocking pool wait on one; a
// call held up past the request's deadline fails the field, naming the library and the field.
// `fn` owns what it uses (the library handle by shared reference), since a caller that goes on
// leaves the call running on its own; what it holds is let go on that thread once the call
// returns, before the caller resumes, so the last holder the caller sees closes the library.
template <typename F>
awaitable<std::expected<std::invoke_result_t<const F&>, ProcfsError>> driver_call(
    const SysGraphData& data, std::shared_ptr<ReadRequest> reads, std::string what, F fn) {
  using Value = std::invoke_result_t<const F&>;
  return data.devices->read_one(
      std::move(reads), std::move(fn),
      [file = data.paths.nvml_library + ": " + what](const F&) {
        return ReadKey{file, kGpuLibraryWait};
      },
      [](const F& call) -> std::expected<Value, ProcfsError> { return call(); });
}

// A field answered by one driver call.
template <typename F>
awaitable<Resolved> field_call(const ResolveContext& ctx, std::shared_ptr<ReadRequest> reads,
                               F fn) {
  auto answer =
      co_await driver_call(graph_data(ctx), std::move(reads), ctx.field.name, std::move(fn));
  co_return answer ? std::move(*answer) : Resolved::error(answer.error().display());
}

// --- Nvidia -------------------------------------------------------------------------------------

// The `uuids` argument: nothing when absent or null, else the listed texts, sorted so that each
// device costs one search however many are listed. Read once for the field of a document, not on
// each of its answers (a subscription's ticks).
using Uuids = SortedSet<std::string>;
std::expected<std::shared_ptr<const void>, std::string> read_uuid_filter(const Json& args) {
  const auto it = args.find("uuids");
  if (it == args.end() || it->is_null()) return nullptr;
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& id : *it) out.push_back(id.is_string() ? id.get<std::string>() : id.dump());
  return std::make_shared<const Uuids>(std::move(out));
}

// Every device, or those `uuids` lists (null: no filter).
Resolved list_devices(const NvidiaObject& gpu, const Uuids* uuids) {
  const auto count = gpu.nvml->device_count();
  if (!count) return failure(count.error());
  if (*count > kMaxDevices) return failure(NvmlError::too_many("devices", *count, kMaxDevices));
  std::vector<Resolved> out;
  for (unsigned int i = 0; i < *count; ++i) {
    auto device = gpu.nvml->device_by_index(i);
    if (!device) continue;  // a GPU that cannot be opened is left out
    if (uuids) {
      // Compared as the `uuid` field answers it, so a listed UUID selects what a query showed.
      auto uuid = as_text(gpu.nvml->uuid(*device));
      if (!uuid) return failure(uuid.error());
      if (!uuids->contains(*uuid)) continue;
    }
    out.push_back(object(DeviceObject{gpu.nvml, *device, gpu.state, gpu.reads}));
  }
  return Resolved::list(std::move(out));
}

void register_nvidia(SchemaParts& parts) {
  parts.add_type("Nvidia",
                 "type Nvidia {\n  count: Int!\n  devices(uuids: [ID!]): [NvidiaDevice!]!\n}");
  parts.resolve("Nvidia", "count", [](const ResolveContext& ctx) {
    const auto& gpu = ctx.parent_as<NvidiaObject>();
    return field_call(ctx, gpu.reads,
                      [nvml = gpu.nvml] { return number_or_error(nvml->device_count()); });
  });
  parts.resolve("Nvidia", "devices", [](const ResolveContext& ctx) {
    const auto& gpu = ctx.parent_as<NvidiaObject>();
    return field_call(ctx, gpu.reads, [gpu, uuids = ctx.args_read] {
      return list_devices(gpu, static_cast<const Uuids*>(uuids.get()));
    });
  });
  parts.read_args("Nvidia", "devices", read_uuid_filter);
}

// --- NvidiaDevice -------------------------------------------------------------------------------

const DeviceObject& device_of(const ResolveContext& ctx) { return ctx.parent_as<DeviceObject>(); }

bool process_exists(const std::string& proc_root, std::uint32_t pid) {
  struct stat st{};
  const std::string path = proc_root + "/" + std::to_string(pid);
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

using SampleRead = decltype(read_process_samples(std::declval<const NvmlHandle&>(), nullptr, 0));

awaitable<Resolved> resolve_process_utilization(const ResolveContext& ctx) {
  const auto& d = device_of(ctx);
  // Kept by value: the parent object outlives this frame, but the copies make that plain.
  const auto nvml = d.nvml;
  const auto shared = d.state;
  const NvmlDevice device = d.device;
  const SysGraphData& data = graph_data(ctx);
  const std::string proc_root = data.paths.proc.string();

  auto guard = co_await shared->mutex.lock();
  auto& state = shared->state;
  // The call reads the library only; the state changes here, under the lock, once it is back.
  // Cancellation travels on, the lock with it.
  auto read = co_await driver_call(
      data, d.reads, ctx.field.name,
      [nvml, device, since = state.since()] { return read_process_samples(*nvml, device, since); });
  if (!read) co_return Resolved::error(read.error().display());
  const SampleRead& samples = *read;
  if (!samples) co_return failure(samples.error());
  // Nothing newer (the library's not-found answer) leaves the state as it was.
  if (const auto& fresh = *samples) state.apply(*fresh);
  state.drop_gone([&](std::uint32_t pid) { return process_exists(proc_root, pid); });
  auto times = state.report();
  guard.unlock();

  std::vector<Resolved> out;
  out.reserve(times.size());
  for (const auto& t : times) out.push_back(object(t));
  co_return Resolved::list(std::move(out));
}

Resolved process_list(const std::expected<std::vector<NvmlProcessInfo>, NvmlError>& records,
                      const std::shared_ptr<ReadRequest>& reads) {
  if (!records) return failure(records.error());
  std::vector<Resolved> out;
  out.reserve(records->size());
  for (const auto& r : *records) out.push_back(object(ProcessInfoObject{r, reads}));
  return Resolved::list(std::move(out));
}

using DeviceRead = Resolved (*)(const NvmlHandle&, NvmlDevice);

// A field answered by library calls on the device alone.
void device_field(SchemaParts& parts, const char* name, DeviceRead read) {
  parts.resolve("NvidiaDevice", name, [read](const ResolveContext& ctx) {
    const auto& d = device_of(ctx);
    return field_call(ctx, d.reads,
                      [nvml = d.nvml, device = d.device, read] { return read(*nvml, device); });
  });
}

void register_device(SchemaParts& parts) {
  const std::string milliwatts = unit_scalar(parts, Unit::Milliwatts);
  const std::string millijoules = unit_scalar(parts, Unit::Millijoules);
  const std::string degrees = unit_scalar(parts, Unit::DegreesCelsius);
  parts.add_type("NvidiaDevice", fmt::format(R"(type NvidiaDevice {{
  index: Int!
  uuid: String!
  board_id: Int!
  power_usage: {}
  name: String!
  total_energy_consumption: {}
  fan_speeds: [Int!]!
  temperature: {}
  utilization_rates: NvidiaDeviceUtilization!
  process_utilization: [NvidiaProcessUtilizationTimes!]!
  running_compute_processes: [NvidiaProcessInfo!]!
  running_graphics_processes: [NvidiaProcessInfo!]!
}})",
                                             milliwatts, millijoules, degrees));

  device_field(parts, "index", [](const NvmlHandle& nvml, NvmlDevice device) {
    return number_or_error(nvml.index(device));
  });
  device_field(parts, "uuid", [](const NvmlHandle& nvml, NvmlDevice device) {
    return text_or_error(nvml.uuid(device));
  });
  device_field(parts, "board_id", [](const NvmlHandle& nvml, NvmlDevice device) {
    return number_or_error(nvml.board_id(device));
  });
  device_field(parts, "power_usage", [](const NvmlHandle& nvml, NvmlDevice device) {
    return number_or_error(nvml.power_usage(device));
  });
  device_field(parts, "name", [](const NvmlHandle& nvml, NvmlDevice device) {
    return text_or_error(nvml.name(device));
  });
  device_field(parts, "total_energy_consumption", [](const NvmlHandle& nvml, NvmlDevice device) {
    return number_or_error(nvml.total_energy_consumption(device));
  });
  device_field(parts, "fan_speeds", [](const NvmlHandle& nvml, NvmlDevice device) {
    auto speeds = read_fan_speeds(nvml, device);
    if (!speeds) return failure(speeds.error());
    std::vector<Resolved> out;
    for (const auto s : *speeds) out.push_back(Resolved::leaf(Json(s)));
    return Resolved::list(std::move(out));
  });
  device_field(parts, "temperature", [](const NvmlHandle& nvml, NvmlDevice device) {
    return number_or_error(nvml.temperature(device));
  });
  device_field(parts, "utilization_rates", [](const NvmlHandle& nvml, NvmlDevice device) {
    auto rates = nvml.utilization_rates(device);
    return rates ? object(*rates) : failure(rates.error());
  });
  parts.resolve("NvidiaDevice", "process_utilization", resolve_process_utilization);
  for (const auto& [name, kind] :
       {std::pair{"running_compute_processes", ProcessKind::Compute},
        std::pair{"running_graphics_processes", ProcessKind::Graphics}}) {
    parts.resolve("NvidiaDevice", name, [kind](const ResolveContext& ctx) {
      const auto& d = device_of(ctx);
      // The processes answer for the same request: their `process` reads are its reads too.
      return field_call(ctx, d.reads, [nvml = d.nvml, device = d.device, kind, reads = d.reads] {
        return process_list(read_running_processes(*nvml, device, kind), reads);
      });
    });
  }
}

// --- NvidiaDeviceUtilization, NvidiaProcessUtilizationTimes, NvidiaProcessInfo ------------------

void register_utilization(SchemaParts& parts) {
  parts.add_type("NvidiaDeviceUtilization", "type NvidiaDeviceUtilization {\n  gpu: " +
                                                unit_scalar(parts, Unit::Percent) + "\n}");
  parts.resolve_sync("NvidiaDeviceUtilization", "gpu", [](const ResolveContext& ctx) {
    return Resolved::leaf(Json(ctx.parent_as<NvmlUtilization>().gpu));
  });
}

void register_times(SchemaParts& parts) {
  const std::string ns = unit_scalar(parts, Unit::Nanoseconds);
  parts.add_type("NvidiaProcessUtilizationTimes",
                 "type NvidiaProcessUtilizationTimes {\n  sm: " + ns + "\n  enc: " + ns +
                     "\n  dec: " + ns + "\n}");
  using Member = Duration Times::*;
  for (const auto& [name, member] : {std::pair<const char*, Member>{"sm", &Times::sm},
                                     std::pair<const char*, Member>{"enc", &Times::enc},
                                     std::pair<const char*, Member>{"dec", &Times::dec}}) {
    parts.resolve_sync("NvidiaProcessUtilizationTimes", name, [member](const ResolveContext& ctx) {
      const auto ns = (ctx.parent_as<Times>().*member).nanoseconds();
      if (!ns) {
        return Resolved::error("out of range integral type conversion attempted");
      }
      return Resolved::leaf(Json(*ns));
    });
  }
}

void register_process_info(SchemaParts& parts) {
  parts.add_type("NvidiaProcessInfo", fmt::format(R"(type NvidiaProcessInfo {{
  pid: Int!
  used_gpu_memory: {}
  gpu_instance_id: Int
  compute_instance_id: Int
  process: Process!
}})",
                                                  unit_scalar(parts, Unit::Bytes, false)));
  auto info = [](const ResolveContext& ctx) -> const NvmlProcessInfo& {
    return ctx.parent_as<ProcessInfoObject>().info;
  };
  parts.resolve_sync("NvidiaProcessInfo", "pid", [info](const ResolveContext& ctx) {
    return Resolved::leaf(Json(info(ctx).pid));
  });
  parts.resolve_sync("NvidiaProcessInfo", "used_gpu_memory", [info](const ResolveContext& ctx) {
    const auto v = info(ctx).used_gpu_memory;
    return v == kNvmlValueNotAvailable ? Resolved::null() : Resolved::leaf(Json(v));
  });
  parts.resolve_sync("NvidiaProcessInfo", "gpu_instance_id", [info](const ResolveContext& ctx) {
    const auto v = info(ctx).gpu_instance_id;
    return v == kNvmlNoInstance ? Resolved::null() : Resolved::leaf(Json(v));
  });
  parts.resolve_sync("NvidiaProcessInfo", "compute_instance_id", [info](const ResolveContext& ctx) {
    const auto v = info(ctx).compute_instance_id;
    return v == kNvmlNoInstance ? Resolved::null() : Resolved::leaf(Json(v));
  });
  parts.resolve("NvidiaProcessInfo", "process", [](const ResolveContext& ctx) {
    const auto& p = ctx.parent_as<ProcessInfoObject>();
    return proc::process_object(ctx, static_cast<std::int32_t>(p.info.pid), p.reads);
  });
}

// --- roots --------------------------------------------------------------------------------------

// Each tick is a request of its own, with its own deadline.
awaitable<Resolved> tick(std::shared_ptr<const NvmlHandle> nvml,
                         std::shared_ptr<SharedSubscriptionState> state,
                         std::shared_ptr<ReadRequest> reads) {
  co_return object(NvidiaObject{std::move(nvml), std::move(state), std::move(reads)});
}

void register_roots(SchemaParts& parts) {
  parts.query_field(
      QueryField::Nvidia, "nvidia: Nvidia", [](const ResolveContext& ctx) -> awaitable<Resolved> {
        auto nvml = co_await graph_data(ctx).nvml->get_answered();
        // An opening with no answer says nothing of the library: the field's error.
        if (!nvml) co_return Resolved::error(std::move(nvml.error()));
        if (!*nvml) co_return Resolved::null();
        co_return object(NvidiaObject{std::move(*nvml), std::make_shared<SharedSubscriptionState>(),
                                      request_reads(ctx)});
      });
  parts.subscription_field(
      SubscriptionField::Nvidia, "nvidia(interval_ms: Int! = 1000): Nvidia!",
      interval_stream(StepFactory([](const ResolveContext& ctx) -> awaitable<StepStart> {
        auto answered = co_await graph_data(ctx).nvml->get_answered();
        if (!answered) co_return std::unexpected(std::move(answered.error()));
        auto nvml = std::move(*answered);
        if (!nvml) co_return std::optional<TickStep>{};
        // One state for the whole subscription: busy times carry over from tick to tick.
        TickStep step =
            [nvml = std::move(nvml), state = std::make_shared<SharedSubscriptionState>(),
             readers = graph_data(ctx).readers]() { return tick(nvml, state, readers->request()); };
        co_return std::optional<TickStep>(std::move(step));
      })));
  parts.argument_width("Subscription", "nvidia", "interval_ms", graphql::IntWidth::U64);
}

}  // namespace

void register_nvidia_objects(SchemaParts& parts) {
  register_nvidia(parts);
  register_device(parts);
  register_utilization(parts);
  register_times(parts);
  register_process_info(parts);
  register_roots(parts);
}

}  // namespace zelkd::core::sys_graph::objects::nvidia
