#include "common/zlm/zlm_object.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/random/random.hpp"
#include "common/sync/blocking.hpp"

namespace common::zlm {

namespace {

// Fresh names are drawn again on a clash; 62^16 names make more than one clash a sign of trouble.
constexpr int kNameAttempts = 8;

class ZlmCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zlm"; }
  std::string message(int value) const override {
    switch (static_cast<ZlmErrc>(value)) {
      case ZlmErrc::BackgroundTaskFailed:
        return "background task failed";
      case ZlmErrc::StageIsSymlink:
        return "package stage directory is a symbolic link";
      case ZlmErrc::StageNotDirectory:
        return "package stage path is not a directory";
      case ZlmErrc::StageWrongOwner:
        return "package stage directory is owned by another user";
      case ZlmErrc::StageWrongMode:
        return "package stage directory must have mode 0700";
      case ZlmErrc::WriteZero:
        return "failed to write whole buffer";
      case ZlmErrc::NoFreeName:
        return "no free name for a package stage object";
    }
    return "unknown package stage error";
  }
};

std::error_code last_os_error() { return {errno, std::system_category()}; }

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Owns the new file's descriptor until it is handed to a ZlmObject, so a caller cancelled while the
// job ran does not leak it.
struct NewFile {
  NewFile(std::filesystem::path p, int f) : path(std::move(p)), fd(f) {}
  NewFile(NewFile&& other) noexcept
      : path(std::move(other.path)), fd(std::exchange(other.fd, -1)) {}
  NewFile& operator=(NewFile&&) = delete;
  ~NewFile() { close_fd(fd); }
  int release() { return std::exchange(fd, -1); }

