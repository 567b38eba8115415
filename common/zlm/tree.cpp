// Removing a tree by descriptors, never through a link and at any depth: the extraction
// directories, the versions they replace and what a package leaves.

#include <fcntl.h>
#include <sys/file.h>

#include <optional>
#include <vector>

#include "common/posix/removal_walk.hpp"
#include "common/zlm/package.hpp"
#include "common/zlm/package_detail.hpp"

namespace common::zlm {
namespace detail {

// Lists what `fd` holds, leaving out what `is_dot` matches, and marks each entry as a directory or
// not. A symbolic link counts as a non-directory, even one that points to a directory.
std::expected<std::vector<DirEntry>, std::error_code> read_entries(int fd) {
  auto listing = list_dir(fd);
  if (!listing) return std::unexpected(listing.error());
  std::vector<DirEntry> out;
  // `readdir` answers null both at the end of the listing and on failure; only errno tells them
  // apart, so it must be zero before the call.
  errno = 0;
  while (struct dirent* e = ::readdir(listing->get())) {
    if (is_dot(e->d_name)) continue;
    DirEntry entry{e->d_name, e->d_type == DT_DIR};
    // Some file systems do not fill in the type, so the entry itself is asked, without following a
    // link.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(last_os_error());
      }
      entry.directory = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
    // The calls made for this entry may have changed errno, which would make a normal end of the
    // listing look like a failure.
    errno = 0;
  }
  if (errno != 0) return std::unexpected(last_os_error());
  return out;
}

// An empty optional means there is nothing to take now: the name is missing, another holder has
// the lock, or the name has moved to something else. Otherwise the descriptor carries the lock, so
// the caller must keep it open for as long as it needs the directory held.
std::expected<std::optional<UniqueFd>, std::error_code> lock_directory_at(int parent,
                                                                          const std::string& name) {
  using Answer = std::expected<std::optional<UniqueFd>, std::error_code>;
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return Answer(std::nullopt);
    return std::unexpected(last_os_error());
  }
  // LOCK_NB turns a held lock into EWOULDBLOCK instead of a wait.
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Answer(std::nullopt);
    return std::unexpected(last_os_error());
  }
  // Between the open and the lock, a previous holder may have removed or replaced the directory.
  // The lock would then sit on an inode that `name` no longer reaches, so it is dropped with
  // `dir`.
  if (!names_same_directory(parent, name.c_str(), dir.get())) return Answer(std::nullopt);
  return Answer(std::move(dir));
}

// Device and inode together identify a directory. A link put in its place is compared by its own
// inode and does not match, and a failed stat counts as a mismatch.
bool names_same_directory(int parent, const char* name, int fd) {
  struct stat named{};
  struct stat open{};
  if (::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &open) != 0)
    return false;
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

namespace {

// Empties and removes the directory `name` below `parent` with the one walk
// (common/posix/removal_walk.hpp): bounded stack and descriptors whatever the depth, no link
// followed, no mount inside entered (it stays, and so does the directory: the walk says where).
std::expected<void, std::error_code> remove_directory_tree(int parent, const char* name) {
  UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(last_os_error());
  if (auto emptied = common::posix::empty_tree(dir.get()); !emptied)
    return std::unexpected(emptied.error().code);
  dir = UniqueFd();
  // AT_REMOVEDIR fails on a directory that is not empty, so an entry added after the walk comes
  // back as an error. A name already gone is the wanted result.
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return std::unexpected(last_os_error());
  return {};
}

}  // namespace

std::expected<void, std::error_code> remove_at(int parent, const char* name) {
  struct stat st{};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_os_error());
  }
  if (!S_ISDIR(st.st_mode)) {
    // Without AT_REMOVEDIR this call removes a link itself, not its target, and refuses a
    // directory that took the name after the check above.
    if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT)
      return std::unexpected(last_os_error());
    return {};
  }
  return remove_directory_tree(parent, name);
}

std::expected<void, std::error_code> remove_tree_nofollow(const fs::path& path) {
  // For "a/b/c" the parent is "a/b" and the name removed is "c"; a bare "c" is looked up in the
  // working directory.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_os_error());
  }
  return remove_at(dir.get(), path.filename().c_str());
}

}  // namespace detail

boost::asio::awaitable<std::expected<void, ZlmError>> remove_tree(std::filesystem::path path) {
  // The job owns its copy of the path, so it does not depend on this coroutine's frame while it
  // runs.
  auto job = [path = std::move(path)]() -> std::expected<void, ZlmError> {
    auto r = detail::remove_tree_nofollow(path);
    if (!r) return std::unexpected(ZlmError::os(r.error(), path.string()));
    return {};
  };
  co_return co_await detail::package_job<void, ZlmError>(std::move(job),
                                                         detail::background_failed());
}

}  // namespace common::zlm
