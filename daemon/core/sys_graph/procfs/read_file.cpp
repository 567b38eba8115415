#include "daemon/core/sys_graph/procfs/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zelkd::core::sys_graph {

namespace {

// Closes a descriptor on every path out of a reading.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<std::string, ProcfsError> read_proc_file(const std::filesystem::path& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(ProcfsError::from_errno(errno, path));
  std::string out;
  // /proc files report no size: read until the end in growing steps.
  std::size_t used = 0;
  out.resize(4096);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(file.fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ProcfsError::from_errno(errno, path));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace zelkd::core::sys_graph
