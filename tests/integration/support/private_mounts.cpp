/*
 * Makes mounts for a test and reports each failure as text, with an empty string for success. The
 * namespace has to be entered before the other helpers run, or their mounts land in the machine's
 * own. Each of those asks mount_would_hide before it mounts, and PrivateTmpfs builds on
 * mount_tmpfs with a directory it owns.
 */
#include "tests/integration/support/private_mounts.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it has to be called straight after the system call that failed.
std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
  // Without this, mounts made below would propagate back to the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return failure("make / private");
  return {};
}

std::string mount_tracefs() {
  // An events entry means tracefs is already there, which counts as success without a second
  // mount.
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

// error_ is empty both before any attempt and after a successful one, so tried_ is needed to tell
// them apart.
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
