#pragma once
// The one walk that empties a directory tree: iterative, so the depth costs heap memory (a name
// and an identity a level) and never stack; and holding at most kWalkDescriptors descriptors open
// at once besides the caller's own, so a tree of any depth or width is removed under any
// descriptor limit that leaves it those. It reads each directory a piece at a time into one buffer
// of a fixed size and acts on each piece as it comes (a file is unlinked, a directory entered), so
// that neither a wide directory nor a deep tree makes it hold a list of names: what it holds is the
// buffer and its way down. It climbs back up through "..", checked to be the directory it came down
// from (a tree moved meanwhile stops the walk with ESTALE rather than let it act outside), and goes
// on reading there from where it stood. It never follows a symbolic link (a link is unlinked,
// never entered) and never enters another file system mounted inside the tree: that mount, and the
// directories that lead to it, are left in place, the rest goes, and the walk answers where the
// mount is (`mounted_inside_error()`). A file system that serves without end (a chain of
// directories that never ends, a listing that never ends) stops the walk at its bounds
// (`WalkBounds`), with `walk_bound_error()` and what it met removed.
//   auto emptied = empty_tree(dir_fd, {});
//   if (!emptied) log(emptied.error().at, os_error_text(emptied.error().code));

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace common::posix {

// Descriptors the walk holds open at once, whatever the tree: the directory it is in, and one
// more while it opens a child or climbs to its parent.
inline constexpr int kWalkDescriptors = 2;
// The buffer a directory is read into, a piece at a time.
inline constexpr std::size_t kWalkListBytes = 32 * 1024;

// What one walk goes through at most, whatever the tree: its way down (the bytes of the names and
// identities of the directories it is in, deeper than any tree a package holds: 64 MiB is some
// 800,000 levels of one-letter names), and the entries it meets in all, each reading of a
// directory counted.
struct WalkBounds {
  std::size_t way_bytes = std::size_t{64} << 20;
  std::uint64_t entries = std::uint64_t{1} << 26;
};

// What the walk is given besides the tree.
struct WalkOptions {
  // Asked before each deletion: false stops the walk there with `operation_canceled`, so a caller
  // whose intent changed meanwhile deletes nothing more.
  std::function<bool()> go_on;
  // Called after each system call that the file system answered (a piece of a listing, a look at
  // an entry, a deletion), for a caller that judges a file system by its answers.
  std::function<void()> answered;
  WalkBounds bounds;
};

// Where a walk stopped, or the first mount it left in place: the system's error and the entry,
// relative to the directory emptied (empty: that directory itself).
struct WalkStop {
  std::error_code code;
  std::filesystem::path at;
};

// Empties the directory open at `dir_fd` (the descriptor stays the caller's, its position
// untouched), but for its entry `keep` (none when empty). Entries already gone are no failure. The
// first failure stops the walk; a mount inside is left in place, the walk goes on around it, and
// it answers that mount.
std::expected<void, WalkStop> empty_tree(int dir_fd, std::string_view keep = {},
                                         const WalkOptions& options = {});

// The error of a walk that met another file system mounted inside the tree it empties (it
// compares equal to EBUSY); its message says the mount is left in place.
std::error_code mounted_inside_error();

// The error of a walk that reached one of its bounds: deeper than its way down holds (it compares
// equal to ELOOP), or more entries than it meets (EOVERFLOW). Its message says what was met is
// removed and the rest left in place.
enum class WalkBound : std::uint8_t { Depth, Entries };
std::error_code walk_bound_error(WalkBound bound);

}  // namespace common::posix
