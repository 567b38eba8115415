#include "daemon/core/sys_graph/objects/hwmon/hwmon_objects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/json/writer.hpp"
#include "common/sync/blocking.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/sys_graph/contexts/contexts.hpp"
#include "daemon/core/sys_graph/objects/held_bytes.hpp"
#include "daemon/core/sys_graph/objects/hwmon/by.hpp"
#include "daemon/core/sys_graph/objects/hwmon/sensors/temperature.hpp"
#include "daemon/core/sys_graph/roots/sorted_set.hpp"
#include "daemon/core/sys_graph/streams/interval_stream.hpp"

namespace zelkd::core::sys_graph::objects::hwmon {

namespace {

using boost::asio::awaitable;
using graphql::Json;
using graphql::ResolveContext;
using graphql::Resolved;

constexpr const char* kMissingCell = "The hwmons context is missing from the system graph.";

std::string sdl_string(std::string_view text) {
  std::string out;
  common::json::append_quoted(out, text);
  return out;
}

// A Hwmon value: a copy of one monitor, and the request it is answered for (its sensors' reads
// are that request's reads).
struct HwmonObject {
  sysfs::Hwmon monitor;
  std::shared_ptr<ReadRequest> reads;
};

const HwmonObject& hwmon_of(const ResolveContext& ctx) { return ctx.parent_as<HwmonObject>(); }

// The monitor, kept alive by the object that holds it.
std::shared_ptr<const sysfs::Hwmon> monitor_of(const ResolveContext& ctx) {
  auto object = std::static_pointer_cast<const HwmonObject>(ctx.parent.object());
  return {object, &object->monitor};
}

// The channel numbers of `filter`: nothing when absent or null. The engine has coerced the value
// to a list of integers within 0 to 65535 (a bare integer to a list of one).
std::optional<std::vector<std::uint16_t>> filter_of(const Json& args) {
  const auto it = args.find("filter");
  if (it == args.end() || it->is_null()) return std::nullopt;
  std::vector<std::uint16_t> out;
  const auto take = [&](const Json& v) {
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 &&
        v.get<std::int64_t>() <= std::numeric_limits<std::uint16_t>::max()) {
      out.push_back(static_cast<std::uint16_t>(v.get<std::int64_t>()));
    }
  };
  if (it->is_array()) {
    for (const auto& v : *it) take(v);
  } else {
    take(*it);
  }
  return out;
}

// The filter's channels, sorted once for each field of the document and searched for each
// channel of each monitor; none when absent or null.
using Channels = SortedSet<std::uint16_t>;
std::expected<std::shared_ptr<const void>, std::string> read_channels(const Json& args) {
  auto filter = filter_of(args);
  if (!filter) return nullptr;
  return std::make_shared<const Channels>(std::move(*filter));
}

Resolved temps(const ResolveContext& ctx) {
  auto monitor = monitor_of(ctx);
  const auto* filter = ctx.args_read_as<Channels>();
  std::vector<Resolved> out;
  for (const std::uint16_t channel : monitor->temperatures()) {
    if (filter && !filter->contains(channel)) continue;
    out.push_back(owned_object_of(
        std::make_shared<const TemperatureSensorRef>(monitor, channel, hwmon_of(ctx).reads)));
  }
  return Resolved::list(std::move(out));
}

awaitable<Resolved> device_path(const ResolveContext& ctx) {
  auto monitor = monitor_of(ctx);
  std::expected<std::filesystem::path, std::string> device;
  try {
    device = co_await common::sync::blocking(
        [monitor = std::move(monitor)] { return sysfs::device_path_of(monitor->path); });
  } catch (const boost::system::system_error&) {
    throw;  // cancellation travels on
  } catch (const std::exception& e) {
    co_return Resolved::error(std::string("Failed to resolve the device path: ") + e.what());
  }
  if (!device) co_return Resolved::error(common::text::to_lossy_utf8(device.error()));
  co_return Resolved::leaf(Json(common::text::to_lossy_utf8(device->native())));
}

void register_hwmon(SchemaParts& parts) {
  register_temperature_sensor(parts);
  parts.add_type(
      "Hwmon",
      fmt::format("type Hwmon {{\n  {}\n  name: String!\n  {}\n  label: String\n  {}\n"
                  "  path: String\n  {}\n  device_path: String!\n  {}\n"
                  "  temps(filter: [Int!]): [TemperatureSensor!]!\n}}",
                  sdl_string("The hwmon's name."), sdl_string("The hwmon's label."),
                  sdl_string("The hwmon's path."),
                  sdl_string("The hwmon's device path.\n\nThis path does not change between "
                             "reboots."),
                  sdl_string("The temperature sensors found in this hwmon.")));
  parts.resolve_sync("Hwmon", "name", [](const ResolveContext& ctx) {
    return Resolved::leaf(Json(monitor_of(ctx)->name));
  });
  parts.resolve_sync("Hwmon", "label", [](const ResolveContext& ctx) {
    const auto& label = monitor_of(ctx)->label;
    return label ? Resolved::leaf(Json(*label)) : Resolved::null();
  });
  parts.resolve_sync("Hwmon", "path", [](const ResolveContext& ctx) {
    const std::string& path = monitor_of(ctx)->path.native();
    return common::text::is_valid_utf8(path) ? Resolved::leaf(Json(path)) : Resolved::null();
  });
  parts.resolve("Hwmon", "device_path", device_path);
  parts.read_args("Hwmon", "temps", read_channels);
  parts.resolve_sync("Hwmon", "temps", temps);
  parts.argument_width("Hwmon", "temps", "filter", graphql::IntWidth::U16);

  parts.add_type("HwmonsBy",
                 "input HwmonsBy @oneOf {\n  name: String\n  index: Int\n  devicePath: String\n}");
  parts.input_field_width("HwmonsBy", "index", graphql::IntWidth::U16);
}

// The selected monitors as a list of Hwmon values, each its own copy, answered for `reads`.
awaitable<Resolved> selected(std::shared_ptr<const HwmonSet> set, std::optional<HwmonsBy> by,
                             std::shared_ptr<ReadRequest> reads) {
  std::vector<sysfs::Hwmon> picked;
  if (selection_blocks(by)) {
    try {
      picked = co_await common::sync::blocking(
          [set = std::move(set), by = std::move(by)] { return select_hwmons(*set, by); });
    } catch (const boost::system::system_error&) {
      throw;
    } catch (...) {
      // A selection never fails: a pool that cannot resolve device paths matches nothing.
    }
  } else {
    picked = select_hwmons(*set, by);
  }
  std::vector<Resolved> out;
  out.reserve(picked.size());
  for (auto& monitor : picked) {
    out.push_back(owned_object_of(
        std::make_shared<const HwmonObject>(HwmonObject{std::move(monitor), reads})));
  }
  co_return Resolved::list(std::move(out));
}

awaitable<Resolved> hwmons_query(const ResolveContext& ctx) {
  auto by = hwmons_by(ctx.args);
  if (!by) co_return Resolved::error(std::move(by.error()));
  auto cell = graph_data(ctx).hwmons;
  if (!cell) co_return Resolved::error(kMissingCell);
  auto set = co_await cell->get();
  // Monitors that could not be read answer an empty list; the provider has logged why.
  if (!set) co_return Resolved::list({});
  co_return co_await selected(std::move(set), std::move(*by), request_reads(ctx));
}

awaitable<StepStart> hwmons_stream(const ResolveContext& ctx) {
  auto by = hwmons_by(ctx.args);
  if (!by) co_return std::unexpected(std::move(by.error()));
  auto cell = graph_data(ctx).hwmons;
  if (!cell) co_return std::unexpected(std::string(kMissingCell));
  auto set = co_await cell->get();
  if (!set) co_return std::optional<TickStep>();
  // Each tick is a request of its own, with its own deadline.
  TickStep step = [set = std::move(set), by = std::move(*by), readers = graph_data(ctx).readers]() {
    return selected(set, by, readers->request());
  };
  co_return std::optional<TickStep>(std::move(step));
}

void register_roots(SchemaParts& parts) {
  parts.query_field(QueryField::Hwmons, "hwmons(by: HwmonsBy): [Hwmon!]!", hwmons_query);
  parts.subscription_field(SubscriptionField::Hwmons,
                           "hwmons(by: HwmonsBy, interval_ms: Int! = 1000): [Hwmon!]!",
                           interval_stream(StepFactory(hwmons_stream)));
  parts.argument_width("Subscription", "hwmons", "interval_ms", graphql::IntWidth::U64);
}

}  // namespace

void register_hwmon_objects(SchemaParts& parts) {
  register_hwmon(parts);
  register_roots(parts);
}

}  // namespace zelkd::core::sys_graph::objects::hwmon
