#pragma once
// Hardware monitors in the system graph: the types Hwmon, HwmonsBy and TemperatureSensor, and the
// root field `hwmons` on Query and, with `interval_ms`, on Subscription. The monitors come from the
// hwmons context cell, read once; each resolution copies the selected ones, and only device paths
// and sensor attributes are read again.

#include "daemon/core/sys_graph/roots/schema_parts.hpp"

namespace zelkd::core::sys_graph::objects::hwmon {

void register_hwmon_objects(SchemaParts& parts);

}  // namespace zelkd::core::sys_graph::objects::hwmon
