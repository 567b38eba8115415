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
#include <string_view>
#include <tuple>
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

namespace {

// A mountinfo line's mount: its id (the first field), mount point (the fifth, decoded) and type
// (the first field after the " - " separator).
std::optional<std::tuple<std::uint64_t, std::string, std::string>> parse_mount(
    std::string_view line) {
  const auto separator = line.find(" - ");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view type = line.substr(separator + 3);
  type = type.substr(0, type.find(' '));
  std::string_view fields = line.substr(0, separator);
  std::string_view field[5];
  for (auto& f : field) {
    const auto gap = fields.find(' ');
    f = fields.substr(0, gap);
    fields.remove_prefix(gap == std::string_view::npos ? fields.size() : gap + 1);
  }
  std::uint64_t id = 0;
  for (const char c : field[0]) {
    if (c < '0' || c > '9' || id > std::numeric_limits<std::uint64_t>::max() / 10)
      return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (field[0].empty() || type.empty() || field[4].empty() || field[4].front() != '/')
    return std::nullopt;
  return std::tuple{id, unescape(field[4]), std::string(type)};
}

// Whether the mount at `point` holds `path` (both without "." or ".." names).
bool holds(std::string_view point, std::string_view path) {
  return path.starts_with(point) &&
         (path.size() == point.size() || point.back() == '/' || path[point.size()] == '/');
}

// The mount `fd` is on, as /proc tells it without asking the file system anything (statx would
// ask it, and 9p and CIFS may ask their servers however they are asked).
std::optional<std::uint64_t> mount_id(int fd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  const UniqueFd info(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!info) return std::nullopt;
  const std::string text = read_all(info.get());
  constexpr std::string_view kField = "mnt_id:";
  std::size_t at = text.starts_with(kField) ? 0 : text.find("\n" + std::string(kField));
  if (at == std::string::npos) return std::nullopt;
  at = text.find_first_not_of(" \t", at + (at == 0 ? 0 : 1) + kField.size());
  std::uint64_t id = 0;
  bool any = false;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    id = id * 10 + static_cast<std::uint64_t>(text[at] - '0');
    any = true;
  }
  return any ? std::optional(id) : std::nullopt;
}

// File systems whose status and links are read from the machine's own memory or disk, never from
// a server that may stop answering.
bool answers_from_memory(std::string_view type) {
  static constexpr std::array<std::string_view, 16> kLocal = {
      "ext2", "ext3",  "ext4", "xfs",      "btrfs", "tmpfs", "ramfs",    "f2fs",
      "vfat", "exfat", "jfs",  "bcachefs", "zfs",   "erofs", "squashfs", "devtmpfs"};
  return std::ranges::find(kLocal, type) != kLocal.end();
}

// `name` in `dir`, links not followed: through the kernel's caches alone when `cached` (EAGAIN
// where the look would ask the file system), else as any look does.
UniqueFd open_step(int dir, const std::string& name, bool cached, bool refuse_cached) {
  if (!cached) return UniqueFd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (refuse_cached) {
    errno = EINVAL;
    return UniqueFd(-1);
  }
  struct open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  const long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
  return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

// The type of what `fd` is, as the kernel holds it when `cached`.
std::optional<mode_t> type_of(int fd, bool cached) {
  struct statx stx{};
  const int flags = AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | (cached ? AT_STATX_DONT_SYNC : 0);
  if (::statx(fd, "", flags, STATX_TYPE, &stx) != 0 || (stx.stx_mask & STATX_TYPE) == 0)
    return std::nullopt;
  return stx.stx_mode;
}

std::optional<std::string> link_text(int fd) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

void push_components(std::deque<std::string>& into, const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) into.push_front(*it);
}

std::string parent_text(const std::string& where) {
  const auto slash = where.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : where.substr(0, slash);
}

std::string mount_key(std::uint64_t id) { return "mount " + std::to_string(id); }

}  // namespace

MountTable::MountTable(fs::path mountinfo, Caches caches)
    : file_(std::move(mountinfo)),
      refuse_cached_(caches == Caches::Refused),
      root_(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  if (root_) root_mount_ = mount_id(root_.get());
}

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
  mounts_.clear();
  std::string_view rest = table;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    if (auto m = parse_mount(rest.substr(0, end))) {
      mounts_.push_back(Mount{std::get<0>(*m), std::move(std::get<1>(*m)), std::get<2>(*m)});
    }
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
}

std::string MountTable::mount_of(const fs::path& path) {
  const std::lock_guard lock(mu_);
  refresh_locked();
  return longest_mount(points_, path);
}

