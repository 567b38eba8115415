#pragma once
// A scripted stand-in of the container engine on a Unix socket, for what a live engine cannot be
// made to do: members of newer API versions, malformed JSON, frames split across chunks, invalid
// UTF-8, terminal output, heads that never come, connections that close mid-answer. Each
// connection's request line picks a script; its steps run in order, then the connection closes.
//
//   DockerStandin engine(dir / "engine.sock", [](const std::string& line) {
//     return Script{write(http_head(200, {{"Transfer-Encoding", "chunked"}})),
//                   write(chunk("{\"a\":")), write(chunk("1}\n")), write(last_chunk())};
//   });
//   engine.request_lines();   // "GET /v1.49/containers/x/stats?stream=true HTTP/1.1", ...

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelk::test {

struct Step {
  enum class Kind { Write, Pause, Hang };
  Kind kind = Kind::Write;
  std::string bytes;
  std::chrono::milliseconds pause{0};
};
using Script = std::vector<Step>;

inline Step write(std::string bytes) { return Step{Step::Kind::Write, std::move(bytes), {}}; }
inline Step pause(std::chrono::milliseconds d) { return Step{Step::Kind::Pause, {}, d}; }
// Sends nothing more and keeps the connection open until the client closes it or the stand-in
// stops.
inline Step hang() { return Step{Step::Kind::Hang, {}, {}}; }

// "HTTP/1.1 <status> X\r\n<headers>\r\n\r\n" (no body, no length: add what the answer needs).
std::string http_head(int status, const std::vector<std::pair<std::string, std::string>>& headers);
// A whole answer with Content-Length (and Content-Type when given).
std::string http_answer(int status, const std::string& body,
                        const std::string& content_type = "application/json");
// One chunk of a chunked body, and the closing one.
std::string chunk(const std::string& bytes);
std::string last_chunk();
// One multiplexed log frame: stream type, three zero bytes, big-endian length, payload.
std::string mux_frame(std::uint8_t stream, const std::string& payload);
// A socket file at `path` that nobody listens on (bound, then closed): where an engine went away.
// Throws when it cannot be made.
void leave_socket_file(const std::filesystem::path& path);

class DockerStandin {
 public:
  using Chooser = std::function<Script(const std::string& request_line)>;
  DockerStandin(std::filesystem::path path, Chooser chooser);
  ~DockerStandin();
  DockerStandin(const DockerStandin&) = delete;
  DockerStandin& operator=(const DockerStandin&) = delete;

  const std::filesystem::path& socket() const { return path_; }
  std::vector<std::string> request_lines() const;
  // Connections whose script has not ended yet (a hanging one counts until the client leaves).
  int open_connections() const { return open_.load(); }

 private:
  void serve(int fd);

  std::filesystem::path path_;
  Chooser chooser_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zelk::test
