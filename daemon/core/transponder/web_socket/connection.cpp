#include "daemon/core/transponder/web_socket/connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>
#include <variant>

#include "common/clients/https_client.hpp"
#include "common/clients/user_agent.hpp"
#include "common/log/logger.hpp"
#include "common/random/random.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/mutex.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/select.hpp"
#include "common/sync/task.hpp"
#include "common/sync/timer.hpp"
#include "common/traits/error_table.hpp"

namespace zelkd::core::transponder::web_socket {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Error = WebSocketConnectionError;

namespace {

common::log::Logger logger() { return common::log::get(kConnectionLogTarget); }

// The answer to an upgrade request may not grow past this before its blank line.
constexpr std::size_t kMaxHandshakeAnswer = 16 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A host name a TLS server name can be made of: dot-separated labels of letters, digits and
// hyphens, none empty or longer than 63.
bool is_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label != 0 || host.back() == '.';
}

std::string host_of(const boost::urls::url& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_string();
    case boost::urls::host_type::ipv6:
      return "[" + url.host_ipv6_address().to_string() + "]";
    case boost::urls::host_type::name:
      return lower(url.host());
    default:
      return std::string(url.encoded_host());
  }
}

std::string tls_failure(SSL* handle, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(handle);
  if (verify != X509_V_OK) {
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  return ec.message();
}

}  // namespace

constexpr common::traits::ErrorRow<WebSocketConnectionError> kWebSocketConnectionErrorRows[] = {
    {WebSocketConnectionError::InvalidEndpointUrl, "InvalidEndpointUrl", "Invalid endpoint URL."},
    {WebSocketConnectionError::TcpConnect, "TcpConnect", "TCP stream connection failed."},
    {WebSocketConnectionError::Handshake, "Handshake", "Web socket handshake error."},
    {WebSocketConnectionError::NotConnected, "NotConnected",
     "Not connected to the web socket endpoint."},
    {WebSocketConnectionError::SendPing, "SendPing",
     "Failed to send a ping frame to the web socket endpoint."},
    {WebSocketConnectionError::WritePayload, "WritePayload",
     "Failed to write payload to the web socket endpoint."},
    {WebSocketConnectionError::ReadPayload, "ReadPayload",
     "Failed to read payload from the web socket endpoint."},
    {WebSocketConnectionError::InvalidServerName, "InvalidServerName", "Invalid server name."},
    {WebSocketConnectionError::InvalidHost, "InvalidHost", "Invalid host."},
    {WebSocketConnectionError::TlsConnect, "TlsConnect", "TLS stream connection failed."},
    {WebSocketConnectionError::Timeout, "Timeout", "Timeout error."},
};
static_assert(common::traits::plain_error_table_ok(kWebSocketConnectionErrorRows));
std::span<const common::traits::ErrorRow<WebSocketConnectionError>> error_rows(
    WebSocketConnectionError) {
  return kWebSocketConnectionErrorRows;
}

std::string_view to_string(WebSocketConnectionError error) {
  return common::traits::error_text(error);
}

namespace {

// How an endpoint URL is reached.
enum class SchemeClass { Tls, Plain, Unknown };

SchemeClass classify_scheme(const boost::urls::url& url) {
  const std::string scheme = lower(url.scheme());
  if (scheme == "ws" || scheme == "http") return SchemeClass::Plain;
  if (scheme == "wss" || scheme == "https") return SchemeClass::Tls;
  return SchemeClass::Unknown;
}

// "host:port" with the scheme's default port; InvalidEndpointUrl for an unknown scheme without one.
std::expected<std::string, WebSocketConnectionError> tcp_stream_addr(const boost::urls::url& url) {
  const std::string host = host_of(url);
  if (url.has_port() && !url.port().empty()) return host + ":" + std::string(url.port());
  switch (classify_scheme(url)) {
    case SchemeClass::Plain:
      return host + ":80";
    case SchemeClass::Tls:
      return host + ":443";
    case SchemeClass::Unknown:
      break;
  }
  logger()->error("The web socket endpoint URL: {} has an unsupported scheme: {}", url.buffer(),
                  url.scheme());
  return std::unexpected(Error::InvalidEndpointUrl);
}

}  // namespace

namespace detail {

// One open socket and its reader. Every operation on the stream runs on `strand`; writes are
// serialised by `write_mutex`, so a pong from the reader never interleaves with an envelope.
class OpenSocket : public std::enable_shared_from_this<OpenSocket> {
 public:
  using Stream = std::variant<tcp::socket, ssl::stream<tcp::socket>>;

