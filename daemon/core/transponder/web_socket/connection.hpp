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
// Each open socket has a reader task of its own that takes frames off the stream, joins the
// fragments of a message and queues whole messages and close frames, answering pings and close
// frames and dropping pongs on the way; `read_payload` takes from that queue. A read that is
// abandoned therefore never loses part of a frame. The payload a read hands up counts against the
// connection's budget until the next read, which is when its owner is taken to be done with it. An
// owner that must keep writing while it waits for a frame takes `incoming()` under its lock and
// waits outside it. Every write is bounded by a deadline, after which the socket is dropped as on
// any failed write.
#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/transponder/web_socket/connection_error.hpp"
#include "daemon/core/transponder/web_socket/frame_codec.hpp"

namespace zelkd::core::transponder::web_socket {

inline constexpr std::string_view kConnectionLogTarget =
    "zelkd::core::transponder::web_socket::connection";

struct ConnectionOptions {
  // Bounds the TCP connection, TLS handshake and HTTP upgrade together.
  std::chrono::milliseconds connect_timeout{15'000};
  // Bounds every single frame write, the access-token frame's included.
  std::chrono::milliseconds write_timeout{15'000};
  // An incoming frame, or a message joined from fragments, of this many bytes or more fails the
  // read with a close frame of code 1009.
  std::uint64_t max_frame_payload = kMaxFramePayload;
  // Messages the reader queues before it waits for `read_payload` to take some.
  std::size_t queued_frames = 64;
  // The bytes one connection may hold for the peer: the room of the message being read, its queue
  // and the payload taken last (being decoded until the next read). While they are spent the
  // reader reads nothing more, so TCP holds the peer back. When the message being read is all it
  // holds, that one message, up to `max_frame_payload`, is still read: a connection holds at most
  // the larger of the two, and its read buffers besides (under 2 MiB). As large as the largest
  // message may be: one such message at a time, or many small ones.
  std::size_t held_bytes = 2 * 1024 * 1024;
  // Hand up only close frames and drop data frames as their bytes arrive, never holding or joining
  // them: for a connection read only to see its close, whose reader would otherwise hold what the
  // peer sends until the next look. Only each frame is bounded by `max_frame_payload` then.
  bool close_frames_only = false;
  // The bytes that may wait to be written to the peer, counted from when they are queued for the
  // connection until written (a link's owner counts them; see `WebSocketPublisher::byte_share`).
  // Past it, once the peer has stopped reading (`stall_window`), the connection is closed, so that
  // a peer that reads nothing never holds most of the answers' budgets: 64 MiB on the link is three
  // answers at the one-answer limit as written (about 21 MB each), or most of what the budgets (256
  // + 128 MiB as counted) let wait, as an answer is written in a quarter to a third of its count.
  std::size_t waiting_share = std::size_t{64} << 20;
  // A write whose peer has taken none of its bytes for this long has the peer taken to have
  // stopped reading (`WriteProgress::stalled`): only then is the share held. Well past how long
  // the runtime is busy at once (a write's progress is seen by handlers that run on it), and
  // shorter than `write_timeout`, so that the share's close comes before the write's deadline.
  std::chrono::milliseconds stall_window{5'000};
};

// How a connection's writes get on, read without its owner's lock: whether a write is waiting for
// its peer to take bytes, and since when the peer has taken none. Kept by the connection across its
// sockets.
class WriteProgress {
 public:
  // A write has waited `window` or longer since its peer last took some of its bytes (or since it
  // began to wait). False while no write waits: a socket that took every byte at once is read.
  bool stalled(std::chrono::steady_clock::duration window) const {
    const std::int64_t since = since_.load(std::memory_order_acquire);
    return since != 0 && now() - since >= window.count();
  }
  // The running write found no room for all its bytes and waits for the peer.
  void waiting() { since_.store(now(), std::memory_order_release); }
  // The peer took some of the running write's bytes.
  void took() { since_.store(now(), std::memory_order_release); }
  // The running write has ended, however.
  void ended() { since_.store(0, std::memory_order_release); }

 private:
  static std::int64_t now() {
    // Never 0, which stands for no write waiting.
    return std::max<std::int64_t>(std::chrono::steady_clock::now().time_since_epoch().count(), 1);
  }
  std::atomic<std::int64_t> since_{0};
};

namespace detail {
class OpenSocket;
}

// The frames an open socket has received, read without the connection's owner holding its lock: a
// wait for the next frame never holds up a write. Reads only that socket, even after the owner's
// slot holds another.
class IncomingFrames {
 public:
  // As `WebSocketConnection::read_payload`, but it leaves the owner's slot alone: after a failure
  // the owner calls `drop_if_current`.
  boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, WebSocketConnectionError>> read();

 private:
  friend class WebSocketConnection;
  explicit IncomingFrames(std::shared_ptr<detail::OpenSocket> socket)
      : socket_(std::move(socket)) {}
  std::shared_ptr<detail::OpenSocket> socket_;
  std::shared_ptr<WriteProgress> progress_ = std::make_shared<WriteProgress>();
};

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
  // The next message's payload (text or binary, its fragments joined), or the payload of a close
  // frame, which has been answered: `is_closed` is true from then on, and that payload is no
  // message.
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
  // The batch's frames, in one write under one deadline, as write_payloads would send them. The
  // batch is empty afterwards, keeping its buffer for the next.
  boost::asio::awaitable<std::expected<void, WebSocketConnectionError>> write_batch(
      FrameBatch& batch);

  // The open socket's frames, to read without the owner's lock; nothing when `is_closed`.
  std::optional<IncomingFrames> incoming() const;
  // Empties the slot if it still holds the socket `frames` reads, as a failed read_payload does.
  void drop_if_current(const IncomingFrames& frames);
  // Empties the slot, as a failed read_payload does: the socket is closed without a close frame.
  void drop() { drop_socket(); }
  // Writes a close frame of `code` and `reason` (cut to the 123 bytes a close frame has room for)
  // after whatever write is running, under the write deadline, then empties the slot as `drop`
  // does, whether the frame could be written or not.
  boost::asio::awaitable<void> close(std::uint16_t code, std::string_view reason);

  // No socket, or a close frame has been written on it.
  bool is_closed() const;
  // The progress of this connection's writes, whichever socket it holds.
  std::shared_ptr<const WriteProgress> write_progress() const { return progress_; }

 private:
  friend struct WebSocketConnectionTestPeer;
  bool open_socket_check() const;
  void drop_socket();

  boost::asio::any_io_executor executor_;
  boost::urls::url url_;
  ConnectionOptions options_;
  std::shared_ptr<detail::OpenSocket> socket_;
  std::shared_ptr<WriteProgress> progress_ = std::make_shared<WriteProgress>();
};

}  // namespace zelkd::core::transponder::web_socket
