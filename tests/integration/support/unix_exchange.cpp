/*
 * Connects to a Unix stream socket, sends the bytes in one call and gathers the reply; failures
 * are not reported apart from an empty reply.
 */
#include "tests/integration/support/unix_exchange.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace zelk::test {

std::string unix_exchange(const std::filesystem::path& socket, const std::string& bytes, bool read,
                          std::chrono::seconds limit) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  // Leaves room for the terminating NUL that is copied along with the path.
  if (path.size() >= sizeof(address.sun_path)) return {};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string out;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    // The timeout applies to each recv, so every chunk that arrives starts the wait afresh.
    const timeval wait{.tv_sec = static_cast<time_t>(limit.count()), .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // process.
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(bytes.size())) {
      char chunk[4096];
      ssize_t n;
      while (read && (n = ::recv(fd, chunk, sizeof(chunk), 0)) > 0)
        out.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace zelk::test
