#pragma once
// What a directory is, in a form that still names it after a reboot that renumbers devices (loop
// and device-mapper minors, btrfs subvolumes' anonymous devices, a restored disk): a random token
// kept on the directory itself, in the extended attribute "trusted.zelk.identity". A rename keeps
// it (it lives on the inode), a directory that later takes a freed inode number never has it, and
// only root can set it. The device and inode form of earlier releases is still read: it names a
// directory only while the device keeps its number, and a directory whose file system keeps no
// attribute (read-only, an immutable directory, no extended attributes) is known by it too.
//
//   auto kept = keep_identity(dir_fd);            // the token, written and flushed when new
//   write(to_text(*kept)); ... identity_matches(*identity_from_text(text), other_fd);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace common::posix {

struct DirIdentity {
  // 32 hex digits; empty in the device and inode form.
  std::string token;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const DirIdentity&) const = default;
  // The earlier form, which a renumbered device breaks.
  bool by_device() const { return token.empty(); }
};

// The token alone, or "dev ino" for the earlier form; and back (none for other text).
std::string to_text(const DirIdentity& id);
std::optional<DirIdentity> identity_from_text(std::string_view text);

// The identity the directory open at `fd` has: its token, else its device and inode; none when it
// cannot be read.
std::optional<DirIdentity> identity_of(int fd);
// The same for what `path` names, links followed; none when nothing is there.
std::optional<DirIdentity> identity_at(const std::filesystem::path& path);

// The token of the directory open at `fd`, made now when it has none: a random one, set only if
// no other was set meanwhile, and (with `flush`; a caller that flushes the whole file system next
// passes false) flushed to the device with the directory. Where the file system keeps no such
// attribute (read-only, immutable, none supported), the device and inode form.
std::expected<DirIdentity, std::error_code> keep_identity(int fd, bool flush = true);

// Whether the directory open at `fd` (or at `path`, links followed) is the one `kept` names: the
// same token, or in the earlier form the same device and inode.
bool identity_matches(const DirIdentity& kept, int fd);
bool identity_matches_at(const DirIdentity& kept, const std::filesystem::path& path);

}  // namespace common::posix
