#pragma once
// The daemon's home directory holds records that root loads and runs, so it must be a directory
// that only root can change: root-owned, not writable by group or others, not a symbolic link, and
// reached through directories that no one else can rename or swap (root's sticky ones excepted).
//
//   auto home = open_home("/var/lib/zelk");
//   if (!home) log(home.error());      // "it belongs to uid 1000, not to root"
//   ::fchdir(home->get());

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace zelkd::init {

// An open directory descriptor, closed when dropped.
class HomeFd {
 public:
  explicit HomeFd(int fd) : fd_(fd) {}
  HomeFd(HomeFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HomeFd& operator=(HomeFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  HomeFd(const HomeFd&) = delete;
  ~HomeFd();
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the existing home directory after checking it and every directory above it; the error
// says why it was refused.
std::expected<HomeFd, std::string> open_home(const std::filesystem::path& home);

}  // namespace zelkd::init