  OpenSocket(const asio::any_io_executor& executor, const ConnectionOptions& options)
      : strand(asio::make_strand(executor)),
        stream(std::in_place_index<0>, strand),
        write_timer(strand),
        parser(options.max_frame_payload,
               options.close_frames_only ? DataFrames::Drop : DataFrames::Keep),
        options(options) {}

  tcp::socket& lowest() {
    return std::visit(
        [](auto& s) -> tcp::socket& {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, tcp::socket>) {
            return s;
          } else {
            return s.next_layer();
          }
        },
        stream);
  }

  // Ends the reader and the TCP connection without a close frame.
  void shutdown() {
    stopping.store(true);
    room.notify_one();
    asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->lowest().close(ec);
    });
  }

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<ssl::context> tls_context;  // outlives the stream that uses it
  Stream stream;
  // The write deadline. One timer serves every write: it is armed when a write starts and finds it
  // idle, and when it fires it either closes the socket under a write past its deadline or re-arms
  // for the running write's deadline. A write that ends leaves it armed, so that writes at a steady
  // rate neither arm nor cancel a timer each (every change of the reactor's earliest timer is a
  // system call, and a cancel a handler of its own). On the strand, as are the three below.
  asio::steady_timer write_timer;
  bool write_timer_armed = false;
  std::optional<std::chrono::steady_clock::time_point> write_due;  // the running write's deadline
  bool write_expired = false;  // the running write's deadline came first and closed the socket
  // The connection's, set before the first write: told when a write waits and as its peer takes.
  std::shared_ptr<WriteProgress> progress;
  FrameParser parser;
  ConnectionOptions options;

  common::sync::Mutex write_mutex;
  MaskPool masks;  // guarded by write_mutex

  std::mutex mu;
  std::deque<Frame> frames;          // guarded by mu
  std::size_t queued_bytes = 0;      // guarded by mu: the payloads in `frames`
  std::size_t taken_bytes = 0;       // guarded by mu: the payload last taken, until the next take
  std::optional<std::string> ended;  // guarded by mu: why the reader stopped
  common::sync::Notify frame_ready;
  common::sync::Notify room;

  std::atomic<bool> closed{false};      // the close frame answered has been handed up
  std::atomic<bool> close_sent{false};  // a close frame has been written
  std::atomic<bool> broken{false};      // a write failed part-way: the stream is unusable
  std::atomic<bool> stopping{false};
};

}  // namespace detail

