#include "daemon/core/sys_graph/scalars/units.hpp"

namespace zelkd::core::sys_graph {

std::string_view unit_name(Unit unit) {
  static constexpr std::string_view kNames[] = {
      "Bytes",          "Millijoules",         "Kilohertz", "Percent",      "Milliwatts",
      "DegreesCelsius", "MillidegreesCelsius", "Seconds",   "Microseconds", "Nanoseconds"};
  return kNames[static_cast<int>(unit)];
}

std::string unit_scalar(SchemaParts& parts, Unit unit, bool required) {
  const std::string name(unit_name(unit));
  // The engine's default scalar accepts every input value and writes the integer as it stands.
  parts.add_type(name, "scalar " + name);
  return required ? name + "!" : name;
}

}  // namespace zelkd::core::sys_graph
