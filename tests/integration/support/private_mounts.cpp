#include "tests/integration/support/private_mounts.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelk::test {
namespace {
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
  if (::access("/sys/kernel/tracing/events", F_OK) == 0) return {};
  if (::mount("tracefs", "/sys/kernel/tracing", "tracefs", 0, nullptr) != 0)
    return failure("mount tracefs");
  return {};
}

std::string mount_bpffs(const std::filesystem::path& where) {
  std::error_code ec;
  std::filesystem::create_directories(where, ec);
  if (::mount("bpf", where.c_str(), "bpf", 0, "mode=0700") != 0) return failure("mount bpffs");
  return {};
}

}  // namespace zelk::test
