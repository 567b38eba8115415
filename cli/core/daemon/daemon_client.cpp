/*
 * Talks to the daemon in HTTP over Unix domain sockets. DaemonClient turns each operation into a
 * method, a path and sometimes a JSON body; HttpWrapper picks the user or the root socket, and
 * make_request carries out one exchange on a fresh connection. Changes go through the root socket,
 * plain reads through the user one. Only transport failures are errors, so callers must look at
 * the status of a Response themselves.
 */
#include "cli/core/daemon/daemon_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/json/writer.hpp"

namespace cli::core::daemon {

constexpr common::traits::ErrorRow<HttpWrapperErrorKind> kHttpWrapperRows[] = {
    {HttpWrapperErrorKind::Connect, "Connect", "{}"},
    {HttpWrapperErrorKind::Http, "Http", "{}"},
};
static_assert(common::traits::error_table_ok(kHttpWrapperRows));
std::span<const common::traits::ErrorRow<HttpWrapperErrorKind>> error_rows(HttpWrapperErrorKind) {
  return kHttpWrapperRows;
}
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;
using Stream = boost::beast::basic_stream<local>;
// Makes each operation hand back its error code as a value instead of throwing, so every step can
// name its own failure.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

http::verb verb(Method method) {
  switch (method) {
    case Method::Get:
      return http::verb::get;
    case Method::Post:
      return http::verb::post;
    case Method::Delete:
      return http::verb::delete_;
  }
  // Reached only by a value outside the enum; leaving out a default lets the compiler warn when a
  // method is added.
  return http::verb::get;
}

// The HTTP layer's texts are terse ("partial message"); say what it means for the user.
std::string describe_read_error(const boost::system::error_code& ec) {
  // Here the connection closed before the answer began; once part of it has arrived, a close shows
  // up as partial_message.
  if (ec == http::error::end_of_stream || ec == asio::error::eof)
    return "the daemon closed the connection before answering";
  if (ec == http::error::partial_message) return "the answer was cut off before its end";
  if (ec == http::error::body_limit) return "the answer is larger than the client accepts";
  return "malformed answer (" + ec.message() + ")";
}

}  // namespace

asio::awaitable<Result> HttpWrapper::request(Method method, std::string target,
                                             std::optional<std::string> body) const {
  co_return co_await make_request(user_socket_, method, std::move(target), std::move(body),
                                  timeout_);
}

asio::awaitable<Result> HttpWrapper::request_privileged(Method method, std::string target,
                                                        std::optional<std::string> body) const {
  co_return co_await make_request(root_socket_, method, std::move(target), std::move(body),
                                  timeout_);
}

// The connection serves this one exchange and closes when stream goes out of scope. The socket
// path is a reference to a member of the wrapper, so the wrapper must live until the call
// finishes.
asio::awaitable<Result> HttpWrapper::make_request(const std::filesystem::path& socket,
                                                  Method method, std::string target,
                                                  std::optional<std::string> body,
                                                  std::chrono::milliseconds timeout) {
  Stream stream(co_await asio::this_coro::executor);
  // One deadline for the whole exchange, connect to last byte.
  stream.expires_after(timeout);
  // A timeout replaces the step's own text, whether it struck while sending or reading: 5000 ms
  // reads as 5 s, 1500 ms stays 1500 ms.
  const auto failed = [timeout, &socket](const boost::system::error_code& ec, std::string text) {
    if (ec == boost::beast::error::timeout)
      text = "the daemon did not answer within " +
             (timeout.count() % 1000 == 0 ? std::to_string(timeout.count() / 1000) + " s"
                                          : std::to_string(timeout.count()) + " ms");
    return std::unexpected(HttpWrapperError(HttpWrapperError::Kind::Http, std::move(text), socket));
  };
  {
    auto [ec] = co_await stream.async_connect(local::endpoint(socket.native()), kTuple);
    if (ec) {
      // A failed connect has its own kind, so a caller can tell an unreachable daemon from a
      // broken exchange.
      co_return std::unexpected(
          HttpWrapperError(HttpWrapperError::Kind::Connect, ec.message(), socket));
    }
  }
  http::request<http::string_body> request(verb(method), target, 11);
  // HTTP/1.1 demands a Host field; a socket path has no host name, so a fixed one is sent.
  request.set(http::field::host, "localhost");
  request.set(http::field::connection, "close");
  request.body() = body.value_or(std::string());
  // Derives Content-Length from the body, so it must come after the body is set. A POST without a
  // body, such as start, gets a length of 0.
  request.prepare_payload();
  {
    auto [ec, n] = co_await http::async_write(stream, request, kTuple);
    if (ec) co_return failed(ec, "the request could not be sent (" + ec.message() + ")");
  }
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Must be set before the read, which stops with body_limit once an answer goes past it.
  parser.body_limit(kMaxAnswerBytes);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (ec) co_return failed(ec, describe_read_error(ec));
  auto response = parser.release();
  // The status is passed on unjudged: a 404 or 500 is a Response here, not an error.
  co_return Response{response.result_int(), std::move(response.body())};
}

