/*
 * Sends HTTP/1.1 requests over TLS, plain TCP or a Unix socket and gives back responses whose
 * bodies are read part by part. request() checks URL and headers; exchange() then takes a pooled
 * connection or opens one, writes the request and reads the head. Connection and parser move into
 * the response, where next() pulls the body from them. Dropping a fully read response returns its
 * connection to the client's pool if it can be reused. The overall time-out covers request() up to
 * the head, while the inactivity bound covers single steps, body reads included. Failures travel
 * as text until the public functions wrap them in typed errors.
 */
#include "common/clients/https_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <mutex>
#include <tuple>

#include "common/traits/error.hpp"

namespace common::clients {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

namespace {

// With this token an awaited operation gives its error code as a value in a tuple instead of
// throwing. The try blocks in request() and next() are for what can still throw, such as
// set_option() or an allocation.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A body is read into a buffer that starts at kFirstChunk bytes and doubles each time a read fills
// it, up to kChunkSize: a stream that brings little (an Engine log, kept open for as long as its
// subscription) holds little.
constexpr std::size_t kFirstChunk = 4 * 1024;
constexpr std::size_t kChunkSize = 64 * 1024;
// Limit for one response head; the parser fails the read of a longer one, so a peer cannot make
// the connection's buffer grow without end before the body starts.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Pool settings: idle connections older than this are closed rather than reused, and at most this
// many idle connections are kept per origin.
constexpr auto kIdleLifetime = std::chrono::seconds(30);
constexpr std::size_t kMaxIdlePerOrigin = 8;
// A server may send a few informational answers before the real one, not an endless run of them.
constexpr int kMaxInterimAnswers = 8;

// 1xx answers other than 101 (which only follows an upgrade request, never sent here) are not
// final.
bool is_interim(unsigned status) { return status >= 100 && status < 200 && status != 101; }

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts are needed since tolower() is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Header names must be HTTP tokens. A colon, blank or line break in a name would change how the
// peer splits the head, and an empty name is refused as well.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Where a request goes, worked out once from its URL.
struct Target {
  bool tls = false;
  std::string host;  // decoded, without brackets
  std::string port;
  std::string host_header;
  std::string path;  // origin-form request target
  // Decides in open() how the certificate is matched: against an address, or against a host name
  // that is also sent to the server.
  bool ip_literal = false;
  // Plain http to "localhost": only loopback addresses of the name may be used.
  bool loopback_only = false;
  std::string origin;  // pool key
  // Set: the connection is to this Unix socket; host and port only name the Host header.
  std::string unix_socket;
};

// Turns a URL into the facts the connection needs, or into the text of the refusal. Nothing is
// looked up or connected here, so refuse_url() can use it as a pure check.
std::expected<Target, std::string> target_of(std::string_view url, std::string_view unix_socket) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("invalid URL: " + parsed.error().message());
  boost::urls::url_view u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return std::unexpected("unsupported URL scheme \"" + std::string(u.scheme()) + "\"");
  }
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected("URL has no host");
  // This comes before the Unix socket is considered, so a URL requested over such a socket must
  // also name a loopback host.
  if (!t.tls && !is_loopback_host(u)) {
    return std::unexpected("plain http is only allowed to loopback hosts; use https for \"" +
                           std::string(u.host()) + "\"");
  }
  // Addresses are written out again from their parsed form, so different spellings of one IPv6
  // address end up with the same pool key.
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.ip_literal = true;
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.ip_literal = true;
      break;
    case boost::urls::host_type::name:
      t.host = u.host();
      break;
    default:
      return std::unexpected("unsupported host in URL");
  }
  // A literal address has already been checked above. A name has not: "localhost" may resolve to
  // anything, so open() has to filter the results.
  t.loopback_only = !t.tls && u.host_type() == boost::urls::host_type::name;
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(u.encoded_host_and_port());
  // A request target may not be empty: a URL with no path and the query "a=1" gives "/?a=1". Path
  // and query stay percent-encoded as given, and a fragment is not sent.
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  // The default port is already filled in, so URLs with and without an explicit 443 share
  // connections. The bar separates the port from IPv6 hosts, which contain colons themselves.
  t.origin = std::string(t.tls ? "https://" : "http://") + t.host + "|" + t.port;
  if (!unix_socket.empty()) {
    if (t.tls) return std::unexpected("https cannot be requested over a Unix socket");
    t.unix_socket = std::string(unix_socket);
    // Replaces the key made from host and port: over a Unix socket only the path decides where the
    // connection leads, whatever the Host header says.
    t.origin = "unix:" + t.unix_socket;
  }
  return t;
}

