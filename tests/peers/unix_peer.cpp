/*
 * Serves a Unix stream socket from one background thread, one connection at a time: read the
 * request, ask the replier, record, pause, send, close. The recorded requests are shared with the
 * test's thread under a mutex, and an atomic flag ends the loop.
 */
#include "tests/peers/unix_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zelk::test {
namespace {

// The head, then as many body bytes as Content-Length says.
std::string read_request(int fd) {
  std::string data;
  char chunk[4096];
  for (;;) {
    // Searched again after each read, since the blank line can arrive split over two of them.
    const auto head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      const auto at = data.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
      // With the head ending at 40 and a length of 5, the request is complete at 49 bytes.
      if (data.size() >= head_end + 4 + length) return data;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // A client that closes early still has what it sent returned and recorded.
    if (n <= 0) return data;
    data.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

UnixPeer::UnixPeer(std::filesystem::path path, std::string reply, std::chrono::milliseconds pause)
    : UnixPeer(
          std::move(path), [reply = std::move(reply)](const std::string&) { return reply; },
          pause) {}

UnixPeer::UnixPeer(std::filesystem::path path, Replier replier, std::chrono::milliseconds pause)
    : path_(std::move(path)), replier_(std::move(replier)), pause_(pause) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("UnixPeer: cannot listen on " + path_.string());
  }
  // Started last: the socket already listens and the members serve() uses are set.
  thread_ = std::thread([this] { serve(); });
}

// The thread is joined before the listener is closed, so it never polls a closed descriptor. An
// idle thread notices the flag within the 50 ms poll timeout.
UnixPeer::~UnixPeer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
  std::filesystem::remove(path_);
}

std::vector<std::string> UnixPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void UnixPeer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request = read_request(fd);
    const std::string reply = replier_(request);
    {
      // Recorded before the reply goes out, so a client that has its answer finds its request in
      // requests().
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    std::this_thread::sleep_for(pause_);
    (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

// A body of "[]" gives Content-Length 2; the length counts bytes.
std::string http_reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

}  // namespace zelk::test
