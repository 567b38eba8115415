#pragma once
// Processes and threads in the system graph: the types Process, Task, TasksBy, Stat, Status, Io
// and Schedstat, and the root fields `procs` and `proc` on Query and, with `interval_ms`, on
// Subscription. Every field reads its /proc file when it is resolved; nothing is cached.

#include "daemon/core/sys_graph/roots/schema_parts.hpp"

namespace zelkd::core::sys_graph::objects::proc {

void register_proc_objects(SchemaParts& parts);

}  // namespace zelkd::core::sys_graph::objects::proc