// One connection of one of three kinds. open() fills exactly one of the optionals before handing
// it out, and the methods rely on that: with neither of the other two set, they dereference
// `plain`. The buffer belongs to the connection because it may hold bytes received but not yet
// parsed.
struct Connection {
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  std::optional<local::socket> unix_stream;
  beast::flat_buffer buffer;
  std::string origin;
  // Sockets belong to the io_context they were opened on; any strand of it may use them later.
  asio::execution_context* context = nullptr;
  // Set by Pool::put() and meaningful only while the connection lies in the pool.
  Clock::time_point idle_since{};

  bool is_open() const {
    if (unix_stream) return unix_stream->is_open();
    return tls ? tls->next_layer().is_open() : plain->is_open();
  }
  int native_handle() {
    if (unix_stream) return unix_stream->native_handle();
    return tls ? tls->next_layer().native_handle() : plain->native_handle();
  }

  // Still fit for another request: nothing is waiting to be read (a closed connection reads as
  // end-of-file, a confused server may have sent more).
  bool fit_for_reuse() {
    // Bytes that OpenSSL has already decrypted are no longer in the socket, so poll() would not
    // see them.
    if (tls && SSL_pending(tls->native_handle()) > 0) return false;
    if (!is_open()) return false;
    // A time-out of 0 makes poll() return at once. Only the result 0, no event at all, counts as
    // fit; readable data, a hang-up and a failed poll() rule the connection out.
    pollfd p{native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

// Starts nothing: the operation runs when the returned awaitable is awaited.
template <typename Op>
auto on_stream(Connection& conn, Op&& op) {
  // `op` must accept all three stream types and return the same type for each, which holds for
  // operations started with kTuple. What `op` captures by reference has to live until the
  // awaitable has finished.
  if (conn.tls) return op(*conn.tls);
  if (conn.unix_stream) return op(*conn.unix_stream);
  return op(*conn.plain);
}

struct Expired {
  bool fired = false;
};

asio::awaitable<Expired> expire_at(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(kTuple);
  // A wait that ends without an error means the deadline was reached; a cancelled timer reports an
  // error and leaves `fired` false.
  co_return Expired{!ec};
}

// Gives the moment at which a bound runs out. The result is empty when there is nothing to wait
// for, and callers then run without a timer.
std::optional<Clock::time_point> deadline_after(std::optional<std::chrono::nanoseconds> bound) {
  if (!bound) return std::nullopt;
  auto now = Clock::now();
  // A negative bound is treated as zero, so the deadline is the present moment.
  auto bounded = std::max(*bound, std::chrono::nanoseconds::zero());
  // A bound too large for the clock means no bound at all.
  if (bounded > Clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(bounded);
}

// Runs `op` until it completes or `bound` passes without completion; nothing means the bound won.
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op,
                                         std::optional<std::chrono::nanoseconds> bound) {
  auto deadline = deadline_after(bound);
  if (!deadline) co_return std::optional<T>(co_await std::move(op));
  using namespace asio::experimental::awaitable_operators;
  // The first side to complete cancels the other, and the result arrives only after both have
  // ended. Buffers used by `op` are therefore no longer in use when the caller goes on, but an
  // operation that ignores cancellation would hold the caller up.
  auto r = co_await (std::move(op) || expire_at(*deadline));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}

// Shared by the steps that can run out of time: lookup, connect, handshake, sending, and reading
// head or body. A bound of 300 ms reads "transfer stalled: no data received for 300ms".
std::string stalled(std::chrono::nanoseconds bound) {
  return "transfer stalled: no data received for " + format_duration(bound);
}

// The error code of a failed handshake says little about a rejected certificate, so the
// verification result is asked first; it has to be read while the stream still exists.
std::string handshake_failure(ssl::stream<tcp::socket>& stream,
                              const boost::system::error_code& ec) {
  long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) {
    return std::string("TLS handshake failed: certificate verify failed: ") +
           X509_verify_cert_error_string(verify);
  }
  return "TLS handshake failed: " + ec.message();
}

}  // namespace

struct HttpsConnector::Impl {
  // Empty for a connector without roots: such a client never speaks TLS.
  std::optional<ssl::context> tls;
};

// Asio reports failures here by exceptions; they are turned into a Request error so that callers
// have a single way to handle them.
std::expected<HttpsConnector, HttpsClientError> HttpsConnector::create() {
  try {
    auto impl = std::make_shared<Impl>();
    auto& context = impl->tls.emplace(ssl::context::tls_client);
    context.set_default_verify_paths();
    // An OpenSSL client does not check the server's certificate unless told to. Without this line
    // the host checks set up in open() would not stop a handshake.
    context.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    return HttpsConnector(std::move(impl));
  } catch (const std::exception& e) {
    return std::unexpected(
        HttpsClientError::request(std::string("TLS set-up failed: ") + e.what()));
  }
}

// Plain http to loopback and Unix sockets still work with such a connector. An https request fails
// in open(), after the TCP connection has been made.
std::expected<HttpsConnector, HttpsClientError> HttpsConnector::without_roots() {
  return HttpsConnector(std::make_shared<Impl>());
}

namespace {

// Idle connections of one client. A connection in use is owned by its exchange or response and is
// not listed here, so two requests cannot share one. The mutex guards the list, as requests may
// run on several threads.
class Pool {
 public:
  std::unique_ptr<Connection> take(const std::string& origin, asio::execution_context* context) {
    std::unique_ptr<Connection> found;
    // Declared outside the locked block, so the connections collected here are closed only after
    // the mutex has been released.
    std::vector<std::unique_ptr<Connection>> expired;
    {
      std::lock_guard lock(mutex_);
      auto now = Clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        Connection& c = **it;
        // Old connections of any origin are removed on this walk. There is no timer for it, so an
        // idle connection may stay open past its lifetime until the next take().
        if (now - c.idle_since > kIdleLifetime) {
          expired.push_back(std::move(*it));
          it = idle_.erase(it);
          continue;
        }
        // A socket works only with the io_context it was opened on, so the context has to match as
        // well as the origin. Connections are appended on return, so the one idle longest is tried
        // first.
        if (!found && c.origin == origin && c.context == context) {
          auto candidate = std::move(*it);
          it = idle_.erase(it);
          if (candidate->fit_for_reuse()) {
            found = std::move(candidate);
          } else {
            expired.push_back(std::move(candidate));
          }
          // The walk goes on after a match so that the remaining entries are still checked for
          // age; an unfit candidate just lets the search continue.
          continue;
        }
        ++it;
      }
    }
    return found;
  }

