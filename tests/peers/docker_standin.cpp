/*
 * Builds raw HTTP and log-frame bytes, and plays them to clients over a Unix socket. An acceptor
 * thread hands each connection to a thread of its own, which reads the request head, logs its
 * first line, asks the chooser for a script and runs the steps. The threads share `stop_`, which
 * their waits check at short intervals, and `lines_`, guarded by `mutex_`.
 */
#include "tests/peers/docker_standin.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zelk::test {

std::string http_head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  // Every script ends by closing its connection, so no answer may invite the client to reuse it.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

std::string http_answer(int status, const std::string& body, const std::string& content_type) {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  return http_head(status, headers) + body;
}

// The size line is in hex: 26 bytes give "1a\r\n". Empty input yields "0\r\n\r\n", the same bytes
// as `last_chunk`, and so ends the body.
std::string chunk(const std::string& bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

std::string last_chunk() { return "0\r\n\r\n"; }

std::string mux_frame(std::uint8_t stream, const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  // A braced list of chars keeps the zero bytes that a C string literal would end at. A 300-byte
  // payload (0x12c) has the length bytes 00 00 01 2c.
  std::string head = {static_cast<char>(stream),
                      0,
                      0,
                      0,
                      static_cast<char>((n >> 24) & 0xff),
                      static_cast<char>((n >> 16) & 0xff),
                      static_cast<char>((n >> 8) & 0xff),
                      static_cast<char>(n & 0xff)};
  return head + payload;
}

void leave_socket_file(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const bool bound =
      fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // Closing the descriptor does not unlink the path, so the socket file stays behind. It is closed
  // before the throw, so a failed bind leaks nothing.
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("leave_socket_file: cannot bind " + path.string());
}

DockerStandin::DockerStandin(std::filesystem::path path, Chooser chooser)
    : path_(std::move(path)), chooser_(std::move(chooser)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("DockerStandin: cannot listen on " + path_.string());
  }
  // Started once the socket is listening, so a client can connect as soon as the constructor
  // returns.
  acceptor_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms limit lets the loop see `stop_` even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted before the thread starts, so the decrement at the end of `serve` cannot come
      // first.
      ++open_;
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

DockerStandin::~DockerStandin() {
  // The order matters: once the acceptor is joined nothing appends to `threads_`, so the loop
  // below can walk it without a lock.
  stop_ = true;
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listener_);
  std::filesystem::remove(path_);
}

std::vector<std::string> DockerStandin::request_lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

namespace {

// Waits up to `d` (or until the stand-in stops, or the client leaves when `until_gone`).
void wait_on(int fd, std::chrono::milliseconds d, const std::atomic<bool>& stop, bool until_gone) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (!stop && (until_gone || std::chrono::steady_clock::now() < deadline)) {
    // POLLRDHUP reports that the client closed its sending side without reading any data. This
    // ends a timed pause early too, not just a hang.
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
  }
}

}  // namespace

void DockerStandin::serve(int fd) {
  std::string request;
  char buffer[4096];
  // The whole buffer is searched because the blank line may arrive split over two reads.
  while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  // A client that leaves without sending anything is logged as an empty line, and the chooser is
  // not called for it.
  const std::string line = request.substr(0, request.find("\r\n"));
  {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  if (!line.empty()) {
    // The chooser runs on the connection's thread without the lock, so simultaneous connections
    // may call it at the same time.
    for (const Step& step : chooser_(line)) {
      if (stop_) break;
      if (step.kind == Step::Kind::Write) {
        std::string_view data = step.bytes;
        bool ok = true;
        while (ok && !data.empty()) {
          // `send` may take part of the data, hence the loop. MSG_NOSIGNAL turns a departed client
          // into an error here instead of a SIGPIPE that would end the test binary.
          const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
          ok = n > 0;
          if (ok) data.remove_prefix(static_cast<std::size_t>(n));
        }
        if (!ok) break;
      } else {
        wait_on(fd, step.pause, stop_, step.kind == Step::Kind::Hang);
      }
    }
  }
  ::close(fd);
  --open_;
}

}  // namespace zelk::test
