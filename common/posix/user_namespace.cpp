#include "common/posix/user_namespace.hpp"

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace common::posix {
namespace {

// The pidfd request for the process's user namespace (Linux 6.11), as <linux/pidfd.h> has it; that
// header cannot be included beside glibc's <fcntl.h>.
constexpr unsigned long kPidfdGetUserNamespace = _IO(0xFF, 9);

}  // namespace

std::optional<NamespaceId> namespace_id(int ns) {
  struct stat st{};
  if (::fstat(ns, &st) != 0) return std::nullopt;
  return NamespaceId{st.st_dev, st.st_ino};
}

std::optional<std::string> namespace_link(int dir, const char* path) {
  char buf[64];
  const ssize_t n = ::readlinkat(dir, path, buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

const std::optional<HostUserNamespace>& host_user_namespace() {
  static const std::optional<HostUserNamespace> host = []() -> std::optional<HostUserNamespace> {
    struct stat st{};
    if (::stat("/proc/self/ns/user", &st) != 0) return std::nullopt;
    auto link = namespace_link(AT_FDCWD, "/proc/self/ns/user");
    if (!link) return std::nullopt;
    return HostUserNamespace{NamespaceId{st.st_dev, st.st_ino}, std::move(*link)};
  }();
  return host;
}

std::optional<uid_t> outermost_owner(int ns, const NamespaceId& host) {
  // The chain from `ns` up, each namespace held open until the walk ends: the ids compared are
  // those of namespaces that still exist, never of later ones that took their inode numbers.
  std::vector<UniqueFd> chain;
  int at = ns;
  for (;;) {
    const auto id = namespace_id(at);
    if (!id) return std::nullopt;
    if (*id == host) break;
    // Fails with EPERM above this process's own namespace: `ns` is not below it.
    UniqueFd parent(::ioctl(at, NS_GET_PARENT));
    if (!parent) return std::nullopt;
    at = parent.get();
    chain.push_back(std::move(parent));
  }
  if (chain.empty()) return std::nullopt;  // `ns` is the host's own
  // The namespace just below the host's: the one before the last of the chain, or `ns` itself.
  const int outermost = chain.size() >= 2 ? chain[chain.size() - 2].get() : ns;
  uid_t owner = 0;
  if (::ioctl(outermost, NS_GET_OWNER_UID, &owner) != 0) return std::nullopt;
  return owner;
}

std::optional<uid_t> owner_of_user_namespace(int ns) {
  const auto& host = host_user_namespace();
  if (!host) return std::nullopt;
  return outermost_owner(ns, host->id);
}

UniqueFd user_namespace_of(int pidfd, pid_t pid) {
  UniqueFd ns(::ioctl(pidfd, kPidfdGetUserNamespace, 0));
  // Any answer but "no such request" is the kernel's: the process has ended (or is a zombie,
  // whose namespaces are gone), or this process may not look at it.
  if (ns || errno != ENOTTY) return ns;
  return user_namespace_through_proc(pidfd, pid);
}

UniqueFd user_namespace_through_proc(int pidfd, pid_t pid) {
  if (pid <= 0) return {};
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/user";
  UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!opened) return {};
  // The process of `pidfd` still alive now had the id when the namespace was opened: the
  // namespace is its own. (Only ESRCH says it has ended; EPERM answers a live process.)
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0 && errno != EPERM) return {};
  return opened;
}

}  // namespace common::posix