  void put(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mutex_);
    auto same = std::count_if(idle_.begin(), idle_.end(),
                              [&](const auto& i) { return i->origin == c->origin; });
    // Returning without storing destroys the connection and so closes it. The count is per origin,
    // across contexts.
    if (static_cast<std::size_t>(same) >= kMaxIdlePerOrigin) return;
    c->idle_since = Clock::now();
    idle_.push_back(std::move(c));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace

// Held by shared pointer: request() and exchange() keep their own reference, so pool, connector
// and bounds last until a running request has ended, even if the client object is gone.
struct HttpsClient::Impl {
  std::shared_ptr<HttpsConnector::Impl> connector;
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<std::chrono::nanoseconds> inactivity;
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();
};

// A response owns its connection alone until it is destroyed; `failure`, once set, is final and
// also keeps the connection out of the pool.
struct HttpsResponse::Impl {
  std::unique_ptr<Connection> conn;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
  // Weak, so a response that outlives its client does not keep the pool alive; its connection is
  // then closed instead of returned.
  std::weak_ptr<Pool> pool;
  std::optional<std::chrono::nanoseconds> inactivity;
  unsigned status = 0;
  std::vector<Header> headers;
  // Number of fields in the head. The parser adds trailers to the same container, so a higher
  // count after the body means that trailers came.
  std::size_t header_fields = 0;
  std::vector<char> chunk;
  bool trailers_reported = false;
  std::optional<std::string> failure;

  ~Impl() {
    // Only a message read to its end on a connection the server keeps open can be followed by
    // another. If the caller drops a response halfway, the connection is closed rather than the
    // rest being read.
    if (!conn || !parser || failure || !parser->is_done() || !parser->keep_alive()) return;
    // Bytes past the end of this message would be taken for the next answer.
    if (conn->buffer.size() != 0) return;
    if (auto p = pool.lock()) p->put(std::move(conn));
  }

