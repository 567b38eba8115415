#pragma once
// A small client of the container engine's HTTP API, read-only: whole JSON answers (container
// lists, inspections), streams of JSON records (statistics) and the engine's log framing, over the
// engine's Unix socket or plain HTTP to a loopback host. One client serves the whole daemon; every
// call is its own request on the client's pooled connections.
//
//   auto client = DockerClient::connect("unix:///var/run/docker.sock");
//   auto list = co_await client->get_json("/containers/json", {{"all", "true"}});
//   auto logs = client->log_stream("/containers/web/logs", {{"follow", "true"}});
//   while (auto item = co_await logs.next()) { ... }   // nothing is sent before the first next()

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/json/reader.hpp"
#include "common/traits/error_table.hpp"

namespace common::clients {

enum class DockerClientErrorKind : std::uint8_t {
  Status,
  Json,
  Decode,
  Timeout,
  Transport,
  SocketNotFound,
  UnsupportedScheme,
  PlainHttpNotLoopback,
  InvalidContainerName,
  MalformedEndpoint,
  Engine,
  NotASocket,
  InvalidOption,
  NotSent,
};
std::span<const traits::ErrorRow<DockerClientErrorKind>> error_rows(DockerClientErrorKind);

class HttpsClientError;
class HttpsBodyError;
class DockerSplitError;

// The texts graph users see for an engine failure: "Docker responded with status code 404: No such
// container: web", "Failed to deserialize JSON: ...", "Timeout error", the transport's own text.
// The error that caused one (the transport's, the reader's) is kept as its source.
class DockerClientError final : public traits::TableError<DockerClientErrorKind> {
 public:
  // `message` is the engine's: its JSON "message", else the raw answer, else empty.
  static DockerClientError status(unsigned code, std::string message);
  // A body or record that is not the JSON expected: the reader's error, a streamed value past the
  // record bound, or the text of a record check.
  static DockerClientError json(json::Error error);
  static DockerClientError json(const DockerSplitError& error);
  static DockerClientError json(std::string check_text);
  // A body that ends too early or cannot be read: the decoder's or reader's message alone.
  static DockerClientError decode(std::string message);
  static DockerClientError decode(const HttpsBodyError& error);
  static DockerClientError decode(const DockerSplitError& error);
  static DockerClientError timeout();
  // The transport's own text.
  static DockerClientError transport(const HttpsClientError& error);
  // The engine's error sent inside a log stream, which goes on after it: its text as sent.
  static DockerClientError engine(const DockerSplitError& error);
  // The socket path is not there, or cannot be looked at (`error`, when there is one, says why).
  static DockerClientError socket_not_found(std::string path, std::error_code error = {});
  // The path is there but is no socket.
  static DockerClientError not_a_socket(std::string path);
  static DockerClientError unsupported_scheme(std::string endpoint);
  static DockerClientError plain_http_not_loopback(std::string endpoint);
  static DockerClientError invalid_container_name(std::string name);
  // A "tcp://" or "http://" endpoint that is not a bare host and port: `why` says what is wrong.
  static DockerClientError malformed_endpoint(std::string endpoint, std::string why);
  // Options no client can work with.
  static DockerClientError invalid_option(std::string why);
  // A request its caller gave up before sending it (no room to hold its connection, say): the
  // caller's reason, kept as the source, is the text.
  static DockerClientError not_sent(std::shared_ptr<const traits::Error> why);

  // The engine's status of a `Status` error, else 0.
  unsigned status_code() const { return status_; }

