#include "daemon/server/server.hpp"

#include <time.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>
#include <unordered_map>

#include "common/log/logger.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/select.hpp"
#include "common/sync/task.hpp"
#include "common/sync/timer.hpp"
#include "daemon/server/router/routes.hpp"

namespace zelkd::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using Stream = beast::basic_stream<asio::local::stream_protocol>;
using Socket = asio::local::stream_protocol::socket;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 16 * 1024;
// What is read and thrown away after a refusal, so the peer can read the answer before the close.
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
constexpr std::chrono::seconds kDrainTime{1};

common::log::Logger logger() { return common::log::get(kServerLogTarget); }

// The Date header's text, formatted once per second per thread.
std::string_view http_date() {
  thread_local time_t cached_second = -1;
  thread_local char text[64] = {};
  const time_t now = ::time(nullptr);
  if (now != cached_second) {
    tm parts{};
    ::gmtime_r(&now, &parts);
    ::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    cached_second = now;
  }
  return text;
}

http::response<http::string_body> to_http(Response response, unsigned version, bool keep_alive) {
  http::response<http::string_body> out;
  out.result(response.status);
  out.version(version);
  out.set(http::field::content_type, "application/json");
  out.set(http::field::date, http_date());
  out.keep_alive(keep_alive);
  out.body() = std::move(response.body);
  out.prepare_payload();
  return out;
}

bool peer_left(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  // Connection tasks by id. A task takes itself out when it ends; `stop` takes the rest.
  struct Connections {
    std::mutex mutex;
    bool open = false;
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, common::sync::JoinHandle<void>> tasks;
  };

  // Removes a connection task's entry when its frame goes, however it ends.
  class ConnectionEntry {
   public:
    ConnectionEntry(std::weak_ptr<Impl> server, std::uint64_t id)
        : server_(std::move(server)), id_(id) {}
    ConnectionEntry(const ConnectionEntry&) = delete;
    ConnectionEntry& operator=(const ConnectionEntry&) = delete;
    ~ConnectionEntry() {
      if (auto server = server_.lock()) {
        common::sync::JoinHandle<void> own;
        std::lock_guard lock(server->connections.mutex);
        auto it = server->connections.tasks.find(id_);
        if (it == server->connections.tasks.end()) return;
        own = std::move(it->second);
        server->connections.tasks.erase(it);
      }
    }

   private:
    std::weak_ptr<Impl> server_;
    std::uint64_t id_;
  };

  Impl(router::Router r, router::ServicePtr s, listener::BoundListener u,
       listener::BoundListener root_listener, ServerOptions o)
      : router(std::make_shared<const router::Router>(std::move(r))),
        service(std::move(s)),
        user(std::move(u)),
        root(std::move(root_listener)),
        options(o) {}

  awaitable<void> accept_loop(listener::BoundListener& listener);
  void spawn_connection(Socket socket, Privilege privilege);
  awaitable<void> serve(Socket socket, Privilege privilege);
  awaitable<void> refuse(Stream& stream, unsigned version, const ConnectionError& error);
  ConnectionError too_large() const {
    return ConnectionError(
        ConnectionError::Kind::PayloadTooLarge,
        "the request body exceeds " + std::to_string(options.body_limit) + " bytes");
  }

  std::shared_ptr<const router::Router> router;
  router::ServicePtr service;
  listener::BoundListener user;
  listener::BoundListener root;
  ServerOptions options;
  Connections connections;
};

awaitable<void> Server::Impl::accept_loop(listener::BoundListener& listener) {
  auto backoff = options.accept_backoff_first;
  while (true) {
    auto [ec, socket] = co_await listener.acceptor.async_accept(kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      logger()->error("Failed to accept a connection on the {} socket: {}. Retrying in {} ms.",
                      to_string(listener.privilege), ec.message(), backoff.count());
      co_await common::sync::sleep(backoff);
      backoff = std::min(backoff * 2, options.accept_backoff_last);
      continue;
    }
    backoff = options.accept_backoff_first;
    Privilege privilege = listener.privilege;
    if (privilege == Privilege::Super) {
      const auto uid = listener::peer_uid(socket.native_handle());
      if (!uid || *uid != 0) {
        // The socket's mode keeps others out; should it be loosened, they still get no more
        // than a user connection.
        logger()->warn("A connection on the Super socket from uid {} is served as User.",
                       uid ? std::to_string(*uid) : std::string("unknown"));
        privilege = Privilege::User;
      }
    }
    spawn_connection(std::move(socket), privilege);
  }
}