// Percent-encodes a key so that it stays a single path segment: a/b becomes a%2Fb instead of
// adding a level to the path.
std::string encode_segment(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  // Unsigned, because a negative char would index kHex out of range. The byte 0xC3 splits into 12
  // and 3 and becomes %C3.
  for (unsigned char c : key) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string DaemonClient::add_body(const std::string& blob_desc,
                                   const common::objects::blob::AddBlobOptions& options) {
  common::json::Writer w;
  w.begin_object().field("blob_desc", blob_desc).key("options");
  // Writes the value of the key opened just above, so nothing may be written between the two.
  write_json(w, options);
  w.end_object();
  return w.take();
}

std::string DaemonClient::stop_body(const common::objects::blob::StopBlobOptions& options) {
  common::json::Writer w;
  w.begin_object().key("options");
  write_json(w, options);
  w.end_object();
  return w.take();
}

asio::awaitable<Result> DaemonClient::status() const {
  co_return co_await http_.request(Method::Get, "/status");
}

asio::awaitable<Result> DaemonClient::add(std::string blob_desc,
                                          common::objects::blob::AddBlobOptions options) const {
  co_return co_await http_.request_privileged(Method::Post, "/blobs", add_body(blob_desc, options));
}

asio::awaitable<Result> DaemonClient::list() const {
  co_return co_await http_.request(Method::Get, "/blobs");
}

// The coroutine starts only when awaited, and key is a view, so the text behind it must live until
// then. The same holds for the other calls that take a key.
asio::awaitable<Result> DaemonClient::get(std::string_view key) const {
  co_return co_await http_.request(Method::Get, "/blobs/" + encode_segment(key));
}

asio::awaitable<Result> DaemonClient::start(std::string_view key) const {
  co_return co_await http_.request_privileged(Method::Post,
                                              "/blobs/" + encode_segment(key) + "/start");
}

asio::awaitable<Result> DaemonClient::stop(std::string_view key,
                                           common::objects::blob::StopBlobOptions options) const {
  co_return co_await http_.request_privileged(
      Method::Post, "/blobs/" + encode_segment(key) + "/stop", stop_body(options));
}

asio::awaitable<Result> DaemonClient::restart(std::string_view key) const {
  co_return co_await http_.request_privileged(Method::Post,
                                              "/blobs/" + encode_segment(key) + "/restart");
}

asio::awaitable<Result> DaemonClient::remove(std::string_view key) const {
  co_return co_await http_.request_privileged(Method::Delete, "/blobs/" + encode_segment(key));
}

asio::awaitable<Result> DaemonClient::get_whoami() const {
  co_return co_await http_.request(Method::Get, "/whoami");
}

// Sends the same request as get_whoami, but through the root socket; that choice is the only
// difference.
asio::awaitable<Result> DaemonClient::get_whoami_with_tokens() const {
  co_return co_await http_.request_privileged(Method::Get, "/whoami");
}

// The body goes out as given, so it must already be the JSON text of the identity.
asio::awaitable<Result> DaemonClient::set_whoami(std::string body) const {
  co_return co_await http_.request_privileged(Method::Post, "/whoami", std::move(body));
}

asio::awaitable<Result> DaemonClient::remove_whoami() const {
  co_return co_await http_.request_privileged(Method::Delete, "/whoami");
}

}  // namespace cli::core::daemon
