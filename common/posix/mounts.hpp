#pragma once
// The mounts of this process's mount namespace as /proc/self/mountinfo lists them, and the one a
// path lies on, told from the path's text without touching it: a look at a directory on a mount
// whose server stops answering waits in the kernel, and what such a look waits on is that mount.
//   MountTable mounts;
//   const std::string on = mounts.mount_of("/srv/packages/probe");  // "/srv", if it is a mount
//
// The table is read once and again only when the kernel says it changed (a mount or an unmount
// since: the file polls with POLLPRI), so a look costs one poll(2) and no read.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/posix/posix.hpp"

namespace common::posix {

// The mount points `mountinfo` text lists (the fifth field of each line, its octal escapes such as
// "\040" for a space decoded), in order; a line too short to have one is skipped.
std::vector<std::string> mount_points(std::string_view mountinfo);

// Of `points`, the longest that `path` lies under, component by component ("/srv" holds
// "/srv/a", not "/srvx"), once `path`'s "." and ".." are resolved as text; "/" when none does.
std::string longest_mount(const std::vector<std::string>& points,
                          const std::filesystem::path& path);

// Of `mountinfo` text, each mount's id (the first field) and file-system type (the first field
// after the " - " separator), in order; a line without them is skipped.
std::vector<std::pair<std::uint64_t, std::string>> mount_types(std::string_view mountinfo);

class MountTable {
 public:
  explicit MountTable(std::filesystem::path mountinfo = "/proc/self/mountinfo");
  MountTable(const MountTable&) = delete;
  MountTable& operator=(const MountTable&) = delete;

  // The mount point that the absolute `path` lies on (`longest_mount`); "/" when the table cannot
  // be read. Safe to call from any thread; it never touches `path`.
  std::string mount_of(const std::filesystem::path& path);

  // What a look at the absolute `path` waits on first, as a key ("mount <id>"): the mount of the
  // directory the path leads to, links followed, found without asking any file system for
  // anything (each step through the kernel's caches alone, openat2 with RESOLVE_CACHED, and the
  // status the kernel holds, AT_STATX_DONT_SYNC), so it never waits itself. Where the caches do not
  // lead all the way, it is the mount of the deepest directory they lead to, which the look would
  // ask first; a link on the way is read only on a local disk's file system (a link on any other
  // could wait on its server: the key is then that file system's). A path that reaches a mount
  // through a link is told by the mount it reaches, never by its text. `mount_of`'s answer when
  // not even "/" can be opened.
  std::string mount_reached(const std::filesystem::path& path);

 private:
  // Reads the table when it was never read or has changed since; the caller holds `mu_`.
  void refresh_locked();

  const std::filesystem::path file_;
  std::mutex mu_;
  UniqueFd fd_;
  std::vector<std::string> points_;
  std::vector<std::pair<std::uint64_t, std::string>> types_;
};

}  // namespace common::posix
