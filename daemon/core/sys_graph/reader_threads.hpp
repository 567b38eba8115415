#pragma once
// The system graph's reads that a process, a driver or a mount can hold up run on reader threads
// (common/sync/reader_threads.hpp); their errors are ProcfsErrors, a held-up one naming its file.

#include <cstdint>
#include <string>

#include "common/sync/reader_threads.hpp"
#include "daemon/core/sys_graph/procfs/procfs_error.hpp"

namespace zelkd::core::sys_graph {

using common::sync::ReaderThreads;
using common::sync::ReadKey;
using common::sync::ReadRequest;

// What the reads of one process wait on: its memory lock (command line) and its exec lock (its io
// files and those of its threads) both belong to the process.
inline std::string process_key(std::int32_t pid) { return "process " + std::to_string(pid); }

}  // namespace zelkd::core::sys_graph
