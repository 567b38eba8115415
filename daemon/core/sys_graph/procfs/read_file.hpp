#pragma once
// Reading a /proc or sysfs file whole, with its failure as a ProcfsError.
//   auto text = read_proc_file("/proc/stat");

#include <expected>
#include <filesystem>
#include <string>

#include "daemon/core/sys_graph/procfs/procfs_error.hpp"

namespace zelkd::core::sys_graph {

// The whole content of a small file under /proc or /sys, as bytes; opened and read with plain
// system calls (no stream buffers), on the calling thread.
std::expected<std::string, ProcfsError> read_proc_file(const std::filesystem::path& path);

}  // namespace zelkd::core::sys_graph
