#pragma once
// The one walk that empties a directory tree: iterative, so the depth costs heap memory (a name
// and an identity a level) and never stack; and holding at most kWalkDescriptors descriptors open
// at once besides the caller's own, so a tree of any depth or width is removed under any
// descriptor limit that leaves it those. It climbs back up through "..", checked to be the
// directory it came down from (a tree moved meanwhile stops the walk with ESTALE rather than let it
// act outside). It never follows a symbolic link (a link is unlinked, never entered) and never
// enters another file system mounted inside the tree: that mount, and the directories that lead
// to it, are left in place, the rest goes, and the walk answers where the mount is
// (`mounted_inside_error()`).
//   auto emptied = empty_tree(dir_fd, {});
//   if (!emptied) log(emptied.error().at, os_error_text(emptied.error().code));

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace common::posix {

// Descriptors the walk holds open at once, whatever the tree: the directory it is in, and one
// more while it lists that directory, opens a child or climbs to its parent.
inline constexpr int kWalkDescriptors = 2;

// Where a walk stopped, or the first mount it left in place: the system's error and the entry,
// relative to the directory emptied (empty: that directory itself).
struct WalkStop {
  std::error_code code;
  std::filesystem::path at;
};

// Empties the directory open at `dir_fd` (the descriptor stays the caller's), but for its entry
// `keep` (none when empty). Entries already gone are no failure. The first failure stops the walk;
// a mount inside is left in place, the walk goes on around it, and it answers that mount.
// `go_on`, when given, is asked before each deletion: false stops the walk there with
// `operation_canceled`, so a caller whose intent changed meanwhile deletes nothing more.
std::expected<void, WalkStop> empty_tree(int dir_fd, std::string_view keep = {},
                                         const std::function<bool()>& go_on = {});

// The error of a walk that met another file system mounted inside the tree it empties (it
// compares equal to EBUSY); its message says the mount is left in place.
std::error_code mounted_inside_error();

}  // namespace common::posix
