#pragma once
// The host's own objects in the system graph (Host, Uptime, KernelStats, CpuTime, LoadAverage,
// Meminfo, Cpu, CpuCore, CpuFreq) and their root fields: `kernel_stats`, `meminfo`,
// `load_average`, `host` and `cpu` on Query, the same with `interval_ms` on Subscription.

#include "daemon/core/sys_graph/roots/schema_parts.hpp"

namespace zelkd::core::sys_graph::objects::host {

void register_host_objects(SchemaParts& parts);

}  // namespace zelkd::core::sys_graph::objects::host
