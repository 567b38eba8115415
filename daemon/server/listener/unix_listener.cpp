#include "daemon/server/listener/unix_listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/sync/blocking.hpp"
#include "common/text/file.hpp"

namespace zelkd::server::listener {
namespace {

constexpr int kBacklog = 1024;

std::error_code last_error() { return {errno, std::generic_category()}; }

SetupError error_at(std::error_code code, const std::string& path) {
  return SetupError{.code = code, .path = path};
}

// The socket's descriptor, bound under umask 077 and listening, with its final mode set.
std::expected<int, std::error_code> bind_socket(const std::string& path, mode_t mode) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path))
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  std::memcpy(address.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_error());
  const mode_t previous = ::umask(077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const std::error_code bind_error = bound == 0 ? std::error_code{} : last_error();
  ::umask(previous);
  std::error_code error = bind_error;
  if (!error && ::listen(fd, kBacklog) != 0) error = last_error();
  struct stat info{};
  if (!error && ::stat(path.c_str(), &info) != 0) error = last_error();
  if (!error && ::chmod(path.c_str(), mode) != 0) error = last_error();
  if (error) {
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

}  // namespace

std::string SetupError::display() const { return path + ": " + common::text::os_error_text(code); }

boost::asio::awaitable<std::expected<BoundListener, SetupError>> UnixListener::bind(
    boost::asio::any_io_executor executor) const {
  const mode_t mode = privilege_ == Privilege::Super ? 0600 : 0666;
  auto fd =
      co_await common::sync::blocking([path = path_, mode] { return bind_socket(path, mode); });
  if (!fd) co_return std::unexpected(error_at(fd.error(), path_));
  Acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(boost::asio::local::stream_protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return std::unexpected(
        error_at(std::error_code(ec.value(), std::generic_category()), path_));
  }
  co_return BoundListener{.acceptor = std::move(acceptor), .privilege = privilege_};
}

std::optional<SetupError> remove_stale_socket(const std::string& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return error_at(last_error(), path);
  }
  if (!S_ISSOCK(info.st_mode)) return error_at(std::make_error_code(std::errc::not_a_socket), path);
  if (::unlink(path.c_str()) != 0) return error_at(last_error(), path);
  return std::nullopt;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return credentials.uid;
}

}  // namespace zelkd::server::listener
