#include "common/zlm/package.hpp"

#include <archive.h>
#include <boost/asio/this_coro.hpp>
#include <archive_entry.h>
#include <dirent.h>
#include <linux/openat2.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "common/posix/posix.hpp"
#include "common/random/random.hpp"
#include "common/text/utf8.hpp"
#include "common/zlm/blocking_job.hpp"

namespace common::zlm {

// Removes `path` and everything below it without ever following a symbolic link; a missing path
// succeeds.
std::expected<void, std::error_code> remove_tree_nofollow(const std::filesystem::path& path);

// The mode a file or directory from a package gets: permission bits only, without group and world
// write; directories also keep the owner's full access.
mode_t package_mode(mode_t mode, bool directory);

namespace {

namespace fs = std::filesystem;

// Random part of the names of unpack and staging directories.
constexpr std::size_t kRandomNameLength = 16;
constexpr std::size_t kMaxComponentBytes = 255;
constexpr std::size_t kReadBlock = std::size_t{1} << 20;

std::error_code last_os_error() { return {errno, std::system_category()}; }

ZlmError os_error(std::string about = {}) { return ZlmError::last_os(std::move(about)); }

ZlmError package_error(ZlmErrorKind kind, std::string detail = {}) {
  if (detail.empty()) return ZlmError::of(kind);
  return ZlmError::of(kind, {std::move(detail)});
}

using common::posix::UniqueFd;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// A listing of the directory `fd` names, in the file system's order.
std::expected<DirHandle, std::error_code> list_dir(int fd) {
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

bool is_dot(const char* name) {
  return std::string_view(name) == "." || std::string_view(name) == "..";
}

std::expected<void, std::error_code> write_all_to_fd(int fd, const char* data, std::size_t size,
                                               std::optional<off_t> offset = std::nullopt) {
  while (size > 0) {
    const ssize_t n =
        offset ? ::pwrite(fd, data, size, *offset) : ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    data += n;
    size -= static_cast<std::size_t>(n);
    if (offset) *offset += n;
  }
  return {};
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
  return out;
}

template <typename T, typename F>
boost::asio::awaitable<std::expected<T, ZlmError>> package_on_blocking_pool(F fn) {
  return on_blocking_pool<T, ZlmError>(std::move(fn),
                                       ZlmError::of(ZlmErrorKind::BackgroundTaskFailed));
}

using Reporter = JobProgress::Reporter;

// ---- decompression ----

struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

std::expected<std::uint64_t, ZlmError> decode_zstd(int in_fd, int out_fd, UnpackLimits limits,
                                                      const Reporter& progress) {
  struct stat st{};
  if (::fstat(in_fd, &st) != 0) return std::unexpected(os_error());
  const std::uint64_t cap =
      std::min(limits.ceiling, saturating_mul(static_cast<std::uint64_t>(st.st_size), limits.max_ratio));
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return std::unexpected(ZlmError::os(std::make_error_code(std::errc::not_enough_memory), {}));
  std::vector<char> in(kReadBlock);
  std::vector<char> out(ZSTD_DStreamOutSize());
  std::uint64_t total = 0;
  std::uint64_t read_total = 0;
  // A frame still open when the input ends means the stream was cut short.
  std::size_t pending = 1;
  for (;;) {
    const ssize_t n = ::pread(in_fd, in.data(), in.size(), static_cast<off_t>(read_total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    if (n == 0) break;
    read_total += static_cast<std::uint64_t>(n);
    ZSTD_inBuffer input{in.data(), static_cast<std::size_t>(n), 0};
    // A full output buffer may leave decoded data inside the decoder: call again until it is not.
    for (;;) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      pending = ZSTD_decompressStream(ctx.get(), &output, &input);
      if (ZSTD_isError(pending)) {
        return std::unexpected(
            package_error(ZlmErrorKind::CorruptCompressedData, ZSTD_getErrorName(pending)));
      }
      if (output.pos > 0) {
        total += output.pos;
        if (total > cap) return std::unexpected(package_error(ZlmErrorKind::DecompressedTooLarge));
        if (auto w = write_all_to_fd(out_fd, out.data(), output.pos); !w)
          return std::unexpected(ZlmError::os(w.error(), {}));
        progress(total);
      }
      if (input.pos == input.size && output.pos < output.size) break;
    }
  }
  if (read_total == 0 || pending != 0)
    return std::unexpected(package_error(ZlmErrorKind::CorruptCompressedData, "stream cut short"));
  return total;
}

// ---- extraction ----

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
    if (part.size() > kMaxComponentBytes) return std::unexpected("has a name part that is too long");
    parts.emplace_back(part);
  }
  return parts;
}

std::string entry_name(const char* pathname) { return pathname ? pathname : "<unnamed>"; }

// Opens the directory `parts[0..count)` below `root`, creating what is missing with `mode`, never
// following a link.
std::expected<UniqueFd, ZlmError> open_dirs(int root, const std::vector<std::string>& parts,
                                          std::size_t count, mode_t mode, const std::string& name) {
  UniqueFd current(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) return std::unexpected(os_error(name));
  for (std::size_t i = 0; i < count; ++i) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(current.get(), parts[i].c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(os_error(name));
      fd = ::openat(current.get(), parts[i].c_str(), kFlags);
      if (fd >= 0 && ::fchmod(fd, mode) != 0) {
        ::close(fd);
        return std::unexpected(os_error(name));
      }
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return std::unexpected(
            package_error(ZlmErrorKind::UnsafeArchiveEntry, name + ": passes through a non-directory"));
      }
      return std::unexpected(os_error(name));
    }
    current = UniqueFd(fd);
  }
  return current;
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// Reads the archive file through pread, so the stage object's own file position does not matter.
struct ArchiveSource {
  int fd = -1;
  std::uint64_t offset = 0;
  std::vector<char> buffer = std::vector<char>(kReadBlock);
};

la_ssize_t archive_read_cb(struct archive* a, void* data, const void** out) {
  auto* src = static_cast<ArchiveSource*>(data);
  for (;;) {
    const ssize_t n =
        ::pread(src->fd, src->buffer.data(), src->buffer.size(), static_cast<off_t>(src->offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      archive_set_error(a, errno, "read of the archive failed");
      return -1;
    }
    src->offset += static_cast<std::uint64_t>(n);
    *out = src->buffer.data();
    return n;
  }
}

std::expected<void, ZlmError> extract_file(struct archive* a, int parent,
                                               const std::string& leaf, mode_t mode,
                                               la_int64_t size, std::uint64_t& budget,
                                               const std::string& name) {
  UniqueFd file(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    if (errno == EEXIST)
      return std::unexpected(package_error(ZlmErrorKind::UnsafeArchiveEntry, name + ": appears twice"));
    return std::unexpected(os_error(name));
  }
  const void* block = nullptr;
  std::size_t length = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = archive_read_data_block(a, &block, &length, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return std::unexpected(
          package_error(ZlmErrorKind::CorruptArchive, name + ": " + archive_error_string(a)));
    }
    // Sparse entries place blocks at offsets: the file's extent counts against the budget.
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + length;
    if (offset < 0 || end > budget)
      return std::unexpected(package_error(ZlmErrorKind::UnpackedTooLarge, name));
    if (auto w = write_all_to_fd(file.get(), static_cast<const char*>(block), length, offset); !w)
      return std::unexpected(ZlmError::os(w.error(), name));
  }
  if (size > 0) {
    if (static_cast<std::uint64_t>(size) > budget)
      return std::unexpected(package_error(ZlmErrorKind::UnpackedTooLarge, name));
    if (::ftruncate(file.get(), size) != 0) return std::unexpected(os_error(name));
  }
  budget -= size > 0 ? static_cast<std::uint64_t>(size) : 0;
  if (::fchmod(file.get(), package_mode(mode, false)) != 0) return std::unexpected(os_error(name));
  return {};
}

std::expected<void, ZlmError> extract_into(int archive_fd, int dest, UnpackLimits limits) {
  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return std::unexpected(ZlmError::os(std::make_error_code(std::errc::not_enough_memory), {}));
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_none(a.get());
  ArchiveSource source{archive_fd};
  if (archive_read_open(a.get(), &source, nullptr, archive_read_cb, nullptr) != ARCHIVE_OK) {
    const char* why = archive_error_string(a.get());
    return std::unexpected(package_error(ZlmErrorKind::CorruptArchive, why ? why : "unknown fault"));
  }
  std::uint64_t budget = limits.ceiling;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      return std::unexpected(package_error(ZlmErrorKind::CorruptArchive, why ? why : "unknown fault"));
    }
    const char* pathname = archive_entry_pathname(entry);
    const std::string name = entry_name(pathname);
    auto parts = entry_components(pathname);
    if (!parts)
      return std::unexpected(package_error(ZlmErrorKind::UnsafeArchiveEntry, name + ": " + parts.error()));
    if (archive_entry_hardlink(entry) != nullptr)
      return std::unexpected(package_error(ZlmErrorKind::UnsafeArchiveEntry, name + ": is a hard link"));
    const mode_t type = archive_entry_filetype(entry);
    const mode_t mode = archive_entry_perm(entry);
    if (type == AE_IFDIR) {
      if (parts->empty()) continue;  // the archive's own "./"
      auto dir = open_dirs(dest, *parts, parts->size(), package_mode(mode, true), name);
      if (!dir) return std::unexpected(dir.error());
      if (::fchmod(dir->get(), package_mode(mode, true)) != 0) return std::unexpected(os_error(name));
      continue;
    }
    if (type != AE_IFREG) {
      const char* kind = type == AE_IFLNK   ? "is a symbolic link"
                         : type == AE_IFIFO ? "is a FIFO"
                         : type == AE_IFCHR || type == AE_IFBLK ? "is a device"
                                                                 : "is not a regular file";
      return std::unexpected(package_error(ZlmErrorKind::UnsafeArchiveEntry, name + ": " + kind));
    }
    if (parts->empty())
      return std::unexpected(package_error(ZlmErrorKind::UnsafeArchiveEntry, name + ": has no name"));
    auto parent = open_dirs(dest, *parts, parts->size() - 1, 0755, name);
    if (!parent) return std::unexpected(parent.error());
    if (auto f = extract_file(a.get(), parent->get(), parts->back(), mode,
                              archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0,
                              budget, name);
        !f) {
      return std::unexpected(f.error());
    }
  }
  return {};
}

