#pragma once
// Binding the local API's Unix sockets. A socket file is made by the bind with its final mode
// (0600 for `Super`, 0666 for `User`) and never changed through its path afterwards. The socket's
// directory must be one that only root can change (or root's sticky one), else the bind is refused.
// A file left at the path is removed only when it is a socket; anything else there is an error
// that names the path.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "common/traits/error_table.hpp"
#include "daemon/server/privilege.hpp"

namespace zelkd::server::listener {

enum class SetupErrorKind : std::uint8_t {
  Io,               // "<path>: " + the operating system's text (the source)
  UnsafeDirectory,  // "<path>: its directory <directory> can be written by users other than root;
                    // ..."
};
std::span<const common::traits::ErrorRow<SetupErrorKind>> error_rows(SetupErrorKind);

// A failed step of preparing a socket path, naming the path it concerns.
class SetupError final : public common::traits::TableError<SetupErrorKind> {
 public:
  using TableError::TableError;
  static SetupError io(std::error_code code, const std::string& path);
  static SetupError unsafe_directory(const std::string& path, const std::string& directory);
};

using Acceptor = boost::asio::local::stream_protocol::acceptor;

struct BoundListener {
  Acceptor acceptor;
  Privilege privilege;
};

class UnixListener {
 public:
  UnixListener(std::string path, Privilege privilege)
      : path_(std::move(path)), privilege_(privilege) {}

  // Binds and listens; the mode is set on the blocking pool.
  boost::asio::awaitable<std::expected<BoundListener, SetupError>> bind(
      boost::asio::any_io_executor executor) const;

  const std::string& path() const { return path_; }
  Privilege privilege() const { return privilege_; }

 private:
  std::string path_;
  Privilege privilege_;
};

// Removes a socket file left from an earlier run; nothing at the path is fine. A file of any other
// type is refused (ENOTSOCK) and left alone.
std::optional<SetupError> remove_stale_socket(const std::string& path);

// Who is at the other end of a connected Unix socket, as the limits kept per user count it.
struct Peer {
  // Its uid when it connected (SO_PEERCRED); none if the kernel does not tell.
  std::optional<uid_t> uid;
  // For a peer in a user namespace below the daemon's, the user who owns the outermost one of its
  // chain (common/posix/user_namespace.hpp): all the uids a user maps are that user's. None for a
  // peer in the daemon's own user namespace, or when its namespace cannot be told (its process
  // has ended, say): its uid stands.
  std::optional<uid_t> namespace_owner;
  // Whose its connections are: the namespace's owner, else its uid.
  std::optional<uid_t> owner() const { return namespace_owner ? namespace_owner : uid; }
};
// The peer's process is held by a pidfd taken from the socket (SO_PEERPIDFD), or on kernels
// without one (before Linux 6.5) opened from the pid SO_PEERCRED names and checked alive after its
// namespace was opened, so that a process that took a reused pid cannot stand in for the peer.
// Only system calls answered from the kernel's records of the socket, the process and its
// namespaces: none waits on the peer, a driver or a mount, so a runtime thread may make them.
Peer peer_of(int fd);

}  // namespace zelkd::server::listener