std::pair<std::uint64_t, bool> MountTable::asked_by(const Walk& walk, bool up) {
  const std::lock_guard lock(mu_);
  refresh_locked();
  std::uint64_t asks = walk.mount_;
  if (up) {
    // ".." climbs through the mounts without asking them, to the directory above, which the look
    // checks (revalidates) on the mount that holds it, the last mounted where several are stacked:
    // that one alone is asked.
    const std::string above = parent_text(walk.where_);
    std::size_t longest = 0;
    for (const auto& m : mounts_) {
      if (m.point.size() >= longest && holds(m.point, above)) {
        longest = m.point.size();
        asks = m.id;
      }
    }
  }
  bool local = false;
  for (const auto& m : mounts_) {
    if (m.id == asks) local = answers_from_memory(m.type);
  }
  return {asks, local};
}

MountTable::Walk MountTable::walk(const fs::path& path) {
  Walk walk;
  if (root_ && root_mount_) walk.dir_ = UniqueFd(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
  if (!walk.dir_) {
    walk.done_ = true;
    walk.key_ = mount_of(path);
    return walk;
  }
  walk.mount_ = *root_mount_;
  walk.where_ = "/";
  push_components(walk.rest_, path);
  advance(walk, std::nullopt);
  return walk;
}

void MountTable::step_cached(Walk& walk) { advance(walk, std::nullopt); }

void MountTable::step_waiting(Walk& walk) {
  if (!walk.done_) advance(walk, walk.asks_);
}

std::string MountTable::mount_reached(const fs::path& path) {
  Walk walk = this->walk(path);
  while (!walk.done()) step_waiting(walk);
  return walk.key();
}

void MountTable::advance(Walk& walk, std::optional<std::uint64_t> waits_on) {
  // A walk that stops is taken on by a thread that may wait on the mount its next step asks. Its
  // directory is let go where the walk ends, which may be such a thread (a file system such as 9p
  // may ask its server to let go of an entry); where it stops, it holds a local disk's directory or
  // a mount's root, which the mount holds besides, and letting go of either asks nobody.
  const auto ask = [&walk](std::uint64_t mount) {
    walk.asks_ = mount;
    walk.key_ = mount_key(mount);
  };
  const auto finish = [&walk, &ask](std::uint64_t mount) {
    ask(mount);
    walk.done_ = true;
    walk.dir_ = UniqueFd();
    walk.rest_.clear();
  };
  // The step a thread is given is its own, even should the table have changed since it was asked
  // for: each call takes one step at least.
  bool first = waits_on.has_value();
  while (!walk.done_) {
    if (walk.rest_.empty()) return finish(walk.mount_);
    const std::string name = walk.rest_.front();
    if (name.empty() || name == "." || (name == ".." && walk.where_ == "/")) {
      walk.rest_.pop_front();  // the root is its own parent
      continue;
    }
    const bool up = name == "..";
    const auto [asks, local] = asked_by(walk, up);
    const bool waits = first || waits_on == asks;
    first = false;
    if (!waits && (!local || cached_unsupported_.load(std::memory_order_relaxed))) return ask(asks);
    UniqueFd next = open_step(walk.dir_.get(), name, !waits, refuse_cached_);
    if (!next) {
      const int error = errno;
      // Not there, or not to be entered: a look at the path fails here too, having asked `asks`.
      if (waits || error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP ||
          error == ENAMETOOLONG)
        return finish(asks);
      if (error == EINVAL || error == ENOSYS || error == E2BIG)
        cached_unsupported_.store(true, std::memory_order_relaxed);
      return ask(asks);
    }
    const auto mount = mount_id(next.get());
    if (!mount) return finish(asks);
    walk.rest_.pop_front();
    if (up) {
      walk.dir_ = std::move(next);
      walk.mount_ = *mount;
      walk.where_ = parent_text(walk.where_);
      continue;
    }
    std::string where = walk.where_ == "/" ? "/" + name : walk.where_ + "/" + name;
    if (*mount != walk.mount_) {
      // Another mount's root, reached at its mount point without asking its file system anything:
      // a directory, or a file (the next step then fails), never a link.
      walk.dir_ = std::move(next);
      walk.mount_ = *mount;
      walk.where_ = std::move(where);
      continue;
    }
    const auto mode = type_of(next.get(), !waits);
    if (!mode) return finish(asks);
    if (S_ISDIR(*mode)) {
      walk.dir_ = std::move(next);
      walk.where_ = std::move(where);
      continue;
    }
    if (!S_ISLNK(*mode) || --walk.links_ < 0) return finish(asks);
    const auto target = link_text(next.get());
    if (!target) return finish(asks);
    if (target->front() == '/') {
      UniqueFd root(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
      if (!root) return finish(asks);
      walk.dir_ = std::move(root);
      walk.mount_ = *root_mount_;
      walk.where_ = "/";
    }
    push_components(walk.rest_, *target);
  }
}

}  // namespace common::posix