namespace {

using detail::OpenSocket;

// Why a frame could not be written; the text follows "Received error: " in the write's log line.
enum class WriteFailureKind : std::uint8_t {
  TimedOut,  // the write timeout
  Io,        // the socket's message
  Broken,
  Closing,
};
constexpr common::traits::ErrorRow<WriteFailureKind> kWriteFailureRows[] = {
    {WriteFailureKind::TimedOut, "TimedOut", "the write did not complete within {}"},
    {WriteFailureKind::Io, "Io", "{}"},
    {WriteFailureKind::Broken, "Broken", "an earlier write failed"},
    {WriteFailureKind::Closing, "Closing", "the connection is closing: a close frame was sent"},
};
static_assert(common::traits::error_table_ok(kWriteFailureRows));
std::span<const common::traits::ErrorRow<WriteFailureKind>> error_rows(WriteFailureKind) {
  return kWriteFailureRows;
}
using WriteFailure = common::traits::TableError<WriteFailureKind>;

// Why the upgrade to a web socket failed; the text follows "Received error: " in the connect's log
// line.
enum class UpgradeFailureKind : std::uint8_t {
  Io,  // the socket's message
  AnswerTooLarge,
  MalformedStatusLine,
  MalformedHeaderField,
  Status,  // the answer's status
  NotWebsocket,
  NotUpgrade,
};
constexpr common::traits::ErrorRow<UpgradeFailureKind> kUpgradeFailureRows[] = {
    {UpgradeFailureKind::Io, "Io", "{}"},
    {UpgradeFailureKind::AnswerTooLarge, "AnswerTooLarge", "the upgrade answer is too large"},
    {UpgradeFailureKind::MalformedStatusLine, "MalformedStatusLine", "malformed status line"},
    {UpgradeFailureKind::MalformedHeaderField, "MalformedHeaderField", "malformed header field"},
    {UpgradeFailureKind::Status, "Status", "the server answered with status {} instead of 101"},
    {UpgradeFailureKind::NotWebsocket, "NotWebsocket",
     "the answer's Upgrade field is not websocket"},
    {UpgradeFailureKind::NotUpgrade, "NotUpgrade", "the answer's Connection field is not upgrade"},
};
static_assert(common::traits::error_table_ok(kUpgradeFailureRows));
std::span<const common::traits::ErrorRow<UpgradeFailureKind>> error_rows(UpgradeFailureKind) {
  return kUpgradeFailureRows;
}
using UpgradeFailure = common::traits::TableError<UpgradeFailureKind>;

// What a write answers, with its buffer handed back for the next one.
struct Written {
  std::expected<void, WriteFailure> result;
  std::vector<std::uint8_t> wire;
};

// Keeps the write deadline's timer armed for the running write. On the strand. The timer holds the
// socket only weakly: a socket dropped between writes takes its timer with it.
void watch_write(const std::shared_ptr<OpenSocket>& self) {
  if (self->write_timer_armed || !self->write_due) return;
  self->write_timer_armed = true;
  self->write_timer.expires_at(*self->write_due);
  self->write_timer.async_wait([weak = std::weak_ptr(self)](boost::system::error_code ec) {
    const auto self = weak.lock();
    if (!self) return;
    self->write_timer_armed = false;
    if (ec || !self->write_due) return;
    if (std::chrono::steady_clock::now() < *self->write_due) {
      // Armed for a write that ended in time: the one running now has a later deadline.
      watch_write(self);
      return;
    }
    // Closing the socket ends the write at once.
    self->write_expired = true;
    boost::system::error_code ignored;
    self->lowest().close(ignored);
  });
}

asio::awaitable<Written> write_on_strand(std::shared_ptr<OpenSocket> self,
                                         std::vector<std::uint8_t> wire) {
  // A plain socket with room for the frames takes them in one send here: no reactor operation and
  // no completion to hand back. What does not fit goes through the asynchronous write below.
  boost::system::error_code ec;
  std::size_t sent = 0;
  if (auto* plain = std::get_if<tcp::socket>(&self->stream)) {
    if (!plain->non_blocking()) plain->non_blocking(true, ec);
    if (!ec) sent = plain->write_some(asio::buffer(wire), ec);
    if (ec == asio::error::would_block) ec.clear();
  }
  bool expired = false;
  if (!ec && sent < wire.size()) {
    self->write_due = std::chrono::steady_clock::now() + self->options.write_timeout;
    self->write_expired = false;
    // However the write ends, its deadline ends with it: a write whose caller was cancelled goes
    // with its frame.
    struct EndWrite {
      OpenSocket& socket;
      ~EndWrite() {
        socket.write_due.reset();
        if (socket.progress) socket.progress->ended();
      }
    } end_write{*self};
    if (self->progress) self->progress->waiting();
    watch_write(self);
    // Each piece the peer takes is progress: a peer that reads a large frame slowly is still
    // reading. As transfer_all, otherwise.
    const auto each_piece = [progress = self->progress.get()](const boost::system::error_code& e,
                                                              std::size_t taken) -> std::size_t {
      if (e) return 0;
      if (taken != 0 && progress) progress->took();
      return 65536;
    };
    std::tie(ec, std::ignore) = co_await std::visit(
        [&](auto& s) {
          return asio::async_write(s, asio::buffer(wire) + sent, each_piece,
                                   asio::as_tuple(asio::use_awaitable));
        },
        self->stream);
    expired = std::exchange(self->write_expired, false);
  }
  std::optional<WriteFailure> failure;
  if (expired) {
    failure.emplace(WriteFailureKind::TimedOut,
                    std::vector<common::traits::ErrorArg>{
                        common::clients::format_duration(self->options.write_timeout)});
  } else if (ec) {
    failure.emplace(WriteFailureKind::Io, std::vector<common::traits::ErrorArg>{ec.message()});
  } else {
    co_return Written{{}, std::move(wire)};
  }
  // A frame cut short leaves the stream out of step: nothing more may be written on it.
  self->broken.store(true);
  boost::system::error_code ignored;
  self->lowest().close(ignored);
  co_return Written{std::unexpected(std::move(*failure)), std::move(wire)};
}

// Why nothing may be written on the socket now, if so. Under write_mutex.
std::optional<WriteFailure> unwritable(const OpenSocket& self) {
  if (self.broken.load()) return WriteFailure(WriteFailureKind::Broken);
  if (self.close_sent.load()) return WriteFailure(WriteFailureKind::Closing);
  return std::nullopt;
}

// Writes one frame per payload, all of them in one write on the stream.
asio::awaitable<std::expected<void, WriteFailure>> write_frames(
    std::shared_ptr<OpenSocket> self, Opcode opcode,
    std::span<const std::span<const std::uint8_t>> payloads) {
  auto guard = co_await self->write_mutex.lock();
  if (auto why = unwritable(*self)) co_return std::unexpected(std::move(*why));
  std::size_t size = 0;
  for (const auto& payload : payloads) size += payload.size() + 14;
  std::vector<std::uint8_t> wire;
  wire.reserve(size);
  for (const auto& payload : payloads)
    encode_client_frame(wire, opcode, payload, self->masks.next());
  auto written =
      co_await common::sync::run_on(self->strand, write_on_strand(self, std::move(wire)));
  co_return std::move(written.result);
}

// Writes frames already built and masked; hands the buffer back through `wire`, emptied.
asio::awaitable<std::expected<void, WriteFailure>> write_built(std::shared_ptr<OpenSocket> self,
                                                               std::vector<std::uint8_t>& wire) {
  auto guard = co_await self->write_mutex.lock();
  if (auto why = unwritable(*self)) co_return std::unexpected(std::move(*why));
  // The buffer goes with the write: a caller cancelled meanwhile cancels the write, and the
  // buffer ends with it.
  auto written =
      co_await common::sync::run_on(self->strand, write_on_strand(self, std::move(wire)));
  wire = std::move(written.wire);
  wire.clear();
  co_return std::move(written.result);
}

asio::awaitable<std::expected<void, WriteFailure>> write_frame(
    std::shared_ptr<OpenSocket> self, Opcode opcode, std::span<const std::uint8_t> payload) {
  // The span of one lives in this frame, as long as the write.
  co_return co_await write_frames(std::move(self), opcode, std::span(&payload, 1));
}

// Writes the socket's one close frame. Nothing written after it gets past `unwritable`: the flag
// goes up under the write lock, before any other writer can take it.
asio::awaitable<std::expected<void, WriteFailure>> write_close(
    std::shared_ptr<OpenSocket> self, std::span<const std::uint8_t> payload) {
  auto guard = co_await self->write_mutex.lock();
  if (auto why = unwritable(*self)) co_return std::unexpected(std::move(*why));
  self->close_sent.store(true);
  std::vector<std::uint8_t> wire;
  encode_client_frame(wire, Opcode::Close, payload, self->masks.next());
  auto written =
      co_await common::sync::run_on(self->strand, write_on_strand(self, std::move(wire)));
  co_return std::move(written.result);
}

// Takes frames off the stream until it fails or a close frame has been answered. Answers why it
// stopped.
asio::awaitable<std::string> read_frames(std::shared_ptr<OpenSocket> self) {
  std::vector<std::uint8_t> buffer(64 * 1024);
  auto send_close_code = [&](std::uint16_t code) -> asio::awaitable<void> {
    const std::array<std::uint8_t, 2> body = {static_cast<std::uint8_t>(code >> 8),
                                              static_cast<std::uint8_t>(code)};
    // The read fails right after, which empties the slot; the closed flag stays as it was so that
    // this failure, not a closed connection, is what the reader's owner sees. Nothing is written
    // after this frame.
    co_await write_close(self, body);
  };
  for (;;) {
    for (;;) {
      auto next = self->parser.next();
      if (!next) {
        if (auto code = next.error().close_code()) co_await send_close_code(*code);
        co_return next.error().display();
      }
      if (!*next) break;
      Frame frame = std::move(**next);
      if (frame.opcode == Opcode::Ping) {
        if (auto pong = co_await write_frame(self, Opcode::Pong, frame.payload); !pong) {
          co_return "failed to answer a ping: " + pong.error().display();
        }
        continue;
      }
      // A pong only shows that the peer is there; its payload is no message.
      if (frame.opcode == Opcode::Pong) continue;
      const bool close = frame.opcode == Opcode::Close;
      if (close) {
        if (auto bad = check_close_payload(frame.payload)) {
          if (auto code = bad->close_code()) co_await send_close_code(*code);
          co_return bad->display();
        }
        // Nothing may follow the echo; the owner sees the connection closed once it has taken
        // the close frame, so the frames queued before it are still handed up.
        if (auto echo = co_await write_close(self, frame.payload); !echo) {
          co_return "failed to answer a close frame: " + echo.error().display();
        }
      }
      for (;;) {
        if (self->stopping.load()) co_return std::string("the connection was dropped");
        {
          std::lock_guard lock(self->mu);
          const bool alone = self->frames.empty() && self->taken_bytes == 0;
          const bool room =
              alone || (self->frames.size() < self->options.queued_frames &&
                        self->queued_bytes + self->taken_bytes + frame.payload.size() <=
                            self->options.held_bytes);
          if (room || close) {
            self->queued_bytes += frame.payload.size();
            self->frames.push_back(std::move(frame));
            break;
          }
        }
        co_await self->room.notified();
      }
      self->frame_ready.notify_one();
      if (close) co_return std::string("the peer closed the connection");
    }
    // Reads no more while the queue, the message taken last (being decoded until the next take)
    // and the message under way hold the whole budget, unless the message under way is all the
    // connection holds: the limit of one message bounds that. The queue's reader makes room.
    for (;;) {
      if (self->stopping.load()) co_return std::string("the connection was dropped");
      {
        std::lock_guard lock(self->mu);
        if ((self->frames.empty() && self->taken_bytes == 0) ||
            self->queued_bytes + self->taken_bytes + self->parser.held_bytes() <
                self->options.held_bytes) {
          break;
        }
      }
      co_await self->room.notified();
    }
    auto [ec, n] = co_await std::visit(
        [&](auto& s) {
          return s.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        },
        self->stream);
    if (ec)
      co_return ec == asio::error::eof ? std::string("the peer closed the TCP connection")
                                       : ec.message();
    self->parser.feed(std::span<const std::uint8_t>(buffer.data(), n));
  }
}

asio::awaitable<void> reader(std::shared_ptr<OpenSocket> self) {
  std::string why;
  try {
    why = co_await read_frames(self);
  } catch (const std::exception& e) {
    why = e.what();
  }
  {
    std::lock_guard lock(self->mu);
    self->ended = std::move(why);
  }
  self->frame_ready.notify_one();
}

struct HandshakeAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::string_view> field(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (iequals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
  }
};

std::expected<HandshakeAnswer, UpgradeFailure> parse_answer(std::string_view head) {
  HandshakeAnswer answer;
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) {
    return std::unexpected(UpgradeFailure(UpgradeFailureKind::MalformedStatusLine));
  }
  const std::string_view code = status_line.substr(9, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(UpgradeFailure(UpgradeFailureKind::MalformedStatusLine));
  }
  answer.status =
      static_cast<unsigned>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end == std::string_view::npos ? head.npos : end - pos);
    pos = end == std::string_view::npos ? head.size() : end + 2;
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return std::unexpected(UpgradeFailure(UpgradeFailureKind::MalformedHeaderField));
    answer.fields.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trim(line.substr(colon + 1))));
  }
  return answer;
}

