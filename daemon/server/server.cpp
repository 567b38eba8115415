#include "daemon/server/server.hpp"

#include <time.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "common/sync/runtime.hpp"
#include "common/sync/select.hpp"
#include "common/sync/task.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/sys_graph/descriptor_budget.hpp"
#include "daemon/server/router/routes.hpp"
#include "daemon/server/server_test_peer.hpp"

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

// One connection's time limit, kept by a single timer for the connection's life. Moving the
// deadline later (every request on a kept-alive connection) only stores it: the timer, when it
// fires early, waits again for the deadline then in force. Only a deadline earlier than the
// pending wait re-arms the timer. A timer per read and write, as Beast's stream keeps, arms and
// cancels a reactor timer three times a request. When the deadline passes, the socket is closed:
// the operation in progress ends, and `expired()` tells the caller it was the time-out.
// Everything runs on the connection task's strand.
class ConnectionDeadline {
 public:
  ConnectionDeadline(const asio::any_io_executor& strand, Socket& socket)
      : state_(std::make_shared<State>(strand, socket)) {}
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;
  ~ConnectionDeadline() {
    state_->socket = nullptr;
    state_->timer.cancel();
  }

  void arm(std::chrono::steady_clock::duration limit) {
    State& s = *state_;
    s.deadline = std::chrono::steady_clock::now() + limit;
    if (!s.waiting || s.deadline < s.expiry) wait(state_);
  }
  // No limit until the next `arm`, as while the router runs a handler.
  void disarm() { state_->deadline = std::chrono::steady_clock::time_point::max(); }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    State(const asio::any_io_executor& strand, Socket& s) : timer(strand), socket(&s) {}
    asio::steady_timer timer;
    Socket* socket;  // null once the connection's frame is gone
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point expiry{};
    bool waiting = false;
    bool expired = false;
  };

  static void wait(const std::shared_ptr<State>& state) {
    state->expiry = state->deadline;
    state->waiting = true;
    state->timer.expires_at(state->expiry);  // a pending wait ends as aborted and returns
    state->timer.async_wait([state](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted || state->socket == nullptr) return;
      state->waiting = false;
      if (state->deadline == std::chrono::steady_clock::time_point::max()) return;
      if (std::chrono::steady_clock::now() < state->deadline) {
        wait(state);
        return;
      }
      state->expired = true;
      boost::system::error_code ignored;
      state->socket->close(ignored);
    });
  }

  std::shared_ptr<State> state_;
};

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

constexpr uid_t kUnknownUid = static_cast<uid_t>(-1);
constexpr std::chrono::seconds kRefusalLogPeriod{10};

// Whose count a connection takes a place in: root's own, or that of one user other than root
// (`owner`: the peer's uid, or the owner of the user namespace it runs in).
struct CountKey {
  bool root = false;
  uid_t owner = kUnknownUid;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
  // Connection tasks by id, and the open connections counted for root and per user other than
  // root (by owner: listener::Peer). A task takes itself out when it ends; `stop` takes the rest.
  struct Connections {
    std::mutex mutex;
    bool open = false;
    std::uint64_t next_id = 0;
    std::unordered_map<std::uint64_t, common::sync::JoinHandle<void>> tasks;
    std::size_t root = 0;
    std::size_t others = 0;
    std::unordered_map<uid_t, std::size_t> per_owner;
    // Refusals since the last warning about them, and when that warning was logged.
    std::uint64_t refused = 0;
    std::chrono::steady_clock::time_point refusal_logged{};
  };

  // One admitted connection's place in the counts, given back when the connection ends.
  class Admission {
   public:
    Admission(std::weak_ptr<Impl> server, CountKey key) : server_(std::move(server)), key_(key) {}
    Admission(Admission&& other) noexcept
        : server_(std::exchange(other.server_, {})), key_(other.key_) {}
    Admission& operator=(Admission&&) = delete;
    Admission(const Admission&) = delete;
    ~Admission() {
      if (auto server = server_.lock()) server->release(key_);
    }

   private:
    std::weak_ptr<Impl> server_;
    CountKey key_;
  };

  // Bytes of one request's body counted against the budget until the request is answered.
  class BodyReservation {
   public:
    BodyReservation(std::atomic<std::size_t>& held, std::size_t bytes)
        : held_(&held), bytes_(bytes) {}
    BodyReservation(BodyReservation&& other) noexcept
        : held_(std::exchange(other.held_, nullptr)), bytes_(other.bytes_) {}
    BodyReservation& operator=(BodyReservation&&) = delete;
    BodyReservation(const BodyReservation&) = delete;
    ~BodyReservation() {
      if (held_ != nullptr) held_->fetch_sub(bytes_);
    }

   private:
    std::atomic<std::size_t>* held_;
    std::size_t bytes_;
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
        options(o),
        shares(core::sys_graph::DescriptorShares::of(core::sys_graph::open_file_limit())),
        user_connection_cap(std::min(o.max_user_connections, shares.user_connections)),
        root_connection_cap(std::min(o.max_root_connections, shares.root_connections)) {}

