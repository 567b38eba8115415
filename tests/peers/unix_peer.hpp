#pragma once
// A stand-in for the daemon's socket: listens on a Unix socket path and answers each connection
// with a fixed reply (after an optional pause), keeping what the client sent. Lets the client's
// tests see answers the real daemon never gives: cut-off bodies, non-JSON, silence.
//
//   UnixPeer peer(dir / "user.sock", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n[1,2");
//   ... run the client ...
//   peer.requests();   // the raw requests received, one per connection

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelk::test {

class UnixPeer {
 public:
  // `reply` is written as it stands after the request's head (and body, by Content-Length) was
  // read, then the connection is closed.
  UnixPeer(std::filesystem::path path, std::string reply,
           std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  // The reply chosen for each request (head and body as received).
  using Replier = std::function<std::string(const std::string& request)>;
  UnixPeer(std::filesystem::path path, Replier replier,
           std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  ~UnixPeer();
  UnixPeer(const UnixPeer&) = delete;
  UnixPeer& operator=(const UnixPeer&) = delete;

  std::vector<std::string> requests() const;

 private:
  void serve();

  std::filesystem::path path_;
  Replier replier_;
  std::chrono::milliseconds pause_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// "HTTP/1.1 <status> X\r\nContent-Type: application/json\r\nContent-Length: <n>\r\n\r\n<body>"
std::string http_reply(int status, const std::string& body);

}  // namespace zelk::test
