// The private engine and the proxy the Docker tests share: containers run, the proxy rewrites the
// version prefix the engine refuses, and it records the request lines as sent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "tests/peers/docker_engine.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// One request on a fresh connection, read until the peer closes.
std::string exchange(const std::filesystem::path& socket, const std::string& request) {
  // SOCK_CLOEXEC keeps this descriptor out of any child process started while it is open.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so the path stays NUL-terminated;
  // a longer path would be cut.
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  std::string answer;
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
  // the test run. Any failure here leaves the answer empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
    char buffer[4096];
    // Only the peer's close or an error ends this loop, so a request must carry "Connection:
    // close" or the read would block on a kept-alive connection.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

TEST(DockerEngineFixture, ProxyRewritesTheVersionTheEngineRefuses) {
  auto& engine = zelk::test::DockerEngine::shared();
  const std::string request =
      "GET /v1.49/containers/json?all=true HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string direct = exchange(engine.socket(), request);
  EXPECT_TRUE(direct.starts_with("HTTP/1.1 400")) << direct;
  EXPECT_NE(direct.find("client version 1.49 is too new"), std::string::npos) << direct;

  zelk::test::TempDir dir("zelk-docker-proxy");
  zelk::test::DockerProxy proxy(dir / "proxy.sock", engine.socket());
  // The same bytes as the direct request, so the different status can only come from the proxy.
  const std::string proxied = exchange(proxy.socket(), request);
  EXPECT_TRUE(proxied.starts_with("HTTP/1.1 200")) << proxied;
  EXPECT_EQ(proxy.request_lines(),
            std::vector<std::string>{"GET /v1.49/containers/json?all=true HTTP/1.1"});
}

TEST(DockerEngineFixture, RunsContainersOfTheImportedImage) {
  auto& engine = zelk::test::DockerEngine::shared();
  const std::string id = engine.run({}, "echo out; echo err >&2");
  ASSERT_FALSE(id.empty());
  // Waits for the container to exit, so its output is complete before the logs are read.
  ASSERT_TRUE(engine.cli({"wait", id}));
  auto logs = engine.cli({"logs", id});
  ASSERT_TRUE(logs) << logs.error();
  // The "err" line is absent: cli gives standard output alone, without its last line break.
  EXPECT_EQ(*logs, "out");
  engine.remove({id});
}

}  // namespace
