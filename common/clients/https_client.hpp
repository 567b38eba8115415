#pragma once
// The HTTP/1.1 transport under every client that talks to the API server, downloads artifacts or
// asks a local service over its Unix socket: TLS verified against the system's roots (chain and
// host name), plain http only to loopback hosts or over a Unix socket, pooled keep-alive
// connections, an optional bound on the wait for a response head and an optional bound on
// inactivity. A response is handed back with its body still unread.
//
// Clients and responses must be destroyed before the io_context their requests ran on.

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/traits/error_table.hpp"

namespace common::clients {

// "15s", "1.5s", "250ms", "12µs", "7ns": the largest unit that keeps the value at least one, with
// no trailing zeros.
std::string format_duration(std::chrono::nanoseconds d);

enum class HttpsClientErrorKind : std::uint8_t { Timeout, Request };
std::span<const traits::ErrorRow<HttpsClientErrorKind>> error_rows(HttpsClientErrorKind);

// "HTTPS Request Timeout Exceeded: 15s" or "HTTPS Request Error: <detail>."; debug() is
// "Timeout(15s)" or "Request(\"<detail>\")".
class HttpsClientError final : public traits::TableError<HttpsClientErrorKind> {
 public:
  // `bound` is the bound that was exceeded.
  static HttpsClientError timed_out(std::chrono::nanoseconds bound);
  // `detail` is the transport's own text.
  static HttpsClientError request(std::string detail);

  // The transport's text of a Request error; empty for a timeout.
  std::string detail() const;

 private:
  using TableError::TableError;
};

// The TLS configuration shared by every connection of the clients built from it: roots from the
// system store (so SSL_CERT_FILE and SSL_CERT_DIR apply), peer and host-name verification on.
// Cheap to copy; copies share one TLS context.
class HttpsConnector {
 public:
  static std::expected<HttpsConnector, HttpsClientError> create();
  // For clients that only speak plain http to a local socket or loopback: no TLS context at all,
  // so an https URL fails before any connection.
  static std::expected<HttpsConnector, HttpsClientError> without_roots();

  struct Impl;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  explicit HttpsConnector(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

using Header = std::pair<std::string, std::string>;

enum class Method { Get, Post, Put, Delete };

struct HttpsRequest {
  Method method = Method::Get;
  std::string url;  // absolute http or https URL
  std::vector<Header> headers;
  std::string body;
  // When set, the request goes over this Unix socket instead of a network connection; the URL must
  // then be plain http and gives only the Host header and the request target.
  std::string unix_socket;
};

// Why `url` may not be requested (not an absolute URL, a scheme other than http or https, plain
// http to a host that is not loopback), or nothing when it may.
std::optional<std::string> refuse_url(std::string_view url);

// A loopback address literal, or the name "localhost": the hosts plain http and ws may reach.
bool is_loopback_host(boost::urls::url_view url);

// A header value may not hold CR, LF, NUL or any other control character except horizontal tab:
// those would let a token split the request.
bool is_valid_header_value(std::string_view value);

// One step of reading a body: some bytes, the trailer fields of a chunked body, or its end.
struct BodyPart {
  enum class Kind { Data, Trailers, End };
  Kind kind = Kind::End;
  std::string data;
};

enum class HttpsBodyErrorKind : std::uint8_t { BodyRead };
std::span<const traits::ErrorRow<HttpsBodyErrorKind>> error_rows(HttpsBodyErrorKind);

// A body that could not be read to its end (connection reset, cut off, over its limit):
// "Failed to read the response body: <detail>"; debug() is "BodyRead(\"<detail>\")".
class HttpsBodyError final : public traits::TableError<HttpsBodyErrorKind> {
 public:
  static HttpsBodyError body_read(std::string detail) {
    return HttpsBodyError(Kind::BodyRead, {std::move(detail)});
  }
  // The transport's own text.
  const std::string& detail() const { return args().front().display(); }

 private:
  using TableError::TableError;
};

class HttpsResponse {
 public:
  struct Impl;
  explicit HttpsResponse(std::unique_ptr<Impl> impl);
  HttpsResponse(HttpsResponse&&) noexcept;
  HttpsResponse& operator=(HttpsResponse&&) noexcept;
  ~HttpsResponse();

  unsigned status() const;
  // Header fields in the order they arrived.
  const std::vector<Header>& headers() const;
  // The first value of a header, name compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body, never reading ahead. After End every call yields End again.
  boost::asio::awaitable<std::expected<BodyPart, HttpsBodyError>> next();
  // The whole body, refused once it would exceed `limit` bytes. Trailer fields are skipped.
  boost::asio::awaitable<std::expected<std::string, HttpsBodyError>> read_to_end(std::size_t limit);

 private:
  friend struct HttpsResponseTestPeer;
  // The bytes held to read the body into.
  std::size_t held_for_body() const;

  std::unique_ptr<Impl> impl_;
};

class HttpsClient {
 public:
  // `timeout` bounds the wait for the response head (resolution, connection, handshake, sending,
  // the head itself); `inactivity_timeout` bounds every single network step, the body reads
  // included, so a stalled transfer ends instead of waiting for ever.
  HttpsClient(HttpsConnector connector, std::optional<std::chrono::nanoseconds> timeout,
              std::optional<std::chrono::nanoseconds> inactivity_timeout = std::nullopt);
  HttpsClient(HttpsClient&&) noexcept;
  HttpsClient& operator=(HttpsClient&&) noexcept;
  ~HttpsClient();

  const std::optional<std::chrono::nanoseconds>& timeout() const;

  // Every status is a success here; callers judge statuses. Several tasks may call it at once.
  boost::asio::awaitable<std::expected<HttpsResponse, HttpsClientError>> request(
      HttpsRequest req) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace common::clients
