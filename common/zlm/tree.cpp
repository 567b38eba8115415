// Removing a tree without following a link and with a bounded number of descriptors: the
// extraction directories, old versions and what a package leaves.

#include <fcntl.h>

#include <vector>

#include "common/zlm/package.hpp"
#include "common/zlm/package_detail.hpp"

namespace common::zlm {
namespace detail {

std::expected<UniqueFd, std::error_code> open_below(int top, const fs::path& relative) {
  return common::posix::open_at(top, relative.empty() ? fs::path(".") : relative,
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW, kBeneath);
}

// The tree is walked by relative paths from its top.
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
  UniqueFd top(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) return std::unexpected(last_os_error());
  // Directories still to empty; one is removed once a visit finds no directory left in it.
  std::vector<fs::path> pending{fs::path()};
  while (!pending.empty()) {
    const fs::path relative = pending.back();
    auto dir = open_below(top.get(), relative);
    if (!dir) return std::unexpected(dir.error());
    auto listing = list_dir(dir->get());
    if (!listing) return std::unexpected(listing.error());
    // Names first: unlinking while reading a directory may skip entries.
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    errno = 0;
    while (struct dirent* e = ::readdir(listing->get())) {
      if (is_dot(e->d_name)) continue;
      struct stat child{};
      if (::fstatat(dir->get(), e->d_name, &child, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(last_os_error());
      }
      (S_ISDIR(child.st_mode) ? dirs : files).emplace_back(e->d_name);
      errno = 0;
    }
    if (errno != 0) return std::unexpected(last_os_error());
    listing.value().reset();
    for (const auto& f : files) {
      if (::unlinkat(dir->get(), f.c_str(), 0) != 0 && errno != ENOENT)
        return std::unexpected(last_os_error());
    }
    if (!dirs.empty()) {
      for (const auto& d : dirs) pending.push_back(relative / d);
      continue;
    }
    pending.pop_back();
    if (relative.empty()) break;
    auto up = open_below(top.get(), relative.parent_path());
    if (!up) return std::unexpected(up.error());
    if (::unlinkat(up->get(), relative.filename().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return std::unexpected(last_os_error());
  }
  top = UniqueFd();
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return std::unexpected(last_os_error());
  return {};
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
