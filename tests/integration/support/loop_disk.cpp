/*
 * Runs losetup and mkfs.ext4 as child programs and calls mount, umount and the freeze ioctls
 * directly. make comes first, since it sets the device name that mount and reattach use; freeze
 * and thaw then work through the directory that mount recorded. attached_, mounted_ and frozen_
 * hold what is still outstanding, and the destructor undoes it from them.
 */
#include "tests/integration/support/loop_disk.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tests/integration/support/program_run.hpp"

namespace zelk::test {

namespace fs = std::filesystem;

namespace {

// FIFREEZE or FITHAW on the file system mounted at `where`; empty on success.
std::string freeze_request(const fs::path& where, unsigned long request, const char* what) {
  const int fd = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::string("open ") + where.string() + ": " + std::strerror(errno);
  const int done = ::ioctl(fd, request, 0);
  // Kept before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  return done == 0 ? "" : std::string(what) + ": " + std::strerror(error);
}

}  // namespace

LoopDisk::~LoopDisk() {
  // Thawing goes first: it opens the mounted directory, which the unmount below takes out of the
  // path.
  if (frozen_) (void)thaw();
  if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  // Walks a copy, because detach erases from attached_.
  for (const auto& device : std::vector<std::string>(attached_)) detach(device);
}

std::string LoopDisk::make() {
  if (::truncate(image_.c_str(), 0) != 0 && errno != ENOENT) return "truncate";
  std::ofstream(image_).flush();
  // Grows the emptied file to 64 << 20 = 67108864 bytes (64 MiB) without writing data.
  if (::truncate(image_.c_str(), 64 << 20) != 0) return "truncate the image";
  if (auto error = attach(image_); !error.empty()) return error;
  auto made = run_program("/usr/sbin/mkfs.ext4", {"-q", "-F", device_});
  return made.status == 0 ? "" : "mkfs.ext4: " + made.err;
}

std::string LoopDisk::reattach() {
  // The image is attached a second time while its first device is still held, so the new device
  // cannot take that number, whatever other tests attach and detach meanwhile; then the first goes.
  const std::string first = device_;
  if (auto error = attach(image_); !error.empty()) return error;
  detach(first);
  return {};
}

std::string LoopDisk::mount(const fs::path& where) {
  if (::mount(device_.c_str(), where.c_str(), "ext4", 0, nullptr) != 0)
    return std::string("mount: ") + std::strerror(errno);
  mounted_ = where;
  return {};
}

std::string LoopDisk::unmount() {
  if (::umount2(mounted_.c_str(), 0) != 0) return std::string("umount: ") + std::strerror(errno);
  mounted_.clear();
  return {};
}

std::string LoopDisk::freeze() {
  auto error = freeze_request(mounted_, FIFREEZE, "FIFREEZE");
  frozen_ = error.empty();
  return error;
}

std::string LoopDisk::thaw() {
  auto error = freeze_request(mounted_, FITHAW, "FITHAW");
  // A failed thaw leaves frozen_ set, so the destructor tries again.
  if (error.empty()) frozen_ = false;
  return error;
}

std::string LoopDisk::attach(const fs::path& image) {
  auto run = run_program("/usr/sbin/losetup", {"--find", "--show", image.string()});
  if (run.status != 0) return "losetup: " + run.err;
  // losetup prints the device it chose and a newline: "/dev/loop7\n" is kept as "/dev/loop7".
  device_ = run.out.substr(0, run.out.find('\n'));
  attached_.push_back(device_);
  return {};
}

void LoopDisk::detach(const std::string& device) {
  (void)run_program("/usr/sbin/losetup", {"-d", device});
  std::erase(attached_, device);
}

}  // namespace zelk::test
