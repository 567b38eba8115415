// Extracting a tar archive as it is decoded, into a new directory beside the package's target:
// entries are refused unless they are directories and regular files inside the destination, modes
// lose set-id, sticky and foreign write bits, and sizes, entry counts and depths are bounded.

#include "common/zlm/extraction.hpp"

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/random/random.hpp"
#include "common/zlm/package_detail.hpp"
#include "common/zlm/stream.hpp"

namespace common::zlm::detail {
namespace {

// The entry's path as its components, or why it is refused: absolute, "..", empty.
std::expected<std::vector<std::string>, std::string> entry_components(const char* pathname) {
  if (pathname == nullptr) return std::unexpected("has no name");
  std::string_view path(pathname);
  if (path.starts_with('/')) return std::unexpected("is an absolute path");
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected("leaves the destination");
    if (part.size() > kMaxComponentBytes)
      return std::unexpected("has a name part that is too long");
    parts.emplace_back(part);
  }
  return parts;
}

std::string entry_name(const char* pathname) { return pathname ? pathname : "<unnamed>"; }

// Opens the directory `parts[0..count)` below `root`, creating what is missing with `mode`, never
// following a link. The last directory opened is kept, so the files of one directory need one
// open between them.
class DirectoryWalker {
 public:
  explicit DirectoryWalker(int root) : root_(root) {}

  std::expected<int, ZlmError> open(const std::vector<std::string>& parts, std::size_t count,
                                    mode_t mode, const std::string& name) {
    const std::vector<std::string> wanted(parts.begin(), parts.begin() + count);
    if (last_ && wanted == last_parts_) return last_.get();
    UniqueFd current(::openat(root_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) return std::unexpected(os_error(name));
    for (const auto& part : wanted) {
      constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      int fd = ::openat(current.get(), part.c_str(), kFlags);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(current.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
          return std::unexpected(os_error(name));
        fd = ::openat(current.get(), part.c_str(), kFlags);
        if (fd >= 0 && ::fchmod(fd, mode) != 0) {
          ::close(fd);
          return std::unexpected(os_error(name));
        }
      }
      if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) {
          return std::unexpected(package_error(ZlmErrorKind::UnsafeArchiveEntry,
                                               name + ": passes through a non-directory"));
        }
        return std::unexpected(os_error(name));
      }
      current = UniqueFd(fd);
    }
    last_ = std::move(current);
    last_parts_ = wanted;
    return last_.get();
  }

 private:
  int root_;
  UniqueFd last_;
  std::vector<std::string> last_parts_;
};

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

std::expected<void, ZlmError> extract_file(struct archive* a, int parent, const std::string& leaf,
                                           mode_t mode, la_int64_t size, std::uint64_t& budget,
                                           const std::string& name) {
  UniqueFd file(
      ::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    if (errno == EEXIST) {
      return std::unexpected(
          package_error(ZlmErrorKind::UnsafeArchiveEntry, name + ": appears twice"));
    }
    return std::unexpected(os_error(name));
  }
  const void* block = nullptr;
  std::size_t length = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &block, &length, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      const char* why = archive_error_string(a);
      return std::unexpected(
          package_error(ZlmErrorKind::CorruptArchive, name + ": " + (why ? why : "unknown fault")));
    }
    // Sparse entries place blocks at offsets: the file's extent counts against the budget.
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + length;
    if (offset < 0 || end > budget)
      return std::unexpected(package_error(ZlmErrorKind::UnpackedTooLarge, name));
    if (auto w = write_all_at(file.get(), static_cast<const char*>(block), length, offset); !w)
      return std::unexpected(ZlmError::os(w.error(), name));
  }
  if (size > 0) {
    if (static_cast<std::uint64_t>(size) > budget)
      return std::unexpected(package_error(ZlmErrorKind::UnpackedTooLarge, name));
    if (::ftruncate(file.get(), size) != 0) return std::unexpected(os_error(name));
  }
  budget -= size > 0 ? static_cast<std::uint64_t>(size) : 0;
  if (::fchmod(file.get(), package_mode(mode, false)) != 0) return std::unexpected(os_error(name));
  // Start the file's way to the disk now: the one flush before the commit then has less to wait
  // for. Only a hint; a file system that cannot is flushed all the same.
  (void)::sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return {};
}

