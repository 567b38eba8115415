#include "common/posix/removal_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/posix/posix.hpp"

namespace common::posix {

namespace fs = std::filesystem;

namespace {

class MountedInsideCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zelk.removal_walk"; }
  std::string message(int) const override {
    return "another file system is mounted there; a removal never enters it and leaves it in "
           "place: unmount it, then remove again";
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    return std::generic_category().default_error_condition(value);
  }
};

class WalkBoundCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zelk.removal_walk_bound"; }
  std::string message(int value) const override {
    const WalkBounds bounds;
    if (value == ELOOP) {
      return "the tree goes deeper than one removal walks (" +
             std::to_string(bounds.way_bytes >> 20) +
             " MiB of directory names on its way down), as a file system that serves directories "
             "without end does: what the walk met is removed, the rest is left in place";
    }
    return "the tree holds more entries than one removal walks (" + std::to_string(bounds.entries) +
           "), as a file system that lists entries without end does: what the walk met is "
           "removed, the rest is left in place";
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    return std::generic_category().default_error_condition(value);
  }
};

// What the walk knows a directory by: the file system it is on (its device and, where the kernel
// tells, its mount) and its inode.
struct NodeId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t mnt = 0;  // 0 where the kernel does not tell
  bool operator==(const NodeId&) const = default;
  bool same_file_system(const NodeId& other) const {
    return dev == other.dev && (mnt == 0 || other.mnt == 0 || mnt == other.mnt);
  }
};

struct Entry {
  bool directory = false;
  NodeId id;
};

// The status of `name` below `dir` (of `dir` itself for an empty name), never following a link and
// never asking a file system's server for fresh attributes: the type, the inode and the mount
// are all the walk needs, and a look at a mount inside the tree must not wait on that mount.
std::expected<Entry, std::error_code> entry_at(int dir, const char* name) {
  struct statx stx{};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC |
                    (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &stx) != 0)
    return std::unexpected(last_error());
  Entry out;
  out.directory = S_ISDIR(stx.stx_mode);
  out.id.dev = (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  out.id.ino = stx.stx_ino;
  if ((stx.stx_mask & STATX_MNT_ID) != 0) out.id.mnt = stx.stx_mnt_id;
  return out;
}

// One directory on the way down: its name in the one above, its identity (checked when the walk
// climbs back into it), where its listing goes on once the walk is back in it (a position its file
// system gave), whether something of it was removed since its listing last began at its start, and
// whether a mount left in place lies below it (then it is not empty, and stays).
struct Level {
  std::string name;
  NodeId id;
  std::uint64_t resume = 0;
  bool removed = false;
  bool holds_mount = false;
};

struct Walk {
  int top;
  NodeId top_id;
  std::string_view keep;
  const WalkOptions& options;
  std::vector<Level> levels;
  std::size_t way_bytes = 0;
  std::uint64_t entries = 0;
  std::optional<WalkStop> mount;

  // Whether the caller still wants the next deletion.
  bool called_off() const { return options.go_on && !options.go_on(); }
  void answered() const {
    if (options.answered) options.answered();
  }

  fs::path relative(std::string_view name) const {
    fs::path out;
    for (std::size_t i = 1; i < levels.size(); ++i) out /= levels[i].name;
    return out / name;
  }

  std::unexpected<WalkStop> stop(std::error_code code, std::string_view name) const {
    return std::unexpected(WalkStop{.code = code, .at = relative(name)});
  }

  void left_mount(std::string_view name) {
    if (!mount) mount = WalkStop{.code = mounted_inside_error(), .at = relative(name)};
    levels.back().holds_mount = true;
  }

  static std::size_t level_bytes(const Level& level) { return sizeof(Level) + level.name.size(); }

  void push(Level level) {
    way_bytes += level_bytes(level);
    levels.push_back(std::move(level));
  }
  void pop() {
    way_bytes -= level_bytes(levels.back());
    levels.pop_back();
  }

