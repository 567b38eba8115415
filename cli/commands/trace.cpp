/*
 * Opens the first path of a list that exists, moving on only when a file is missing.
 */
#include "cli/commands/trace.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace cli::commands {

std::expected<common::posix::UniqueFd, CommandsError> open_trace_pipe(
    std::span<const std::string_view> paths) {
  std::string tried;
  // Stands as the reported error when the list is empty.
  int error = ENOENT;
  for (const std::string_view path : paths) {
    const std::string name(path);
    common::posix::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd) return fd;
    // Saved at once, since the string work below may change errno.
    error = errno;
    tried += (tried.empty() ? "" : ", ") + name;
    if (error != ENOENT) break;
  }
  return std::unexpected(
      CommandsError::io_failed(std::string(std::strerror(error)) + " (tried " + tried + ")"));
}

}  // namespace cli::commands
