#pragma once
// A real container engine for the tests: Debian's dockerd started on private paths (data root,
// exec root, socket, pid file under one temporary directory; no bridge, no iptables), with a
// busybox image imported offline from busybox-static. Started once per test binary on first use and
// stopped by its pid when the binary exits; never the machine's own engine.
//
//   auto& engine = zelk::test::DockerEngine::shared();
//   std::string id = engine.run({"--name", "talker"}, "echo out; echo err >&2; sleep 600");
//   engine.socket();   // the engine's own socket (API 1.41)
//
// The engine speaks API 1.41 and refuses newer version prefixes; `DockerProxy` sits in front of it
// for clients that send "/v1.49", and records their request lines.

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk::test {

class DockerEngine {
 public:
  // The binary's one engine, started at the first call (about 5 s). Throws when it cannot start;
  // the message holds the end of its log.
  static DockerEngine& shared();

  DockerEngine(const DockerEngine&) = delete;
  DockerEngine& operator=(const DockerEngine&) = delete;
  ~DockerEngine();

  const std::filesystem::path& socket() const { return socket_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The imported image: busybox with sh, echo, sleep, cat, yes, head, dd, seq, ...
  static constexpr const char* kImage = "zelk-test/busybox:1";

  // /usr/bin/docker -H unix://<socket> args...: its standard output without the final line break,
  // or its standard error (with the exit status) when it fails.
  std::expected<std::string, std::string> cli(const std::vector<std::string>& args) const;
  // The same, answering its standard output followed by its standard error: `docker logs` writes
  // a container's error stream to its own.
  std::expected<std::string, std::string> cli_both_streams(
      const std::vector<std::string>& args) const;
  // `docker run -d --network none <options> image sh -c <script>`: the container's id. Throws on
  // failure. Containers made here are removed when the engine stops.
  std::string run(const std::vector<std::string>& options, const std::string& script) const;
  // `docker rm -f` of each id; failures are ignored.
  void remove(const std::vector<std::string>& ids) const;

 private:
  DockerEngine();
  void start();
  void stop();

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

// A proxy in front of an engine socket: each request's version prefix "/v1.NN/" is rewritten to
// `to_version` ("/v1.41/"), and every request line is kept as the client sent it. Answers pass back
// unchanged, streamed as they come.
class DockerProxy {
 public:
  DockerProxy(std::filesystem::path listen, std::filesystem::path engine,
              std::string to_version = "v1.41");
  ~DockerProxy();
  DockerProxy(const DockerProxy&) = delete;
  DockerProxy& operator=(const DockerProxy&) = delete;

  const std::filesystem::path& socket() const { return listen_; }
  // "GET /v1.49/containers/json?all=true HTTP/1.1", in arrival order.
  std::vector<std::string> request_lines() const;
  void clear();
  // Connections open to the engine right now.
  int open_connections() const { return open_.load(); }

 private:
  void accept_loop();
  void relay(int client);

  std::filesystem::path listen_;
  std::filesystem::path engine_;
  std::string to_version_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zelk::test