  std::size_t field_count() const {
    const auto& m = parser->get();
    return static_cast<std::size_t>(std::distance(m.begin(), m.end()));
  }
};

namespace {

// The outcome of one exchange up to the response head; default-constructible so it can race a
// timer.
struct Exchange {
  // A null response means failure, with the reason in `error`.
  std::unique_ptr<HttpsResponse::Impl> response;
  std::string error;
};

Exchange fail(std::string error) { return Exchange{nullptr, std::move(error)}; }

using Resolved = std::tuple<boost::system::error_code, tcp::resolver::results_type>;

// The lookup runs getaddrinfo on Asio's resolver thread, which no cancellation can interrupt: a
// stalled DNS server would hold a request past its time-out, and an aborted task, until the lookup
// gave up on its own. So the lookup is left to finish by itself, holding its own state, and the
// caller waits for its answer on a channel, which it can stop waiting on at any time.
asio::awaitable<Resolved> resolve(std::string host, std::string port) {
  using Answer = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                             tcp::resolver::results_type)>;
  struct Lookup {
    // The channel holds one answer, so the lookup can deliver it even when the caller is not
    // waiting at that moment.
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), answer(ex, 1) {}
    tcp::resolver resolver;
    Answer answer;
  };
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  // The handler holds the shared pointer, which keeps resolver and channel alive after the caller
  // has left. An answer nobody collects goes away with them.
  lookup->resolver.async_resolve(
      host, port,
      [lookup](const boost::system::error_code& ec, tcp::resolver::results_type results) {
        lookup->answer.try_send(ec, std::move(results));
      });
  auto [ec, results] = co_await lookup->answer.async_receive(kTuple);
  // Given up on: a lookup still queued behind a stalled one need not run at all.
  if (ec == asio::experimental::error::channel_cancelled) lookup->resolver.cancel();
  co_return Resolved{ec, std::move(results)};
}

// Opens and, for https, secures a connection to the target. The references must stay valid until
// the coroutine ends, which holds because exchange() awaits it directly. `context` is left null in
// the result and filled in by the caller.
asio::awaitable<std::expected<std::unique_ptr<Connection>, std::string>> open(
    const Target& t, std::optional<ssl::context>& context,
    std::optional<std::chrono::nanoseconds> inactivity) {
  auto ex = co_await asio::this_coro::executor;
  if (!t.unix_socket.empty()) {
    local::socket socket(ex);
    auto connect = socket.async_connect(local::endpoint(t.unix_socket), kTuple);
    auto connected = co_await within(std::move(connect), inactivity);
    // within() returns nothing only when a bound was set, so dereferencing `inactivity` is valid
    // here and in the other checks of this kind.
    if (!connected) co_return std::unexpected(stalled(*inactivity));
    if (auto& [cec] = *connected; cec) {
      co_return std::unexpected("failed to connect to the socket " + t.unix_socket + ": " +
                                cec.message());
    }
    auto conn = std::make_unique<Connection>();
    conn->origin = t.origin;
    conn->unix_stream.emplace(std::move(socket));
    co_return conn;
  }
  auto resolved = co_await within(resolve(t.host, t.port), inactivity);
  if (!resolved) co_return std::unexpected(stalled(*inactivity));
  auto& [rec, results] = *resolved;
  if (rec) co_return std::unexpected("failed to resolve \"" + t.host + "\": " + rec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) {
    // If "localhost" resolves to one loopback address and one other, only the first is kept; if
    // none is left, the request fails instead of sending plain http elsewhere.
    if (!t.loopback_only || entry.endpoint().address().is_loopback()) {
      endpoints.push_back(entry.endpoint());
    }
  }
  if (endpoints.empty()) {
    co_return std::unexpected("\"" + t.host + "\" has no loopback address for plain http");
  }

  tcp::socket socket(ex);
  // Tries the endpoints in order until one accepts. The inactivity bound covers the whole series,
  // not each attempt.
  auto connect = asio::async_connect(socket, endpoints, kTuple);
  auto connected = co_await within(std::move(connect), inactivity);
  if (!connected) co_return std::unexpected(stalled(*inactivity));
  if (auto& [cec, endpoint] = *connected; cec) {
    co_return std::unexpected("failed to connect to " + t.host + ":" + t.port + ": " +
                              cec.message());
  }
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  socket.set_option(tcp::no_delay(true));

  auto conn = std::make_unique<Connection>();
  conn->origin = t.origin;
  if (!t.tls) {
    conn->plain.emplace(std::move(socket));
    co_return conn;
  }
  if (!context) co_return std::unexpected("this client does not speak TLS");
  conn->tls.emplace(std::move(socket), *context);
  SSL* handle = conn->tls->native_handle();
  // Must be set before the handshake. A valid chain alone shows only that some known authority
  // signed the certificate; this ties it to the host that was asked for. For an address no server
  // name is sent, as that extension carries only host names.
  if (t.ip_literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), t.host.c_str()) != 1) {
      co_return std::unexpected("cannot verify the address " + t.host);
    }
  } else if (SSL_set_tlsext_host_name(handle, t.host.c_str()) != 1 ||
             SSL_set1_host(handle, t.host.c_str()) != 1) {
    co_return std::unexpected("cannot verify the host name " + t.host);
  }
  auto handshake = conn->tls->async_handshake(ssl::stream_base::client, kTuple);
  auto shaken = co_await within(std::move(handshake), inactivity);
  if (!shaken) co_return std::unexpected(stalled(*inactivity));
  if (auto& [hec] = *shaken; hec) co_return std::unexpected(handshake_failure(*conn->tls, hec));
  co_return conn;
}