  std::filesystem::path path;
  int fd = -1;
};

std::expected<NewFile, std::error_code> create_object_file(const ZlmStage& stage) {
  auto dir_fd = detail::open_stage_dir(stage);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  std::error_code failure = make_error_code(ZlmErrc::NoFreeName);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string name = common::random::random_string(kObjectNameLength);
    auto fd = detail::create_stage_file(*dir_fd, name);
    if (fd) {
      close_fd(*dir_fd);
      return std::expected<NewFile, std::error_code>(std::in_place, stage.dir / name, *fd);
    }
    if (fd.error() != std::errc::file_exists) {
      failure = fd.error();
      break;
    }
  }
  close_fd(*dir_fd);
  return std::unexpected(failure);
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> chunk) {
  while (!chunk.empty()) {
    const ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(make_error_code(ZlmErrc::WriteZero));
    chunk = chunk.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Runs a blocking file-system step on the blocking pool. An exception inside the job (allocation
// failure) is reported as the job having failed, not as an error of the file system.
//
// Callers build the job as a named value before awaiting: g++ 12 destroys temporaries with
// non-trivial members twice when they sit inside a co_await expression.
template <typename T, typename F>
boost::asio::awaitable<std::expected<T, std::error_code>> on_blocking_pool(F fn) {
  auto guarded = [fn = std::move(fn)]() mutable -> std::expected<T, std::error_code> {
    try {
      return fn();
    } catch (...) {
      return std::unexpected(make_error_code(ZlmErrc::BackgroundTaskFailed));
    }
  };
  auto job = common::sync::blocking(std::move(guarded));
  co_return co_await std::move(job);
}

boost::asio::awaitable<std::expected<void, std::error_code>> remove_object(ZlmObject object) {
  std::filesystem::path path = object.path();
  // Close before deleting; the object is consumed either way.
  { ZlmObject closing = std::move(object); }
  auto unlink_file = [path = std::move(path)]() -> std::expected<void, std::error_code> {
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_os_error());
    return {};
  };
  auto job = on_blocking_pool<void>(std::move(unlink_file));
  co_return co_await std::move(job);
}

}  // namespace

const std::error_category& zlm_category() {
  static const ZlmCategory category;
  return category;
}

std::error_code make_error_code(ZlmErrc e) { return {static_cast<int>(e), zlm_category()}; }

namespace detail {

std::expected<int, std::error_code> open_stage_dir(const ZlmStage& stage) {
  const char* dir = stage.dir.c_str();
  struct stat st {};
  bool created = false;
  if (::lstat(dir, &st) != 0) {
    if (stage.dir.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(stage.dir.parent_path(), ec);
      if (ec) return std::unexpected(ec);
    }
    if (::mkdir(dir, 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return std::unexpected(last_os_error());
    }
    if (::lstat(dir, &st) != 0) return std::unexpected(last_os_error());
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(make_error_code(ZlmErrc::StageIsSymlink));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(make_error_code(ZlmErrc::StageNotDirectory));

  // The checks below look at the directory we hold open, so a swap after lstat changes nothing.
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(make_error_code(ZlmErrc::StageIsSymlink));
    if (errno == ENOTDIR) return std::unexpected(make_error_code(ZlmErrc::StageNotDirectory));
    return std::unexpected(last_os_error());
  }
  auto fail = [fd](std::error_code ec) -> std::expected<int, std::error_code> {
    close_fd(fd);
    return std::unexpected(ec);
  };
  // mkdir's mode went through the umask; the stage is 0700 whatever the umask.
  if (created && ::fchmod(fd, 0700) != 0) return fail(last_os_error());
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  if (st.st_uid != stage.owner) return fail(make_error_code(ZlmErrc::StageWrongOwner));
  if ((st.st_mode & 07777) != 0700) return fail(make_error_code(ZlmErrc::StageWrongMode));
  return fd;
}

std::expected<int, std::error_code> create_stage_file(int dir_fd, const std::string& name) {
  const int fd =
      ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_os_error());
  if (::fchmod(fd, 0600) != 0) {
    const std::error_code ec = last_os_error();
    close_fd(fd);
    ::unlinkat(dir_fd, name.c_str(), 0);
    return std::unexpected(ec);
  }
  return fd;
}

}  // namespace detail

ZlmObject::ZlmObject(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

ZlmObject::ZlmObject(ZlmObject&& other) noexcept
    : path_(std::move(other.path_)),
      hasher_(std::move(other.hasher_)),
      fd_(std::exchange(other.fd_, -1)) {}

ZlmObject& ZlmObject::operator=(ZlmObject&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    path_ = std::move(other.path_);
    hasher_ = std::move(other.hasher_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ZlmObject::~ZlmObject() { close_fd(fd_); }

boost::asio::awaitable<std::expected<void, std::error_code>> ZlmObject::write_bytes(
    std::span<const std::byte> chunk) {
  hasher_.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(chunk.data()),
                                               chunk.size()));
  auto job = on_blocking_pool<void>([fd = fd_, chunk] { return write_all(fd, chunk); });
  co_return co_await std::move(job);
}

boost::asio::awaitable<std::expected<void, std::error_code>> ZlmObject::write_bytes(
    std::string_view chunk) {
  return write_bytes(std::as_bytes(std::span<const char>(chunk.data(), chunk.size())));
}

boost::asio::awaitable<std::expected<void, std::error_code>> ZlmObject::sync() {
  auto job = on_blocking_pool<void>([fd = fd_]() -> std::expected<void, std::error_code> {
    if (::fsync(fd) != 0) return std::unexpected(last_os_error());
    return {};
  });
  co_return co_await std::move(job);
}

boost::asio::awaitable<std::expected<void, std::error_code>> ZlmObject::remove() && {
  return remove_object(std::move(*this));
}

boost::asio::awaitable<std::expected<ZlmObject, std::error_code>> try_new_object(ZlmStage stage) {
  auto create = [stage = std::move(stage)] { return create_object_file(stage); };
  auto job = on_blocking_pool<NewFile>(std::move(create));
  auto file = co_await std::move(job);
  if (!file) co_return std::unexpected(file.error());
  co_return ZlmObject(std::move(file->path), file->release());
}

}  // namespace common::zlm