void Server::Impl::spawn_connection(Socket socket, Privilege privilege) {
  std::lock_guard lock(connections.mutex);
  // Accepted while the server is not started (or already stopped): closed without an answer.
  if (!connections.open) return;
  const std::uint64_t id = connections.next_id++;
  auto [it, inserted] = connections.tasks.emplace(id, common::sync::JoinHandle<void>{});
  auto body = [](std::shared_ptr<Impl> self, std::uint64_t id, Socket socket,
                 Privilege privilege) -> awaitable<void> {
    ConnectionEntry entry(self, id);
    co_await self->serve(std::move(socket), privilege);
  };
  auto executor = socket.get_executor();
  it->second =
      common::sync::spawn(executor, body(shared_from_this(), id, std::move(socket), privilege));
}

awaitable<void> Server::Impl::refuse(Stream& stream, unsigned version,
                                     const ConnectionError& error) {
  auto answer = to_http(error_response(error), version, false);
  stream.expires_after(options.request_timeout);
  auto [ec, written] = co_await http::async_write(stream, answer, kTuple);
  if (ec) co_return;
  beast::error_code ignored;
  stream.socket().shutdown(Socket::shutdown_send, ignored);
  // Read what the peer still sends, so closing does not reset the connection before it has read
  // the answer.
  stream.expires_after(kDrainTime);
  std::array<char, 16 * 1024> scratch{};
  std::size_t drained = 0;
  while (drained < kDrainLimit) {
    auto [read_ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (read_ec) break;
    drained += n;
  }
}

awaitable<void> Server::Impl::serve(Socket socket, Privilege privilege) {
  Stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const auto fail = [privilege](const beast::error_code& ec) {
    // An abort by the server's stop is no fault of the connection.
    if (ec == asio::error::operation_aborted) return;
    logger()->error("Error serving connection from listener {}: {}", to_string(privilege),
                    ec.message());
  };
  while (true) {
    // Between requests: wait for the next one's first bytes for at most the idle time.
    if (buffer.size() == 0) {
      stream.expires_after(options.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) {
        if (!peer_left(ec) && ec != beast::error::timeout) fail(ec);
        co_return;
      }
      buffer.commit(n);
    }

    stream.expires_after(options.request_timeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(options.body_limit);
    {
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      // A declared length past the limit is refused while the head is parsed.
      if (ec == http::error::body_limit) {
        co_await refuse(stream, parser.get().version(), too_large());
        co_return;
      }
      if (ec) {
        fail(ec);
        if (ec != beast::error::timeout && !peer_left(ec) && ec != http::error::partial_message)
          co_await refuse(stream, 11,
                          ConnectionError(ConnectionError::Kind::MalformedRequest, ec.message()));
        co_return;
      }
    }
    auto& head = parser.get();
    const unsigned version = head.version();
    if (version >= 11 && head.find(http::field::host) == head.end()) {
      co_await refuse(stream, version, ConnectionError(ConnectionError::Kind::MissingHost, {}));
      co_return;
    }
    if (!parser.is_done()) {
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, version};
        auto [ec, n] = co_await http::async_write(stream, proceed, kTuple);
        if (ec) {
          fail(ec);
          co_return;
        }
      }
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (ec == http::error::body_limit) {
        co_await refuse(stream, version, too_large());
        co_return;
      }
      if (ec) {
        fail(ec);
        if (ec != beast::error::timeout && !peer_left(ec) && ec != http::error::partial_message)
          co_await refuse(stream, version,
                          ConnectionError(ConnectionError::Kind::MalformedRequest, ec.message()));
        co_return;
      }
    }

    auto message = parser.release();
    const bool keep_alive = message.keep_alive();
    Request request{.method = std::string(message.method_string()),
                    .target = std::string(message.target()),
                    .body = std::move(message.body())};
    auto routed = co_await router->route(std::move(request), service, privilege);
    Response response = routed ? std::move(*routed) : error_response(*routed.error());

    auto answer = to_http(std::move(response), version, keep_alive);
    stream.expires_after(options.request_timeout);
    auto [ec, n] = co_await http::async_write(stream, answer, kTuple);
    if (ec) {
      fail(ec);
      co_return;
    }
    if (!keep_alive) {
      beast::error_code ignored;
      stream.socket().shutdown(Socket::shutdown_send, ignored);
      co_return;
    }
  }
}

