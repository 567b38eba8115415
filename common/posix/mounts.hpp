#pragma once
// The mounts of this process's mount namespace as /proc/self/mountinfo lists them, the one a path
// lies on, told from the path's text without touching it, and the one a path leads to, links
// followed, found one step at a time (`MountTable::Walk`): a look at a directory on a mount whose
// server stops answering waits in the kernel, and what such a look waits on is that mount.
//   MountTable mounts;
//   const std::string on = mounts.mount_of("/srv/packages/probe");  // "/srv", if it is a mount
//   auto walk = mounts.walk("/srv/packages/probe");  // never waits
//   while (!walk.done()) mounts.step_waiting(walk);  // on a thread that may wait on walk.key()
//
// The table is read once and again only when the kernel says it changed (a mount or an unmount
// since: the file polls with POLLPRI), so a look costs one poll(2) and no read.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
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
  // Whether a step may be taken through the kernel's caches (openat2 with RESOLVE_CACHED): as the
  // kernel answers, or refused as by kernels before 5.12, which lack it (for tests).
  enum class Caches : std::uint8_t { Kernel, Refused };

  // Opens "/" once, where each walk starts.
  explicit MountTable(std::filesystem::path mountinfo = "/proc/self/mountinfo",
                      Caches caches = Caches::Kernel);
  MountTable(const MountTable&) = delete;
  MountTable& operator=(const MountTable&) = delete;

  // The mount point that the absolute `path` lies on (`longest_mount`); "/" when the table cannot
  // be read. Safe to call from any thread; it never touches `path`.
  std::string mount_of(const std::filesystem::path& path);

  // The walk of a path, one name at a time, to the mount it leads to, links followed: what a look
  // at the path waits on. Each step asks one mount's file system, known before it is taken (a name
  // is looked up in the directory's; ".." lands on the mount that holds the directory above), so a
  // step that may wait can be left to a thread that may wait on that mount, and to no other.
  class Walk {
   public:
    Walk(Walk&&) noexcept = default;
    Walk& operator=(Walk&&) noexcept = default;

    // Whether the mount the path leads to is known.
    bool done() const { return done_; }
    // As a key ("mount <id>"): once done, the mount the path leads to (where a name on the way is
    // missing, the mount asked for it); before, the mount whose file system the next step asks.
    const std::string& key() const { return key_; }

   private:
    friend class MountTable;
    Walk() = default;

    UniqueFd dir_;                  // the directory reached, links followed
    std::uint64_t mount_{};         // its mount
    std::string where_;             // its path, links resolved: ".." takes its last name off
    std::deque<std::string> rest_;  // the names still to walk
    int links_ = 40;                // links that may still be followed
    std::uint64_t asks_{};          // the mount named by the key
    bool done_ = false;
    std::string key_;
  };

  // Starts the walk of the absolute `path` and takes the steps `step_cached` takes. A walk that
  // cannot start (no "/", no mount ids) is done at once with `mount_of`'s answer.
  Walk walk(const std::filesystem::path& path);
  // Takes the steps of `walk` that the kernel answers from memory alone: on a local disk's file
  // system, each name found through the kernel's caches (openat2 with RESOLVE_CACHED), its status
  // as the kernel holds it (statx AT_STATX_DONT_SYNC) and a link read from memory or that disk; it
  // never waits. It stops before the first step that would ask a file system: a name not cached, a
  // kernel without RESOLVE_CACHED (EINVAL, ENOSYS, E2BIG: not tried again), or a file system whose
  // status or links may come from a server (9p and CIFS may ask theirs even with
  // AT_STATX_DONT_SYNC; FUSE, NFS and any type not known to be local are counted with them).
  // `walk.key()` then names the mount that step asks. Its mount ids come from /proc's fdinfo, which
  // asks no file system.
  void step_cached(Walk& walk);
  // On a thread that may wait on the mount `walk.key()` names (a package thread, with a deadline):
  // takes the next step and every later one that asks that mount, asking its file system as a read
  // of the path would and waiting for it, and the cached steps between them, until the walk is done
  // or its next step asks another mount, which it leaves to a thread of that mount's.
  void step_waiting(Walk& walk);

  // The whole walk on the calling thread, which waits wherever the kernel's caches do not answer:
  // `walk(path).key()` once done.
  std::string mount_reached(const std::filesystem::path& path);

 private:
  struct Mount {
    std::uint64_t id{};
    std::string point;
    std::string type;
  };

  // Reads the table when it was never read or has changed since; the caller holds `mu_`.
  void refresh_locked();
  // The mount the next step of `walk` asks (of ".." when `up`), and whether its file system answers
  // from memory.
  std::pair<std::uint64_t, bool> asked_by(const Walk& walk, bool up);
  // Takes steps: those on `waits_on` asking its file system, the others through the caches alone.
  void advance(Walk& walk, std::optional<std::uint64_t> waits_on);

  const std::filesystem::path file_;
  const bool refuse_cached_;
  std::atomic<bool> cached_unsupported_{false};
  UniqueFd root_;
  std::optional<std::uint64_t> root_mount_;
  std::mutex mu_;
  UniqueFd fd_;
  std::vector<std::string> points_;
  std::vector<Mount> mounts_;
};

}  // namespace common::posix
