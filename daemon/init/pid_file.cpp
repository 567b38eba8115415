/*
 * Keeps one daemon per PID file by means of a lock on the open file. acquire opens the file, takes
 * the lock without waiting, and only then empties it and writes the process id; the returned
 * PidFile owns the descriptor, and with it the lock. remove deletes the name but keeps the lock,
 * which the destructor releases, so callers remove first and destroy afterwards.
 */
#include "daemon/init/pid_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/log/logger.hpp"
#include "common/sync/blocking.hpp"
#include "common/text/file.hpp"

namespace zelkd::init {
namespace {

std::string errno_text(int error) {
  return common::text::os_error_text(std::error_code(error, std::generic_category()));
}

// For a descriptor without the lock: closes it and leaves the file, which may be another daemon's.
std::optional<PidFile> fail_unlocked(int fd) {
  ::close(fd);
  return std::nullopt;
}

}  // namespace

// pwrite takes an explicit offset, so the descriptor's own position does not matter. If 4 of 9
// bytes are taken, the next call writes the other 5 at offset 4.
int write_fully(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this a file that takes nothing would keep the loop going forever.
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The source is left with -1, so its destructor does not unlock the file now owned here.
PidFile::PidFile(PidFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

PidFile& PidFile::operator=(PidFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PidFile::~PidFile() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

boost::asio::awaitable<std::optional<PidFile>> PidFile::acquire(std::string path, pid_t pid) {
  auto log = common::log::get("zelkd");

  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent to create.
  if (!parent.empty()) {
    auto make_dir = [parent] {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      return ec;
    };
    if (const std::error_code ec = co_await common::sync::blocking(make_dir)) {
      log->error("Unable to create PID file directory: {}. Received error: {}", parent.string(),
                 common::text::os_error_text(ec));
      co_return std::nullopt;
    }
  }

  auto open_file = [path] {
    // No O_TRUNC: the lock is not held yet, and emptying the file here would wipe a running
    // daemon's id.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    // errno belongs to the thread, so it is read in the closure that made the call.
    return fd >= 0 ? std::pair{fd, 0} : std::pair{-1, errno};
  };
  const auto [fd, open_error] = co_await common::sync::blocking(open_file);
  if (fd < 0) {
    log->error("Unable to open PID file: {}. Received error: {}", path, errno_text(open_error));
    co_return std::nullopt;
  }

  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before logging, which may change errno.
    const int error = errno;
    if (error == EWOULDBLOCK) {
      log->warn("Exiting. Lock on PID file: {} is currently being held by another process.", path);
    } else {
      // The file may belong to a daemon we could not see the lock of: leave it in place.
      log->error("Exiting. Failed to acquire lock on PID file: {}. Received error: {}", path,
                 errno_text(error));
    }
    co_return fail_unlocked(fd);
  }

  // From here `held` owns the descriptor, so every return below releases the lock.
  PidFile held(path, fd);
  // Writing 17 over a stale 9999999 without this would leave 1799999.
  auto truncate_file = [fd] { return ::ftruncate(fd, 0) == 0 ? 0 : errno; };
  if (const int error = co_await common::sync::blocking(truncate_file)) {
    log->error("Exiting. Failed to truncate PID file: {}. Received error: {}", path,
               errno_text(error));
    co_await held.remove();
    co_return std::nullopt;
  }

  const std::string digits = std::to_string(static_cast<unsigned long>(pid));
  auto write_file = [fd, digits] { return write_fully(fd, digits); };
  if (const int error = co_await common::sync::blocking(write_file)) {
    log->error("Exiting. Failed to write data to PID file: {}. Received error: {}", path,
               errno_text(error));
    co_await held.remove();
    co_return std::nullopt;
  }
  co_return std::optional<PidFile>(std::move(held));
}

boost::asio::awaitable<void> PidFile::remove() {
  auto unlink_file = [path = path_] { return ::unlink(path.c_str()) == 0 ? 0 : errno; };
  if (const int error = co_await common::sync::blocking(unlink_file)) {
    common::log::get("zelkd")->warn("Failed to remove PID file: {}. Received error: {}", path_,
                                    errno_text(error));
  }
}

}  // namespace zelkd::init
