#include "common/zlm/package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/posix/posix.hpp"
#include "common/random/random.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/task.hpp"
#include "common/text/utf8.hpp"

namespace common::zlm {
namespace {

namespace fs = std::filesystem;
using common::posix::UniqueFd;

// ---- shared helpers ----

// Random part of the names of the extraction and moved-aside directories.
constexpr std::size_t kRandomNameLength = 16;
constexpr std::size_t kMaxComponentBytes = 255;
// Decoded bytes handed to the tar reader at a time.
constexpr std::size_t kDecodeBlock = std::size_t{1} << 20;
constexpr std::uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;

std::error_code last_os_error() { return {errno, std::system_category()}; }

ZlmError os_error(std::string about = {}) { return ZlmError::last_os(std::move(about)); }

ZlmError package_error(ZlmErrorKind kind, std::string detail = {}) {
  if (detail.empty()) return ZlmError::of(kind);
  return ZlmError::of(kind, {std::move(detail)});
}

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

std::expected<void, std::error_code> write_all_at(int fd, const char* data, std::size_t size,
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

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return UINT64_MAX;
  return out;
}

// The mode a file or directory from a package gets: permission bits only, without group and world
// write; directories also keep the owner's full access.
mode_t package_mode(mode_t mode, bool directory) {
  mode_t out = mode & 0755;
  if (directory) out |= 0700;
  return out;
}

template <typename T, typename E, typename F>
boost::asio::awaitable<std::expected<T, E>> package_job(F fn, E on_exception) {
  return on_blocking_pool<T, E>(std::move(fn), std::move(on_exception));
}

ZlmError background_failed() { return ZlmError::of(ZlmErrorKind::BackgroundTaskFailed); }

// ---- decoding ----

struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

}  // namespace

// The compressed artifact on its way from the download (on the runtime) to the extraction job (on
// the blocking pool): chunks in order, at most kFeedBytes waiting, so a slow disk holds the
// download back instead of filling memory.
class ArtifactFeed {
 public:
  static constexpr std::size_t kFeedBytes = std::size_t{8} << 20;

  // The producer: waits while the extraction is kFeedBytes behind.
  boost::asio::awaitable<void> push(std::string chunk) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (queued_ < kFeedBytes || closed_) {
          queued_ += chunk.size();
          chunks_.push_back(std::move(chunk));
          ready_.notify_all();
          co_return;
        }
      }
      co_await room_.notified();
    }
  }
  // The producer: no more chunks; `complete` says whether the artifact arrived whole.
  void close(bool complete) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    complete_ = complete;
    ready_.notify_all();
  }

  // The consumer: the next chunk, or none once the feed is closed and empty.
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !chunks_.empty() || closed_; });
    if (chunks_.empty()) return std::nullopt;
    std::string chunk = std::move(chunks_.front());
    chunks_.pop_front();
    queued_ -= chunk.size();
    lock.unlock();
    room_.notify_one();
    return chunk;
  }
  // The consumer, after the last chunk: whether the producer called the artifact whole.
  bool complete() {
    std::lock_guard lock(mutex_);
    return complete_;
  }
  // The producer is gone without waiting for the extraction (killed): what was extracted goes.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    if (!closed_) closed_ = true;
    ready_.notify_all();
  }
  bool abandoned() {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> chunks_;  // under mutex_
  std::size_t queued_ = 0;          // under mutex_
  bool closed_ = false;             // under mutex_
  bool complete_ = false;           // under mutex_
  bool abandoned_ = false;          // under mutex_
  common::sync::Notify room_;
};

namespace {

// The tar stream of a zstd artifact as it arrives, decoded on a thread of its own into a few blocks
// that the tar reader takes one at a time, so receiving, decoding and writing files overlap as
// zstd -d | tar x do. The feed is always taken to its end, also after a fault and after the reader
// stopped, so the download is never held up. The stream is bounded by the limits, and a decoding
// fault is kept for the caller to tell from a fault of the archive itself.
class DecodingSource {
 public:
  DecodingSource(std::shared_ptr<ArtifactFeed> feed, std::uint64_t cap)
      : feed_(std::move(feed)), cap_(cap) {
    for (auto& block : blocks_) free_.push_back(&block);
    thread_ = std::thread([this] { decode(); });
  }
  DecodingSource(const DecodingSource&) = delete;
  DecodingSource& operator=(const DecodingSource&) = delete;
  ~DecodingSource() { (void)finish(); }

  // The tar reader's callback: the next decoded block, 0 at the end, -1 on a fault.
  static la_ssize_t read(struct archive* a, void* self, const void** out) {
    auto* source = static_cast<DecodingSource*>(self);
    Block* block = source->take();
    if (block == nullptr) {
      // The decoder is done: its fault is settled.
      if (!source->fault_) return 0;
      archive_set_error(a, EIO, "%s", source->fault_->display().c_str());
      return -1;
    }
    *out = block->data.data();
    return static_cast<la_ssize_t>(block->size);
  }