// Extracts the tar archive `source` decodes into the directory `dest`; answers the regular files
// written.
std::expected<std::uint64_t, ExtractFailure> extract_into(DecodingSource& source, int dest,
                                                          UnpackLimits limits) {
  // A fault of the decoder shows up as a fault of the reader: the decoder's is the one to report.
  const auto failed = [&source](ZlmError error) {
    if (const auto& fault = source.finish()) return std::unexpected(ExtractFailure{true, *fault});
    return std::unexpected(ExtractFailure{false, std::move(error)});
  };
  const auto reader_fault = [](struct archive* a, const std::string& prefix) {
    const char* why = archive_error_string(a);
    return package_error(ZlmErrorKind::CorruptArchive, prefix + (why ? why : "unknown fault"));
  };
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return failed(ZlmError::os(std::make_error_code(std::errc::not_enough_memory)));
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_none(a.get());
  if (archive_read_open(a.get(), &source, nullptr, &DecodingSource::read, nullptr) != ARCHIVE_OK)
    return failed(reader_fault(a.get(), ""));
  DirectoryWalker dirs(dest);
  std::uint64_t budget = limits.ceiling;
  std::uint64_t files = 0;
  // Every entry counts, whatever it costs on disk: empty files and directories are bounded too.
  std::uint64_t entries = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return failed(reader_fault(a.get(), ""));
    if (++entries > limits.max_entries)
      return failed(ZlmError::of(ZlmErrorKind::UnpackedTooManyEntries, {limits.max_entries}));
    const char* pathname = archive_entry_pathname(entry);
    const std::string name = entry_name(pathname);
    auto parts = entry_components(pathname);
    if (!parts)
      return failed(package_error(ZlmErrorKind::UnsafeArchiveEntry, name + ": " + parts.error()));
    if (parts->size() > limits.max_depth) {
      return failed(
          ZlmError::of(ZlmErrorKind::UnpackedTooDeep, {std::uint64_t{limits.max_depth}, name}));
    }
    if (archive_entry_hardlink(entry) != nullptr)
      return failed(package_error(ZlmErrorKind::UnsafeArchiveEntry, name + ": is a hard link"));
    const mode_t type = archive_entry_filetype(entry);
    const mode_t mode = archive_entry_perm(entry);
    if (type == AE_IFDIR) {
      if (parts->empty()) continue;  // the archive's own "./"
      auto dir = dirs.open(*parts, parts->size(), package_mode(mode, true), name);
      if (!dir) return failed(std::move(dir.error()));
      if (::fchmod(*dir, package_mode(mode, true)) != 0) return failed(os_error(name));
      continue;
    }
    if (type != AE_IFREG) {
      const char* kind = type == AE_IFLNK                       ? "is a symbolic link"
                         : type == AE_IFIFO                     ? "is a FIFO"
                         : type == AE_IFCHR || type == AE_IFBLK ? "is a device"
                                                                : "is not a regular file";
      return failed(package_error(ZlmErrorKind::UnsafeArchiveEntry, name + ": " + kind));
    }
    if (parts->empty())
      return failed(package_error(ZlmErrorKind::UnsafeArchiveEntry, name + ": has no name"));
    auto parent = dirs.open(*parts, parts->size() - 1, 0755, name);
    if (!parent) return failed(std::move(parent.error()));
    if (auto f = extract_file(a.get(), *parent, parts->back(), mode,
                              archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0,
                              budget, name);
        !f) {
      return failed(std::move(f.error()));
    }
    ++files;
  }
  return files;
}

