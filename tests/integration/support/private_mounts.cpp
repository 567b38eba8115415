#include "tests/integration/support/private_mounts.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// The absolute form with every symbolic link resolved (as the kernel's mount does), without a
// trailing separator.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) out = fs::absolute(p).lexically_normal();
  if (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

// Whether `dir` is `inner` or one of its parents.
bool holds(const fs::path& dir, const fs::path& inner) {
  return std::mismatch(dir.begin(), dir.end(), inner.begin(), inner.end()).first == dir.end();
}

// What a mount must leave visible: the checkout, the build and the program running.
std::vector<std::pair<const char*, fs::path>> kept_visible() {
  std::error_code ec;
  return {{"the source tree", ZELK_SOURCE_DIR},
          {"the build tree", ZELK_BUILD_DIR},
          {"the running test binary", fs::read_symlink("/proc/self/exe", ec)}};
}

}  // namespace

std::string mount_would_hide(const fs::path& where) {
  const fs::path target = resolved(where);
  for (const auto& [what, path] : kept_visible()) {
    if (path.empty()) continue;
    const fs::path inner = resolved(path);
    if (holds(target, inner)) {
      const std::string through = target == where ? "" : " (" + target.string() + ")";
      return "refusing to mount over " + where.string() + through + ": it holds " + what + " " +
             inner.string();
    }
  }
  return {};
}

std::string enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
  // Without this, mounts made below would propagate back to the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failure("make / private");
  return {};
}

std::string mount_tracefs() {
  if (::access("/sys/kernel/tracing/events", F_OK) == 0) return {};
  if (auto refused = mount_would_hide("/sys/kernel/tracing"); !refused.empty()) return refused;
  if (::mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr) != 0)
    return failure("mount tracefs");
  return {};
}

std::string mount_bpffs(const fs::path& where) {
  if (auto refused = mount_would_hide(where); !refused.empty()) return refused;
  std::error_code ec;
  fs::create_directories(where, ec);
  if (::mount("bpf", where.c_str(), "bpf", 0, "mode=0700") != 0) return failure("mount bpffs");
  return {};
}

std::string mount_tmpfs(const fs::path& where, const std::string& options) {
  if (auto refused = mount_would_hide(where); !refused.empty()) return refused;
  std::error_code ec;
  fs::create_directories(where, ec);
  if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return failure("mount tmpfs on " + where.string());
  return {};
}

PrivateTmpfs::PrivateTmpfs(const std::string& prefix) : dir_(prefix) {}

PrivateTmpfs::~PrivateTmpfs() {
  // The directory underneath is empty again once the tmpfs is gone; the TempDir removes it.
  if (tried_ && error_.empty()) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

std::string PrivateTmpfs::mount(const std::string& options) {
  if (!tried_) {
    tried_ = true;
    error_ = mount_tmpfs(dir_.path(), options);
  }
  return error_;
}

}  // namespace zelk::test
