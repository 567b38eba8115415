#pragma once
// What a directory is, in a form that still names it after a reboot that renumbers devices (loop
// and device-mapper minors, btrfs subvolumes' anonymous devices, a restored disk): a random token
// kept on the directory itself, in an extended attribute, which a rename keeps (it lives on the
// inode), a directory that later takes a freed inode number never has, and a copy made without its
// attributes (a plain `cp -r`) does not carry. No device number is part of it.
//
// A token made now is kept in "user.zelk.identity", which a process that may write the directory
// sets (root with CAP_DAC_OVERRIDE, as a hardened service runs the daemon), and reads. Since the
// directory's owner could set the same value on a directory of its own, such a token names the
// directory only together with the inode number it was kept on, which the identity holds too (an
// inode number survives a renumbered device; a copy, even one that carries the attributes, has
// another one).
//
// Tokens an earlier release made are still read where it kept them: "security.zelk.identity", which
// only a process with CAP_SYS_ADMIN sets and any process reads, and before that
// "trusted.zelk.identity", which only a process with CAP_SYS_ADMIN reads at all (to any other the
// kernel answers that no such attribute exists). A process that can read the latter copies the
// token to the former (`carry_identity_over`, and whenever `keep_identity` meets it): the record
// that names the token does not change, and a copy cut short leaves the earlier attribute, which is
// read as before. The device and inode form of earlier releases is read too: it names a directory
// only while the device keeps its number, and a directory that can keep no token (a read-only or
// immutable one, a file system without extended attributes) is known by it too.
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
  // The inode of the device and inode form; for a token kept in "user.zelk.identity", the inode it
  // was kept on (never 0: no directory has that number); 0 for a token kept where only
  // CAP_SYS_ADMIN sets it.
  std::uint64_t ino = 0;
  bool operator==(const DirIdentity&) const = default;
  // The earlier form, which a renumbered device breaks.
  bool by_device() const { return token.empty(); }
  // A token kept where the directory's writers could set it: it counts on its inode only.
  bool on_inode() const { return !token.empty() && ino != 0; }
};

// The token alone, "token ino" for one kept on its inode, or "dev ino" for the earlier form; and
// back (none for other text).
std::string to_text(const DirIdentity& id);
std::optional<DirIdentity> identity_from_text(std::string_view text);

// The identity the directory open at `fd` has: its token, else its device and inode; none when it
// cannot be read.
std::optional<DirIdentity> identity_of(int fd);
// The same for what `path` names, links followed; none when nothing is there.
std::optional<DirIdentity> identity_at(const std::filesystem::path& path);

// The token of the directory open at `fd`, made now when it has none: a random one in
// "user.zelk.identity", set only if no other was set meanwhile, and (with `flush`; a caller that
// flushes the whole file system next passes false) flushed to the device with the directory. A
// token an earlier release kept is answered rather than a new one, carried over first when it is
// found only where CAP_SYS_ADMIN reads it. Where the directory can keep no token (read-only,
// immutable, no extended attributes, or this process may not write it), the device and inode form.
std::expected<DirIdentity, std::error_code> keep_identity(int fd, bool flush = true);

// Copies the token of the directory open at `fd` from where earlier releases kept it to where any
// process can read it, unless it is there already. True when it copied one; false when there was
// nothing to copy (no earlier token, one there already, or this process cannot read the earlier
// place); the error when the copy failed (a read-only or immutable directory, say).
std::expected<bool, std::error_code> carry_identity_over(int fd, bool flush = true);

// Whether this thread can read tokens where earlier releases kept them: it holds CAP_SYS_ADMIN.
bool reads_earlier_identities();

// Whether the directory open at `fd` (or at `path`, links followed) is the one `kept` names.
//   Same        the same token (kept on the same inode, for one kept on its inode), or in the
//               earlier form the same device and inode;
//   Other       another directory (another token, or none where every token would be seen);
//   Unreadable  `kept` is a token an earlier release made and the directory shows none, but may
//               hold one where that release kept it, which this thread cannot read: only
//               CAP_SYS_ADMIN can tell.
enum class IdentityProof : std::uint8_t { Same, Other, Unreadable };
IdentityProof prove_identity(const DirIdentity& kept, int fd);
IdentityProof prove_identity_at(const DirIdentity& kept, const std::filesystem::path& path);

// prove_identity(...) == Same.
bool identity_matches(const DirIdentity& kept, int fd);
bool identity_matches_at(const DirIdentity& kept, const std::filesystem::path& path);

// Whether the directory at `home` (links followed), the path the record that keeps `kept` was made
// for, is that record's: as prove_identity_at, but a token kept on its inode names the directory
// at that path on another inode too. A directory moved with its attributes (a package index moved
// to another disk, a link left at its old path) keeps its token and its path and changes only its
// inode; a copy that carries the token (`cp -a`) has it too, but at a path of its own, where no
// record made for the original looks for it: the path and the token together are what only the
// original shows. Where a token is compared with a directory found by other means (a version set
// aside, an install's evidence, a removal's deletion), prove_identity holds, inode and all.
IdentityProof prove_identity_at_home(const DirIdentity& kept, const std::filesystem::path& home);
bool identity_matches_at_home(const DirIdentity& kept, const std::filesystem::path& home);

// The error a step answers when it needs a directory's identity that only CAP_SYS_ADMIN can read
// (compares equal to EPERM); its message says so.
std::error_code unreadable_identity_error();

}  // namespace common::posix
