#include "common/posix/removal_walk.hpp"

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
// climbs back into it), the directories in it still to visit, and whether a mount left in place
// lies below it (then it is not empty, and stays).
struct Level {
  std::string name;
  NodeId id;
  std::vector<std::string> pending;
  bool holds_mount = false;
};

struct Walk {
  int top;
  NodeId top_id;
  std::string_view keep;
  const std::function<bool()>& go_on;
  std::vector<Level> levels;
  std::optional<WalkStop> mount;

  // Whether the caller still wants the next deletion.
  bool called_off() const { return go_on && !go_on(); }

  fs::path relative(const std::string& name) const {
    fs::path out;
    for (std::size_t i = 1; i < levels.size(); ++i) out /= levels[i].name;
    return out / name;
  }

  std::unexpected<WalkStop> stop(std::error_code code, const std::string& name) const {
    return std::unexpected(WalkStop{.code = code, .at = relative(name)});
  }

  // Unlinks what the directory open at `fd` (the deepest level) holds but its directories, which
  // it answers; a mount inside is left and remembered.
  std::expected<std::vector<std::string>, WalkStop> clear(int fd, bool top_level) {
    std::vector<std::string> names;
    auto listed = for_each_entry(fd, [&](std::string_view name) {
      if (!(top_level && !keep.empty() && name == keep)) names.emplace_back(name);
      return true;
    });
    if (!listed) return stop(listed.error(), {});
    std::vector<std::string> dirs;
    for (auto& name : names) {
      auto entry = entry_at(fd, name.c_str());
      if (!entry) {
        if (entry.error() == std::errc::no_such_file_or_directory) continue;
        return stop(entry.error(), name);
      }
      if (!entry->directory) {
        if (called_off()) return stop(errno_code(ECANCELED), name);
        if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT)
          return stop(last_error(), name);
      } else if (!entry->id.same_file_system(top_id)) {
        left_mount(name);
      } else {
        dirs.push_back(std::move(name));
      }
    }
    return dirs;
  }

  void left_mount(const std::string& name) {
    if (!mount) mount = WalkStop{.code = mounted_inside_error(), .at = relative(name)};
    levels.back().holds_mount = true;
  }

  std::expected<void, WalkStop> run() {
    levels.push_back(Level{.name = {}, .id = top_id, .pending = {}, .holds_mount = false});
    auto top_dirs = clear(top, true);
    if (!top_dirs) return std::unexpected(top_dirs.error());
    levels.back().pending = std::move(*top_dirs);
    // The directory the walk is in: the caller's at the top, one of its own below.
    UniqueFd below;
    const auto current = [&] { return levels.size() == 1 ? top : below.get(); };
    for (;;) {
      Level& level = levels.back();
      if (!level.pending.empty()) {
        const std::string name = std::move(level.pending.back());
        level.pending.pop_back();
        UniqueFd child(
            ::openat(current(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child) {
          if (errno == ENOENT) continue;
          return stop(last_error(), name);
        }
        auto opened = entry_at(child.get(), "");
        if (!opened) return stop(opened.error(), name);
        // Mounted there since it was looked at.
        if (!opened->id.same_file_system(top_id)) {
          left_mount(name);
          continue;
        }
        below = std::move(child);
        levels.push_back(
            Level{.name = name, .id = opened->id, .pending = {}, .holds_mount = false});
        auto dirs = clear(below.get(), false);
        if (!dirs) return std::unexpected(dirs.error());
        levels.back().pending = std::move(*dirs);
        continue;
      }
      if (levels.size() == 1) break;
      // Climb: the parent is opened through "..", and must be the directory the walk came from.
      const Level& parent = levels[levels.size() - 2];
      UniqueFd up(::openat(below.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!up) return stop(last_error(), "..");
      auto up_id = entry_at(up.get(), "");
      if (!up_id) return stop(up_id.error(), "..");
      if (up_id->id != parent.id) return stop(errno_code(ESTALE), {});
      const std::string name = level.name;
      const bool keeps = level.holds_mount;
      below = std::move(up);  // the walk is in the parent now
      levels.pop_back();
      if (keeps) {
        levels.back().holds_mount = true;
      } else if (called_off()) {
        return stop(errno_code(ECANCELED), name);
      } else if (::unlinkat(current(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return stop(last_error(), name);
      }
      // Back at the top the caller's descriptor serves: the walk's own is let go.
      if (levels.size() == 1) below = UniqueFd();
    }
    if (mount) return std::unexpected(std::move(*mount));
    return {};
  }
};

}  // namespace

std::expected<void, WalkStop> empty_tree(int dir_fd, std::string_view keep,
                                         const std::function<bool()>& go_on) {
  auto top = entry_at(dir_fd, "");
  if (!top) return std::unexpected(WalkStop{.code = top.error(), .at = {}});
  Walk walk{.top = dir_fd,
            .top_id = top->id,
            .keep = keep,
            .go_on = go_on,
            .levels = {},
            .mount = std::nullopt};
  return walk.run();
}

std::error_code mounted_inside_error() {
  static const MountedInsideCategory category;
  return {EBUSY, category};
}

}  // namespace common::posix