// The first directory directly below `dir`, in listing order.
std::expected<std::optional<std::string>, ZlmError> first_directory(int dir) {
  auto entries = read_entries(dir);
  if (!entries) return std::unexpected(ZlmError::os(entries.error()));
  for (auto& e : *entries)
    if (e.directory) return std::optional<std::string>(std::move(e.name));
  return std::optional<std::string>{};
}

// Sets up the directory beside `target` and extracts what `source` decodes into it.
std::expected<Placement, ExtractFailure> extract_into_place(
    DecodingSource& source, const fs::path& target, UnpackLimits limits,
    std::shared_ptr<InstallTurn> turn, const common::sync::OwnThreads& threads) {
  const auto unpacking = [](ZlmError e) {
    return std::unexpected(ExtractFailure{false, std::move(e)});
  };
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return unpacking(ZlmError::os(ec, parent.string()));
  // BLOBs name their packages by canonical path: the index may be reached through a link.
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return unpacking(ZlmError::os(ec, parent.string()));
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent_fd) return unpacking(os_error(parent.string()));
  // No other install of this package works here: the caller holds the package's turn, which the
  // placement keeps until its version is in place.
  std::string scratch;
  UniqueFd dest;
  for (int attempt = 0;; ++attempt) {
    // Not made from the target's name, which may already take all 255 bytes of a name.
    scratch = std::string(kScratchPrefix) + common::random::random_string(kRandomNameLength);
    if (::mkdirat(parent_fd.get(), scratch.c_str(), 0700) != 0) {
      if (errno != EEXIST || attempt > 8) return unpacking(os_error(parent.string()));
      continue;
    }
    // Locked for as long as it exists, so that a clean-up in another process leaves it alone. Such
    // a clean-up may open, lock and remove the fresh, empty directory between its mkdir and this
    // open, or hold it locked while it does: another name is drawn then.
    auto locked = lock_directory_at(parent_fd.get(), scratch);
    if (!locked) return unpacking(ZlmError::os(locked.error(), (parent / scratch).string()));
    if (*locked) {
      dest = std::move(**locked);
      break;
    }
    if (attempt > 8) return unpacking(os_error(parent.string()));
  }
  // What a failed extraction wrote goes with its directory, removed while it is still locked.
  struct ScratchGuard {
    int parent;
    std::string name;
    bool keep = false;
    ~ScratchGuard() {
      if (!keep) (void)remove_at(parent, name.c_str());
    }
  } guard{parent_fd.get(), scratch};
  auto files = extract_into(source, dest.get(), limits);
  if (!files) return std::unexpected(std::move(files.error()));
  auto package = first_directory(dest.get());
  if (!package) return unpacking(std::move(package.error()));
  if (!*package) return unpacking(ZlmError::of(ZlmErrorKind::NoPackageDirectory));
  guard.keep = true;
  return Placement(parent_fd.release(), dest.release(), parent / scratch, std::move(**package),
                   target, canonical_parent / target.filename(), *files, std::move(turn), threads);
}

}  // namespace

Extracted extract_blocking(const std::shared_ptr<ArtifactFeed>& feed, const fs::path& target,
                           UnpackLimits limits, std::uint64_t compressed_size,
                           std::shared_ptr<InstallTurn> turn,
                           const common::sync::OwnThreads& threads) {
  const std::uint64_t cap =
      std::min(limits.ceiling, saturating_mul(compressed_size, limits.max_ratio));
  DecodingSource source(feed, cap);
  auto placement = extract_into_place(source, target, limits, std::move(turn), threads);
  // A failure before the reader took anything: the decoder still takes the whole feed.
  const auto& fault = source.finish();
  if (!placement && !placement.error().decoding && fault)
    placement = std::unexpected(ExtractFailure{true, *fault});
  // Nobody waits for it any more: it goes, ended on a thread of its own.
  if (placement && feed->abandoned()) {
    placement =
        std::unexpected(ExtractFailure{false, ZlmError::of(ZlmErrorKind::BackgroundTaskFailed)});
  }
  return Extracted{source.decoded(), std::move(placement)};
}

}  // namespace common::zlm::detail
