/*
 * Publishes the temperature channels of a hardware monitor as a GraphQL object type, driven by one
 * table that pairs a field name with a sysfs suffix, a reading kind and a description.
 * Registration walks the table twice, first to write the SDL text and then to attach a resolver to
 * each row. A resolver gives the device reader one callback that names the read and one that
 * performs it, then answers a value, a null or an error. The reading kind decides both the SDL
 * type and how the file's text becomes JSON, so those two places must agree.
 */
#include "daemon/core/sys_graph/objects/hwmon/sensors/temperature.hpp"

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "daemon/core/sys_graph/contexts/contexts.hpp"
#include "daemon/core/sys_graph/scalars/units.hpp"

namespace zelkd::core::sys_graph::objects::hwmon {

namespace {

using boost::asio::awaitable;
using graphql::Json;
using graphql::ResolveContext;
using graphql::Resolved;

using K = ReadingKind;

// The channel's temperature reading, or nothing.
std::optional<std::int32_t> temperature(const std::filesystem::path& file) {
  auto text = sysfs::read_attribute(file);
  if (!text) return std::nullopt;
  return sysfs::parse_i32(*text);
}

// An unreadable attribute gives nothing, which stays distinct from a flag that reads false.
std::optional<bool> flag(const std::filesystem::path& file) {
  auto text = sysfs::read_attribute(file);
  if (!text) return std::nullopt;
  return sysfs::parse_flag(*text);
}

// An empty optional becomes JSON null, which the resolver answers as a null field and not as an
// error.
template <typename T>
Json json_of(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Descriptions go through the JSON writer because quoted GraphQL strings use the same escapes; a
// raw quote would end the description early.
std::string sensor_sdl_string(std::string_view text) {
  std::string out;
  common::json::append_quoted(out, text);
  return out;
}

}  // namespace

// The suffix follows the channel's file stem, so "_max_hyst" on channel 1 reads temp1_max_hyst.
// Name and suffix may differ, as "faulty" and "_fault" do. Fewer rows than kTemperatureFields
// would still compile and leave rows with empty names at the end, which registration would
// publish.
const std::array<TemperatureField, kTemperatureFields> kTemperatureFieldTable = {{
    {"name", "_label", K::Name, "The name of the temperature sensor."},
    {"input", "_input", K::Input, "Current temperature input reading."},
    {"offset", "_offset", K::Temperature, "Temperature offset value."},
    {"max_hyst", "_max_hyst", K::Temperature, "Maximum hysteresis temperature."},
    {"min_hyst", "_min_hyst", K::Temperature, "Minimum hysteresis temperature."},
    {"crit_hyst", "_crit_hyst", K::Temperature, "Critical hysteresis temperature."},
    {"emergency", "_emergency", K::Temperature, "Emergency temperature threshold."},
    {"emergency_hyst", "_emergency_hyst", K::Temperature, "Emergency hysteresis temperature."},
    {"lcrit", "_lcrit", K::Temperature, "Lower critical temperature threshold."},
    {"lcrit_hyst", "_lcrit_hyst", K::Temperature, "Lower critical hysteresis temperature."},
    {"min", "_min", K::Temperature, "Minimum temperature threshold."},
    {"max", "_max", K::Temperature, "Maximum temperature threshold."},
    {"crit", "_crit", K::Temperature, "Critical temperature threshold."},
    {"enable", "_enable", K::Flag, "Whether the sensor is enabled."},
    {"faulty", "_fault", K::Flag, "Whether the sensor is reporting a fault."},
    {"alarm", "_alarm", K::Flag, "Whether any alarm condition is active."},
    {"min_alarm", "_min_alarm", K::Flag, "Whether a minimum temperature alarm is active."},
    {"max_alarm", "_max_alarm", K::Flag, "Whether a maximum temperature alarm is active."},
    {"crit_alarm", "_crit_alarm", K::Flag, "Whether a critical temperature alarm is active."},
    {"lcrit_alarm", "_lcrit_alarm", K::Flag,
     "Whether a lower critical temperature alarm is active."},
    {"emergency_alarm", "_emergency_alarm", K::Flag,
     "Whether an emergency temperature alarm is active."},
    {"beep", "_beep", K::Flag, "Whether the alarm triggers a beep."},
}};

// The match is exact and the result is a row number: "crit" gives 12, and "temp" gives nothing.
std::optional<std::size_t> temperature_field_index(std::string_view name) {
  for (std::size_t i = 0; i < kTemperatureFieldTable.size(); ++i) {
    if (kTemperatureFieldTable[i].name == name) return i;
  }
  return std::nullopt;
}

// The value of one field of channel `channel` in `dir`, read now: a JSON integer, a boolean, a
// string (name) or null. Blocking.
Json read_temperature_field(const std::filesystem::path& dir, std::uint16_t channel,
                            const TemperatureField& field) {
  const auto file = [&](std::string_view suffix) {
    return sysfs::attribute_path(dir, sysfs::kTemperatureKind, channel, suffix);
  };
  switch (field.kind) {
    case K::Name: {
      // Without a label, channel 3 is named "temp3", so this field has a value even when its file
      // cannot be read.
      if (auto label = sysfs::read_attribute(file(field.suffix))) return Json(std::move(*label));
      return Json(std::string(sysfs::kTemperatureKind) + std::to_string(channel));
    }
    // An absent fault flag does not compare equal to true, so a channel without a readable fault
    // file still has its input read.
    case K::Input:
      // A channel that reports a fault has no reading, whatever its input file says.
      if (flag(file("_fault")) == true) return Json(nullptr);
      return json_of(temperature(file(field.suffix)));
    case K::Temperature:
      return json_of(temperature(file(field.suffix)));
    case K::Flag:
      return json_of(flag(file(field.suffix)));
  }
  return Json(nullptr);
}

void register_temperature_sensor(SchemaParts& parts) {
  const std::string millidegrees = unit_scalar(parts, Unit::MillidegreesCelsius, false);
  std::string sdl = "type TemperatureSensor {\n";
  for (const auto& f : kTemperatureFieldTable) {
    // Only the name is non-null, because only it has a fallback; the other fields must stay
    // nullable since their files may be missing.
    const std::string type = f.kind == K::Name   ? "String!"
                             : f.kind == K::Flag ? "Boolean"
                                                 : millidegrees;
    sdl += fmt::format("  {}\n  {}: {}\n", sensor_sdl_string(f.description), f.name, type);
  }
  parts.add_type("TemperatureSensor", sdl + "}");
  for (std::size_t i = 0; i < kTemperatureFieldTable.size(); ++i) {
    parts.resolve(
        "TemperatureSensor", std::string(kTemperatureFieldTable[i].name),
        [i](const ResolveContext& ctx) -> awaitable<Resolved> {
          const auto& sensor = ctx.parent_as<TemperatureSensorRef>();
          // The row lives in a namespace-scope table, so the callbacks may keep a reference to it
          // while they run on another thread.
          const TemperatureField& field = kTemperatureFieldTable[i];
          // Copied so that neither callback below refers to the sensor object.
          const std::uint16_t channel = sensor.channel;
          // Cancellation travels on.
          auto value = co_await graph_data(ctx).devices->read_one(
              sensor.reads, sensor.monitor,
              [channel, &field](const std::shared_ptr<const sysfs::Hwmon>& monitor) {
                // Every file of a monitor is its driver's to answer.
                return ReadKey{sysfs::attribute_path(monitor->path, sysfs::kTemperatureKind,
                                                     channel, field.suffix)
                                   .string(),
                               "hwmon " + monitor->path.string()};
              },
              [channel, &field](const std::shared_ptr<const sysfs::Hwmon>& monitor)
                  -> std::expected<Json, ProcfsError> {
                // An unreadable file arrives here as a JSON null inside a successful result, which
                // keeps it apart from a read that timed out or was refused.
                return read_temperature_field(monitor->path, channel, field);
              });
          // A reading not had in time (or refused while every device thread is held up) says
          // nothing of the sensor: an error, never the null or the name of one that cannot be
          // read.
          if (!value) co_return Resolved::error(value.error().display());
          co_return value->is_null() ? Resolved::null() : Resolved::leaf(std::move(*value));
        });
  }
}

}  // namespace zelkd::core::sys_graph::objects::hwmon
