#pragma once
// Opening the kernel's trace pipe for `zelk trace`. Tracefs shows it at the debug file system's
// tracing directory on older set-ups and at its own mount point on newer ones, where debugfs may
// not be mounted at all: the first path that exists is the one read.
//
//   auto fd = open_trace_pipe(kTracePipes);   // a non-blocking descriptor, or IoFailed

#include <array>
#include <expected>
#include <span>
#include <string_view>

#include "cli/commands/error.hpp"
#include "common/posix/posix.hpp"

namespace cli::commands {

inline constexpr std::array<std::string_view, 2> kTracePipes = {
    "/sys/kernel/debug/tracing/trace_pipe", "/sys/kernel/tracing/trace_pipe"};

// Opens the first of `paths` that exists, read-only and non-blocking. A missing path passes on to
// the next one; any other failure stops there. The error names the system's text and every path
// tried: "No such file or directory (tried /a, /b)". Blocks: call it on the blocking pool.
std::expected<common::posix::UniqueFd, CommandsError> open_trace_pipe(
    std::span<const std::string_view> paths);

}  // namespace cli::commands
