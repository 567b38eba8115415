#include "common/posix/mounts.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace common::posix {

namespace fs = std::filesystem;

namespace {

// A field of a mountinfo line with its "\ooo" escapes (space, tab, newline, backslash) decoded.
std::string unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                      (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

// The whole file at `fd`, from its start.
std::string read_all(int fd) {
  std::string out;
  if (::lseek(fd, 0, SEEK_SET) != 0) return out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::vector<std::string> mount_points(std::string_view mountinfo) {
  std::vector<std::string> out;
  while (!mountinfo.empty()) {
    const auto end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    // "id parent major:minor root mount-point ...": the fifth field.
    std::string_view field;
    for (int i = 0; i < 5 && !line.empty(); ++i) {
      const auto gap = line.find(' ');
      field = line.substr(0, gap);
      line.remove_prefix(gap == std::string_view::npos ? line.size() : gap + 1);
      if (i < 4 && gap == std::string_view::npos) field = {};
    }
    if (!field.empty() && field.front() == '/') out.push_back(unescape(field));
  }
  return out;
}

std::string longest_mount(const std::vector<std::string>& points, const fs::path& path) {
  const std::string text = path.lexically_normal().string();
  std::string best = "/";
  for (const auto& point : points) {
    if (point.size() <= best.size() || !text.starts_with(point)) continue;
    // A mount point holds what lies below it, not what only begins with its text.
    if (text.size() == point.size() || point.back() == '/' || text[point.size()] == '/')
      best = point;
  }
  return best;
}

MountTable::MountTable(fs::path mountinfo) : file_(std::move(mountinfo)) {}

void MountTable::refresh_locked() {
  if (!fd_) {
    fd_ = UniqueFd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return;
  } else {
    // The kernel marks the open table with POLLPRI once for each change since it was last polled.
    pollfd changed{.fd = fd_.get(), .events = POLLPRI, .revents = 0};
    if (::poll(&changed, 1, 0) <= 0 || (changed.revents & (POLLPRI | POLLERR)) == 0) return;
  }
  points_ = mount_points(read_all(fd_.get()));
}

std::string MountTable::mount_of(const fs::path& path) {
  const std::lock_guard lock(mu_);
  refresh_locked();
  return longest_mount(points_, path);
}

}  // namespace common::posix
