#include "common/zlm/zlm_object.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/posix/posix.hpp"
#include "common/random/random.hpp"
#include "common/traits/error.hpp"
#include "common/zlm/blocking_job.hpp"

namespace common::zlm {

namespace {

// Fresh names are drawn again on a clash; 62^16 names make more than one clash a sign of trouble.
constexpr int kNameAttempts = 8;

using common::posix::last_error;
using Fd = common::posix::UniqueFd;

// The new file and the stage directory it sits in, until both are handed to a ZlmObject.
struct NewFile {
  Fd dir;
  std::filesystem::path path;
  Fd file;
};

std::expected<NewFile, ZlmError> create_object_file(const ZlmStage& stage) {
  auto opened = detail::open_stage_dir(stage);
  if (!opened) return std::unexpected(opened.error());
  Fd dir(*opened);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = common::random::random_string(kObjectNameLength);
    auto fd = detail::create_stage_file(dir.get(), name);
    if (fd) return NewFile{std::move(dir), stage.dir / name, Fd(*fd)};
    if (fd.error() != std::errc::file_exists)
      return std::unexpected(ZlmError::os(fd.error(), stage.dir.string()));
  }
  return std::unexpected(ZlmError::of(ZlmErrorKind::NoFreeName, {stage.dir.string()}));
}

// What a directory on the way to the stage may be. The stage itself belongs to `owner` alone (mode
// 0700); a directory above it belongs to root or `owner` and lets no one else add or swap entries,
// unless it is root's sticky directory (/tmp, /var/tmp), where others cannot touch what is ours.
std::optional<ZlmErrorKind> unsafe_directory(const struct stat& st, uid_t owner, bool is_stage) {
  if (!S_ISDIR(st.st_mode)) return ZlmErrorKind::StageNotDirectory;
  if (is_stage) {
    if (st.st_uid != owner) return ZlmErrorKind::StageWrongOwner;
    if ((st.st_mode & 07777) != 0700) return ZlmErrorKind::StageWrongMode;
    return std::nullopt;
  }
  if (st.st_uid != 0 && st.st_uid != owner) return ZlmErrorKind::StageWrongOwner;
  const bool root_sticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !root_sticky) {
    return ZlmErrorKind::StageWritableByOthers;
  }
  return std::nullopt;
}

// Opens `name` below `parent` as a directory without following a symbolic link, creating it
// (mode 0700 whatever the umask) when it is missing. `reached` is its path, for the error.
std::expected<Fd, ZlmError> open_or_create_dir(int parent, const std::string& name,
                                               const std::filesystem::path& reached) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  bool created = false;
  int fd = ::openat(parent, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(parent, name.c_str(), 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return std::unexpected(ZlmError::last_os(reached.string()));
    }
    fd = ::openat(parent, name.c_str(), kFlags);
  }
  if (fd < 0) {
    if (errno == ELOOP)
      return std::unexpected(ZlmError::of(ZlmErrorKind::StageIsSymlink, {reached.string()}));
    if (errno == ENOTDIR) {
      // O_NOFOLLOW on a symbolic link to a directory may answer ENOTDIR rather than ELOOP.
      struct stat st{};
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(ZlmError::of(ZlmErrorKind::StageIsSymlink, {reached.string()}));
      }
      return std::unexpected(ZlmError::of(ZlmErrorKind::StageNotDirectory, {reached.string()}));
    }
    return std::unexpected(ZlmError::last_os(reached.string()));
  }
  Fd dir(fd);
  if (created && ::fchmod(dir.get(), 0700) != 0)
    return std::unexpected(ZlmError::last_os(reached.string()));
  return dir;
}

// A blocking file-system step of a stage object.
template <typename T, typename F>
boost::asio::awaitable<std::expected<T, ZlmError>> on_blocking_pool(F fn) {
  return common::zlm::on_blocking_pool<T, ZlmError>(
      std::move(fn), ZlmError::of(ZlmErrorKind::BackgroundTaskFailed));
}

boost::asio::awaitable<std::expected<void, ZlmError>> remove_object(ZlmObject object) {
  std::string name = object.path().filename();
  ZlmObject::SharedFd dir = object.shared_dir_handle();
  std::string path = object.path().string();
  // Let go of the file before deleting it; the object is consumed either way.
  {
    ZlmObject closing = std::move(object);
  }
  auto unlink_file = [dir, name = std::move(name),
                      path = std::move(path)]() -> std::expected<void, ZlmError> {
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0)
      return std::unexpected(ZlmError::last_os(path));
    return {};
  };
  auto job = on_blocking_pool<void>(std::move(unlink_file));
  co_return co_await std::move(job);
}

}  // namespace

