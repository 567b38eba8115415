#include "daemon/core/sys_graph/objects/nvidia/nvidia_objects.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/text/utf8.hpp"
#include "daemon/core/sys_graph/contexts/contexts.hpp"
#include "daemon/core/sys_graph/objects/nvidia/device/device.hpp"
#include "daemon/core/sys_graph/objects/nvidia/subscription_state.hpp"
#include "daemon/core/sys_graph/objects/proc/proc_objects.hpp"
#include "daemon/core/sys_graph/scalars/units.hpp"
#include "daemon/core/sys_graph/streams/interval_stream.hpp"

namespace zelkd::core::sys_graph::objects::nvidia {

namespace {

using boost::asio::awaitable;
using graphql::Json;
using graphql::ResolveContext;
using graphql::Resolved;

struct NvidiaObject {
  std::shared_ptr<const NvmlHandle> nvml;
  std::shared_ptr<SharedSubscriptionState> state;
};

struct DeviceObject {
  std::shared_ptr<const NvmlHandle> nvml;
  NvmlDevice device = nullptr;
  std::shared_ptr<SharedSubscriptionState> state;
};

template <typename T>
Resolved object(T value) {
  return Resolved::object(std::make_shared<const T>(std::move(value)));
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

// --- Nvidia -------------------------------------------------------------------------------------

// The `uuids` argument: nothing when absent or null, else the listed texts.
std::optional<std::vector<std::string>> uuid_filter(const ResolveContext& ctx) {
  const auto it = ctx.args.find("uuids");
  if (it == ctx.args.end() || it->is_null()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& id : *it) out.push_back(id.is_string() ? id.get<std::string>() : id.dump());
  return out;
}

Resolved resolve_devices(const ResolveContext& ctx) {
  const auto& gpu = ctx.parent_as<NvidiaObject>();
  const auto uuids = uuid_filter(ctx);
  const auto count = gpu.nvml->device_count();
  if (!count) return failure(count.error());
  std::vector<Resolved> out;
  for (unsigned int i = 0; i < *count; ++i) {
    auto device = gpu.nvml->device_by_index(i);
    if (!device) continue;  // a GPU that cannot be opened is left out
    if (uuids) {
      // Compared as the `uuid` field answers it, so a listed UUID selects what a query showed.
      auto uuid = as_text(gpu.nvml->uuid(*device));
      if (!uuid) return failure(uuid.error());
      if (std::ranges::find(*uuids, *uuid) == uuids->end()) continue;
    }
    out.push_back(object(DeviceObject{gpu.nvml, *device, gpu.state}));
  }
  return Resolved::list(std::move(out));
}

void register_nvidia(SchemaParts& parts) {
  parts.add_type("Nvidia",
                 "type Nvidia {\n  count: Int!\n  devices(uuids: [ID!]): [NvidiaDevice!]!\n}");
  parts.resolve_sync("Nvidia", "count", [](const ResolveContext& ctx) {
    return number_or_error(ctx.parent_as<NvidiaObject>().nvml->device_count());
  });
  parts.resolve_sync("Nvidia", "devices", resolve_devices);
}

// --- NvidiaDevice -------------------------------------------------------------------------------

const DeviceObject& device_of(const ResolveContext& ctx) { return ctx.parent_as<DeviceObject>(); }

bool process_exists(const std::string& proc_root, std::uint32_t pid) {
  struct stat st{};
  const std::string path = proc_root + "/" + std::to_string(pid);
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

awaitable<Resolved> resolve_process_utilization(const ResolveContext& ctx) {
  const auto& d = device_of(ctx);
  // Kept by value: the parent object outlives this frame, but the copies make that plain.
  const auto nvml = d.nvml;
  const auto shared = d.state;
  const NvmlDevice device = d.device;
  const std::string proc_root = graph_data(ctx).paths.proc.string();

  auto guard = co_await shared->mutex.lock();
  auto& state = shared->state;
  auto samples = read_process_samples(*nvml, device, state.since());
  if (!samples) co_return failure(samples.error());
  if (*samples) state.apply(**samples);
  state.drop_gone([&](std::uint32_t pid) { return process_exists(proc_root, pid); });
  auto times = state.report();
  guard.unlock();

  std::vector<Resolved> out;
  out.reserve(times.size());
  for (auto& t : times) out.push_back(object(std::move(t)));
  co_return Resolved::list(std::move(out));
}

Resolved process_list(const std::expected<std::vector<NvmlProcessInfo>, NvmlError>& records) {
  if (!records) return failure(records.error());
  std::vector<Resolved> out;
  out.reserve(records->size());
  for (const auto& r : *records) out.push_back(object(r));
  return Resolved::list(std::move(out));
}

void register_device(SchemaParts& parts) {
  const std::string milliwatts = unit_scalar(parts, Unit::Milliwatts);
  const std::string millijoules = unit_scalar(parts, Unit::Millijoules);
  const std::string degrees = unit_scalar(parts, Unit::DegreesCelsius);
  parts.add_type("NvidiaDevice",
                 "type NvidiaDevice {\n"
                 "  index: Int!\n"
                 "  uuid: String!\n"
                 "  board_id: Int!\n"
                 "  power_usage: " + milliwatts + "\n"
                 "  name: String!\n"
                 "  total_energy_consumption: " + millijoules + "\n"
                 "  fan_speeds: [Int!]!\n"
                 "  temperature: " + degrees + "\n"
                 "  utilization_rates: NvidiaDeviceUtilization!\n"
                 "  process_utilization: [NvidiaProcessUtilizationTimes!]!\n"
                 "  running_compute_processes: [NvidiaProcessInfo!]!\n"
                 "  running_graphics_processes: [NvidiaProcessInfo!]!\n"
                 "}");

  parts.resolve_sync("NvidiaDevice", "index", [](const ResolveContext& ctx) {
    const auto& d = device_of(ctx);
    return number_or_error(d.nvml->index(d.device));
  });
  parts.resolve_sync("NvidiaDevice", "uuid", [](const ResolveContext& ctx) {
    const auto& d = device_of(ctx);
    return text_or_error(d.nvml->uuid(d.device));
  });
  parts.resolve_sync("NvidiaDevice", "board_id", [](const ResolveContext& ctx) {
    const auto& d = device_of(ctx);
    return number_or_error(d.nvml->board_id(d.device));
  });
  parts.resolve_sync("NvidiaDevice", "power_usage", [](const ResolveContext& ctx) {
    const auto& d = device_of(ctx);
    return number_or_error(d.nvml->power_usage(d.device));
  });
  parts.resolve_sync("NvidiaDevice", "name", [](const ResolveContext& ctx) {
    const auto& d = device_of(ctx);
    return text_or_error(d.nvml->name(d.device));
  });
  parts.resolve_sync("NvidiaDevice", "total_energy_consumption", [](const ResolveContext& ctx) {
    const auto& d = device_of(ctx);
    return number_or_error(d.nvml->total_energy_consumption(d.device));
  });
  parts.resolve_sync("NvidiaDevice", "fan_speeds", [](const ResolveContext& ctx) {
    const auto& d = device_of(ctx);
    auto speeds = read_fan_speeds(*d.nvml, d.device);
    if (!speeds) return failure(speeds.error());
    std::vector<Resolved> out;
    for (const auto s : *speeds) out.push_back(Resolved::leaf(Json(s)));
    return Resolved::list(std::move(out));
  });
  parts.resolve_sync("NvidiaDevice", "temperature", [](const ResolveContext& ctx) {
    const auto& d = device_of(ctx);
    return number_or_error(d.nvml->temperature(d.device));
  });
  parts.resolve_sync("NvidiaDevice", "utilization_rates", [](const ResolveContext& ctx) {
    const auto& d = device_of(ctx);
    auto rates = d.nvml->utilization_rates(d.device);
    return rates ? object(*rates) : failure(rates.error());
  });
  parts.resolve("NvidiaDevice", "process_utilization", resolve_process_utilization);
  parts.resolve_sync("NvidiaDevice", "running_compute_processes", [](const ResolveContext& ctx) {
    const auto& d = device_of(ctx);
    return process_list(read_running_processes(*d.nvml, d.device, ProcessKind::Compute));
  });
  parts.resolve_sync("NvidiaDevice", "running_graphics_processes", [](const ResolveContext& ctx) {
    const auto& d = device_of(ctx);
    return process_list(read_running_processes(*d.nvml, d.device, ProcessKind::Graphics));
  });
}

// --- NvidiaDeviceUtilization, NvidiaProcessUtilizationTimes, NvidiaProcessInfo ------------------

void register_utilization(SchemaParts& parts) {
  parts.add_type("NvidiaDeviceUtilization",
                 "type NvidiaDeviceUtilization {\n  gpu: " + unit_scalar(parts, Unit::Percent) +
                     "\n}");
  parts.resolve_sync("NvidiaDeviceUtilization", "gpu", [](const ResolveContext& ctx) {
    return Resolved::leaf(Json(ctx.parent_as<NvmlUtilization>().gpu));
  });
}

void register_times(SchemaParts& parts) {
  const std::string ns = unit_scalar(parts, Unit::Nanoseconds);
  parts.add_type("NvidiaProcessUtilizationTimes", "type NvidiaProcessUtilizationTimes {\n  sm: " +
                                                      ns + "\n  enc: " + ns + "\n  dec: " + ns +
                                                      "\n}");
  using Member = Duration Times::*;
  for (const auto& [name, member] : {std::pair<const char*, Member>{"sm", &Times::sm},
                                     std::pair<const char*, Member>{"enc", &Times::enc},
                                     std::pair<const char*, Member>{"dec", &Times::dec}}) {
    parts.resolve_sync("NvidiaProcessUtilizationTimes", name,
                       [member](const ResolveContext& ctx) {
                         const auto ns = (ctx.parent_as<Times>().*member).nanoseconds();
                         if (!ns) {
                           return Resolved::error("out of range integral type conversion attempted");
                         }
                         return Resolved::leaf(Json(*ns));
                       });
  }
}

void register_process_info(SchemaParts& parts) {
  parts.add_type("NvidiaProcessInfo",
                 "type NvidiaProcessInfo {\n"
                 "  pid: Int!\n"
                 "  used_gpu_memory: " + unit_scalar(parts, Unit::Bytes, false) + "\n"
                 "  gpu_instance_id: Int\n"
                 "  compute_instance_id: Int\n"
                 "  process: Process!\n"
                 "}");
  auto info = [](const ResolveContext& ctx) -> const NvmlProcessInfo& {
    return ctx.parent_as<NvmlProcessInfo>();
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
  parts.resolve_sync("NvidiaProcessInfo", "process", [info](const ResolveContext& ctx) {
    return proc::process_object(graph_data(ctx).paths.proc.string(),
                                 static_cast<std::int32_t>(info(ctx).pid));
  });
}

// --- roots --------------------------------------------------------------------------------------

awaitable<Resolved> tick(std::shared_ptr<const NvmlHandle> nvml,
                         std::shared_ptr<SharedSubscriptionState> state) {
  co_return object(NvidiaObject{std::move(nvml), std::move(state)});
}

void register_roots(SchemaParts& parts) {
  parts.query_field(QueryField::Nvidia, "nvidia: Nvidia",
                    [](const ResolveContext& ctx) -> awaitable<Resolved> {
                      auto nvml = co_await graph_data(ctx).nvml->get();
                      if (!nvml) co_return Resolved::null();
                      co_return object(NvidiaObject{std::move(nvml),
                                                    std::make_shared<SharedSubscriptionState>()});
                    });
  parts.subscription_field(
      SubscriptionField::Nvidia, "nvidia(interval_ms: Int! = 1000): Nvidia!",
      interval_stream(StepFactory([](const ResolveContext& ctx) -> awaitable<StepStart> {
        auto nvml = co_await graph_data(ctx).nvml->get();
        if (!nvml) co_return std::optional<TickStep>{};
        // One state for the whole subscription: busy times carry over from tick to tick.
        TickStep step = [nvml = std::move(nvml),
                         state = std::make_shared<SharedSubscriptionState>()]() {
          return tick(nvml, state);
        };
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
