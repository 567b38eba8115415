#pragma once
// Processes and threads in the system graph: the types Process, Task, TasksBy, Stat, Status, Io
// and Schedstat, and the root fields `procs` and `proc` on Query and, with `interval_ms`, on
// Subscription. Every field reads its /proc file when it is resolved; nothing is cached beyond
// the object it was read for (a list's command lines and io, read in runs, serve every selection
// of the field on their process).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/core/sys_graph/reader_threads.hpp"
#include "daemon/core/sys_graph/roots/schema_parts.hpp"

namespace zelkd::core::sys_graph::objects::proc {

void register_proc_objects(SchemaParts& parts);

// The `Process` object of one process id under the graph's /proc root, for other objects' fields
// of type Process, its reads made as reads of `request`; an error value with the /proc reader's
// text when its directory cannot be opened. Waits for the descriptor it holds.
boost::asio::awaitable<graphql::Resolved> process_object(const graphql::ResolveContext& ctx,
                                                         std::int32_t pid,
                                                         std::shared_ptr<ReadRequest> request);

}  // namespace zelkd::core::sys_graph::objects::proc
