#pragma once
// Whose a process is, when limits are kept per user: the user it runs as, or, for a process in a
// user namespace below this process's own (the host's, as the daemon sees it), the user who owns
// the outermost such namespace of its chain. A user with a subordinate uid range makes namespaces
// whose processes run as many host uids; all of them are that one user's.
//
// Every call here is a system call on a namespace file (nsfs) or a pidfd, answered from the
// kernel's own records of the process and its namespaces: no file system is read but /proc's own
// entries (in memory), and no lock is taken that another process can hold, so none of them waits
// on a process, a driver or a mount. The daemon's runtime threads may make them.
//
//   auto ns = user_namespace_of(pidfd, pid);
//   const uid_t key = owner_of_user_namespace(ns.get()).value_or(uid);

#include <sys/types.h>

#include <optional>
#include <string>

#include "common/posix/posix.hpp"

namespace common::posix {

// A namespace as the kernel names it: the device and inode of its nsfs file.
struct NamespaceId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const NamespaceId&) const = default;
};

// The namespace open at `ns`; none when it cannot be told.
std::optional<NamespaceId> namespace_id(int ns);

// The text of a namespace link, such as "ns/user" below a /proc process directory open at `dir`
// ("user:[4026531837]"): it names the namespace by its inode, and reading it costs the kernel no
// more than writing that number. None when it cannot be read.
std::optional<std::string> namespace_link(int dir, const char* path);

// This process's own user namespace, the host's as the daemon sees it: its id and its link's
// text. Read once; none if it could not be told.
struct HostUserNamespace {
  NamespaceId id;
  std::string link;
};
const std::optional<HostUserNamespace>& host_user_namespace();

// The user who owns the outermost user namespace of `ns`'s chain below `host`; none when `ns` is
// `host` itself, lies outside it, or the chain cannot be walked.
std::optional<uid_t> outermost_owner(int ns, const NamespaceId& host);
// The same below this process's own user namespace.
std::optional<uid_t> owner_of_user_namespace(int ns);

// The user namespace of the process of `pidfd` (whose id in this process's pid namespace is
// `pid`), opened; none when the process has ended or the kernel does not tell. Where the kernel
// has no such request on a pidfd (before Linux 6.11), as user_namespace_through_proc.
UniqueFd user_namespace_of(int pidfd, pid_t pid);
// The same opened through /proc/<pid>/ns/user, and answered only if the process of `pidfd` is
// still alive after: a process that took its id later cannot stand in for it.
UniqueFd user_namespace_through_proc(int pidfd, pid_t pid);

}  // namespace common::posix