  std::optional<Admission> admit(const listener::Peer& peer);
  void release(CountKey key);
  std::optional<BodyReservation> reserve_body(std::size_t bytes);

  awaitable<void> accept_loop(listener::BoundListener& listener);
  void spawn_connection(Socket socket, Privilege privilege, Admission admission);
  awaitable<void> serve(Socket socket, Privilege privilege);
  awaitable<void> refuse(Stream& stream, unsigned version, const ConnectionError& error);
  static ConnectionError too_large(std::size_t limit) {
    return ConnectionError(ConnectionError::Kind::PayloadTooLarge,
                           "the request body exceeds " + std::to_string(limit) + " bytes");
  }

  std::shared_ptr<const router::Router> router;
  router::ServicePtr service;
  listener::BoundListener user;
  listener::BoundListener root;
  ServerOptions options;
  // The connections' shares of the open-file limit, read when the server is made; the system
  // graph's descriptor budget is what the shares leave.
  core::sys_graph::DescriptorShares shares;
  std::size_t user_connection_cap;
  std::size_t root_connection_cap;
  Connections connections;
  std::atomic<std::size_t> body_bytes{0};
};

std::optional<Server::Impl::Admission> Server::Impl::admit(const listener::Peer& peer) {
  // Root in the daemon's own user namespace has a count of its own. Every other peer's place is
  // its owner's: one user is one owner, whatever uids its user namespaces map (a namespace that
  // root made is root's in this sense too, but its processes are not root and share the users'
  // places).
  const CountKey key{.root = peer.uid == 0u && !peer.namespace_owner,
                     .owner = peer.owner().value_or(kUnknownUid)};
  std::lock_guard lock(connections.mutex);
  if (key.root) {
    if (connections.root < root_connection_cap) {
      ++connections.root;
      return Admission(weak_from_this(), key);
    }
  } else {
    auto& mine = connections.per_owner[key.owner];
    if (mine < options.max_connections_per_uid && connections.others < user_connection_cap) {
      ++mine;
      ++connections.others;
      return Admission(weak_from_this(), key);
    }
    if (mine == 0) connections.per_owner.erase(key.owner);
  }
  // Warned at most once a period, so a peer that keeps connecting cannot flood the log.
  ++connections.refused;
  const auto now = std::chrono::steady_clock::now();
  if (connections.refusal_logged == std::chrono::steady_clock::time_point{} ||
      now - connections.refusal_logged >= kRefusalLogPeriod) {
    logger()->warn(
        "Refused {} connections over the connection limits (the last from uid {}); they were "
        "closed unanswered.",
        connections.refused, peer.uid ? std::to_string(*peer.uid) : std::string("unknown"));
    connections.refused = 0;
    connections.refusal_logged = now;
  }
  return std::nullopt;
}

void Server::Impl::release(CountKey key) {
  std::lock_guard lock(connections.mutex);
  if (key.root) {
    --connections.root;
    return;
  }
  --connections.others;
  auto it = connections.per_owner.find(key.owner);
  if (it != connections.per_owner.end() && --it->second == 0) connections.per_owner.erase(it);
}

std::optional<Server::Impl::BodyReservation> Server::Impl::reserve_body(std::size_t bytes) {
  std::size_t held = body_bytes.load();
  do {
    if (bytes > options.body_budget || held > options.body_budget - bytes) return std::nullopt;
  } while (!body_bytes.compare_exchange_weak(held, held + bytes));
  return BodyReservation(body_bytes, bytes);
}

awaitable<void> Server::Impl::accept_loop(listener::BoundListener& listener) {
  auto backoff = options.accept_backoff_first;
  while (true) {
    // Made on a connection shard, where the connection's task then runs: busy connections are
    // served by several threads, not by the one whose epoll round found them all ready.
    auto [ec, socket] = co_await listener.acceptor.async_accept(
        common::sync::connection_executor(listener.acceptor.get_executor()), kTuple);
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
    // Made here, on the runtime thread: system calls on the socket, the peer's pidfd and its
    // namespace files, which the kernel answers from its own records without waiting on the peer,
    // a driver or a mount (listener::peer_of).
    const auto peer = listener::peer_of(socket.native_handle());
    if (privilege == Privilege::Super) {
      if (!peer.uid || *peer.uid != 0) {
        // The socket's mode keeps others out; should it be loosened, they still get no more
        // than a user connection.
        logger()->warn("A connection on the Super socket from uid {} is served as User.",
                       peer.uid ? std::to_string(*peer.uid) : std::string("unknown"));
        privilege = Privilege::User;
      }
    }
    // Over its limits the connection is closed at once: holding it unanswered would keep its
    // descriptor.
    auto admission = admit(peer);
    if (!admission) continue;
    spawn_connection(std::move(socket), privilege, std::move(*admission));
  }
}

void Server::Impl::spawn_connection(Socket socket, Privilege privilege, Admission admission) {
  std::lock_guard lock(connections.mutex);
  // Accepted while the server is not started (or already stopped): closed without an answer.
  if (!connections.open) return;
  const std::uint64_t id = connections.next_id++;
  auto [it, inserted] = connections.tasks.emplace(id, common::sync::JoinHandle<void>{});
  auto body = [](std::shared_ptr<Impl> self, std::uint64_t id, Socket socket, Privilege privilege,
                 Admission admission) -> awaitable<void> {
    // The entry goes last: once a connection is no longer counted among the tasks, its place
    // under the limits has been given back too.
    ConnectionEntry entry(self, id);
    Admission held = std::move(admission);
    co_await self->serve(std::move(socket), privilege);
  };
  auto executor = socket.get_executor();
  it->second = common::sync::spawn(
      executor, body(shared_from_this(), id, std::move(socket), privilege, std::move(admission)));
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
  ConnectionDeadline deadline(co_await asio::this_coro::executor, stream.socket());
  // An operation cut by the deadline reads as Beast's own time-out.
  const auto timed = [&deadline](beast::error_code ec) {
    return ec && deadline.expired() ? beast::error_code(beast::error::timeout) : ec;
  };
  beast::flat_buffer buffer;
  const bool user = privilege == Privilege::User;
  const auto idle_timeout =
      user ? std::min(options.idle_timeout, options.user_idle_timeout) : options.idle_timeout;
  const std::size_t body_limit =
      user ? std::min(options.body_limit, options.user_body_limit) : options.body_limit;
  const auto fail = [privilege](const beast::error_code& ec) {
    // An abort by the server's stop is no fault of the connection.
    if (ec == asio::error::operation_aborted) return;
    logger()->error("Error serving connection from listener {}: {}", to_string(privilege),
                    ec.message());
  };
  while (true) {
    // Between requests: wait for the next one's first bytes for at most the idle time.
    if (buffer.size() == 0) {
      deadline.arm(idle_timeout);
      auto [read_ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
      const auto ec = timed(read_ec);
      if (ec) {
        if (!peer_left(ec) && ec != beast::error::timeout) fail(ec);
        co_return;
      }
      buffer.commit(n);
    }

    deadline.arm(options.request_timeout);
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(body_limit);
    {
      auto [read_ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
      const auto ec = timed(read_ec);
      if (ec) deadline.disarm();  // a refusal keeps its own time limits
      // A declared length past the limit is refused while the head is parsed.
      if (ec == http::error::body_limit) {
        co_await refuse(stream, parser.get().version(), too_large(body_limit));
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
      deadline.disarm();  // a refusal keeps its own time limits
      co_await refuse(stream, version, ConnectionError(ConnectionError::Kind::MissingHost, {}));
      co_return;
    }
    std::optional<BodyReservation> reserved;
    if (!parser.is_done()) {
      // A body is only read once its bytes fit the budget of all bodies held at once.
      const auto declared = parser.content_length();
      auto reservation = reserve_body(declared ? static_cast<std::size_t>(*declared) : body_limit);
      if (!reservation) {
        deadline.disarm();
        co_await refuse(stream, version,
                        ConnectionError(ConnectionError::Kind::Busy,
                                        "too many request bodies are being read; retry later"));
        co_return;
      }
      reserved.emplace(std::move(*reservation));
      if (beast::iequals(head[http::field::expect], "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, version};
        auto [write_ec, n] = co_await http::async_write(stream, proceed, kTuple);
        const auto ec = timed(write_ec);
        if (ec) {
          fail(ec);
          co_return;
        }
      }
      auto [read_ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      const auto ec = timed(read_ec);
      if (ec) deadline.disarm();
      if (ec == http::error::body_limit) {
        co_await refuse(stream, version, too_large(body_limit));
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

    // A handler may take its time (a start waits for the launch); only the socket's reads and
    // writes are bounded.
    deadline.disarm();
    auto message = parser.release();
    const bool keep_alive = message.keep_alive();
    Request request{.method = std::string(message.method_string()),
                    .target = std::string(message.target()),
                    .body = std::move(message.body())};
    auto routed = co_await router->route(std::move(request), service, privilege);
    reserved.reset();
    Response response = routed ? std::move(*routed) : error_response(*routed.error());

    auto answer = to_http(std::move(response), version, keep_alive);
    deadline.arm(options.request_timeout);
    auto [write_ec, n] = co_await http::async_write(stream, answer, kTuple);
    const auto ec = timed(write_ec);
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

std::size_t ServerTestPeer::body_bytes_reserved(const Server& server) {
  return server.impl_->body_bytes.load();
}

std::size_t ServerTestPeer::connection_count(const Server& server) {
  std::lock_guard lock(server.impl_->connections.mutex);
  return server.impl_->connections.tasks.size();
}

}  // namespace zelkd::server