template <typename Stream>
asio::awaitable<std::expected<void, UpgradeFailure>> upgrade(Stream& stream, OpenSocket& socket,
                                                             const std::string& request) {
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(request),
                                              asio::as_tuple(asio::use_awaitable));
  using K = UpgradeFailureKind;
  if (wec) co_return std::unexpected(UpgradeFailure(K::Io, {wec.message()}));
  std::string received;
  auto [rec, head_len] =
      co_await asio::async_read_until(stream, asio::dynamic_buffer(received, kMaxHandshakeAnswer),
                                      "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
  if (rec) {
    co_return std::unexpected(rec == asio::error::not_found
                                  ? UpgradeFailure(K::AnswerTooLarge)
                                  : UpgradeFailure(K::Io, {rec.message()}));
  }
  auto answer = parse_answer(std::string_view(received).substr(0, head_len));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status != 101) {
    co_return std::unexpected(UpgradeFailure(K::Status, {answer->status}));
  }
  const auto up = answer->field("Upgrade");
  if (!up || !iequals(*up, "websocket")) {
    co_return std::unexpected(UpgradeFailure(K::NotWebsocket));
  }
  const auto conn = answer->field("Connection");
  if (!conn || !iequals(*conn, "upgrade")) {
    co_return std::unexpected(UpgradeFailure(K::NotUpgrade));
  }
  // Frames the server sent right behind its answer belong to the web socket.
  socket.parser.feed(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(received.data()) + head_len,
      received.size() - head_len));
  co_return std::expected<void, UpgradeFailure>{};
}