namespace detail {

std::expected<int, ZlmError> open_stage_dir(const ZlmStage& stage) {
  const std::filesystem::path dir = stage.dir.lexically_normal();
  const auto not_absolute = [&] {
    return std::unexpected(ZlmError::of(ZlmErrorKind::StageNotAbsolute, {stage.dir.string()}));
  };
  if (!dir.is_absolute()) return not_absolute();
  std::vector<std::string> names;
  for (const auto& part : dir.relative_path()) {
    // A trailing separator leaves an empty last element.
    if (!part.empty()) names.push_back(part.string());
  }
  if (!names.empty() && (names.front() == ".." || names.back() == "..")) {
    return not_absolute();
  }

  // Each directory is checked through the descriptor that the next step opens from, so no path is
  // looked up twice and a swap behind our back changes nothing.
  std::filesystem::path reached = "/";
  Fd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return std::unexpected(ZlmError::last_os(reached.string()));
  for (std::size_t i = 0;; ++i) {
    struct stat st{};
    if (::fstat(current.get(), &st) != 0)
      return std::unexpected(ZlmError::last_os(reached.string()));
    if (auto unsafe = unsafe_directory(st, stage.owner, i == names.size())) {
      return std::unexpected(ZlmError::of(*unsafe, {reached.string()}));
    }
    if (i == names.size()) break;
    reached /= names[i];
    auto next = open_or_create_dir(current.get(), names[i], reached);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return current.release();
}

std::expected<int, std::error_code> create_stage_file(int dir_fd, const std::string& name) {
  const int fd =
      ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  if (::fchmod(fd, 0600) != 0) {
    const std::error_code ec = last_error();
    ::close(fd);
    ::unlinkat(dir_fd, name.c_str(), 0);
    return std::unexpected(ec);
  }
  return fd;
}

}  // namespace detail

ZlmObject::ZlmObject(int dir_fd, std::filesystem::path path, int fd)
    : dir_fd_(std::make_shared<const Fd>(dir_fd)),
      path_(std::move(path)),
      fd_(std::make_shared<const Fd>(fd)) {}

boost::asio::awaitable<std::expected<void, ZlmError>> ZlmObject::write_bytes(std::string chunk) {
  hasher_.update(chunk);
  // The job owns the chunk and shares the descriptor: it may outlive this frame.
  auto job = on_blocking_pool<void>([fd = fd_, chunk = std::move(chunk),
                                     path = path_.string()]() -> std::expected<void, ZlmError> {
    auto written = common::posix::write_all(
        fd->get(), std::as_bytes(std::span<const char>(chunk.data(), chunk.size())));
    if (!written) return std::unexpected(ZlmError::os(written.error(), path));
    return {};
  });
  co_return co_await std::move(job);
}

boost::asio::awaitable<std::expected<void, ZlmError>> ZlmObject::write_bytes(
    std::span<const std::byte> chunk) {
  return write_bytes(std::string(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
}

boost::asio::awaitable<std::expected<void, ZlmError>> ZlmObject::write_bytes(
    std::string_view chunk) {
  return write_bytes(std::string(chunk));
}

boost::asio::awaitable<std::expected<void, ZlmError>> ZlmObject::sync() {
  auto job =
      on_blocking_pool<void>([fd = fd_, path = path_.string()]() -> std::expected<void, ZlmError> {
        if (::fsync(fd->get()) != 0) return std::unexpected(ZlmError::last_os(path));
        return {};
      });
  co_return co_await std::move(job);
}

boost::asio::awaitable<std::expected<void, ZlmError>> ZlmObject::remove() && {
  return remove_object(std::move(*this));
}

boost::asio::awaitable<std::expected<ZlmObject, ZlmError>> try_new_object(ZlmStage stage) {
  auto file = co_await on_blocking_pool<NewFile>(
      [stage = std::move(stage)] { return create_object_file(stage); });
  if (!file) co_return std::unexpected(file.error());
  co_return ZlmObject(file->dir.release(), std::move(file->path), file->file.release());
}

}  // namespace common::zlm
