#pragma once
// The client's access to the daemon's local HTTP API on its two Unix sockets: one HTTP/1.1
// exchange per call on a fresh connection, the whole answer read (up to a bound) before it is
// handed back. Changing operations (add, start, stop, restart, remove) go to the root socket,
// reading ones to the user socket. A user-typed key is percent-encoded as one path segment.
//
//   DaemonClient client("/run/zelk/zelkd.sock", "/run/zelk/zelkd.user.sock");
//   auto answer = co_await client.start("happy_fox");   // Response{status, body} or the error

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/objects/blob/options.hpp"
#include "common/traits/error_table.hpp"

namespace cli::core::daemon {

enum class Method { Get, Post, Delete };

struct Response {
  unsigned status = 0;
  std::string body;
  bool success() const { return status >= 200 && status < 300; }
};

enum class HttpWrapperErrorKind : std::uint8_t {
  Connect,  // the socket could not be connected
  Http,     // the request could not be sent, or the answer was cut off or malformed
};
std::span<const common::traits::ErrorRow<HttpWrapperErrorKind>> error_rows(HttpWrapperErrorKind);

// What went wrong, in the operating system's or the HTTP layer's words ("No such file or
// directory", "the answer was cut off"), and the socket the exchange went to.
class HttpWrapperError final : public common::traits::TableError<HttpWrapperErrorKind> {
 public:
  HttpWrapperError(Kind kind, std::string text, std::filesystem::path socket = {})
      : TableError(kind, {std::move(text)}), socket_(std::move(socket)) {}
  const std::filesystem::path& socket() const { return socket_; }

 private:
  std::filesystem::path socket_;
};

using Result = std::expected<Response, HttpWrapperError>;

// Bound on an answer's body; the daemon's largest answer (the BLOB list) stays far below.
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;
// Bound on one whole exchange. The daemon may rightly take up to 90 s (a start waits that long for
// the BLOB's launch), so the client waits a little longer before it gives up.
inline constexpr std::chrono::milliseconds kRequestTimeout{120'000};

class HttpWrapper {
 public:
  HttpWrapper(std::filesystem::path user_socket, std::filesystem::path root_socket,
              std::chrono::milliseconds timeout = kRequestTimeout)
      : user_socket_(std::move(user_socket)),
        root_socket_(std::move(root_socket)),
        timeout_(timeout) {}

  boost::asio::awaitable<Result> request(Method method, std::string target,
                                         std::optional<std::string> body = std::nullopt) const;
  boost::asio::awaitable<Result> request_privileged(
      Method method, std::string target, std::optional<std::string> body = std::nullopt) const;

 private:
  // One exchange on a new connection to `socket`: the request line carries the method, `target`
  // and HTTP/1.1; the only fields sent are Host (the daemon requires one), the body's length and
  // Connection: close. Past `timeout` from the start, the exchange fails as an Http error.
  static boost::asio::awaitable<Result> make_request(
      const std::filesystem::path& socket, Method method, std::string target,
      std::optional<std::string> body, std::chrono::milliseconds timeout = kRequestTimeout);

  std::filesystem::path user_socket_;
  std::filesystem::path root_socket_;
  std::chrono::milliseconds timeout_;
};

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ so the key stays one path segment.
std::string encode_segment(std::string_view key);

class DaemonClient {
 public:
  // The root socket first, the user socket second. Nothing is checked until a request is made.
  DaemonClient(std::string socket, std::string user_socket,
               std::chrono::milliseconds timeout = kRequestTimeout)
      : http_(std::filesystem::path(std::move(user_socket)),
              std::filesystem::path(std::move(socket)), timeout) {}

  boost::asio::awaitable<Result> status() const;
  // {"blob_desc": desc, "options": {...}}; over the root socket, where the daemon accepts adds.
  boost::asio::awaitable<Result> add(std::string blob_desc,
                                     common::objects::blob::AddBlobOptions options) const;
  boost::asio::awaitable<Result> list() const;
  boost::asio::awaitable<Result> get(std::string_view key) const;
  boost::asio::awaitable<Result> start(std::string_view key) const;
  boost::asio::awaitable<Result> stop(std::string_view key,
                                      common::objects::blob::StopBlobOptions options) const;
  boost::asio::awaitable<Result> restart(std::string_view key) const;
  boost::asio::awaitable<Result> remove(std::string_view key) const;
  // The identity: read on the user socket; set and removed on the root socket, where the daemon
  // lets identity changes through. `body` is the identity's JSON.
  boost::asio::awaitable<Result> get_whoami() const;
  // On the root socket, where the daemon shows the tokens (the host deletion needs the access
  // token) and takes a new identity (a login reads there first to know it can hand one over).
  boost::asio::awaitable<Result> get_whoami_with_tokens() const;
  boost::asio::awaitable<Result> set_whoami(std::string body) const;
  boost::asio::awaitable<Result> remove_whoami() const;

 private:
  // The request bodies, exactly as sent.
  static std::string add_body(const std::string& blob_desc,
                              const common::objects::blob::AddBlobOptions& options);
  static std::string stop_body(const common::objects::blob::StopBlobOptions& options);

  HttpWrapper http_;
};

}  // namespace cli::core::daemon