http::verb verb_of(Method m) {
  switch (m) {
    case Method::Get:
      return http::verb::get;
    case Method::Post:
      return http::verb::post;
    case Method::Put:
      return http::verb::put;
    case Method::Delete:
      return http::verb::delete_;
  }
  // Reached only by a value outside the enumeration; the switch names the four methods and has no
  // default.
  return http::verb::get;
}

// The parameters are taken by value so that the coroutine owns them across its suspensions.
asio::awaitable<Exchange> exchange(std::shared_ptr<HttpsClient::Impl> client, Target t,
                                   HttpsRequest req) {
  auto ex = co_await asio::this_coro::executor;
  auto inactivity = client->inactivity;
  auto* context = &asio::query(ex, asio::execution::context);
  auto conn = client->pool->take(t.origin, context);
  if (!conn) {
    auto opened = co_await open(t, client->connector->tls, inactivity);
    if (!opened) co_return fail(std::move(opened.error()));
    conn = std::move(*opened);
    // Needed for reuse: take() compares this pointer, and a connection without it would not be
    // found again.
    conn->context = context;
  }

  http::request<http::string_body> message{verb_of(req.method), t.path, 11};
  message.set(http::field::host, t.host_header);
  // insert() adds a field beside others of the same name, so a header the caller lists twice is
  // sent twice.
  for (auto& [name, value] : req.headers) message.insert(name, value);
  message.body() = std::move(req.body);
  // Sets Content-Length from the body, so it has to follow the assignment of the body. An empty
  // POST or PUT announces 0.
  message.prepare_payload();

  auto write =
      on_stream(*conn, [&](auto& stream) { return http::async_write(stream, message, kTuple); });
  auto written = co_await within(std::move(write), inactivity);
  if (!written) co_return fail(stalled(*inactivity));
  // The request is not sent a second time, even when a pooled connection turns out to have been
  // closed since it was checked.
  if (auto& [wec, n] = *written; wec)
    co_return fail("failed to send the request: " + wec.message());

  // Informational answers (100 Continue, 103 Early Hints) may precede the real one unasked; each
  // is a head without a body, read and dropped so the next head is the final answer's.
  std::unique_ptr<http::response_parser<http::buffer_body>> parser;
  for (int interim = 0;; ++interim) {
    // Eight informational answers followed by the real one still pass: `interim` is 8 when the
    // ninth head is read. If that one is informational too, the next round stops here.
    if (interim > kMaxInterimAnswers) co_return fail("too many informational answers");
    // A parser handles one message, so each head gets a new one. The connection's buffer is kept,
    // as it may already hold the start of the next head.
    parser = std::make_unique<http::response_parser<http::buffer_body>>();
    parser->header_limit(kHeaderLimit);
    // Callers bound what they keep themselves; a download is as long as the artifact.
    parser->body_limit(boost::none);
    auto read_head = on_stream(*conn, [&](auto& stream) {
      return http::async_read_header(stream, conn->buffer, *parser, kTuple);
    });
    auto head = co_await within(std::move(read_head), inactivity);
    if (!head) co_return fail(stalled(*inactivity));
    if (auto& [hec, n] = *head; hec) {
      co_return fail("failed to read the response head: " + hec.message());
    }
    if (!is_interim(parser->get().result_int())) break;
  }

  auto response = std::make_unique<HttpsResponse::Impl>();
  response->status = parser->get().result_int();
  // Copied out of the parser now, so headers() keeps showing the head alone when trailers are
  // added to the parser's fields later.
  for (const auto& field : parser->get()) {
    response->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response->conn = std::move(conn);
  response->parser = std::move(parser);
  // Has to be counted before any body is read; later the number could include trailers.
  response->header_fields = response->field_count();
  response->pool = client->pool;
  response->inactivity = inactivity;
  co_return Exchange{std::move(response), {}};
}

}  // namespace