  // Once the reader has stopped: lets the decoder take the rest of the feed, waits for it, and
  // answers its fault from before the stop, if it had one.
  const std::optional<ZlmError>& finish() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return fault_;
  }
  // After `finish`: the bytes decoded.
  std::uint64_t decoded() const { return decoded_; }

 private:
  struct Block {
    std::vector<char> data = std::vector<char>(kDecodeBlock);
    std::size_t size = 0;
  };

  // The next full block, handing the one the reader had back; none at the end or on a fault.
  Block* take() {
    std::unique_lock lock(mutex_);
    if (reading_ != nullptr) free_.push_back(std::exchange(reading_, nullptr));
    changed_.notify_all();
    changed_.wait(lock, [this] { return !full_.empty() || done_; });
    if (full_.empty()) return nullptr;
    reading_ = full_.front();
    full_.pop_front();
    changed_.notify_all();
    return reading_;
  }

  void decode() {
    std::optional<ZlmError> fault;
    try {
      fault = decode_all();
    } catch (...) {
      fault = ZlmError::of(ZlmErrorKind::BackgroundTaskFailed);
    }
    {
      std::lock_guard lock(mutex_);
      if (fault && !stop_) fault_ = std::move(fault);
      done_ = true;
      changed_.notify_all();
    }
    // Whatever happened, the rest of the artifact is taken, so the download goes on to its end.
    while (feed_->pop()) {
    }
  }

  // Decodes until the end of the stream, a fault, or the reader's stop.
  std::optional<ZlmError> decode_all() {
    std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
    if (!ctx) return ZlmError::os(std::make_error_code(std::errc::not_enough_memory));
    std::string in;
    ZSTD_inBuffer input{nullptr, 0, 0};
    std::uint64_t read_total = 0;
    std::uint64_t decoded = 0;
    std::size_t pending = 1;
    bool eof = false;
    // False while a full output buffer may have left decoded data inside the decoder.
    bool flushed = true;
    for (;;) {
      Block* block = nullptr;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !free_.empty() || stop_; });
        if (stop_) return std::nullopt;
        block = free_.back();
        free_.pop_back();
      }
      block->size = 0;
      while (block->size < block->data.size()) {
        if (input.pos == input.size && flushed) {
          if (eof) break;
          auto chunk = feed_->pop();
          if (!chunk) {
            eof = true;
            continue;
          }
          read_total += chunk->size();
          in = std::move(*chunk);
          input = ZSTD_inBuffer{in.data(), in.size(), 0};
        }
        ZSTD_outBuffer output{block->data.data(), block->data.size(), block->size};
        const std::size_t before = output.pos;
        pending = ZSTD_decompressStream(ctx.get(), &output, &input);
        if (ZSTD_isError(pending))
          return package_error(ZlmErrorKind::CorruptCompressedData, ZSTD_getErrorName(pending));
        flushed = output.pos < output.size;
        decoded += output.pos - before;
        decoded_ = decoded;
        block->size = output.pos;
        if (decoded > cap_) return package_error(ZlmErrorKind::DecompressedTooLarge);
      }
      const bool ended = eof && input.pos == input.size && flushed;
      {
        std::lock_guard lock(mutex_);
        if (block->size > 0) {
          full_.push_back(block);
        } else {
          free_.push_back(block);
        }
        changed_.notify_all();
      }
      if (ended) {
        // A frame still open when the input ends means the stream was cut short; an artifact
        // that did not arrive whole is never taken as a whole stream.
        if (read_total == 0 || pending != 0 || !feed_->complete())
          return package_error(ZlmErrorKind::CorruptCompressedData, "stream cut short");
        return std::nullopt;
      }
    }
  }

  std::shared_ptr<ArtifactFeed> feed_;
  std::uint64_t cap_;
  std::uint64_t decoded_ = 0;  // decoder thread only, then read after the join
  std::array<Block, 4> blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Block*> free_;       // under mutex_
  std::deque<Block*> full_;        // under mutex_, in stream order
  Block* reading_ = nullptr;       // the block the reader holds, under mutex_
  bool done_ = false;              // under mutex_
  bool stop_ = false;              // under mutex_
  std::optional<ZlmError> fault_;  // under mutex_ until done_
  std::thread thread_;
};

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
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return failed(reader_fault(a.get(), ""));
    const char* pathname = archive_entry_pathname(entry);
    const std::string name = entry_name(pathname);
    auto parts = entry_components(pathname);
    if (!parts)
      return failed(package_error(ZlmErrorKind::UnsafeArchiveEntry, name + ": " + parts.error()));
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
  auto listing = list_dir(dir);
  if (!listing) return std::unexpected(ZlmError::os(listing.error()));
  errno = 0;
  while (struct dirent* e = ::readdir(listing->get())) {
    if (is_dot(e->d_name)) continue;
    struct stat st{};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(os_error());
    if (S_ISDIR(st.st_mode)) return std::optional<std::string>(e->d_name);
    errno = 0;
  }
  if (errno != 0) return std::unexpected(os_error());
  return std::optional<std::string>{};
}

