#pragma once
// File-system helpers of the BLOB store: how a path is shown, the check that an id from outside is
// one plain path component, and the directory walks that never follow a symbolic link. All of them
// block; the store calls them on the runtime's blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/posix/identity.hpp"
#include "common/posix/posix.hpp"
#include "common/text/utf8.hpp"

namespace zelkd::core::blobs::storage {

// A path as the store's log lines and error texts show it: invalid UTF-8 replaced, line breaks and
// every other control character escaped (\n, \x1b), so that a name from outside (a registry's
// package name in a package path) cannot start a log line of its own or drive a terminal.
using common::text::path_text;

// One path component of the id alphabet (letters, digits, '_', '-', '.'), not "." or "..", at most
// 255 bytes. Anything else (a slash, an absolute path, "..") never reaches a path join.
bool is_valid_blob_id(std::string_view id);

// Removes `path`: a symbolic link or any other non-directory is unlinked when `allow_non_dir`,
// otherwise it fails with ENOTDIR; a directory is emptied with openat/unlinkat (links inside are
// unlinked, never entered) and removed. A missing path succeeds.
std::expected<void, std::error_code> remove_tree(const std::filesystem::path& path,
                                                 bool allow_non_dir);

// A package directory's identity, kept on the directory (common/posix/identity.hpp): a token
// that survives a renumbered device, or the device and inode form of earlier releases.
using FileIdentity = common::posix::DirIdentity;
using common::posix::identity_at;
using common::posix::identity_from_text;
using common::posix::identity_matches;
using common::posix::identity_matches_at;
using common::posix::identity_matches_at_home;
using common::posix::keep_identity;
using common::posix::to_text;

// Why a directory was not removed whole: the system's error, the path it was met at (the
// directory's own, or an entry below it), and whether the directory was reached at all.
struct TreeRemovalError {
  std::error_code code;
  std::filesystem::path at;
  // False when nothing of the directory was touched: its path could not be followed, or led to
  // another directory than the one asked for.
  bool reached = false;
};

// Removes the directory at the absolute `path`, reaching it without following a symbolic link at
// any component (openat2 with RESOLVE_NO_SYMLINKS) and emptying it the way remove_tree does. When
// `expected` is given, the directory reached must be that one: another directory moved into its
// place is refused with EXDEV, and one whose identity this process cannot read with
// unreadable_identity_error() (both with nothing reached). A link on the way fails with ELOOP,
// something other than a directory on it with ENOTDIR; a missing path succeeds. `go_on`, when
// given, is asked before each deletion: false stops the removal there (ECANCELED), leaving what
// is left as it is, for work that may outlive the choice that began it.
std::expected<void, TreeRemovalError> remove_directory_no_links(
    const std::filesystem::path& path, const std::optional<FileIdentity>& expected,
    const std::function<bool()>& go_on = {});

// Empties the directory open at `dir_fd` the way remove_tree does, but leaves the entry `keep`.
// A failure names the entry it stopped at, relative to the directory.
std::expected<void, TreeRemovalError> empty_directory_except(int dir_fd, std::string_view keep);

// Flushes a directory's entries (new names, links) to the storage device.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& path);

using common::posix::last_error;
using common::posix::UniqueFd;

// Opens a directory without following a symbolic link at its last component.
std::expected<UniqueFd, std::error_code> open_directory_nofollow(const std::filesystem::path& path);

// Reads a whole file below `dir_fd` (not following a link at `name`).
std::expected<std::string, std::error_code> read_file_at(int dir_fd, const char* name);

// Creates or truncates `name` below `dir_fd` with mode 0600 (whatever the umask), writes all of
// `content` and flushes it to the storage device. A link at `name` is refused.
std::expected<void, std::error_code> write_file_at(int dir_fd, const char* name,
                                                   std::string_view content);

// Puts `content` at `name` below `dir_fd` whole: written and flushed under `temporary` (the same
// way as write_file_at), renamed over `name`, and the directory flushed. Cut short at any point,
// `name` is either as it was or holds all of `content`.
std::expected<void, std::error_code> replace_file_at(int dir_fd, const char* name,
                                                     const char* temporary,
                                                     std::string_view content);

}  // namespace zelkd::core::blobs::storage
