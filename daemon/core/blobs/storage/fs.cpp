/*
 * Reads, writes and removes files and directories with POSIX calls, handing each failure back as
 * an error value. Writing builds up in steps: replace_file_at fills a temporary through
 * write_file_at, renames it and flushes the directory. The removals share empty_directory_at,
 * which leaves the work to the common walk, and differ in how they reach the directory.
 * remove_tree goes by path, while remove_directory_no_links opens the parent first and works from
 * open descriptors from then on.
 */
#include "daemon/core/blobs/storage/fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "common/posix/removal_walk.hpp"
#include "common/sync/reader_threads.hpp"
#include "common/text/utf8.hpp"

namespace zelkd::core::blobs::storage {

namespace fs = std::filesystem;

bool is_valid_blob_id(std::string_view id) {
  if (id.empty() || id.size() > 255 || id == "." || id == "..") return false;
  for (const char c : id) {
    // These plain ranges do not depend on the locale, and a byte above 0x7f falls outside them
    // whether char is signed or not. So "a..b" passes, and "a/b" stops at the slash.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::expected<UniqueFd, std::error_code> open_directory_nofollow(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

std::expected<std::string, std::error_code> read_file_at(int dir_fd, const char* name) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  std::string out;
  char buf[4096];
  for (;;) {
    // A short read is not the end, only 0 is: a 5000-byte file may come as 4096, then 904, then 0.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, std::error_code> write_file_at(int dir_fd, const char* name,
                                                   std::string_view content) {
  UniqueFd fd(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(last_error());
  // The mode given to openat is cut by the umask and ignored for a file that already exists, so an
  // old 0644 file would keep that mode without this call.
  if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(last_error());
  if (auto r = common::posix::write_all(fd.get(), content); !r) return r;
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> replace_file_at(int dir_fd, const char* name,
                                                     const char* temporary,
                                                     std::string_view content) {
  // The content is flushed before the rename; in the other order a crash could leave `name` on a
  // file not yet written. After a failure the temporary may stay behind, and the next call with
  // the same temporary name truncates it.
  if (auto r = write_file_at(dir_fd, temporary, content); !r) return r;
  if (::renameat(dir_fd, temporary, dir_fd, name) != 0) return std::unexpected(last_error());
  // A failure here comes after the rename, so the caller gets an error though `name` already shows
  // the new content.
  if (::fsync(dir_fd) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> sync_directory(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  if (::fsync(fd.get()) != 0) return std::unexpected(last_error());
  return {};
}

namespace {

// Empties the directory open at `fd`, but for the entry `keep` (none when empty), with the one
// walk (common/posix/removal_walk.hpp: bounded stack, memory and descriptors, no link followed, no
// mount entered), asking `go_on` before each deletion. Each call the file system answers is marked
// for the package threads (a walk that keeps getting answers is not taken for a silent mount). A
// failure names the entry it stopped at, relative to `fd`.
std::expected<void, TreeRemovalError> empty_directory_at(int fd, std::string_view keep,
                                                         const std::function<bool()>& go_on) {
  const common::posix::WalkOptions options{
      .go_on = go_on, .answered = [] { common::sync::mark_answered(); }, .bounds = {}};
  auto emptied = common::posix::empty_tree(fd, keep, options);
  if (emptied) return {};
  return std::unexpected(TreeRemovalError{
      .code = emptied.error().code, .at = std::move(emptied.error().at), .reached = true});
}

}  // namespace

std::expected<void, TreeRemovalError> empty_directory_except(int dir_fd, std::string_view keep) {
  return empty_directory_at(dir_fd, keep, {});
}

std::expected<void, TreeRemovalError> remove_directory_no_links(
    const fs::path& path, const std::optional<FileIdentity>& expected,
    const std::function<bool()>& go_on) {
  const auto unreached = [&](std::error_code code) {
    return std::unexpected(TreeRemovalError{.code = code, .at = path, .reached = false});
  };
  // A relative path would be taken from the root below, and one ending in a slash, such as
  // "/a/b/", has no file name to remove.
  if (!path.is_absolute() || !path.has_filename())
    return unreached(std::make_error_code(std::errc::invalid_argument));
  UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return unreached(last_error());
  // For "/pkg" the parent is "/", whose relative part is empty. An empty path fails with ENOENT in
  // openat2, which below counts as already gone, hence the ".".
  const fs::path relative_parent = path.parent_path().relative_path();
  auto parent =
      common::posix::open_at(root.get(), relative_parent.empty() ? fs::path(".") : relative_parent,
                             O_RDONLY | O_DIRECTORY, RESOLVE_NO_SYMLINKS);
  if (!parent) {
    if (parent.error() == std::errc::no_such_file_or_directory) return {};
    return unreached(parent.error());
  }
  const fs::path name = path.filename();
  // Looking the name up from the parent's descriptor keeps this open and the last unlinkat in the
  // same parent, even if a directory above is renamed meanwhile.
  auto dir = common::posix::open_at(parent->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                                    RESOLVE_NO_SYMLINKS);
  if (!dir) {
    if (dir.error() == std::errc::no_such_file_or_directory) return {};
    // A link in the directory's own place answers ENOTDIR (O_DIRECTORY wins over O_NOFOLLOW): it
    // is a link on the way all the same.
    struct stat st{};
    if (dir.error() == std::errc::not_a_directory &&
        ::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      return unreached(std::make_error_code(std::errc::too_many_symbolic_link_levels));
    return unreached(dir.error());
  }
  if (expected) {
    // The proof is taken on the descriptor that is then emptied, so a directory swapped in under
    // the name later is not the one the walk works on.
    switch (common::posix::prove_identity(*expected, dir->get())) {
      case common::posix::IdentityProof::Same:
        break;
      case common::posix::IdentityProof::Other:
        return unreached(std::make_error_code(std::errc::cross_device_link));
      // Nothing is removed, and nothing is taken for another directory, on an identity that
      // cannot be read.
      case common::posix::IdentityProof::Unreadable:
        return unreached(common::posix::unreadable_identity_error());
    }
  }
  // The directory is open but untouched here, so a stop counts as not reached; the same stop after
  // the walk is reported as reached.
  if (go_on && !go_on()) return unreached(std::make_error_code(std::errc::operation_canceled));
  if (auto r = empty_directory_at(dir->get(), {}, go_on); !r) {
    auto failure = r.error();
    failure.at = path / failure.at;
    return std::unexpected(std::move(failure));
  }
  if (go_on && !go_on())
    return std::unexpected(TreeRemovalError{
        .code = std::make_error_code(std::errc::operation_canceled), .at = path, .reached = true});
  // ENOENT means the emptied directory is already gone, which is the result wanted. An entry added
  // since the walk makes this call fail, and the directory stays.
  if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return std::unexpected(TreeRemovalError{.code = last_error(), .at = path, .reached = true});
  return {};
}

std::expected<void, std::error_code> remove_tree(const fs::path& path, bool allow_non_dir) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_error());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (!allow_non_dir && !S_ISLNK(st.st_mode))
      return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    return {};
  }
  // A link put here after the lstat makes this open fail instead of leading the walk elsewhere.
  auto dir = open_directory_nofollow(path);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = empty_directory_at(dir->get(), {}, {}); !r) return std::unexpected(r.error().code);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return {};
}

}  // namespace zelkd::core::blobs::storage