// ---- removal ----

// A directory below `top` by its relative path ("" for `top` itself), never through a link.
std::expected<UniqueFd, std::error_code> open_below(int top, const fs::path& relative) {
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

// ---- placement ----

// Sets up the directory beside `target` and extracts what `source` decodes into it.
std::expected<Placement, ExtractFailure> extract_into_place(DecodingSource& source,
                                                            const fs::path& target,
                                                            UnpackLimits limits) {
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
  // Another install of this package holds the lock until its version is in place.
  while (::flock(parent_fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return unpacking(os_error(parent.string()));
  }
  std::string scratch;
  for (int attempt = 0;; ++attempt) {
    // Not made from the target's name, which may already take all 255 bytes of a name.
    scratch = ".zelk-new-" + common::random::random_string(kRandomNameLength);
    if (::mkdirat(parent_fd.get(), scratch.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt > 8) return unpacking(os_error(parent.string()));
  }
  // What a failed extraction wrote goes with its directory.
  struct ScratchGuard {
    int parent;
    std::string name;
    bool keep = false;
    ~ScratchGuard() {
      if (!keep) (void)remove_at(parent, name.c_str());
    }
  } guard{parent_fd.get(), scratch};
  UniqueFd dest(
      ::openat(parent_fd.get(), scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dest) return unpacking(os_error((parent / scratch).string()));
  auto files = extract_into(source, dest.get(), limits);
  if (!files) return std::unexpected(std::move(files.error()));
  auto package = first_directory(dest.get());
  if (!package) return unpacking(std::move(package.error()));
  if (!*package) return unpacking(ZlmError::of(ZlmErrorKind::NoPackageDirectory));
  guard.keep = true;
  return Placement(parent_fd.release(), parent / scratch, std::move(**package), target,
                   canonical_parent / target.filename(), *files);
}

// The extraction job: the whole feed is decoded, extracted and hashed, whatever fails on the way.
Extracted extract_blocking(const std::shared_ptr<ArtifactFeed>& feed, const fs::path& target,
                           UnpackLimits limits, std::uint64_t compressed_size) {
  const std::uint64_t cap =
      std::min(limits.ceiling, saturating_mul(compressed_size, limits.max_ratio));
  DecodingSource source(feed, cap);
  auto placement = extract_into_place(source, target, limits);
  // A failure before the reader took anything: the decoder still takes the whole feed.
  const auto& fault = source.finish();
  if (!placement && !placement.error().decoding && fault)
    placement = std::unexpected(ExtractFailure{true, *fault});
  // Nobody waits for it any more: it goes here, on the blocking pool.
  if (placement && feed->abandoned()) {
    placement =
        std::unexpected(ExtractFailure{false, ZlmError::of(ZlmErrorKind::BackgroundTaskFailed)});
  }
  return Extracted{source.decoded(), std::move(placement)};
}

}  // namespace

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

Placement::Placement(int lock_fd, fs::path scratch, std::string package, fs::path target,
                     fs::path canonical_target, std::uint64_t files)
    : lock_fd_(lock_fd),
      scratch_(std::move(scratch)),
      package_(std::move(package)),
      target_(std::move(target)),
      canonical_target_(std::move(canonical_target)),
      files_(files) {}

Placement::Placement(Placement&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      scratch_(std::move(other.scratch_)),
      package_(std::move(other.package_)),
      target_(std::move(other.target_)),
      canonical_target_(std::move(other.canonical_target_)),
      files_(other.files_),
      aside_(std::exchange(other.aside_, {})),
      committed_(std::exchange(other.committed_, true)) {}

Placement::~Placement() { release(); }

void Placement::release() {
  if (lock_fd_ < 0) return;
  const std::string scratch = scratch_.filename().string();
  // The extracted tree goes (with an old version exchanged into it by a commit); an old version
  // moved aside and not replaced comes back whole.
  (void)remove_at(lock_fd_, scratch.c_str());
  if (!committed_ && !aside_.empty()) {
    (void)::renameat2(lock_fd_, aside_.c_str(), lock_fd_, target_.filename().c_str(),
                      RENAME_NOREPLACE);
  }
  ::close(std::exchange(lock_fd_, -1));
}

std::expected<void, ZlmError> Placement::move_aside_blocking() {
  if (lock_fd_ < 0 || committed_ || !aside_.empty()) {
    return std::unexpected(
        ZlmError::os(std::make_error_code(std::errc::bad_file_descriptor), target_.string()));
  }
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
  if (lock_fd_ < 0 || committed_) {
    return std::unexpected(
        ZlmError::os(std::make_error_code(std::errc::bad_file_descriptor), target_.string()));
  }
  // Every extracted file reaches the disk before its name does: one flush of the file system
  // instead of one per file.
  if (::syncfs(lock_fd_) != 0) return std::unexpected(os_error(target_.parent_path().string()));
  const std::string staged = (scratch_.filename() / package_).string();
  const std::string target = target_.filename().string();
  // A version still at the target (not moved aside) is swapped out whole, never mixed in: it lands
  // in the scratch directory and goes with it.
  struct stat st{};
  const bool exists = ::fstatat(lock_fd_, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !aside_.empty()) {
    return std::unexpected(
        ZlmError::os(std::make_error_code(std::errc::file_exists), target_.string()));
  }
  const unsigned flags = exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(lock_fd_, staged.c_str(), lock_fd_, target.c_str(), flags) != 0)
    return std::unexpected(os_error(target_.string()));
  committed_ = true;
  if (::fsync(lock_fd_) != 0) return std::unexpected(os_error(target_.parent_path().string()));
  // The old version is gone for good only now that the new one is in place.
  if (!aside_.empty()) {
    if (auto r = remove_at(lock_fd_, aside_.c_str()); !r)
      return std::unexpected(ZlmError::os(r.error(), (target_.parent_path() / aside_).string()));
  }
  release();
  return {};
}

StreamedExtraction::StreamedExtraction(fs::path target, UnpackLimits limits,
                                       std::uint64_t compressed_size,
                                       boost::asio::any_io_executor executor)
    : feed_(std::make_shared<ArtifactFeed>()) {
  // The job owns the feed and its arguments: a killed caller's job ends once the feed is closed.
  auto job = [feed = feed_, target = std::move(target), limits, compressed_size]() {
    return extract_blocking(feed, target, limits, compressed_size);
  };
  // An exception inside the job (allocation failure) ends the task: `finish` answers it as the
  // job having failed.
  job_.emplace(common::sync::spawn(executor, common::sync::blocking(std::move(job))));
}

StreamedExtraction::StreamedExtraction(StreamedExtraction&&) noexcept = default;

StreamedExtraction::~StreamedExtraction() {
  if (feed_ && job_) feed_->abandon();
}

boost::asio::awaitable<void> StreamedExtraction::push(std::string chunk) {
  co_await feed_->push(std::move(chunk));
}

boost::asio::awaitable<Extracted> StreamedExtraction::finish(bool complete) {
  feed_->close(complete);
  auto joined = co_await job_->join();
  job_.reset();
  if (!joined) {
    co_return Extracted{0, std::unexpected(ExtractFailure{false, background_failed()})};
  }
  // An artifact that did not arrive whole never counts, even if its archive ended before the cut.
  if (!complete && joined->placement) {
    co_await abandon_placement(std::move(*joined->placement));
    joined->placement = std::unexpected(ExtractFailure{
        true, package_error(ZlmErrorKind::CorruptCompressedData, "stream cut short")});
  }
  co_return std::move(*joined);
}

boost::asio::awaitable<std::expected<void, ZlmError>> commit_placement(Placement placement,
                                                                       ReleaseOld release_old) {
  // The placement ends on the blocking pool: the extracted tree is removed there and an old
  // version moved back.
  auto held = std::make_shared<Placement>(std::move(placement));
  const auto end_on_pool = [](std::shared_ptr<Placement> last) -> boost::asio::awaitable<void> {
    (void)co_await package_job<void, ZlmError>(
        [last = std::move(last)]() mutable -> std::expected<void, ZlmError> {
          last.reset();
          return {};
        },
        background_failed());
  };
  if (release_old) {
    auto aside = co_await package_job<void, ZlmError>(
        [held] { return held->move_aside_blocking(); }, background_failed());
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
  co_return co_await package_job<void, ZlmError>(std::move(job), background_failed());
}

boost::asio::awaitable<void> abandon_placement(Placement placement) {
  auto job = [held = std::move(placement)]() mutable -> std::expected<void, ZlmError> {
    Placement local = std::move(held);
    return {};
  };
  (void)co_await package_job<void, ZlmError>(std::move(job), background_failed());
}

boost::asio::awaitable<std::expected<void, ZlmError>> remove_tree(fs::path path) {
  auto job = [path = std::move(path)]() -> std::expected<void, ZlmError> {
    auto r = remove_tree_nofollow(path);
    if (!r) return std::unexpected(ZlmError::os(r.error(), path.string()));
    return {};
  };
  co_return co_await package_job<void, ZlmError>(std::move(job), background_failed());
}

}  // namespace common::zlm
