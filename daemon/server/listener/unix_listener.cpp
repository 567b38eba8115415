#include "daemon/server/listener/unix_listener.hpp"

#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/posix/posix.hpp"
#include "common/posix/user_namespace.hpp"
#include "common/sync/blocking.hpp"

namespace zelkd::server::listener {
namespace {

constexpr int kBacklog = 1024;

std::error_code last_error() { return {errno, std::generic_category()}; }

// Whether a directory lets someone other than root add, remove or swap its entries. Root's sticky
// directories (/tmp, /run/user's parents) are safe: others cannot touch what root puts there.
bool writable_by_others(const struct stat& info) {
  const bool root_sticky = info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
  if (root_sticky) return false;
  return info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The directory that will hold the socket file must keep others from swapping a link in at the
// socket's path.
std::optional<SetupError> check_directory(const std::string& path) {
  const auto slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash);
  if (directory.empty()) directory = "/";
  struct stat info{};
  if (::stat(directory.c_str(), &info) != 0) return SetupError::io(last_error(), path);
  if (!S_ISDIR(info.st_mode))
    return SetupError::io(std::make_error_code(std::errc::not_a_directory), path);
  if (writable_by_others(info)) return SetupError::unsafe_directory(path, directory);
  return std::nullopt;
}

// Binds `fd` at `address` so that the file is made with exactly `mode`. The kernel gives a new
// socket file the socket's own mode less the umask, so the mode is set on the descriptor and the
// bind runs on a thread of its own whose umask is private (unshare of the file-system context):
// the process's umask is never loosened, and no path is looked up after the bind.
std::error_code bind_with_mode(int fd, const sockaddr_un& address, mode_t mode) {
  std::error_code result;
  std::thread binder([&] {
    if (::unshare(CLONE_FS) != 0) {
      result = last_error();
      return;
    }
    ::umask(~mode & 0777);
    if (::fchmod(fd, mode) != 0) {
      result = last_error();
      return;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
      result = last_error();
  });
  binder.join();
  return result;
}

// The socket's descriptor, bound with its final mode and listening.
std::expected<int, std::error_code> bind_socket(const std::string& path, mode_t mode) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path))
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  std::memcpy(address.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  std::error_code error = bind_with_mode(fd, address, mode);
  if (!error && ::listen(fd, kBacklog) != 0) error = last_error();
  struct stat info{};
  if (!error && ::lstat(path.c_str(), &info) != 0) error = last_error();
  if (error) {
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

}  // namespace

constexpr common::traits::ErrorRow<SetupErrorKind> kSetupErrorRows[] = {
    {SetupErrorKind::Io, "Io", "{}: {source}"},
    {SetupErrorKind::UnsafeDirectory, "UnsafeDirectory",
     "{}: its directory {} can be written by users other than root; use a root-owned directory "
     "that only root can write, or a root-owned sticky one"},
};
static_assert(common::traits::error_table_ok(kSetupErrorRows));
std::span<const common::traits::ErrorRow<SetupErrorKind>> error_rows(SetupErrorKind) {
  return kSetupErrorRows;
}

SetupError SetupError::io(std::error_code code, const std::string& path) {
  return SetupError(Kind::Io, {path}, std::make_shared<const common::traits::OsError>(code));
}

SetupError SetupError::unsafe_directory(const std::string& path, const std::string& directory) {
  return SetupError(Kind::UnsafeDirectory, {path, directory});
}

boost::asio::awaitable<std::expected<BoundListener, SetupError>> UnixListener::bind(
    boost::asio::any_io_executor executor) const {
  const mode_t mode = privilege_ == Privilege::Super ? 0600 : 0666;
  if (auto unsafe =
          co_await common::sync::blocking([path = path_] { return check_directory(path); }))
    co_return std::unexpected(std::move(*unsafe));
  auto fd =
      co_await common::sync::blocking([path = path_, mode] { return bind_socket(path, mode); });
  if (!fd) co_return std::unexpected(SetupError::io(fd.error(), path_));
  Acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(boost::asio::local::stream_protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return std::unexpected(
        SetupError::io(std::error_code(ec.value(), std::generic_category()), path_));
  }
  co_return BoundListener{.acceptor = std::move(acceptor), .privilege = privilege_};
}

std::optional<SetupError> remove_stale_socket(const std::string& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return SetupError::io(last_error(), path);
  }
  if (!S_ISSOCK(info.st_mode))
    return SetupError::io(std::make_error_code(std::errc::not_a_socket), path);
  if (::unlink(path.c_str()) != 0) return SetupError::io(last_error(), path);
  return std::nullopt;
}

Peer peer_of(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return {};
  Peer peer{.uid = credentials.uid, .namespace_owner = std::nullopt};
  int pidfd = -1;
  size = sizeof(pidfd);
  common::posix::UniqueFd process;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0) {
    process = common::posix::UniqueFd(pidfd);
  } else if (errno == ENOPROTOOPT && credentials.pid > 0) {
    // No pidfd kept with the socket: the pid names the peer unless it has ended and its id been
    // taken since; user_namespace_of checks the process alive after opening its namespace, which
    // narrows that to a pid reused before this call.
    process =
        common::posix::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, credentials.pid, 0)));
  }
  if (!process) return peer;
  const auto ns = common::posix::user_namespace_of(process.get(), credentials.pid);
  if (ns) peer.namespace_owner = common::posix::owner_of_user_namespace(ns.get());
  return peer;
}

}  // namespace zelkd::server::listener
