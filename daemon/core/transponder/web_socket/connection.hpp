#pragma once
// One connection of the gateway link: an endpoint URL and a slot that is empty or holds one open
// web socket (TCP or TLS, after the HTTP/1.1 upgrade and the access-token frame). Its owner keeps
// it behind an async mutex, so connect, read, write and ping never overlap on one connection.
//
//   WebSocketConnection connection(url);
//   if (co_await connection.connect(token)) {
//     auto payload = co_await connection.read_payload();   // safe to abandon in a select
//     co_await connection.write_payload(bytes);
//   }
//
// Each open socket has a reader task of its own that takes frames off the stream and queues them,
// answering pings and close frames on the way; `read_payload` takes from that queue. A read that
// is abandoned therefore never loses part of a frame. Every write is bounded by a deadline, after
// which the socket is dropped as on any failed write.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "daemon/core/transponder/web_socket/connection_error.hpp"
#include "daemon/core/transponder/web_socket/frame.hpp"

namespace zelkd::core::transponder::web_socket {

inline constexpr std::string_view kConnectionLogTarget =
    "zelkd::core::transponder::web_socket::connection";

struct ConnectionOptions {
  // Bounds the TCP connection, TLS handshake and HTTP upgrade together.
  std::chrono::milliseconds connect_timeout{15'000};
  // Bounds every single frame write, the access-token frame's included.
  std::chrono::milliseconds write_timeout{15'000};
  std::uint64_t max_frame_payload = kMaxFramePayload;
  // Frames the reader queues before it waits for `read_payload` to take some.
  std::size_t queued_frames = 64;
};

namespace detail {
class OpenSocket;
}

class WebSocketConnection {
 public:
  WebSocketConnection(boost::asio::any_io_executor executor, boost::urls::url url,
                      ConnectionOptions options = {});
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;
  ~WebSocketConnection();

  const boost::urls::url& url() const { return url_; }

  // Opens a new socket (dropping any old one once the attempt ends) and sends the access-token
  // frame on it.
  boost::asio::awaitable<std::expected<void, WebSocketConnectionError>> connect(
      std::string access_token);
  // The next frame's payload, whatever its opcode.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, WebSocketConnectionError>>
  read_payload();
  boost::asio::awaitable<std::expected<void, WebSocketConnectionError>> send_ping();
  // One binary frame holding the whole payload.
  boost::asio::awaitable<std::expected<void, WebSocketConnectionError>> write_payload(
      std::span<const std::uint8_t> payload);
  // One binary frame per payload, in order, all written in one write under one deadline: the peer
  // sees the same frames as from one write_payload each.
  boost::asio::awaitable<std::expected<void, WebSocketConnectionError>> write_payloads(
      std::span<const std::span<const std::uint8_t>> payloads);

  // No socket, or a close frame has been written on it.
  bool is_closed() const;
  // A socket is in the slot (open or closed).
  bool has_socketForTest() const { return socket_ != nullptr; }

 private:
  bool open_socket_check() const;
  void drop_socket();

  boost::asio::any_io_executor executor_;
  boost::urls::url url_;
  ConnectionOptions options_;
  std::shared_ptr<detail::OpenSocket> socket_;
};

// How an endpoint URL is reached; exposed for tests.
enum class SchemeClass { Tls, Plain, Unknown };

}  // namespace zelkd::core::transponder::web_socket