asio::awaitable<std::expected<std::shared_ptr<OpenSocket>, Error>> do_connect(
    asio::any_io_executor executor, boost::urls::url url, ConnectionOptions options) {
  auto log = logger();
  const std::string url_text(url.buffer());
  if (!url.has_scheme() || !url.has_authority()) {
    log->error("Failed to parse HTTP URI from web socket endpoint URL: {}", url_text);
    co_return std::unexpected(Error::InvalidEndpointUrl);
  }
  if (url.encoded_host().empty()) {
    log->error("Failed to parse host from web socket endpoint URL: {}", url_text);
    co_return std::unexpected(Error::InvalidHost);
  }
  const std::string host = host_of(url);
  auto address = tcp_stream_addr(url);
  if (!address) co_return std::unexpected(address.error());
  const bool ip_literal = url.host_type() == boost::urls::host_type::ipv4;
  if (!ip_literal && !is_dns_name(host)) {
    log->error(
        "Failed to parse server name from web socket endpoint host: {}. Received error: not a DNS "
        "name or an IP address",
        host);
    co_return std::unexpected(Error::InvalidServerName);
  }
  const SchemeClass scheme = classify_scheme(url);
  const bool loopback = common::clients::is_loopback_host(url);
  if (scheme == SchemeClass::Plain && !loopback) {
    log->error(
        "Refusing the web socket endpoint URL: {}. Plain ws is only allowed to loopback hosts; use "
        "wss.",
        url_text);
    co_return std::unexpected(Error::InvalidEndpointUrl);
  }

  auto socket = std::make_shared<OpenSocket>(executor, options);
  const std::string port = address->substr(address->rfind(':') + 1);
  tcp::resolver resolver(executor);
  auto [rerr, endpoints] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  std::string last_error = rerr ? rerr.message() : "the name resolves to no address";
  bool connected = false;
  if (!rerr) {
    for (const auto& entry : endpoints) {
      // A plain connection to "localhost" stays on loopback whatever the resolver says.
      if (scheme != SchemeClass::Tls && !entry.endpoint().address().is_loopback()) continue;
      tcp::socket& tcp_socket = std::get<0>(socket->stream);
      boost::system::error_code ignored;
      tcp_socket.close(ignored);
      auto [cerr] =
          co_await tcp_socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
      if (!cerr) {
        // Frames are whole messages: each should leave at once, not wait to be coalesced.
        boost::system::error_code nodelay_error;
        tcp_socket.set_option(tcp::no_delay(true), nodelay_error);
        connected = true;
        break;
      }
      last_error = cerr.message();
    }
  }
  if (!connected) {
    log->error("Failed to connect to TCP stream at address: {}. Received error: {}", *address,
               last_error);
    co_return std::unexpected(Error::TcpConnect);
  }

  const std::string agent = common::clients::user_agent();
  if (!common::clients::is_valid_header_value(agent) ||
      !common::clients::is_valid_header_value(host)) {
    log->error("Web socket handshake failed for endpoint: {}. Received error: {}", url_text,
               "Invalid HTTP request to web socket endpoint.");
    co_return std::unexpected(Error::Handshake);
  }
  const std::string request =
      "GET " + url_text + " HTTP/1.1\r\nUser-Agent: " + agent + "\r\nHost: " + host +
      "\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Key: " +
      make_handshake_key() + "\r\nSec-WebSocket-Version: 13\r\n\r\n";

  if (scheme == SchemeClass::Unknown) {
    log->error("Failed to classify scheme as using SSL or not from web socket endpoint URL: {}",
               url_text);
    co_return std::unexpected(Error::InvalidEndpointUrl);
  }

  std::expected<void, UpgradeFailure> upgraded;
  if (scheme == SchemeClass::Tls) {
    // Built anew for every attempt; loading the system's roots reads files, which is no work for
    // a runtime thread.
    socket->tls_context = co_await common::sync::blocking([] {
      auto built = std::make_shared<ssl::context>(ssl::context::tls_client);
      built->set_default_verify_paths();
      built->set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_min_proto_version(built->native_handle(), TLS1_2_VERSION);
      return built;
    });
    auto& ctx = *socket->tls_context;
    tcp::socket plain = std::move(std::get<0>(socket->stream));
    auto& tls = socket->stream.emplace<1>(std::move(plain), ctx);
    SSL* handle = tls.native_handle();
    const bool named = !ip_literal;
    const bool ok = named
                        ? (SSL_set_tlsext_host_name(handle, host.c_str()) == 1 &&
                           SSL_set1_host(handle, host.c_str()) == 1)
                        : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) == 1;
    if (!ok) {
      log->error(
          "Failed to connect TLS stream at address: {}. Received error: cannot verify the "
          "host {}",
          *address, host);
      co_return std::unexpected(Error::TlsConnect);
    }
    auto [herr] =
        co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (herr) {
      log->error("Failed to connect TLS stream at address: {}. Received error: {}", *address,
                 tls_failure(handle, herr));
      co_return std::unexpected(Error::TlsConnect);
    }
    upgraded = co_await upgrade(tls, *socket, request);
  } else {
    upgraded = co_await upgrade(std::get<0>(socket->stream), *socket, request);
  }
  if (!upgraded) {
    log->error("Web socket handshake failed for endpoint: {}. Received error: {}", url_text,
               upgraded.error().display());
    co_return std::unexpected(Error::Handshake);
  }
  co_return socket;
}

}  // namespace

