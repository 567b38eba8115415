#pragma once
// What a directory is, in a form that still names it after a reboot that renumbers devices (loop
// and device-mapper minors, btrfs subvolumes' anonymous devices, a restored disk): a random token
// kept on the directory itself, in the extended attribute "security.zelk.identity". A rename keeps
// it (it lives on the inode), a directory that later takes a freed inode number never has it, a
// copy made without its attributes (a plain `cp -r`) has none, only a process with CAP_SYS_ADMIN
// can set it, and any process can read it: a daemon started with fewer capabilities still proves
// what a fully privileged one recorded.
//
// Earlier releases kept the same token in "trusted.zelk.identity", which only a process with
// CAP_SYS_ADMIN can read at all (to any other the kernel answers that no such attribute exists).
// It is still read, and a process that can read it copies the token to the attribute above
// (`carry_identity_over`, and whenever `keep_identity` meets it): the record that names the token
// does not change, and a copy cut short leaves the earlier attribute, which is read as before. The
// device and inode form of earlier releases is still read too: it names a directory only while the
// device keeps its number, and a directory that can keep no token (a read-only or immutable one, a
// file system without extended attributes, a process without CAP_SYS_ADMIN to set one) is known by
// it too.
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
// passes false) flushed to the device with the directory. A token found only where earlier
// releases kept it is carried over first. Where the directory can keep no token (read-only,
// immutable, no extended attributes, or this process may not set one), the device and inode form.
std::expected<DirIdentity, std::error_code> keep_identity(int fd, bool flush = true);

// Copies the token of the directory open at `fd` from where earlier releases kept it to where any
// process can read it, unless it is there already. True when it copied one; false when there was
// nothing to copy (no earlier token, one there already, or this process cannot read the earlier
// place); the error when the copy failed (a read-only or immutable directory, say).
std::expected<bool, std::error_code> carry_identity_over(int fd, bool flush = true);

// Whether this thread can read tokens where earlier releases kept them: it holds CAP_SYS_ADMIN.
bool reads_earlier_identities();

// Whether the directory open at `fd` (or at `path`, links followed) is the one `kept` names.
//   Same        the same token, or in the earlier form the same device and inode;
//   Other       another directory (another token, or none where every token would be seen);
//   Unreadable  `kept` is a token and the directory shows none, but may hold one where earlier
//               releases kept it, which this thread cannot read: only CAP_SYS_ADMIN can tell.
enum class IdentityProof : std::uint8_t { Same, Other, Unreadable };
IdentityProof prove_identity(const DirIdentity& kept, int fd);
IdentityProof prove_identity_at(const DirIdentity& kept, const std::filesystem::path& path);

// prove_identity(...) == Same.
bool identity_matches(const DirIdentity& kept, int fd);
bool identity_matches_at(const DirIdentity& kept, const std::filesystem::path& path);

// The error a step answers when it needs a directory's identity that only CAP_SYS_ADMIN can read
// (compares equal to EPERM); its message says so.
std::error_code unreadable_identity_error();

}  // namespace common::posix