awaitable<std::expected<std::unique_ptr<Server>, listener::SetupError>> Server::setup(
    std::string root_socket, std::string user_socket, router::ServicePtr service,
    ServerOptions options) {
  if (auto error = co_await common::sync::blocking(
          [user_socket] { return listener::remove_stale_socket(user_socket); }))
    co_return std::unexpected(std::move(*error));
  if (auto error = co_await common::sync::blocking(
          [root_socket] { return listener::remove_stale_socket(root_socket); }))
    co_return std::unexpected(std::move(*error));
  auto executor = co_await asio::this_coro::executor;
  auto user = co_await listener::UnixListener(user_socket, Privilege::User).bind(executor);
  if (!user) co_return std::unexpected(std::move(user.error()));
  auto root = co_await listener::UnixListener(root_socket, Privilege::Super).bind(executor);
  if (!root) co_return std::unexpected(std::move(root.error()));
  co_return std::make_unique<Server>(router::daemon_router(), std::move(service), std::move(*user),
                                     std::move(*root), options);
}

Server::Server(router::Router router, router::ServicePtr service, listener::BoundListener user,
               listener::BoundListener root, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(service), std::move(user),
                                   std::move(root), options)) {}

Server::~Server() {
  boost::system::error_code ignored;
  impl_->user.acceptor.close(ignored);
  impl_->root.acceptor.close(ignored);
}

awaitable<bool> Server::start() {
  logger()->info("Starting server.");
  if (auto started = co_await impl_->service->start(); !started) {
    logger()->error("{}", started.error().display());
    co_return false;
  }
  std::unordered_map<std::uint64_t, common::sync::JoinHandle<void>> previous;
  {
    std::lock_guard lock(impl_->connections.mutex);
    previous = std::move(impl_->connections.tasks);
    impl_->connections.tasks.clear();
    impl_->connections.open = true;
  }
  for (auto& [id, task] : previous) task.abort();
  co_return true;
}

awaitable<void> Server::run_forever() {
  co_await common::sync::select(impl_->accept_loop(impl_->user), impl_->accept_loop(impl_->root));
}

awaitable<void> Server::stop() {
  logger()->info("Stopping server.");
  co_await impl_->service->stop();
  std::unordered_map<std::uint64_t, common::sync::JoinHandle<void>> tasks;
  bool was_open = false;
  {
    std::lock_guard lock(impl_->connections.mutex);
    was_open = std::exchange(impl_->connections.open, false);
    tasks = std::move(impl_->connections.tasks);
    impl_->connections.tasks.clear();
  }
  if (!was_open) {
    logger()->warn("Server has already stopped.");
    co_return;
  }
  logger()->info("Shutting down {} connection tasks.", tasks.size());
  for (auto& [id, task] : tasks) task.abort();
  for (auto& [id, task] : tasks) (void)co_await task.join();
  logger()->info("The server has terminated.");
}

std::size_t Server::connection_count_for_test() const {
  std::lock_guard lock(impl_->connections.mutex);
  return impl_->connections.tasks.size();
}

}  // namespace zelkd::server
