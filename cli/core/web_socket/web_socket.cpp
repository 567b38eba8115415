/*
 * Opens a web socket to a URL and exchanges whole messages over it. connect checks the URL,
 * resolves the host, tries the addresses in turn, adds TLS for wss and runs the opening handshake;
 * only then does it store the stream in Impl, so a connection it returns is past its handshake.
 * send_text and read work on whichever stream type Impl holds. Network failures arrive as error
 * codes and leave as strings in std::expected.
 */
#include "cli/core/web_socket/web_socket.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <optional>
#include <variant>

#include "common/clients/https_client.hpp"

namespace cli::core::web_socket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<asio::ssl::stream<beast::tcp_stream>>;
// Makes a co_await yield its error code in a tuple instead of throwing, hence the structured
// bindings below.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Called before the web-socket handshake so that the client timeout preset already covers it. With
// automatic fragmenting off, a message goes out as a single frame.
template <typename Stream>
void limit(Stream& ws) {
  ws.read_message_max(kMaxMessageBytes);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.auto_fragment(false);
}

}  // namespace

// Members are destroyed in reverse order, so the stream goes before the TLS context it was built
// on. Keep them in this order.
struct WebSocketConnection::Impl {
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::variant<std::monostate, std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
};

WebSocketConnection::WebSocketConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocketConnection::WebSocketConnection(WebSocketConnection&&) noexcept = default;
WebSocketConnection& WebSocketConnection::operator=(WebSocketConnection&&) noexcept = default;
WebSocketConnection::~WebSocketConnection() = default;

// Taking the text by value keeps it in the coroutine frame, where the buffer stays valid until the
// write ends.
asio::awaitable<std::expected<void, std::string>> WebSocketConnection::send_text(std::string text) {
  beast::error_code ec;
  auto send = [&](auto& ws) -> asio::awaitable<void> {
    ws->text(true);
    auto [e, n] = co_await ws->async_write(asio::buffer(text), kNoThrow);
    ec = e;
  };
  if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&impl_->stream)) co_await send(*p);
  if (auto* t = std::get_if<std::unique_ptr<TlsStream>>(&impl_->stream)) co_await send(*t);
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<WsMessage, std::string>> WebSocketConnection::read() {
  beast::flat_buffer buffer;
  beast::error_code ec;
  bool text = true;
  auto receive = [&](auto& ws) -> asio::awaitable<void> {
    auto [e, n] = co_await ws->async_read(buffer, kNoThrow);
    ec = e;
    text = ws->got_text();
  };
  if (auto* p = std::get_if<std::unique_ptr<PlainStream>>(&impl_->stream)) co_await receive(*p);
  if (auto* t = std::get_if<std::unique_ptr<TlsStream>>(&impl_->stream)) co_await receive(*t);
  if (ec) co_return std::unexpected(ec.message());
  co_return WsMessage{text, beast::buffers_to_string(buffer.data())};
}

// Both views are last read before the first co_await, so the caller's strings must live until the
// coroutine starts running, but not until it ends.
asio::awaitable<std::expected<WebSocketConnection, std::string>> WebSocketClient::connect(
    std::string_view base_url, std::string_view path) {
  using Fail = std::unexpected<std::string>;
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) co_return Fail("invalid URL: " + parsed.error().message());
  boost::urls::url url(*parsed);
  const std::string scheme = url.scheme();
  const bool tls = scheme == "wss";
  if (!tls && scheme != "ws") co_return Fail("the scheme must be ws or wss");
  if (!tls && !common::clients::is_loopback_host(url))
    co_return Fail("plain ws is only allowed to loopback hosts");
  if (url.encoded_host().empty()) co_return Fail("the URL has no host");
  url.set_path(path);
  url.remove_query();
  url.remove_fragment();
  // The resolver needs an IPv6 address without brackets, while the Host header keeps them: a base
  // with [::1]:9000 resolves ::1 but sends [::1]:9000.
  std::string host = url.host_type() == boost::urls::host_type::ipv6
                         ? url.host_ipv6_address().to_string()
                         : std::string(url.host());
  const std::string port = url.has_port() ? std::string(url.port()) : (tls ? "443" : "80");
  std::string host_header = std::string(url.encoded_host_and_port());
  std::string target = std::string(url.encoded_path());

  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rerr, endpoints] = co_await resolver.async_resolve(host, port, kNoThrow);
  if (rerr) co_return Fail(rerr.message());
  // Only a name can resolve to something other than what was checked above; a literal address
  // comes back as itself.
  bool loopback_only = !tls && url.host_type() == boost::urls::host_type::name;

  auto impl = std::make_unique<WebSocketConnection::Impl>();
  std::optional<beast::tcp_stream> connected;
  // Stands as the reason when every address is skipped; otherwise the last failed attempt supplies
  // it.
  beast::error_code ec = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    // "localhost" may only lead to a loopback address over plain ws.
    if (loopback_only && !entry.endpoint().address().is_loopback()) continue;
    beast::tcp_stream attempt(executor);
    // The limit is per address: three that never answer can take 90 seconds.
    attempt.expires_after(std::chrono::seconds(30));
    auto [e] = co_await attempt.async_connect(entry.endpoint(), kNoThrow);
    ec = e;
    if (!ec) {
      attempt.expires_never();
      connected.emplace(std::move(attempt));
      break;
    }
  }
  if (!connected) co_return Fail(ec.message());
  beast::tcp_stream tcp_stream = std::move(*connected);

  if (!tls) {
    auto ws = std::make_unique<PlainStream>(std::move(tcp_stream));
    limit(*ws);
    auto [e] = co_await ws->async_handshake(host_header, target, kNoThrow);
    if (e) co_return Fail(e.message());
    impl->stream = std::move(ws);
    co_return WebSocketConnection(std::move(impl));
  }
  impl->tls.set_default_verify_paths();
  // Must come before the stream is built, because OpenSSL copies the verify mode from the context
  // into each new SSL object.
  impl->tls.set_verify_mode(asio::ssl::verify_peer);
  auto ws = std::make_unique<TlsStream>(std::move(tcp_stream), impl->tls);
  auto& ssl = ws->next_layer();
  if (url.host_type() == boost::urls::host_type::name &&
      !SSL_set_tlsext_host_name(ssl.native_handle(), host.c_str()))
    co_return Fail("cannot set the TLS server name");
  // Checking the chain alone would accept a valid certificate issued for another host; this also
  // ties the server's certificate to the host in the URL.
  ssl.set_verify_callback(asio::ssl::host_name_verification(host));
  beast::get_lowest_layer(*ws).expires_after(std::chrono::seconds(30));
  {
    auto [e] = co_await ssl.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (e) co_return Fail(e.message());
  }
  // The TCP deadline would otherwise run on into the web-socket phase, which has its own timeouts
  // from limit.
  beast::get_lowest_layer(*ws).expires_never();
  limit(*ws);
  auto [e] = co_await ws->async_handshake(host_header, target, kNoThrow);
  if (e) co_return Fail(e.message());
  impl->stream = std::move(ws);
  co_return WebSocketConnection(std::move(impl));
}

}  // namespace cli::core::web_socket