// ---- errors and helpers ----

std::string format_duration(std::chrono::nanoseconds d) {
  struct Unit {
    std::int64_t scale;
    const char* suffix;
    int digits;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "µs", 3}, {1, "ns", 0}};
  std::int64_t n = std::max<std::int64_t>(d.count(), 0);
  for (const auto& unit : kUnits) {
    // The rows run from large to small. The last one, with scale 1, is taken for whatever is left,
    // so zero becomes "0ns".
    if (n < unit.scale && unit.scale != 1) continue;
    std::string out = std::to_string(n / unit.scale);
    if (auto frac = n % unit.scale; frac != 0) {
      std::string digits = std::to_string(frac);
      // The remainder loses its leading zeros as a number and gets them back here: 1050 ms leaves
      // 50000000, padded to "050000000" and then cut to "05", which gives "1.05s".
      digits.insert(0, static_cast<std::size_t>(unit.digits) - digits.size(), '0');
      digits.erase(digits.find_last_not_of('0') + 1);
      out += "." + digits;
    }
    return out + unit.suffix;
  }
  return "0ns";
}

namespace {
constexpr traits::ErrorRow<HttpsClientErrorKind> kHttpsErrorRows[] = {
    {HttpsClientErrorKind::Timeout, "Timeout", "HTTPS Request Timeout Exceeded: {}"},
    {HttpsClientErrorKind::Request, "Request", "HTTPS Request Error: {}."},
};
static_assert(traits::error_table_ok(kHttpsErrorRows));
}  // namespace

// The argument's value is not used; its type selects the table among the overloads.
std::span<const traits::ErrorRow<HttpsClientErrorKind>> error_rows(HttpsClientErrorKind) {
  return kHttpsErrorRows;
}

namespace {
constexpr traits::ErrorRow<HttpsBodyErrorKind> kHttpsBodyErrorRows[] = {
    {HttpsBodyErrorKind::BodyRead, "BodyRead", "Failed to read the response body: {}"},
};
static_assert(traits::error_table_ok(kHttpsBodyErrorRows));
}  // namespace

std::span<const traits::ErrorRow<HttpsBodyErrorKind>> error_rows(HttpsBodyErrorKind) {
  return kHttpsBodyErrorRows;
}

HttpsClientError HttpsClientError::timed_out(std::chrono::nanoseconds bound) {
  const std::string text = format_duration(bound);
  return HttpsClientError(Kind::Timeout, {traits::ErrorArg(text, text)});
}

HttpsClientError HttpsClientError::request(std::string detail) {
  return HttpsClientError(Kind::Request, {std::move(detail)});
}

// Only a Request error carries a text of its own; a time-out gives an empty string.
std::string HttpsClientError::detail() const {
  return kind() == Kind::Request && !args().empty() ? args().front().display() : std::string();
}

// Uses the same check as request(), so a URL accepted here is not refused there for its form or
// host, unless a Unix socket is added. Nothing means accepted.
std::optional<std::string> refuse_url(std::string_view url) {
  auto t = target_of(url, {});
  if (!t) return t.error();
  return std::nullopt;
}

// Carriage return and line feed are refused because they would end the header line and let the
// rest of the value pass as further headers. Tabs, bytes above 0x7f and an empty value are
// allowed.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// ---- HttpsResponse ----

