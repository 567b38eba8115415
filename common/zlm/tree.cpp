// Removing a tree by descriptors, never through a link and at any depth: the extraction
// directories, the versions they replace and what a package leaves.

#include <fcntl.h>
#include <sys/file.h>

#include <optional>
#include <vector>

#include "common/zlm/package.hpp"
#include "common/zlm/package_detail.hpp"

namespace common::zlm {
namespace detail {

std::expected<std::vector<DirEntry>, std::error_code> read_entries(int fd) {
  auto listing = list_dir(fd);
  if (!listing) return std::unexpected(listing.error());
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(listing->get())) {
    if (is_dot(e->d_name)) continue;
    DirEntry entry{e->d_name, e->d_type == DT_DIR};
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(last_os_error());
      }
      entry.directory = S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
    errno = 0;
  }
  if (errno != 0) return std::unexpected(last_os_error());
  return out;
}

std::expected<std::optional<UniqueFd>, std::error_code> lock_directory_at(int parent,
                                                                          const std::string& name) {
  using Answer = std::expected<std::optional<UniqueFd>, std::error_code>;
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return Answer(std::nullopt);
    return std::unexpected(last_os_error());
  }
  if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Answer(std::nullopt);
    return std::unexpected(last_os_error());
  }
  if (!names_same_directory(parent, name.c_str(), dir.get())) return Answer(std::nullopt);
  return Answer(std::move(dir));
}

bool names_same_directory(int parent, const char* name, int fd) {
  struct stat named{};
  struct stat open{};
  if (::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &open) != 0)
    return false;
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

namespace {

constexpr int kWalkDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct TreeNodeId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const TreeNodeId&) const = default;
};

std::expected<TreeNodeId, std::error_code> node_id_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
  return TreeNodeId{st.st_dev, st.st_ino};
}

// One directory on the way down: its name in the one above, its identity (checked when the walk
// climbs back into it) and the directories in it still to visit.
struct WalkLevel {
  std::string name;
  TreeNodeId id;
  std::vector<std::string> pending;
};

// Unlinks everything in `fd` but its directories; answers their names.
std::expected<std::vector<std::string>, std::error_code> unlink_all_but_directories(int fd) {
  auto listed = read_entries(fd);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> dirs;
  for (auto& e : *listed) {
    if (e.directory) {
      dirs.push_back(std::move(e.name));
    } else if (::unlinkat(fd, e.name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(last_os_error());
    }
  }
  return dirs;
}

// Empties and removes the directory `name` below `parent`, depth first. One directory is held open
// at a time whatever the depth: the walk climbs back through "..", which must be the directory it
// came down from, or the tree was moved meanwhile and the walk stops (ESTALE) rather than act
// outside it.
std::expected<void, std::error_code> remove_directory_tree(int parent, const char* name) {
  UniqueFd current(::openat(parent, name, kWalkDirFlags));
  if (!current) return std::unexpected(last_os_error());
  auto top_id = node_id_of(current.get());
  if (!top_id) return std::unexpected(top_id.error());
  auto top_dirs = unlink_all_but_directories(current.get());
  if (!top_dirs) return std::unexpected(top_dirs.error());
  // The path down to the current directory; only its names and identities are kept, so the depth
  // costs memory, never descriptors.
  std::vector<WalkLevel> levels;
  levels.push_back(WalkLevel{name, *top_id, std::move(*top_dirs)});
  for (;;) {
    WalkLevel& level = levels.back();
    if (!level.pending.empty()) {
      const std::string child_name = std::move(level.pending.back());
      level.pending.pop_back();
      UniqueFd child(::openat(current.get(), child_name.c_str(), kWalkDirFlags));
      if (!child) {
        if (errno == ENOENT) continue;
        return std::unexpected(last_os_error());
      }
      auto child_id = node_id_of(child.get());
      if (!child_id) return std::unexpected(child_id.error());
      auto dirs = unlink_all_but_directories(child.get());
      if (!dirs) return std::unexpected(dirs.error());
      current = std::move(child);
      levels.push_back(WalkLevel{child_name, *child_id, std::move(*dirs)});
      continue;
    }
    if (levels.size() == 1) break;
    UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return std::unexpected(last_os_error());
    auto up_id = node_id_of(up.get());
    if (!up_id) return std::unexpected(up_id.error());
    if (*up_id != levels[levels.size() - 2].id)
      return std::unexpected(std::error_code(ESTALE, std::system_category()));
    if (::unlinkat(up.get(), level.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return std::unexpected(last_os_error());
    current = std::move(up);
    levels.pop_back();
  }
  current = UniqueFd();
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
    if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT)
      return std::unexpected(last_os_error());
    return {};
  }
  return remove_directory_tree(parent, name);
}

std::expected<void, std::error_code> remove_tree_nofollow(const fs::path& path) {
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
  auto job = [path = std::move(path)]() -> std::expected<void, ZlmError> {
    auto r = detail::remove_tree_nofollow(path);
    if (!r) return std::unexpected(ZlmError::os(r.error(), path.string()));
    return {};
  };
  co_return co_await detail::package_job<void, ZlmError>(std::move(job),
                                                         detail::background_failed());
}

}  // namespace common::zlm
