#include "common/posix/mounts.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <limits>
#include <optional>
#include <vector>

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

std::vector<std::pair<std::uint64_t, std::string>> mount_types(std::string_view mountinfo) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  while (!mountinfo.empty()) {
    const auto end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    const auto gap = line.find(' ');
    const auto separator = line.find(" - ");
    if (gap == std::string_view::npos || separator == std::string_view::npos) continue;
    std::uint64_t id = 0;
    const std::string_view digits = line.substr(0, gap);
    bool ok = !digits.empty();
    for (const char c : digits) {
      if (c < '0' || c > '9' || id > std::numeric_limits<std::uint64_t>::max() / 10) ok = false;
      if (ok) id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    std::string_view type = line.substr(separator + 3);
    type = type.substr(0, type.find(' '));
    if (ok && !type.empty()) out.emplace_back(id, std::string(type));
  }
  return out;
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
  const std::string table = read_all(fd_.get());
  points_ = mount_points(table);
  types_ = mount_types(table);
}

std::string MountTable::mount_of(const fs::path& path) {
  const std::lock_guard lock(mu_);
  refresh_locked();
  return longest_mount(points_, path);
}

namespace {

// File systems whose links are read from the machine's own memory or disk, never from a server
// that may stop answering.
bool reads_links_locally(std::string_view type) {
  static constexpr std::array<std::string_view, 16> kLocal = {
      "ext2", "ext3",  "ext4", "xfs",      "btrfs", "tmpfs", "ramfs",    "f2fs",
      "vfat", "exfat", "jfs",  "bcachefs", "zfs",   "erofs", "squashfs", "devtmpfs"};
  return std::ranges::find(kLocal, type) != kLocal.end();
}

// `relative` below `dir` in one step, through the kernel's caches alone.
UniqueFd open_cached(int dir, const char* relative, std::uint64_t flags) {
  struct open_how how{};
  how.flags = flags | O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  const long fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
  return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

struct Held {
  std::uint64_t mount = 0;
  mode_t mode = 0;
};

std::optional<Held> held_status(int fd) {
  struct statx stx{};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
              STATX_TYPE | STATX_MNT_ID, &stx) != 0 ||
      (stx.stx_mask & STATX_MNT_ID) == 0)
    return std::nullopt;
  return Held{.mount = stx.stx_mnt_id, .mode = stx.stx_mode};
}

void push_components(std::deque<std::string>& into, const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) into.push_front(*it);
}

}  // namespace

std::string MountTable::mount_reached(const fs::path& path) {
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::optional<Held> held = at ? held_status(at.get()) : std::nullopt;
  if (!held) return mount_of(path);
  std::deque<std::string> rest;
  push_components(rest, path);
  int links = 40;
  while (!rest.empty()) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == ".") continue;
    UniqueFd next = open_cached(at.get(), part.c_str(), O_NOFOLLOW);
    // Not in the caches (the look would ask this file system), or not there at all.
    if (!next) break;
    auto status = held_status(next.get());
    if (!status) break;
    if (S_ISLNK(status->mode)) {
      if (--links < 0) break;
      std::string type;
      {
        const std::lock_guard lock(mu_);
        refresh_locked();
        for (const auto& [id, t] : types_) {
          if (id == status->mount) type = t;
        }
      }
      if (!reads_links_locally(type)) {
        held = status;
        break;
      }
      std::string target(4096, '\0');
      const ssize_t n = ::readlinkat(next.get(), "", target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) break;
      target.resize(static_cast<std::size_t>(n));
      const fs::path link(target);
      if (link.is_absolute()) {
        UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root) break;
        at = std::move(root);
        held = held_status(at.get());
        if (!held) return mount_of(path);
      }
      push_components(rest, link);
      continue;
    }
    at = std::move(next);
    held = status;
    if (!S_ISDIR(status->mode)) break;
  }
  return "mount " + std::to_string(held->mount);
}

}  // namespace common::posix
