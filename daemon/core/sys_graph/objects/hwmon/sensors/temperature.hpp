#pragma once
// TemperatureSensor: one temperature channel tempK of a hardware monitor in the system graph. Each
// of its 22 fields reads its one sysfs attribute (temp1_input, temp1_max, ...) when it is resolved,
// on the device reader threads (the driver may wait on a slow bus for as long as it likes), as a
// read of the request the sensor is answered for; a reading that cannot be had answers null, and
// `name` falls back to "temp" followed by K, but a read held up past that request's deadline (or
// refused while every device thread is held up) fails the field with its error.
//   register_temperature_sensor(parts);  // before the Hwmon type that lists them
//   Resolved::object(std::make_shared<const TemperatureSensorRef>(monitor, 3, reads));

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "daemon/core/sys_graph/reader_threads.hpp"
#include "daemon/core/sys_graph/roots/schema_parts.hpp"
#include "daemon/core/sys_graph/sysfs/hwmon.hpp"

namespace zelkd::core::sys_graph::objects::hwmon {

// What a TemperatureSensor value is: a channel of a monitor copy, which it keeps alive while the
// answer that holds it is built.
struct TemperatureSensorRef {
  std::shared_ptr<const sysfs::Hwmon> monitor;
  std::uint16_t channel = 0;
  std::shared_ptr<ReadRequest> reads;
};

enum class ReadingKind : std::uint8_t { Name, Input, Temperature, Flag };

struct TemperatureField {
  std::string_view name;
  std::string_view suffix;
  ReadingKind kind;
  std::string_view description;
};

// The fields in the order the schema lists them.
inline constexpr std::size_t kTemperatureFields = 22;
extern const std::array<TemperatureField, kTemperatureFields> kTemperatureFieldTable;

// The position of a field name in the table, or nothing for a name the type does not have.
std::optional<std::size_t> temperature_field_index(std::string_view name);

void register_temperature_sensor(SchemaParts& parts);

}  // namespace zelkd::core::sys_graph::objects::hwmon
