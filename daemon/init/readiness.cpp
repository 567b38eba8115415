/*
 * Tells a waiting service manager that the daemon is ready, with one datagram to the Unix socket
 * at `address`. An empty address means nobody waits and answers false; true means the whole
 * message was sent.
 */
#include "daemon/init/readiness.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "common/posix/posix.hpp"

namespace zelkd::init {

std::expected<bool, std::error_code> notify_ready(std::string_view address) {
  if (address.empty()) return false;
  if (address.front() != '/' && address.front() != '@')
    return std::unexpected(std::make_error_code(std::errc::address_family_not_supported));
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  // A path keeps room for its terminating zero; an abstract name may fill the whole field.
  const bool abstract = address.front() == '@';
  // With Linux's 108-byte sun_path, a path may have 107 characters and an abstract name 108, its @
  // included.
  if (address.size() + (abstract ? 0 : 1) > sizeof(to.sun_path))
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  std::memcpy(to.sun_path, address.data(), address.size());
  if (abstract) to.sun_path[0] = '\0';
  // An abstract name is exactly the bytes counted here, so trailing zeros must not be included.
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));

  common::posix::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(common::posix::last_error());
  constexpr std::string_view kReady = "READY=1";
  // MSG_DONTWAIT makes a full receiver an error instead of a stalled start-up.
  const ssize_t sent = ::sendto(fd.get(), kReady.data(), kReady.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&to), length);
  if (sent < 0) return std::unexpected(common::posix::last_error());
  if (static_cast<std::size_t>(sent) != kReady.size())
    return std::unexpected(std::make_error_code(std::errc::message_size));
  return true;
}

}  // namespace zelkd::init