 private:
  using TableError::TableError;
  unsigned status_ = 0;
};

// Query parameters in the order they are sent; names and values are form-encoded by the client.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x+y": application/x-www-form-urlencoded pairs, unreserved characters kept as they are.
std::string form_encode(const QueryParams& params);

// The path of one container's resource, "/containers/<name>" + `suffix`. The name must be the
// engine's: an id, or a name of [a-zA-Z0-9][a-zA-Z0-9_.-]* with an optional leading "/" (dropped:
// the engine takes "/web" and "web" for the same container). Anything else is refused, so a name
// from a query can never make a different request.
std::expected<std::string, DockerClientError> container_path(std::string_view name,
                                                             std::string_view suffix);

struct DockerClientOptions {
  // Bound on the wait for an answer's head; a streamed body, once begun, has no bound.
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
  // Put before every request path.
  std::string version_prefix = "/v1.49";
  // A whole answer (a list, an inspection, an error body) larger than this is an error.
  std::size_t body_limit = 64 * 1024 * 1024;
  // A streamed JSON record larger than this is an error item and the stream ends.
  std::size_t record_limit = 64 * 1024 * 1024;
  // A log frame or raw output larger than this is delivered as several frames of at most this
  // size (an engine's error frame is cut to it). At least 1.
  std::size_t frame_limit = 1024 * 1024;
};

// Where a log frame came from: the engine's multiplexed stream types 0, 1 and 2, or the raw output
// of a container with a terminal.
enum class LogSource : std::uint8_t { Stdin, Stdout, Stderr, Console };

struct LogFrame {
  LogSource source = LogSource::Stdout;
  std::string payload;
};

class DockerClient;

// A pull-driven stream of one streamed request: the request is sent at the first `next`, and each
// `next` reads only as far as its item needs. A failed request is one error item, then the end.
// Dropping the stream drops the request and its connection.
template <typename Item>
class DockerStream {
 public:
  using Result = std::expected<Item, DockerClientError>;
  struct Impl;
  explicit DockerStream(std::unique_ptr<Impl> impl);
  DockerStream(DockerStream&&) noexcept;
  DockerStream& operator=(DockerStream&&) noexcept;
  ~DockerStream();

  // The next item, or nothing once the answer has ended.
  boost::asio::awaitable<std::optional<Result>> next();

 private:
  std::unique_ptr<Impl> impl_;
};

using DockerJsonStream = DockerStream<json::Value>;
using DockerLogStream = DockerStream<LogFrame>;

class DockerClient {
 public:
  // "unix:///path" (a socket that must exist now), or "tcp://host:port" / "http://host:port" to a
  // loopback host (port 2375 when none is given). Nothing is sent.
  static std::expected<DockerClient, DockerClientError> connect(std::string_view endpoint,
                                                                DockerClientOptions options = {});
  // The endpoint of DOCKER_HOST when it is set (an empty value included), else "unix://" +
  // `default_socket`.
  static std::expected<DockerClient, DockerClientError> from_env(
      std::string_view default_socket = "/var/run/docker.sock", DockerClientOptions options = {});

  DockerClient(DockerClient&&) noexcept;
  DockerClient& operator=(DockerClient&&) noexcept;
  ~DockerClient();

  // GET `path` (after the version prefix) and its whole answer decoded as JSON. No parameters at
  // all send no query string.
  boost::asio::awaitable<std::expected<json::Value, DockerClientError>> get_json(
      std::string path, std::optional<QueryParams> params = std::nullopt) const;
  // GET `path`; every JSON value of the answer is one item, in arrival order.
  DockerJsonStream json_stream(std::string path,
                               std::optional<QueryParams> params = std::nullopt) const;
  // GET `path`; the answer read as log frames (multiplexed or raw, as the engine sends them), each
  // of at most `frame_limit` bytes and never ending inside a UTF-8 character while the answer goes
  // on. Raw output is delivered as it arrives; an error frame of the engine is an error item, and
  // the stream goes on after it. With "timestamps" asked in `params`, a character cut between two
  // frames is made whole after the second frame's time stamp. When the answer has no content type
  // and its first bytes fit a frame head, `container_path` ("/containers/<name>/json"), when given,
  // is inspected once for the container's "Tty", which decides.
  DockerLogStream log_stream(std::string path, std::optional<QueryParams> params = std::nullopt,
                             std::string container_path = {}) const;

  const DockerClientOptions& options() const;
  // "unix:///path" or "http://host:port": where requests go.
  const std::string& endpoint() const;

  struct Impl;

 private:
  explicit DockerClient(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

}  // namespace common::clients