WebSocketConnection::WebSocketConnection(asio::any_io_executor executor, boost::urls::url url,
                                         ConnectionOptions options)
    : executor_(std::move(executor)), url_(std::move(url)), options_(options) {}

WebSocketConnection::~WebSocketConnection() { drop_socket(); }

void WebSocketConnection::drop_socket() {
  if (auto socket = std::exchange(socket_, nullptr)) socket->shutdown();
}

bool WebSocketConnection::is_closed() const { return !socket_ || socket_->closed.load(); }

bool WebSocketConnection::open_socket_check() const {
  if (!is_closed()) return true;
  logger()->error(
      "Unable to perform an IO operation on the web socket endpoint while disconnected.");
  return false;
}

asio::awaitable<std::expected<void, WebSocketConnectionError>> WebSocketConnection::connect(
    std::string access_token) {
  auto log = logger();
  auto attempt = co_await common::sync::timeout(options_.connect_timeout,
                                                do_connect(executor_, url_, options_));
  std::expected<std::shared_ptr<OpenSocket>, Error> opened =
      attempt ? std::move(*attempt) : std::unexpected(Error::Timeout);
  if (!opened) {
    drop_socket();
    log->error("Failed to connect to the web socket endpoint. Received error: {}",
               to_string(opened.error()));
    co_return std::unexpected(opened.error());
  }
  drop_socket();
  socket_ = std::move(*opened);
  socket_->progress = progress_;
  // A task of the runtime, not a bare coroutine: its frame holds the socket whose notifications
  // wake it, so a reader still parked for room when the runtime ends would never be woken nor
  // freed; the runtime's end aborts its tasks and waits for them. It runs on the socket's strand,
  // as every operation on the stream does.
  common::sync::spawn(
      executor_,
      [](std::shared_ptr<OpenSocket> socket) -> asio::awaitable<void> {
        co_await common::sync::run_on(socket->strand, reader(socket));
      },
      socket_);
  log->info("Opened a new connection to the web socket endpoint: {}", url_.buffer());

  log->info("Authenticating the web socket endpoint: {}", url_.buffer());
  if (!socket_) {
    log->error("Failed to authenticate the web socket endpoint: {}. The connection is not alive.",
               url_.buffer());
    co_return std::unexpected(Error::NotConnected);
  }
  const std::string text = access_token_frame_text(access_token);
  auto wrote =
      co_await write_frame(socket_, Opcode::Text,
                           std::span<const std::uint8_t>(
                               reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!wrote) {
    log->error("Failed to send authentication frame to web socket endpoint: {}. Received error: {}",
               url_.buffer(), wrote.error().display());
    co_return std::unexpected(Error::WritePayload);
  }
  co_return std::expected<void, WebSocketConnectionError>{};
}

std::optional<IncomingFrames> WebSocketConnection::incoming() const {
  if (is_closed()) return std::nullopt;
  return IncomingFrames(socket_);
}

void WebSocketConnection::drop_if_current(const IncomingFrames& frames) {
  if (socket_ == frames.socket_) drop_socket();
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, WebSocketConnectionError>>
WebSocketConnection::read_payload() {
  if (!open_socket_check()) co_return std::unexpected(Error::NotConnected);
  IncomingFrames frames(socket_);
  auto payload = co_await frames.read();
  if (!payload) drop_if_current(frames);
  co_return payload;
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, WebSocketConnectionError>>
IncomingFrames::read() {
  const auto& socket = socket_;
  // The caller is done with the payload it took last: it no longer holds back the reader.
  bool released = false;
  {
    std::lock_guard lock(socket->mu);
    released = std::exchange(socket->taken_bytes, 0) != 0;
  }
  if (released) socket->room.notify_one();
  for (;;) {
    std::optional<Frame> frame;
    std::optional<std::string> ended;
    {
      std::lock_guard lock(socket->mu);
      if (!socket->frames.empty()) {
        frame = std::move(socket->frames.front());
        socket->frames.pop_front();
        socket->queued_bytes -= frame->payload.size();
        socket->taken_bytes = frame->payload.size();
      } else {
        ended = socket->ended;
      }
    }
    if (frame) {
      socket->room.notify_one();
      if (frame->opcode == Opcode::Close) socket->closed.store(true);
      co_return std::move(frame->payload);
    }
    if (ended) {
      logger()->error("Failed to read payload from web socket connection. Received error: {}",
                      *ended);
      co_return std::unexpected(Error::ReadPayload);
    }
    co_await socket->frame_ready.notified();
  }
}

asio::awaitable<std::expected<void, WebSocketConnectionError>> WebSocketConnection::send_ping() {
  if (!open_socket_check()) co_return std::unexpected(Error::NotConnected);
  auto socket = socket_;
  auto wrote = co_await write_frame(socket, Opcode::Ping, {});
  if (!wrote) {
    logger()->error("Failed to send a ping frame to the web socket connection. Received error: {}",
                    wrote.error().display());
    if (socket_ == socket) drop_socket();
    co_return std::unexpected(Error::SendPing);
  }
  co_return std::expected<void, WebSocketConnectionError>{};
}

asio::awaitable<std::expected<void, WebSocketConnectionError>> WebSocketConnection::write_payload(
    std::span<const std::uint8_t> payload) {
  // The span of one lives in this frame, as long as the write.
  co_return co_await write_payloads(std::span(&payload, 1));
}

asio::awaitable<std::expected<void, WebSocketConnectionError>> WebSocketConnection::write_payloads(
    std::span<const std::span<const std::uint8_t>> payloads) {
  if (!open_socket_check()) co_return std::unexpected(Error::NotConnected);
  auto socket = socket_;
  auto wrote = co_await write_frames(socket, Opcode::Binary, payloads);
  if (!wrote) {
    logger()->error("Failed to write payload to web socket connection. Received error: {}",
                    wrote.error().display());
    if (socket_ == socket) drop_socket();
    co_return std::unexpected(Error::WritePayload);
  }
  co_return std::expected<void, WebSocketConnectionError>{};
}

asio::awaitable<void> WebSocketConnection::close(std::uint16_t code, std::string_view reason) {
  auto socket = socket_;
  if (!socket) co_return;
  std::vector<std::uint8_t> body = {static_cast<std::uint8_t>(code >> 8),
                                    static_cast<std::uint8_t>(code)};
  reason = reason.substr(0, 123);
  body.insert(body.end(), reason.begin(), reason.end());
  if (auto wrote = co_await write_close(socket, body); !wrote) {
    logger()->error(
        "Failed to write a close frame to the web socket connection. Received error: {}",
        wrote.error().display());
  }
  if (socket_ == socket) drop_socket();
}

asio::awaitable<std::expected<void, WebSocketConnectionError>> WebSocketConnection::write_batch(
    FrameBatch& batch) {
  if (!open_socket_check()) {
    batch.clear();
    co_return std::unexpected(Error::NotConnected);
  }
  auto socket = socket_;
  batch.frames_ = 0;
  auto wrote = co_await write_built(socket, batch.wire_);
  if (!wrote) {
    batch.clear();
    logger()->error("Failed to write payload to web socket connection. Received error: {}",
                    wrote.error().display());
    if (socket_ == socket) drop_socket();
    co_return std::unexpected(Error::WritePayload);
  }
  co_return std::expected<void, WebSocketConnectionError>{};
}

}  // namespace zelkd::core::transponder::web_socket
