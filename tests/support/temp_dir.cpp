#include "tests/support/temp_dir.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace zelk::test {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

namespace {

// A mount point as /proc/self/mountinfo writes it: a space, a tab, a line break and a backslash as
// three octal digits after a backslash.
std::string unescape_mount_point(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Detaches every mount below `dir` (in this process's mount namespace), the deepest first: a test
// that mounted a bpffs or a disk image there and stopped before it let go would otherwise keep
// the directory from going.
void detach_mounts_below(const std::filesystem::path& dir) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::error_code ec;
  const std::string prefix = std::filesystem::weakly_canonical(dir, ec).string() + "/";
  std::vector<std::string> below;
  std::string line;
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (!(fields >> id >> parent >> device >> root >> point)) continue;
    point = unescape_mount_point(point);
    if (point.starts_with(prefix)) below.push_back(point);
  }
  std::ranges::sort(below, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& point : below) (void)::umount2(point.c_str(), MNT_DETACH);
}

// Clears the immutable and append-only flags of everything below `dir` (and its own), which a
// test that set them and failed before it cleared them would leave in the way of the removal.
void clear_undeletable_flags(const std::filesystem::path& dir) {
  const auto clear = [](const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
      flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  };
  clear(dir);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_symlink(ec)) clear(it->path());
  }
}

}  // namespace

TempDir::~TempDir() {
  // Whatever a test left mounted or undeletable below the directory goes first, so that nothing of
  // it outlives the test, whichever way the test ended.
  detach_mounts_below(path_);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (!ec) return;
  clear_undeletable_flags(path_);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& rel,
                                     const std::string& content) const {
  auto full = path_ / rel;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + full.string());
  return full;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace zelk::test