// The first directory directly below `dir`, in listing order.
std::expected<std::optional<std::string>, ZlmError> first_directory(int dir) {
  auto listing = list_dir(dir);
  if (!listing) return std::unexpected(ZlmError::os(listing.error(), {}));
  errno = 0;
  while (struct dirent* e = ::readdir(listing->get())) {
    if (is_dot(e->d_name)) continue;
    struct stat st{};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_error());
    if (S_ISDIR(st.st_mode)) return std::optional<std::string>(e->d_name);
  }
  if (errno != 0) return std::unexpected(os_error());
  return std::optional<std::string>{};
}

std::expected<Unpacked, ZlmError> unpack_blocking(int archive_fd, const PackageRoots& roots,
                                                      UnpackLimits limits) {
  auto stage = detail::open_stage_dir(roots.unpack_stage());
  if (!stage) return std::unexpected(stage.error());
  UniqueFd stage_fd(*stage);
  std::string name;
  for (int attempt = 0;; ++attempt) {
    name = common::random::random_string(kRandomNameLength);
    if (::mkdirat(stage_fd.get(), name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt > 8) return std::unexpected(os_error(roots.unpack_dir.string()));
  }
  const fs::path unpack_dir = roots.unpack_dir / name;
  UniqueFd dest(::openat(stage_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dest) return std::unexpected(os_error(unpack_dir.string()));
  auto extracted = extract_into(archive_fd, dest.get(), limits);
  if (!extracted) {
    // What a refused archive left is of no use to anyone.
    (void)remove_tree_nofollow(unpack_dir);
    return std::unexpected(extracted.error());
  }
  auto first = first_directory(dest.get());
  if (!first) return std::unexpected(first.error());
  Unpacked out{unpack_dir, std::nullopt};
  if (*first) out.package_dir = unpack_dir / **first;
  return out;
}

// ---- removal ----

constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;

// A directory below `top` by its relative path ("" for `top` itself), never through a link.
std::expected<common::posix::UniqueFd, std::error_code> open_below(int top, const fs::path& relative) {
  return common::posix::open_at(top, relative.empty() ? fs::path(".") : relative,
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW, kBeneath);
}

// Removes `name` below `parent` and everything in it, never following a link. The tree is walked
// by relative paths from its top, so at most three descriptors are open whatever its breadth or
// depth.
std::expected<void, std::error_code> remove_at(int parent, const char* name) {
  struct stat st{};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_os_error());
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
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

// ---- placement ----

std::expected<void, ZlmError> copy_file(int src_dir, int dst_dir, const char* name,
                                            const struct stat& st, const fs::path& where) {
  UniqueFd in(::openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return std::unexpected(os_error(where.string()));
  UniqueFd out(::openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(os_error(where.string()));
  off_t left = st.st_size;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr,
                                        static_cast<std::size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      std::vector<char> buffer(kReadBlock);
      for (;;) {
        const ssize_t r = ::read(in.get(), buffer.data(), buffer.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(os_error(where.string()));
        if (r == 0) break;
        if (auto w = write_all_to_fd(out.get(), buffer.data(), static_cast<std::size_t>(r)); !w)
          return std::unexpected(ZlmError::os(w.error(), where.string()));
      }
      break;
    }
    if (n < 0) return std::unexpected(os_error(where.string()));
    if (n == 0) break;  // the file shrank under us: copy what there is
    left -= n;
  }
  if (::fchmod(out.get(), package_mode(st.st_mode, false)) != 0)
    return std::unexpected(os_error(where.string()));
  if (::fsync(out.get()) != 0) return std::unexpected(os_error(where.string()));
  return {};
}

// Copies the tree below `src` into the empty directory `dst`: directories and regular files only,
// never following a link. Directories are walked by their relative paths from the two tops, so at
// most six descriptors are open whatever the tree's breadth or depth.
std::expected<void, ZlmError> copy_tree(int src, int dst, const fs::path& source,
                                            const Reporter& progress) {
  struct Dir {
    fs::path relative;
    mode_t mode;
  };
  struct stat top{};
  if (::fstat(src, &top) != 0) return std::unexpected(os_error(source.string()));
  std::vector<Dir> pending{Dir{fs::path(), top.st_mode}};
  std::vector<Dir> done;
  std::uint64_t copied = 0;
  while (!pending.empty()) {
    Dir dir = std::move(pending.back());
    pending.pop_back();
    const fs::path where = source / dir.relative;
    auto from = open_below(src, dir.relative);
    if (!from) return std::unexpected(ZlmError::os(from.error(), where.string()));
    auto to = open_below(dst, dir.relative);
    if (!to) return std::unexpected(ZlmError::os(to.error(), where.string()));
    auto listing = list_dir(from->get());
    if (!listing) return std::unexpected(ZlmError::os(listing.error(), where.string()));
    errno = 0;
    while (struct dirent* e = ::readdir(listing->get())) {
      if (is_dot(e->d_name)) continue;
      const fs::path entry = where / e->d_name;
      struct stat st{};
      if (::fstatat(from->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(os_error(entry.string()));
      if (S_ISDIR(st.st_mode)) {
        if (::mkdirat(to->get(), e->d_name, 0700) != 0) return std::unexpected(os_error(entry.string()));
        pending.push_back(Dir{dir.relative / e->d_name, st.st_mode});
      } else if (S_ISREG(st.st_mode)) {
        if (auto c = copy_file(from->get(), to->get(), e->d_name, st, entry); !c)
          return std::unexpected(c.error());
        ++copied;
        progress(copied);
      } else {
        return std::unexpected(package_error(ZlmErrorKind::UnsafePackageEntry, entry.string()));
      }
      errno = 0;
    }
    if (errno != 0) return std::unexpected(os_error(where.string()));
    done.push_back(std::move(dir));
  }
  // Modes last, so a read-only directory of the package does not stop its own filling; each
  // directory is flushed so the rename publishes complete entries.
  for (const auto& dir : done) {
    const fs::path where = source / dir.relative;
    auto made = open_below(dst, dir.relative);
    if (!made) return std::unexpected(ZlmError::os(made.error(), where.string()));
    if (::fchmod(made->get(), package_mode(dir.mode, true)) != 0 || ::fsync(made->get()) != 0)
      return std::unexpected(os_error(where.string()));
  }
  return {};
}

std::expected<void, ZlmError> create_parents(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ZlmError::os(ec, dir.string()));
  return {};
}

std::expected<Placement, ZlmError> prepare_blocking(const fs::path& source, const fs::path& target,
                                                        const Reporter& progress) {
  const fs::path parent = target.parent_path();
  if (auto p = create_parents(parent); !p) return std::unexpected(p.error());
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent_fd) return std::unexpected(os_error(parent.string()));
  // Another install of this package holds the lock until its version is in place.
  while (::flock(parent_fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(parent.string()));
  }
  UniqueFd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) return std::unexpected(os_error(source.string()));
  std::string staged_name;
  for (int attempt = 0;; ++attempt) {
    // Not made from the target's name, which may already take all 255 bytes of a name.
    staged_name = ".zelk-new-" + common::random::random_string(kRandomNameLength);
    if (::mkdirat(parent_fd.get(), staged_name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt > 8) return std::unexpected(os_error(parent.string()));
  }
  // BLOBs name their packages by canonical path: the index may be reached through a link.
  std::error_code ec;
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return std::unexpected(ZlmError::os(ec, parent.string()));
  Placement placement(parent_fd.release(), parent / staged_name, target,
                      canonical_parent / target.filename());
  UniqueFd dst(::open(placement.staged().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dst) return std::unexpected(os_error(placement.staged().string()));
  if (auto c = copy_tree(src.get(), dst.get(), source, progress); !c) return std::unexpected(c.error());
  return placement;
}

}  // namespace

mode_t package_mode(mode_t mode, bool directory) {
  mode_t out = mode & 0755;
  if (directory) out |= 0700;
  return out;
}

boost::asio::awaitable<std::expected<ZlmObject, ZlmError>> decompress(
    ZlmObject& source, const PackageRoots& roots, UnpackLimits limits, ProgressFn progress) {
  auto created = co_await try_new_object(roots.stage());
  if (!created) {
    co_return std::unexpected(created.error());
  }
  ZlmObject output = std::move(*created);
  // The job shares both descriptors and reports through `reporting`: a killed caller's objects
  // stay open until it ends, and its progress function is not called any more.
  JobProgress reporting(co_await boost::asio::this_coro::executor, std::move(progress));
  auto decode = [in = source.shared_handle(), out = output.shared_handle(), limits,
                 report = reporting.reporter()]() {
    return decode_zstd(in->get(), out->get(), limits, report);
  };
  auto decoded = co_await package_on_blocking_pool<std::uint64_t>(std::move(decode));
  std::optional<ZlmError> failed;
  if (!decoded) {
    failed = decoded.error();
  } else if (auto synced = co_await output.sync(); !synced) {
    failed = synced.error();
  }
  if (failed) {
    // A partial archive is of no use: only the download stays, for the caller to judge.
    (void)co_await std::move(output).remove();
    co_return std::unexpected(std::move(*failed));
  }
  if (auto removed = co_await std::move(source).remove(); !removed)
    co_return std::unexpected(removed.error());
  co_return std::move(output);
}

boost::asio::awaitable<std::expected<Unpacked, ZlmError>> unpack(ZlmObject& archive,
                                                                     const PackageRoots& roots,
                                                                     UnpackLimits limits) {
  auto job = [fd = archive.shared_handle(), roots, limits]() {
    return unpack_blocking(fd->get(), roots, limits);
  };
  auto unpacked = co_await package_on_blocking_pool<Unpacked>(std::move(job));
  if (!unpacked) co_return std::unexpected(unpacked.error());
  if (auto removed = co_await std::move(archive).remove(); !removed)
    co_return std::unexpected(removed.error());
  co_return std::move(*unpacked);
}

std::expected<fs::path, ZlmError> package_target(
    const fs::path& index_dir, std::string_view spec,
    const common::objects::registry::DownloadInfo& info) {
  using common::objects::registry::is_safe_path_component;
  // The refused value is shown escaped: it comes from the registry.
  const auto refuse = [](std::string_view what, std::string_view value) {
    return std::unexpected(package_error(
        ZlmErrorKind::UnsafePathComponent,
        std::string(what) + " \"" + common::text::escape_control_characters(value) + "\""));
  };
  if (!is_safe_path_component(spec)) return refuse("spec", spec);
  // The author is one component with its "@": at most 254 bytes of its own.
  if (info.author &&
      (!is_safe_path_component(*info.author) || info.author->size() >= kMaxComponentBytes))
    return refuse("author", *info.author);
  if (!is_safe_path_component(info.name)) return refuse("name", info.name);
  if (!is_safe_path_component(info.version.version)) return refuse("version", info.version.version);
  return index_dir / std::string(spec) / info.author_scope() / info.name / info.version.version;
}

Placement::Placement(int lock_fd, fs::path staged, fs::path target, fs::path canonical_target)
    : lock_fd_(lock_fd),
      staged_(std::move(staged)),
      target_(std::move(target)),
      canonical_target_(std::move(canonical_target)) {}

Placement::Placement(Placement&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      staged_(std::move(other.staged_)),
      target_(std::move(other.target_)),
      canonical_target_(std::move(other.canonical_target_)),
      aside_(std::exchange(other.aside_, {})),
      committed_(std::exchange(other.committed_, true)) {}

Placement::~Placement() { release(); }

void Placement::release() {
  if (lock_fd_ < 0) return;
  if (!committed_) {
    (void)remove_tree_nofollow(staged_);
    // The old version goes back where it was, whole.
    if (!aside_.empty()) {
      (void)::renameat2(lock_fd_, aside_.c_str(), lock_fd_, target_.filename().c_str(),
                        RENAME_NOREPLACE);
    }
  }
  ::close(std::exchange(lock_fd_, -1));
}

std::expected<void, ZlmError> Placement::move_aside_blocking() {
  if (lock_fd_ < 0 || committed_ || !aside_.empty())
    return std::unexpected(ZlmError::os(std::make_error_code(std::errc::bad_file_descriptor), target_.string()));
  const std::string target = target_.filename().string();
  struct stat st{};
  if (::fstatat(lock_fd_, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(os_error(target_.string()));
  }
  for (int attempt = 0;; ++attempt) {
    std::string name = ".zelk-old-" + common::random::random_string(kRandomNameLength);
    if (::renameat2(lock_fd_, target.c_str(), lock_fd_, name.c_str(), RENAME_NOREPLACE) == 0) {
      aside_ = std::move(name);
      return {};
    }
    if (errno != EEXIST || attempt > 8) return std::unexpected(os_error(target_.string()));
  }
}

std::expected<void, ZlmError> Placement::commit_blocking() {
  if (lock_fd_ < 0 || committed_)
    return std::unexpected(ZlmError::os(std::make_error_code(std::errc::bad_file_descriptor), target_.string()));
  const std::string staged = staged_.filename().string();
  const std::string target = target_.filename().string();
  // A version still at the target (not moved aside) is swapped out whole, never mixed in.
  struct stat st{};
  const bool exists = ::fstatat(lock_fd_, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !aside_.empty())
    return std::unexpected(ZlmError::os(std::make_error_code(std::errc::file_exists), target_.string()));
  const unsigned flags = exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(lock_fd_, staged.c_str(), lock_fd_, target.c_str(), flags) != 0)
    return std::unexpected(os_error(target_.string()));
  committed_ = true;
  // The old version is gone for good only now that the new one is in place.
  const std::string old = exists ? staged : aside_;
  if (!old.empty()) {
    if (auto r = remove_at(lock_fd_, old.c_str()); !r)
      return std::unexpected(ZlmError::os(r.error(), (target_.parent_path() / old).string()));
  }
  if (::fsync(lock_fd_) != 0) return std::unexpected(os_error(target_.parent_path().string()));
  release();
  return {};
}

boost::asio::awaitable<std::expected<Placement, ZlmError>> prepare_placement(
    fs::path source, fs::path target, ProgressFn progress) {
  JobProgress reporting(co_await boost::asio::this_coro::executor, std::move(progress));
  auto job = [source = std::move(source), target = std::move(target),
              report = reporting.reporter()]() { return prepare_blocking(source, target, report); };
  co_return co_await package_on_blocking_pool<Placement>(std::move(job));
}

boost::asio::awaitable<std::expected<void, ZlmError>> commit_placement(Placement placement,
                                                                          ReleaseOld release_old) {
  // The placement ends on the blocking pool: an uncommitted copy is removed there and an old
  // version moved back.
  auto held = std::make_shared<Placement>(std::move(placement));
  const auto end_on_pool = [](std::shared_ptr<Placement> last) -> boost::asio::awaitable<void> {
    (void)co_await package_on_blocking_pool<void>(
        [last = std::move(last)]() mutable -> std::expected<void, ZlmError> {
          last.reset();
          return {};
        });
  };
  if (release_old) {
    auto aside = co_await package_on_blocking_pool<void>([held] { return held->move_aside_blocking(); });
    if (!aside) {
      co_await end_on_pool(std::move(held));
      co_return std::unexpected(std::move(aside.error()));
    }
    auto released = co_await release_old(held->canonical_target());
    if (!released) {
      co_await end_on_pool(std::move(held));
      co_return std::unexpected(package_error(ZlmErrorKind::OldVersionKept, released.error()));
    }
  }
  auto job = [held = std::move(held)]() mutable {
    auto local = std::move(held);
    return local->commit_blocking();
  };
  co_return co_await package_on_blocking_pool<void>(std::move(job));
}

boost::asio::awaitable<void> abandon_placement(Placement placement) {
  auto job = [held = std::move(placement)]() mutable -> std::expected<void, ZlmError> {
    Placement local = std::move(held);
    return {};
  };
  (void)co_await package_on_blocking_pool<void>(std::move(job));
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

boost::asio::awaitable<std::expected<void, ZlmError>> remove_tree(fs::path path) {
  auto job = [path = std::move(path)]() -> std::expected<void, ZlmError> {
    auto r = remove_tree_nofollow(path);
    if (!r) return std::unexpected(ZlmError::os(r.error(), path.string()));
    return {};
  };
  co_return co_await package_on_blocking_pool<void>(std::move(job));
}

}  // namespace common::zlm
