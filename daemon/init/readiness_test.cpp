/*
 * Runs notify_ready against real AF_UNIX datagram sockets. The first test binds the receiving end
 * itself, at a path and at an abstract name, and reads back what was sent. The second goes through
 * the empty address and those that must fail, each with its exact code. The receiver has to be
 * bound before the call, since a datagram to a name nobody holds is refused.
 */
#include "daemon/init/readiness.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "common/posix/posix.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::init {
namespace {

using common::posix::UniqueFd;

// A service manager's end: a datagram socket bound to `address` ("@name" for an abstract one).
UniqueFd manager_socket(const std::string& address) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::memcpy(at.sun_path, address.data(), address.size());
  if (address.front() == '@') at.sun_path[0] = '\0';
  // An abstract name starts with a zero byte in place of the '@', and its length is part of it:
  // "@ab" gives the offset of sun_path plus 3. With sizeof(at) the trailing zero bytes would count
  // too, which is a different name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), length), 0) << address;
  return fd;
}

// What arrived on `fd`, without waiting: the send is done when notify_ready returns.
std::optional<std::string> received(const UniqueFd& fd) {
  char buffer[256];
  const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  // An empty queue makes recv fail with EAGAIN and gives nullopt, while a datagram of zero bytes
  // would give an empty string.
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

TEST(NotifyReady, SendsOneReadyDatagramToAPathOrAnAbstractName) {
  zelk::test::TempDir dir;
  // Abstract names are shared by the whole network namespace, so the process id keeps parallel
  // runs apart.
  const std::string abstract = "@zelkd-readiness-test-" + std::to_string(::getpid());
  for (const std::string& address : {(dir / "notify").string(), abstract}) {
    SCOPED_TRACE(address);
    const UniqueFd manager = manager_socket(address);
    auto told = notify_ready(address);
    ASSERT_TRUE(told.has_value()) << told.error().message();
    EXPECT_TRUE(*told);
    EXPECT_EQ(received(manager), "READY=1");
    EXPECT_EQ(received(manager), std::nullopt);  // one datagram, once
  }
}

TEST(NotifyReady, NobodyToTellOrAnAddressItCannotReach) {
  zelk::test::TempDir dir;
  auto nobody = notify_ready("");
  ASSERT_TRUE(nobody.has_value());
  EXPECT_FALSE(*nobody);

  struct Case {
    const char* name;
    std::string address;
    std::errc error;
  };
  // A missing path is ENOENT, but an abstract name has no file to miss and is refused as a
  // connection. On Linux sun_path holds 108 bytes, so the last address, a '/' and 108 letters, is
  // 109 long.
  const Case cases[] = {
      {"another socket family", "vsock:2:1234", std::errc::address_family_not_supported},
      {"relative path", "run/notify", std::errc::address_family_not_supported},
      {"no socket at the path", (dir / "none").string(), std::errc::no_such_file_or_directory},
      {"no socket of that abstract name", "@zelkd-readiness-test-nobody",
       std::errc::connection_refused},
      {"path too long", "/" + std::string(sizeof(sockaddr_un::sun_path), 'x'),
       std::errc::filename_too_long},
  };
  for (const auto& c : cases) {
    auto told = notify_ready(c.address);
    ASSERT_FALSE(told.has_value()) << c.name;
    // Equality of error codes includes the category, so the code must come from the generic one.
    EXPECT_EQ(told.error(), std::make_error_code(c.error))
        << c.name << ": " << told.error().message();
  }
}

}  // namespace
}  // namespace zelkd::init
