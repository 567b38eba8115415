#pragma once
// NVIDIA GPUs in the system graph: the types Nvidia, NvidiaDevice, NvidiaDeviceUtilization,
// NvidiaProcessInfo and NvidiaProcessUtilizationTimes, and the root field `nvidia` on Query
// (null when the GPU library cannot be opened) and, with `interval_ms`, on Subscription (ends
// without an event then). Every field calls the library when it is resolved; only the per-process
// busy times are kept, for the life of one answer or one subscription.

#include "daemon/core/sys_graph/roots/schema_parts.hpp"

namespace zelkd::core::sys_graph::objects::nvidia {

void register_nvidia_objects(SchemaParts& parts);

}  // namespace zelkd::core::sys_graph::objects::nvidia
