#pragma once
// What the package code's parts share inside common/zlm (not a public header): names and limits,
// the errno as a ZlmError, directory listings, writes, the mode a package's files get, the removal
// of a tree by descriptors, and the blocking step.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/posix/identity.hpp"
#include "common/posix/posix.hpp"
#include "common/zlm/blocking_job.hpp"
#include "common/zlm/zlm_error.hpp"

namespace common::zlm::detail {

namespace fs = std::filesystem;
using common::posix::UniqueFd;

// Random part of the names of the extraction and moved-aside directories.
constexpr std::size_t kRandomNameLength = 16;
constexpr std::size_t kMaxComponentBytes = 255;
// Decoded bytes handed to the tar reader at a time.
constexpr std::size_t kDecodeBlock = std::size_t{1} << 20;
// Names of the directories an install keeps beside its target: the extraction; the same directory
// renamed just before it is swapped with an old version (from then on it may hold the version it
// replaced, whose BLOB record may still look for it); and an old version moved aside by earlier
// releases of this code.
constexpr std::string_view kScratchPrefix = ".zelk-new-";
constexpr std::string_view kSwapPrefix = ".zelk-swap-";
constexpr std::string_view kAsidePrefix = ".zelk-old-";
// The evidence an install writes beside its target before it renames its version into place:
// this prefix and the random part of its extraction directory's name.
constexpr std::string_view kEvidencePrefix = ".zelk-install-";

inline std::error_code last_os_error() { return {errno, std::system_category()}; }

inline ZlmError os_error(std::string about = {}) { return ZlmError::last_os(std::move(about)); }

inline ZlmError package_error(ZlmErrorKind kind, std::string detail = {}) {
  if (detail.empty()) return ZlmError::of(kind);
  return ZlmError::of(kind, {std::move(detail)});
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A listing of the directory `fd` names, in the file system's order.
inline std::expected<DirHandle, std::error_code> list_dir(int fd) {
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::unexpected(last_os_error());
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const auto ec = last_os_error();
    ::close(copy);
    return std::unexpected(ec);
  }
  return DirHandle(d);
}

inline bool is_dot(const char* name) {
  return std::string_view(name) == "." || std::string_view(name) == "..";
}

inline std::expected<void, std::error_code> write_all_at(int fd, const char* data, std::size_t size,
                                                         off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
  return out;
}

// The mode a file or directory from a package gets: permission bits only, without group and world
// write; directories also keep the owner's full access.
inline mode_t package_mode(mode_t mode, bool directory) {
  mode_t out = mode & 0755;
  if (directory) out |= 0700;
  return out;
}

template <typename T, typename E, typename F>
boost::asio::awaitable<std::expected<T, E>> package_job(F fn, E on_exception) {
  return on_blocking_pool<T, E>(std::move(fn), std::move(on_exception));
}

inline ZlmError background_failed() { return ZlmError::of(ZlmErrorKind::BackgroundTaskFailed); }

// One entry of a directory, and whether it is a directory (never through a link).
struct DirEntry {
  std::string name;
  bool directory = false;
};
// The entries of the directory `fd`, read whole before any is acted on (a directory changed while
// it is read may skip entries).
std::expected<std::vector<DirEntry>, std::error_code> read_entries(int fd);
// Whether `name` below `parent` is still the directory open as `fd`.
bool names_same_directory(int parent, const char* name, int fd);
// Blocking: opens the directory `name` below `parent` (never through a link) and locks it without
// waiting, for as long as the descriptor lives. None when it is gone, locked by someone else, or
// no longer the directory opened when it was locked.
std::expected<std::optional<common::posix::UniqueFd>, std::error_code> lock_directory_at(
    int parent, const std::string& name);

// A ZELK file's identity in evidence: its inode, in the version directory that the evidence
// names by its own identity (an earlier release's evidence also kept its device).
struct FileId {
  std::optional<std::uint64_t> dev;
  std::uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};
// What an install's evidence says: the version directory it put at its target (its name and
// identity), the identity of that version's ZELK file (none without one: such a version is never
// registered), the registry id the version is registered with, and the version it replaced at the
// target, whose BLOB record it was written for (none: the target was empty; `replaces_known`
// false in an earlier release's evidence, which does not say).
struct Evidence {
  std::string version;
  common::posix::DirIdentity directory;
  std::optional<FileId> zelk;
  std::optional<std::string> registry_id;
  std::optional<common::posix::DirIdentity> replaces;
  bool replaces_known = true;
};
// Blocking: writes `evidence` as the new file `name` (0600) in the directory `dir`; it reaches the
// disk with the caller's next flush of the file system.
std::expected<void, std::error_code> write_evidence(int dir, const std::string& name,
                                                    const Evidence& evidence);
// Blocking: the evidence in the file `name` of the directory `dir`; none when it cannot be read or
// is not whole.
std::optional<Evidence> read_evidence(int dir, const std::string& name);

// Removes `name` below `parent` and everything in it, never following a link, at any depth, with
// at most three descriptors open (the walk climbs back through "..", checked against the directory
// it came down from: ESTALE when the tree was moved meanwhile); a missing name succeeds.
std::expected<void, std::error_code> remove_at(int parent, const char* name);
// The same for a path; a missing path succeeds.
std::expected<void, std::error_code> remove_tree_nofollow(const fs::path& path);

}  // namespace common::zlm::detail
