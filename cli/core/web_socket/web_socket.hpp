#pragma once
// A web-socket client for the login exchange with the gateway: wss verified against the system's
// roots (chain and host name), plain ws only to loopback hosts. The socket always goes to `path` on
// the base URL's host and port; the base's own path, query and fragment give way. Pings are
// answered by the stream itself and never surface.
//
//   auto conn = co_await WebSocketClient::connect("wss://gw.example:8443/messages", "/whoami");
//   co_await conn->send_text(R"({"code":"..."})");
//   auto message = co_await conn->read();   // text or binary, or why the stream ended

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace cli::core::web_socket {

// A single message larger than this ends the read with an error instead of being buffered.
inline constexpr std::size_t kMaxMessageBytes = 1024 * 1024;

struct WsMessage {
  bool text = true;  // false: a binary message
  std::string data;
};

class WebSocketConnection {
 public:
  struct Impl;
  explicit WebSocketConnection(std::unique_ptr<Impl> impl);
  WebSocketConnection(WebSocketConnection&&) noexcept;
  WebSocketConnection& operator=(WebSocketConnection&&) noexcept;
  ~WebSocketConnection();

  // One text message. Fails with the transport's words.
  boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text);
  // The next data message; a close, the end of the stream or a read error is an error.
  boost::asio::awaitable<std::expected<WsMessage, std::string>> read();

 private:
  std::unique_ptr<Impl> impl_;
};

class WebSocketClient {
 public:
  // Resolves, connects (port from the URL, else 443 for wss and 80 for ws), runs TLS for wss and
  // the opening handshake for `path`. Fails with why.
  static boost::asio::awaitable<std::expected<WebSocketConnection, std::string>> connect(
      std::string_view base_url, std::string_view path);
};

}  // namespace cli::core::web_socket