HttpsResponse::HttpsResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type. A response that has been moved from must not be
// asked for anything; the methods use impl_ unchecked.
HttpsResponse::HttpsResponse(HttpsResponse&&) noexcept = default;
HttpsResponse& HttpsResponse::operator=(HttpsResponse&&) noexcept = default;
HttpsResponse::~HttpsResponse() = default;

unsigned HttpsResponse::status() const { return impl_->status; }

// Counts capacity, not content: the memory this response occupies for its body at the moment,
// including the connection's read buffer.
std::size_t HttpsResponse::held_for_body() const {
  return impl_->chunk.capacity() + (impl_->conn ? impl_->conn->buffer.capacity() : 0);
}

const std::vector<Header>& HttpsResponse::headers() const { return impl_->headers; }

// Returns the first match, ignoring case. The view points into this response and lasts no longer
// than it.
std::optional<std::string_view> HttpsResponse::header(std::string_view name) const {
  for (const auto& [n, v] : impl_->headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Gives the next part of the body: data as it arrives, then the trailers once if there were any,
// then the end, which is repeated on further calls. After a failure each call returns that same
// failure without touching the connection.
asio::awaitable<std::expected<BodyPart, HttpsBodyError>> HttpsResponse::next() {
  Impl& s = *impl_;
  if (s.failure) co_return std::unexpected(HttpsBodyError::body_read(*s.failure));
  try {
    while (true) {
      if (s.parser->is_done()) {
        if (!s.trailers_reported && s.field_count() > s.header_fields) {
          s.trailers_reported = true;
          co_return BodyPart{BodyPart::Kind::Trailers, {}};
        }
        co_return BodyPart{BodyPart::Kind::End, {}};
      }
      if (s.chunk.empty()) s.chunk.resize(kFirstChunk);
      // The parser writes straight into `chunk` and, as it does, moves the pointer forward and
      // lowers the size to the room left.
      auto& body = s.parser->get().body();
      body.data = s.chunk.data();
      body.size = s.chunk.size();
      auto& conn = *s.conn;
      // The parser reads from the socket into the connection's buffer only as much as that buffer
      // has room for, and after the head it is small (512 bytes a read). Room for a whole chunk
      // lets one read take all that the socket or a TLS record holds.
      if (conn.buffer.capacity() - conn.buffer.size() < s.chunk.size()) {
        conn.buffer.reserve(conn.buffer.size() + s.chunk.size());
      }
      auto read_some = on_stream(conn, [&](auto& stream) {
        return http::async_read_some(stream, conn.buffer, *s.parser, kTuple);
      });
      auto read = co_await within(std::move(read_some), s.inactivity);
      if (!read) {
        // The read was cancelled in the middle, so the stream cannot be continued; recording the
        // failure stops later reads and keeps the connection out of the pool.
        s.failure = stalled(*s.inactivity);
        co_return std::unexpected(HttpsBodyError::body_read(*s.failure));
      }
      auto [ec, n] = *read;
      // need_buffer only says that the chunk is full. A connection that closes before the
      // announced length is an error here, while for a body without framing the close completes
      // the message.
      if (ec && ec != http::error::need_buffer) {
        s.failure = "failed to read the response body: " + ec.message();
        co_return std::unexpected(HttpsBodyError::body_read(*s.failure));
      }
      // With a chunk of 4096 bytes and 1096 left free, 3000 bytes were received.
      std::size_t got = s.chunk.size() - body.size;
      // The parser must not keep a pointer into `chunk`, which may be reallocated below.
      body.data = nullptr;
      body.size = 0;
      // A read may bring framing only, such as the closing chunk of a chunked body. The loop then
      // checks is_done() again instead of returning an empty part.
      if (got == 0) continue;
      BodyPart part{BodyPart::Kind::Data, std::string(s.chunk.data(), got)};
      // Grows only after the data has been copied, since resize() may move it. Full reads take the
      // chunk from 4 KiB through 8, 16 and 32 to 64 KiB, where it stays.
      if (got == s.chunk.size()) s.chunk.resize(std::min(2 * s.chunk.size(), kChunkSize));
      co_return part;
    }
  } catch (const std::exception& e) {
    s.failure = std::string("failed to read the response body: ") + e.what();
  }
  co_return std::unexpected(HttpsBodyError::body_read(*s.failure));
}

asio::awaitable<std::expected<std::string, HttpsBodyError>> HttpsResponse::read_to_end(
    std::size_t limit) {
  // Records the failure as well as returning it, so next() gives the same error afterwards and the
  // half-read connection is closed.
  auto too_long = [&] {
    impl_->failure = "response body exceeds the limit of " + std::to_string(limit) + " bytes";
    return std::unexpected(HttpsBodyError::body_read(*impl_->failure));
  };
  // A body announced as too long is refused before any of it is read. One without a length is
  // caught by the running check below.
  if (auto announced = impl_->parser->content_length(); announced && *announced > limit) {
    co_return too_long();
  }
  std::string out;
  while (true) {
    auto part = co_await next();
    if (!part) co_return std::unexpected(part.error());
    if (part->kind == BodyPart::Kind::End) co_return out;
    if (part->kind != BodyPart::Kind::Data) continue;
    // `out` never exceeds the limit, so the subtraction cannot wrap, whereas adding the sizes
    // could. With a limit of 10 and 8 bytes held, 2 more are accepted and 3 are refused.
    if (part->data.size() > limit - out.size()) co_return too_long();
    out += part->data;
  }
}

// ---- HttpsClient ----

HttpsClient::HttpsClient(HttpsConnector connector, std::optional<std::chrono::nanoseconds> timeout,
                         std::optional<std::chrono::nanoseconds> inactivity_timeout)
    : impl_(std::make_shared<Impl>()) {
  impl_->connector = connector.impl();
  impl_->timeout = timeout;
  impl_->inactivity = inactivity_timeout;
}

HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;
HttpsClient::~HttpsClient() = default;

const std::optional<std::chrono::nanoseconds>& HttpsClient::timeout() const {
  return impl_->timeout;
}

asio::awaitable<std::expected<HttpsResponse, HttpsClientError>> HttpsClient::request(
    HttpsRequest req) const {
  // A copy of the pointer, so the request can finish even if the client is destroyed while this
  // coroutine is suspended.
  auto client = impl_;
  auto target = target_of(req.url, req.unix_socket);
  if (!target) co_return std::unexpected(HttpsClientError::request(std::move(target.error())));
  // Checked before a connection is opened or taken from the pool, so a bad header costs no
  // traffic.
  for (const auto& [name, value] : req.headers) {
    if (!is_token(name) || !is_valid_header_value(value)) {
      co_return std::unexpected(
          HttpsClientError::request("invalid value for the header \"" + name + "\""));
    }
  }

  Exchange result;
  try {
    // Starts before the connection is opened, so lookup, connect and handshake count towards the
    // time-out. Reading the body later is bounded only by inactivity.
    auto deadline = deadline_after(client->timeout);
    if (!deadline) {
      result = co_await exchange(client, std::move(*target), std::move(req));
    } else {
      using namespace asio::experimental::awaitable_operators;
      auto work = exchange(client, std::move(*target), std::move(req));
      auto raced = co_await (std::move(work) || expire_at(*deadline));
      if (raced.index() == 0) {
        result = std::move(std::get<0>(raced));
      } else if (std::get<1>(raced).fired) {
        co_return std::unexpected(HttpsClientError::timed_out(*client->timeout));
      } else {
        result = fail("the request was cancelled");
      }
    }
  } catch (const std::exception& e) {
    // Exceptions from the exchange become an ordinary Request error, so callers need not catch
    // them.
    result = fail(e.what());
  }
  if (!result.response)
    co_return std::unexpected(HttpsClientError::request(std::move(result.error)));
  co_return HttpsResponse(std::move(result.response));
}

bool is_loopback_host(boost::urls::url_view u) {
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      return u.host_ipv4_address().is_loopback();
    case boost::urls::host_type::ipv6:
      return u.host_ipv6_address().is_loopback();
    // Only the name "localhost", in any letter case, counts, and no lookup is made here. open()
    // later checks the addresses it resolves to.
    case boost::urls::host_type::name:
      return iequals(u.host(), "localhost");
    default:
      return false;
  }
}

}  // namespace common::clients

// Checked by the compiler, so a change that makes the client's error type miss the ErrorText
// concept stops the build here.
static_assert(common::traits::ErrorText<common::clients::HttpsClientError>);
