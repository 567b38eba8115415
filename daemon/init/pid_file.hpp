#pragma once
// The daemon's PID file: created if missing, held under an exclusive advisory lock (flock, which
// belongs to the open file) for the daemon's whole run, holding the process id as bare decimal
// digits. A second daemon on the same path fails its lock at once and leaves the file alone.
//
//   auto pid_file = co_await PidFile::acquire(path, getpid());   // logs why when it fails
//   ...
//   co_await pid_file->remove();                                  // before the lock is dropped

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

namespace zelkd::init {

class PidFile {
 public:
  PidFile(PidFile&& other) noexcept;
  PidFile& operator=(PidFile&& other) noexcept;
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;
  // Closes the file, which releases the lock.
  ~PidFile();

  // Creates the parent directory, opens (never through a symbolic link), locks, empties and
  // writes the file. Each failure is logged under "zelkd" and answers nothing; a file whose lock
  // another process holds, or whose lock failed for another reason, is left as it was.
  static boost::asio::awaitable<std::optional<PidFile>> acquire(std::string path, pid_t pid);

  // Deletes the file by its path while the lock is still held; a failure is only logged.
  boost::asio::awaitable<void> remove();

  const std::string& path() const { return path_; }

 private:
  PidFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;
};

// Writes all of `data` at the start of `fd`, retrying short and interrupted writes. Answers 0 or
// the errno of the failure (EIO when the file takes nothing).
int write_fully(int fd, const std::string& data);

}  // namespace zelkd::init