  // What the walk does with one entry of the directory open at `here`: nothing, enter it (a
  // directory of the tree's file system: `below` is then open on it), or stop.
  enum class Step : std::uint8_t { Next, Enter };
  std::expected<Step, WalkStop> meet(int here, std::string_view name, unsigned char type,
                                     UniqueFd& below) {
    const std::string entry_name(name);
    // The type a listing tells is the entry's own: only a directory, or one it does not tell, is
    // looked at before it goes.
    if (type == DT_DIR || type == DT_UNKNOWN) {
      auto entry = entry_at(here, entry_name.c_str());
      answered();
      if (!entry) {
        if (entry.error() == std::errc::no_such_file_or_directory) return Step::Next;
        return stop(entry.error(), name);
      }
      if (entry->directory) {
        if (!entry->id.same_file_system(top_id)) {
          left_mount(name);
          return Step::Next;
        }
        UniqueFd child(
            ::openat(here, entry_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        answered();
        if (!child) {
          if (errno == ENOENT) return Step::Next;
          return stop(last_error(), name);
        }
        auto opened = entry_at(child.get(), "");
        answered();
        if (!opened) return stop(opened.error(), name);
        // Mounted there since it was looked at.
        if (!opened->id.same_file_system(top_id)) {
          left_mount(name);
          return Step::Next;
        }
        Level level{.name = entry_name, .id = opened->id};
        if (way_bytes + level_bytes(level) > options.bounds.way_bytes)
          return stop(walk_bound_error(WalkBound::Depth), name);
        push(std::move(level));
        below = std::move(child);
        return Step::Enter;
      }
    }
    if (called_off()) return stop(errno_code(ECANCELED), name);
    const int unlinked = ::unlinkat(here, entry_name.c_str(), 0);
    answered();
    if (unlinked != 0) {
      if (errno == ENOENT) return Step::Next;
      return stop(last_error(), name);
    }
    levels.back().removed = true;
    return Step::Next;
  }

  std::expected<void, WalkStop> run() {
    // The walk's own descriptor of the directory it is in: the caller's stays where it is.
    UniqueFd here(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    answered();
    if (!here) return stop(last_error(), {});
    push(Level{.name = {}, .id = top_id});
    std::vector<std::uint64_t> buffer(kWalkListBytes / sizeof(std::uint64_t));
    char* const piece = reinterpret_cast<char*>(buffer.data());
    bool seek = false;  // `here` is read from its level's `resume`
    for (;;) {
      Level& level = levels.back();
      // A file system that cannot go back to where the listing stood is read from its start
      // again; what is gone is not listed again.
      if (seek && ::lseek(here.get(), static_cast<off_t>(level.resume), SEEK_SET) < 0) {
        level.removed = true;
        level.resume = 0;
        (void)::lseek(here.get(), 0, SEEK_SET);
      }
      seek = false;
      const ssize_t n = ::getdents64(here.get(), piece, kWalkListBytes);
      answered();
      if (n < 0) {
        if (errno == EINTR) {
          seek = true;
          continue;
        }
        return stop(last_error(), {});
      }
      if (n == 0) {
        // A deletion may move names past where the listing stands: the directory is read again
        // from its start, until a reading removes nothing.
        if (level.removed) {
          level.removed = false;
          level.resume = 0;
          seek = true;
          continue;
        }
        if (levels.size() == 1) break;
        if (auto climbed = climb(here); !climbed) return std::unexpected(climbed.error());
        seek = true;
        continue;
      }
      const bool top_level = levels.size() == 1;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(piece + at);
        at += entry->d_reclen;
        const std::string_view name = entry->d_name;
        levels.back().resume = static_cast<std::uint64_t>(entry->d_off);
        if (name == "." || name == "..") continue;
        if (++entries > options.bounds.entries)
          return stop(walk_bound_error(WalkBound::Entries), name);
        if (top_level && !keep.empty() && name == keep) continue;
        UniqueFd below;
        auto step = meet(here.get(), name, entry->d_type, below);
        if (!step) return std::unexpected(step.error());
        if (*step == Step::Enter) {
          // The rest of this piece is read again once the walk is back here.
          here = std::move(below);
          break;
        }
      }
    }
    if (mount) return std::unexpected(std::move(*mount));
    return {};
  }

  // Climbs from the deepest level, open at `here`, to its parent, which `here` is open on after,
  // and removes the directory it leaves unless a mount left in place lies below it.
  std::expected<void, WalkStop> climb(UniqueFd& here) {
    const Level& parent = levels[levels.size() - 2];
    UniqueFd up(::openat(here.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    answered();
    if (!up) return stop(last_error(), "..");
    auto up_id = entry_at(up.get(), "");
    answered();
    if (!up_id) return stop(up_id.error(), "..");
    if (up_id->id != parent.id) return stop(errno_code(ESTALE), {});
    const std::string name = levels.back().name;
    const bool keeps = levels.back().holds_mount;
    here = std::move(up);  // the walk is in the parent now
    pop();
    if (keeps) {
      levels.back().holds_mount = true;
      return {};
    }
    if (called_off()) return stop(errno_code(ECANCELED), name);
    const int removed = ::unlinkat(here.get(), name.c_str(), AT_REMOVEDIR);
    answered();
    if (removed != 0 && errno != ENOENT) return stop(last_error(), name);
    levels.back().removed = true;
    return {};
  }
};

}  // namespace

std::expected<void, WalkStop> empty_tree(int dir_fd, std::string_view keep,
                                         const WalkOptions& options) {
  auto top = entry_at(dir_fd, "");
  if (options.answered) options.answered();
  if (!top) return std::unexpected(WalkStop{.code = top.error(), .at = {}});
  Walk walk{.top = dir_fd, .top_id = top->id, .keep = keep, .options = options};
  return walk.run();
}

std::error_code mounted_inside_error() {
  static const MountedInsideCategory category;
  return {EBUSY, category};
}

std::error_code walk_bound_error(WalkBound bound) {
  static const WalkBoundCategory category;
  return {bound == WalkBound::Depth ? ELOOP : EOVERFLOW, category};
}

}  // namespace common::posix
