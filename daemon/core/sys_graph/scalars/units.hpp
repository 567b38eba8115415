#pragma once
// The unit scalars of the system graph: output-only integer scalars named after their unit. A
// field of one answers the integer as its source gave it, of whatever width.
//   parts.add_type(...);  // then, in a field definition:
//   "scaling_cur_freq: " + unit_scalar(parts, Unit::Kilohertz, false)

#include <string>
#include <string_view>

#include "daemon/core/sys_graph/roots/schema_parts.hpp"

namespace zelkd::core::sys_graph {

enum class Unit {
  Bytes,
  Millijoules,
  Kilohertz,
  Percent,
  Milliwatts,
  DegreesCelsius,
  MillidegreesCelsius,
  Seconds,
  Microseconds,
  Nanoseconds,
};

std::string_view unit_name(Unit unit);

// Adds the scalar on its first use and answers the field's type: the name followed by "!", or the
// bare name for an optional field.
std::string unit_scalar(SchemaParts& parts, Unit unit, bool required = true);

}  // namespace zelkd::core::sys_graph
