#pragma once
// The benchmarks' gateway end: a plain-ws server on loopback that answers each connection's
// upgrade and hands the frames the client writes to its owner, one thread a connection. What the
// frames are worth is the owner's business; this only splits the byte stream into them. A set-up
// that fails ends the process with a line on standard error, as a benchmark has no other way out.
//
//   zelk_bench::LoopbackWsPeer peer("link", [&](const std::string& head) {
//     return [&](std::span<const zelk_bench::WsFrame> frames) { ... };
//   });
//   url = "ws://127.0.0.1:" + std::to_string(peer.port());

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zelk_bench {

// One whole frame as it came; a masked payload is still masked until `unmask`.
struct WsFrame {
  std::uint8_t opcode = 0;
  std::span<std::uint8_t> payload;
  const std::uint8_t* mask = nullptr;  // its four key bytes; null when the frame is not masked

  bool binary() const { return opcode == 2; }
  void unmask() const {
    if (mask == nullptr) return;
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
  }
};

// A listening TCP socket on a free loopback port (written to `port`); a failure ends the process
// with a line naming `who`, as a benchmark has no other way out.
inline int listen_on_loopback(const char* who, int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "%s bench: cannot listen on loopback: %s\n", who, std::strerror(errno));
    std::exit(1);
  }
  port = ntohs(addr.sin_port);
  return fd;
}

class LoopbackWsPeer {
 public:
  // Called after each read from one connection with the whole frames it completed (often none).
  using Reader = std::function<void(std::span<const WsFrame> frames)>;
  // Called on a connection's own thread once its upgrade is answered, with the request's head;
  // answers that connection's reader.
  using Accept = std::function<Reader(const std::string& head)>;

  // `who` names the benchmark in the failure line. Connections are taken from the moment this
  // returns: an owner holding the peer as a member declares it last, so that its threads end
  // before what `accept` and the readers use.
  //
  // With a `read_chunk` (bytes), a connection's thread is woken only once that much has come in
  // (SO_RCVLOWAT), or else at most a millisecond after the last bytes of a stream (50 ms when
  // idle): it reads a fast sender's stream in large pieces, as a remote gateway's socket would
  // see it, instead of waking for every few segments. On loopback the kernel tends to run the
  // woken reader on the writer's CPU, so each wake-up takes the writer off its CPU for a while;
  // with chunks the writer is seldom interrupted, at the cost of up to a millisecond before the
  // last frames are seen.
  LoopbackWsPeer(const char* who, Accept accept, std::size_t read_chunk = 0)
      : accept_(std::move(accept)), read_chunk_(read_chunk) {
    listen_fd_ = listen_on_loopback(who, 8, port_);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~LoopbackWsPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::lock_guard lock(mutex_);
    for (const int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : servers_) t.join();
    for (const int fd : conn_fds_) ::close(fd);
  }
  LoopbackWsPeer(const LoopbackWsPeer&) = delete;
  LoopbackWsPeer& operator=(const LoopbackWsPeer&) = delete;

  int port() const { return port_; }

 private:
  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      conn_fds_.push_back(fd);
      servers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    if (::write(fd, answer.data(), answer.size()) < 0) return;
    const Reader reader = accept_(head);
    std::vector<std::uint8_t> buf(std::max<std::size_t>(1 << 20, 2 * read_chunk_));
    std::size_t have = 0;
    std::vector<WsFrame> frames;
    const int lowat = static_cast<int>(read_chunk_);
    if (lowat > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &lowat, sizeof lowat) != 0) {
      std::perror("SO_RCVLOWAT");
      std::exit(1);
    }
    bool streaming = false;  // the last look found bytes
    for (;;) {
      ssize_t n = 0;
      if (lowat > 0) {
        // While frames come, what is left short of a chunk is taken within a millisecond; idle,
        // a look every 50 ms hardly disturbs anyone.
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, streaming ? 1 : 50);
        n = ::recv(fd, buf.data() + have, buf.size() - have, MSG_DONTWAIT);
        streaming = n > 0;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      } else {
        n = ::read(fd, buf.data() + have, buf.size() - have);
      }
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      std::size_t pos = 0;
      frames.clear();
      for (;;) {
        if (have - pos < 2) break;
        std::uint8_t* p = buf.data() + pos;
        std::uint64_t len = p[1] & 0x7f;
        std::size_t hl = 2;
        if (len == 126) {
          if (have - pos < 4) break;
          len = (std::uint64_t{p[2]} << 8) | p[3];
          hl = 4;
        } else if (len == 127) {
          if (have - pos < 10) break;
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
          hl = 10;
        }
        const bool masked = (p[1] & 0x80) != 0;
        if (masked) hl += 4;
        if (have - pos < hl + len) break;
        frames.push_back(
            {static_cast<std::uint8_t>(p[0] & 0x0f), {p + hl, len}, masked ? p + hl - 4 : nullptr});
        pos += hl + len;
      }
      // The reader sees the frames before their bytes move.
      reader(frames);
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
    }
  }

  Accept accept_;
  std::size_t read_chunk_ = 0;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> conn_fds_;         // guarded by mutex_
  std::vector<std::thread> servers_;  // guarded by mutex_
};

}  // namespace zelk_bench
