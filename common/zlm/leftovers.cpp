// Clearing what installs that ended without finishing (killed, crashed) left beside their targets
// in the package index.

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/posix/posix.hpp"
#include "common/text/utf8.hpp"
#include "common/zlm/package.hpp"
#include "common/zlm/package_detail.hpp"

namespace common::zlm {
namespace {

namespace fs = std::filesystem;
using detail::UniqueFd;

constexpr int kLeftoverDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The directories directly in `fd`, by name; none when it cannot be read.
std::vector<std::string> leftover_subdirectories(int fd) {
  std::vector<std::string> out;
  auto entries = detail::read_entries(fd);
  if (!entries) return out;
  for (auto& e : *entries)
    if (e.directory) out.push_back(std::move(e.name));
  return out;
}

enum class PutBack : std::uint8_t { Done, NotHere, Failed };

// Whether `place` names an entry of the directory open as `dir_fd`.
bool in_directory(int dir_fd, const fs::path& place) {
  struct stat here{};
  struct stat there{};
  return ::fstat(dir_fd, &here) == 0 && ::stat(place.parent_path().c_str(), &there) == 0 &&
         here.st_dev == there.st_dev && here.st_ino == there.st_ino;
}

// Renames the version at `from` (below `package_dir`) back to `home` when `home` names a place in
// that same directory: an empty one, or with `exchange` one that something else has taken (which
// then lands at `from`).
PutBack put_back_version(int package_dir, const std::string& from, const fs::path& home,
                         bool exchange, std::optional<ZlmError>& error) {
  const fs::path version = home.filename();
  if (version.empty() || version == "." || version == ".." || !in_directory(package_dir, home))
    return PutBack::NotHere;
  struct stat taken{};
  const bool occupied =
      exchange && ::fstatat(package_dir, version.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0;
  const unsigned flags = occupied ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(package_dir, from.c_str(), package_dir, version.c_str(), flags) != 0) {
    if (errno == EEXIST && !exchange) return PutBack::NotHere;
    error = detail::os_error(home.string());
    return PutBack::Failed;
  }
  (void)::fsync(package_dir);
  return PutBack::Done;
}

// Where `home` says the directory open as `fd` belongs, of the places in the package directory
// open as `package_dir`: a place elsewhere (a copy's) is never this version's.
std::optional<fs::path> home_of(int package_dir, int fd, const OldVersionHome& home) {
  for (auto& place : home(fd)) {
    if (in_directory(package_dir, place)) return std::move(place);
  }
  return std::nullopt;
}

// The directories in an extraction that was being swapped with an old version (`dir`, named
// `name`), back where a BLOB record looks for them: the old version, when the install ended
// before it had let go of its record. False when one of them should go back and cannot: the
// extraction then stays.
bool put_back_swapped(int package_dir, const std::string& name, int dir, const fs::path& path,
                      const OldVersionHome& home, std::vector<Leftover>& out) {
  bool whole = true;
  for (const auto& sub : leftover_subdirectories(dir)) {
    UniqueFd version(::openat(dir, sub.c_str(), kLeftoverDirFlags));
    if (!version) continue;
    const auto where = home_of(package_dir, version.get(), home);
    if (!where) continue;
    Leftover item{.path = path / name / sub};
    const std::string from = name + "/" + sub;
    switch (put_back_version(package_dir, from, *where, true, item.error)) {
      case PutBack::NotHere:
        continue;
      case PutBack::Done:
        item.outcome = Leftover::Outcome::PutBack;
        item.target = *where;
        break;
      case PutBack::Failed:
        item.outcome = Leftover::Outcome::Failed;
        whole = false;
        break;
    }
    out.push_back(std::move(item));
  }
  return whole;
}

// The extraction and moved-aside directories in one package directory that no running install
// holds.
void clear_package_dir(int package_dir, const fs::path& path, const OldVersionHome& home,
                       const PackageDirNamed& named, std::vector<Leftover>& out) {
  // A package directory that none of the caller's records names holds no version of its own: what
  // may be a version there is another daemon's (sharing the index) and stays.
  const auto own = [&] {
    if (!named) return true;
    struct stat st{};
    return ::fstat(package_dir, &st) == 0 &&
           named(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  };
  for (const auto& name : leftover_subdirectories(package_dir)) {
    const bool aside = name.starts_with(detail::kAsidePrefix);
    const bool swapping = name.starts_with(detail::kSwapPrefix);
    if (!aside && !swapping && !name.starts_with(detail::kScratchPrefix)) continue;
    // Only the BLOB records know whether a version moved aside, or one in an extraction that was
    // being swapped, still belongs somewhere: without them it stays.
    if ((aside || swapping) && (!home || !own())) continue;
    // A running install holds its extraction directory locked; a lock taken here lasts until the
    // directory is gone, so an install starting meanwhile never picks it up.
    auto locked = detail::lock_directory_at(package_dir, name);
    if (!locked || !*locked) continue;
    const UniqueFd dir = std::move(**locked);
    Leftover item{.path = path / name};
    if (aside) {
      const auto where = home_of(package_dir, dir.get(), home);
      const PutBack put =
          where ? put_back_version(package_dir, name, *where, false, item.error) : PutBack::NotHere;
      if (put != PutBack::NotHere) {
        item.outcome =
            put == PutBack::Done ? Leftover::Outcome::PutBack : Leftover::Outcome::Failed;
        if (put == PutBack::Done) item.target = *where;
        out.push_back(std::move(item));
        continue;
      }
    }
    // What went back in its place (the new version the install had swapped in) goes with the
    // extraction.
    if (swapping && !put_back_swapped(package_dir, name, dir.get(), path, home, out)) continue;
    if (auto removed = detail::remove_at(package_dir, name.c_str()); !removed) {
      item.outcome = Leftover::Outcome::Failed;
      item.error = ZlmError::os(removed.error(), item.path.string());
    }
    out.push_back(std::move(item));
  }
}

// Whether anything in the package directory `fd` looks like an install's leftover.
bool holds_leftovers(int fd) {
  for (const auto& name : leftover_subdirectories(fd)) {
    if (name.starts_with(detail::kScratchPrefix) || name.starts_with(detail::kSwapPrefix) ||
        name.starts_with(detail::kAsidePrefix))
      return true;
  }
  return false;
}

// Calls `visit(fd, path)` for each package directory of the index (index / spec / scope / name).
template <typename Visit>
std::expected<void, ZlmError> for_each_package_dir(const fs::path& index_dir, Visit visit) {
  // The index itself may be reached through a link; nothing below it is.
  UniqueFd index(::open(index_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!index) {
    if (errno == ENOENT) return {};
    return std::unexpected(detail::os_error(index_dir.string()));
  }
  for (const auto& spec : leftover_subdirectories(index.get())) {
    if (spec.starts_with(".")) continue;
    UniqueFd spec_dir(::openat(index.get(), spec.c_str(), kLeftoverDirFlags));
    if (!spec_dir) continue;
    for (const auto& scope : leftover_subdirectories(spec_dir.get())) {
      UniqueFd scope_dir(::openat(spec_dir.get(), scope.c_str(), kLeftoverDirFlags));
      if (!scope_dir) continue;
      for (const auto& name : leftover_subdirectories(scope_dir.get())) {
        UniqueFd package_dir(::openat(scope_dir.get(), name.c_str(), kLeftoverDirFlags));
        if (!package_dir) continue;
        visit(package_dir.get(), index_dir / spec / scope / name);
      }
    }
  }
  return {};
}

// What installs left in the one package directory open as `package_dir` (at `path`). A package's
// lock file is taken before anything in it is touched, so that no install of it (the client's) runs
// meanwhile; one that a running install holds is left to it.
void clear_leftovers_in(const fs::path& index_dir, int package_dir, const fs::path& path,
                        const OldVersionHome& home, const PackageDirNamed& named,
                        std::vector<Leftover>& out) {
  if (!holds_leftovers(package_dir)) return;
  auto lock = try_lock_package(index_dir, path / "version");
  if (!lock) {
    out.push_back(Leftover{
        .path = path, .outcome = Leftover::Outcome::Failed, .error = std::move(lock.error())});
    return;
  }
  if (!*lock) return;
  clear_package_dir(package_dir, path, home, named, out);
}

// The directory `dir` of the index at `index_dir` (the index itself, or a directory below it at
// most a package directory deep), reached below the index with no link on the way; none when it
// is not there.
std::expected<std::optional<UniqueFd>, ZlmError> open_in_index(const fs::path& index_dir,
                                                               const fs::path& dir) {
  // The index itself may be reached through a link; nothing below it is.
  UniqueFd index(::open(index_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!index) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(detail::os_error(index_dir.string()));
  }
  const fs::path relative = dir.lexically_relative(index_dir);
  if (relative.empty()) return std::unexpected(detail::os_error(dir.string()));
  if (relative == ".") return std::optional(std::move(index));
  const auto depth = std::distance(relative.begin(), relative.end());
  if (depth > kPackageDirLevel ||
      std::ranges::any_of(relative, [](const fs::path& part) { return part == ".."; })) {
    return std::unexpected(
        ZlmError::os(std::make_error_code(std::errc::invalid_argument), dir.string()));
  }
  auto opened = common::posix::open_at(index.get(), relative, kLeftoverDirFlags,
                                       RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH);
  if (!opened) {
    if (opened.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(ZlmError::os(opened.error(), dir.string()));
  }
  return std::optional(std::move(*opened));
}

}  // namespace

std::expected<std::vector<Leftover>, ZlmError> clear_leftovers_blocking(
    const fs::path& index_dir, const OldVersionHome& home, const PackageDirNamed& named) {
  std::vector<Leftover> out;
  // index / spec / scope / name: the package directories, where installs extract beside their
  // targets (the versions).
  auto walked = for_each_package_dir(index_dir, [&](int package_dir, const fs::path& path) {
    clear_leftovers_in(index_dir, package_dir, path, home, named, out);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

std::expected<std::vector<std::string>, ZlmError> index_subdirectories(const fs::path& index_dir,
                                                                       const fs::path& dir) {
  auto opened = open_in_index(index_dir, dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::vector<std::string> out;
  if (!*opened) return out;
  out = leftover_subdirectories((*opened)->get());
  // The index's own files (its locks) are no spec.
  if (dir.lexically_relative(index_dir) == ".")
    std::erase_if(out, [](const std::string& name) { return name.starts_with("."); });
  return out;
}

std::expected<std::vector<Leftover>, ZlmError> clear_package_leftovers(
    const fs::path& index_dir, const fs::path& package_dir, const OldVersionHome& home,
    const PackageDirNamed& named) {
  auto opened = open_in_index(index_dir, package_dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::vector<Leftover> out;
  if (*opened) clear_leftovers_in(index_dir, (*opened)->get(), package_dir, home, named, out);
  return out;
}

namespace {

// Whether the version `version` below `package_dir` is the one `evidence` names, whole: the same
// directory (by its token, or an earlier release's device and inode) and the same regular ZELK
// file in it.
bool evidence_names_version(int package_dir, const detail::Evidence& evidence) {
  if (!evidence.zelk) return false;
  const UniqueFd dir(::openat(package_dir, evidence.version.c_str(), kLeftoverDirFlags));
  if (!dir || !common::posix::identity_matches(evidence.directory, dir.get())) return false;
  struct stat zelk{};
  if (::fstatat(dir.get(), "ZELK", &zelk, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(zelk.st_mode))
    return false;
  const detail::FileId found{
      evidence.zelk->dev ? std::optional(static_cast<std::uint64_t>(zelk.st_dev)) : std::nullopt,
      static_cast<std::uint64_t>(zelk.st_ino)};
  return found == *evidence.zelk;
}

// The interrupted installs whose evidence is in the one package directory open as `package_dir`
// (at `path`).
void interrupted_installs_in(const fs::path& index_dir, int package_dir, const fs::path& path,
                             std::vector<InterruptedInstall>& out) {
  auto entries = detail::read_entries(package_dir);
  if (!entries) return;
  std::shared_ptr<PackageLock> lock;
  for (const auto& e : *entries) {
    if (e.directory || !e.name.starts_with(detail::kEvidencePrefix)) continue;
    // Taken once per package with evidence; held by a running install, the evidence is that
    // install's.
    if (!lock) {
      auto taken = try_lock_package(index_dir, path / "version");
      if (!taken || !*taken) return;
      lock = std::move(*taken);
    }
    const auto evidence = detail::read_evidence(package_dir, e.name);
    // A version name that is not one plain component was not written by an install.
    if (evidence && !evidence->version.empty() && !evidence->version.starts_with(".") &&
        evidence->version.find('/') == std::string::npos &&
        evidence_names_version(package_dir, *evidence)) {
      std::error_code ec;
      const fs::path canonical = fs::canonical(path / evidence->version, ec);
      if (!ec) {
        out.push_back(InterruptedInstall{.path = canonical,
                                         .registry_id = evidence->registry_id,
                                         .replaces = evidence->replaces,
                                         .replaces_known = evidence->replaces_known,
                                         .evidence = path / e.name,
                                         .lock = lock});
        continue;
      }
    }
    (void)::unlinkat(package_dir, e.name.c_str(), 0);
  }
}

std::expected<std::vector<InterruptedInstall>, ZlmError> interrupted_installs_blocking(
    const fs::path& index_dir) {
  std::vector<InterruptedInstall> out;
  auto walked = for_each_package_dir(index_dir, [&](int package_dir, const fs::path& path) {
    interrupted_installs_in(index_dir, package_dir, path, out);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return out;
}

// The versions the evidence in the one package directory open as `package_dir` (at `path`) names.
void versions_named_in(int package_dir, const fs::path& path, std::vector<NamedVersion>& out) {
  auto entries = detail::read_entries(package_dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.directory || !e.name.starts_with(detail::kEvidencePrefix)) continue;
    const auto evidence = detail::read_evidence(package_dir, e.name);
    if (evidence && !evidence->version.empty() && evidence->version.find('/') == std::string::npos)
      out.push_back(NamedVersion{evidence->directory, path / evidence->version});
  }
}

}  // namespace

// What installs of the version `version` (index / spec / scope / name / version) left beside it,
// once the BLOB record of that version is gone: each evidence naming it and the extraction that
// evidence pairs with (the stage of the swap, which may hold the version that install replaced),
// the stage first. A running install's package is left to it.
std::expected<std::vector<Leftover>, ZlmError> clear_install_traces_blocking(
    const fs::path& index_dir, const fs::path& version) {
  std::vector<Leftover> out;
  const fs::path relative = version.lexically_relative(index_dir);
  if (relative.empty() || std::distance(relative.begin(), relative.end()) != 4 ||
      *relative.begin() == "..")
    return out;
  const fs::path path = version.parent_path();
  // Reached with no symbolic link on the way: a removal never deletes through one.
  const UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(detail::os_error("/"));
  auto opened = common::posix::open_at(root.get(), path.relative_path(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW, RESOLVE_NO_SYMLINKS);
  if (!opened) {
    if (opened.error() == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(ZlmError::os(opened.error(), path.string()));
  }
  const UniqueFd package_dir = std::move(*opened);
  auto lock = try_lock_package(index_dir, version);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!*lock) return out;
  auto entries = detail::read_entries(package_dir.get());
  if (!entries) return std::unexpected(ZlmError::os(entries.error(), path.string()));
  for (const auto& e : *entries) {
    if (e.directory || !e.name.starts_with(detail::kEvidencePrefix)) continue;
    const auto evidence = detail::read_evidence(package_dir.get(), e.name);
    if (!evidence || evidence->version != version.filename().string()) continue;
    const std::string random = e.name.substr(detail::kEvidencePrefix.size());
    bool cleared = true;
    for (const auto prefix : {detail::kSwapPrefix, detail::kScratchPrefix}) {
      const std::string stage = std::string(prefix) + random;
      struct stat st{};
      if (::fstatat(package_dir.get(), stage.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      Leftover item{.path = path / stage};
      if (auto removed = detail::remove_at(package_dir.get(), stage.c_str()); !removed) {
        item.outcome = Leftover::Outcome::Failed;
        item.error = ZlmError::os(removed.error(), item.path.string());
        cleared = false;
      }
      out.push_back(std::move(item));
    }
    if (!cleared) continue;
    Leftover item{.path = path / e.name};
    if (::unlinkat(package_dir.get(), e.name.c_str(), 0) != 0 && errno != ENOENT) {
      item.outcome = Leftover::Outcome::Failed;
      item.error = detail::os_error(item.path.string());
    }
    out.push_back(std::move(item));
  }
  return out;
}

boost::asio::awaitable<std::expected<std::vector<Leftover>, ZlmError>> clear_install_traces(
    std::filesystem::path index_dir, std::filesystem::path version) {
  auto job = [index_dir = std::move(index_dir), version = std::move(version)] {
    return clear_install_traces_blocking(index_dir, version);
  };
  co_return co_await detail::package_job<std::vector<Leftover>, ZlmError>(
      std::move(job), detail::background_failed());
}

bool holds_install_leftovers(const fs::path& package_dir) {
  const UniqueFd dir(::open(package_dir.c_str(), kLeftoverDirFlags));
  return dir && holds_leftovers(dir.get());
}

boost::asio::awaitable<std::expected<std::vector<Leftover>, ZlmError>> clear_leftovers(
    std::filesystem::path index_dir, OldVersionHome home, PackageDirNamed named) {
  auto job = [index_dir = std::move(index_dir), home = std::move(home), named = std::move(named)] {
    return clear_leftovers_blocking(index_dir, home, named);
  };
  co_return co_await detail::package_job<std::vector<Leftover>, ZlmError>(
      std::move(job), detail::background_failed());
}

boost::asio::awaitable<std::expected<std::vector<InterruptedInstall>, ZlmError>>
interrupted_installs(std::filesystem::path index_dir) {
  auto job = [index_dir = std::move(index_dir)] {
    return interrupted_installs_blocking(index_dir);
  };
  co_return co_await detail::package_job<std::vector<InterruptedInstall>, ZlmError>(
      std::move(job), detail::background_failed());
}

std::expected<std::vector<InterruptedInstall>, ZlmError> package_interrupted_installs(
    const fs::path& index_dir, const fs::path& package_dir) {
  auto opened = open_in_index(index_dir, package_dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::vector<InterruptedInstall> out;
  if (*opened) interrupted_installs_in(index_dir, (*opened)->get(), package_dir, out);
  return out;
}

std::expected<void, ZlmError> end_interrupted_install_blocking(const InterruptedInstall& install,
                                                               bool remove_version) {
  // The version first, moved out of its target in one step under the name of an extraction,
  // which any clean-up removes: cut short anywhere, nothing of it is left at the target.
  if (remove_version) {
    const std::string random =
        install.evidence.filename().string().substr(detail::kEvidencePrefix.size());
    const fs::path aside =
        install.path.parent_path() / (std::string(detail::kScratchPrefix) + random + "-refused");
    if (::renameat2(AT_FDCWD, install.path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
      return std::unexpected(detail::os_error(install.path.string()));
    if (auto removed = detail::remove_tree_nofollow(aside); !removed)
      return std::unexpected(ZlmError::os(removed.error(), aside.string()));
  }
  if (::unlink(install.evidence.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(detail::os_error(install.evidence.string()));
  return {};
}

boost::asio::awaitable<std::expected<void, ZlmError>> end_interrupted_install(
    InterruptedInstall install, bool remove_version) {
  auto job = [install = std::move(install), remove_version]() -> std::expected<void, ZlmError> {
    return end_interrupted_install_blocking(install, remove_version);
  };
  co_return co_await detail::package_job<void, ZlmError>(std::move(job),
                                                         detail::background_failed());
}

std::vector<NamedVersion> versions_named_by_evidence(const fs::path& index_dir) {
  std::vector<NamedVersion> out;
  (void)for_each_package_dir(index_dir, [&](int package_dir, const fs::path& path) {
    versions_named_in(package_dir, path, out);
  });
  return out;
}

std::vector<NamedVersion> package_versions_named_by_evidence(const fs::path& index_dir,
                                                             const fs::path& package_dir) {
  std::vector<NamedVersion> out;
  auto opened = open_in_index(index_dir, package_dir);
  if (opened && *opened) versions_named_in((*opened)->get(), package_dir, out);
  return out;
}

std::vector<fs::path> versions_set_aside(const fs::path& version) {
  std::vector<fs::path> out;
  const fs::path path = version.parent_path();
  const UniqueFd package_dir(::open(path.c_str(), kLeftoverDirFlags));
  if (!package_dir) return out;
  for (const auto& name : leftover_subdirectories(package_dir.get())) {
    if (name.starts_with(detail::kAsidePrefix)) out.push_back(path / name);
    if (!name.starts_with(detail::kSwapPrefix)) continue;
    const UniqueFd swapping(::openat(package_dir.get(), name.c_str(), kLeftoverDirFlags));
    if (!swapping) continue;
    for (const auto& sub : leftover_subdirectories(swapping.get()))
      out.push_back(path / name / sub);
  }
  return out;
}

std::string describe_leftover(const Leftover& leftover) {
  const auto shown = common::text::path_text;
  switch (leftover.outcome) {
    case Leftover::Outcome::PutBack:
      return "Put back the version that an interrupted install moved aside: " +
             shown(leftover.path) + " is at " + shown(leftover.target) + " again.";
    case Leftover::Outcome::Removed:
      break;
    case Leftover::Outcome::Failed:
      return "Failed to clear what an interrupted install left in the package index: " +
             shown(leftover.path) + ". Received error: " +
             (leftover.error ? leftover.error->display() : std::string("unknown"));
  }
  return "Removed what an interrupted install left in the package index: " + shown(leftover.path) +
         ".";
}

}  // namespace common::zlm
