#pragma once
// The local API server: HTTP/1.1 on the user socket (privilege User, mode 0666) and the root
// socket (privilege Super, mode 0600, and only for peers of uid 0). The service task drives it:
//
//   auto server = co_await Server::setup(root_path, user_path, service);
//   if (!server) { log "Failed to setup server: " + server.error().display(); return; }
//   if (!co_await (*server)->start()) return;
//   co_await select((*server)->run_forever(), task.shutdown_requested());
//   co_await (*server)->stop();
//
// Dropping the server closes both listening sockets; their files stay on disk.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "daemon/core/service/service.hpp"
#include "daemon/server/listener/unix_listener.hpp"
#include "daemon/server/router/router.hpp"

namespace zelkd::server {

inline constexpr std::string_view kServerLogTarget = "zelkd::server";

// Bounds that keep one local user from starving root's requests or growing the daemon's memory:
// connections of peers other than root are capped per user and together (and to a quarter of the
// open-file limit, root's to an eighth: `DescriptorShares`, so descriptors stay for the system
// graph's budget and the daemon's own work), idle ones close after seconds, and request bodies are
// bounded one by one and all together.
struct ServerOptions {
  // Largest request body; past it the answer is 413.
  std::size_t body_limit = 1024 * 1024;
  // Largest request body on a connection with User privilege (real bodies are under 1 KiB).
  std::size_t user_body_limit = 64 * 1024;
  // Bytes of request bodies held at once over all connections; a body that does not fit is
  // answered 503 at once instead of being read.
  std::size_t body_budget = 16 * 1024 * 1024;
  // Open connections of one user other than root: of its uid, or, from a user namespace below the
  // daemon's, of the user who owns it (listener::Peer), whatever uids that namespace maps.
  std::size_t max_connections_per_uid = 32;
  // Open connections of all uids other than root together.
  std::size_t max_user_connections = 256;
  // Open connections of root (at most an eighth of the open-file limit); past it a new one is
  // closed at once.
  std::size_t max_root_connections = 256;
  // A request whose head or body stalls this long is closed, and so is a stalled answer.
  std::chrono::milliseconds request_timeout{30'000};
  // A keep-alive connection with no request begun is closed after this long.
  std::chrono::milliseconds idle_timeout{300'000};
  // The same for connections with User privilege.
  std::chrono::milliseconds user_idle_timeout{10'000};
  // Back-off between failed accepts, doubling from the first to the last.
  std::chrono::milliseconds accept_backoff_first{10};
  std::chrono::milliseconds accept_backoff_last{1'000};
};

class Server {
 public:
  // Removes stale socket files (user socket first), binds the user socket and then the root
  // socket, and builds the daemon's router.
  static boost::asio::awaitable<std::expected<std::unique_ptr<Server>, listener::SetupError>> setup(
      std::string root_socket, std::string user_socket, router::ServicePtr service,
      ServerOptions options = {});

  Server(router::Router router, router::ServicePtr service, listener::BoundListener user,
         listener::BoundListener root, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs "Starting server.", starts the service and opens a fresh set of connection tasks. False
  // when the service could not start; the server then serves nothing.
  boost::asio::awaitable<bool> start();
  // Accepts on both sockets until cancelled. An accept error is logged and retried with back-off.
  boost::asio::awaitable<void> run_forever();
  // Stops the service, then aborts the connection tasks still running and waits for them.
  boost::asio::awaitable<void> stop();

 private:
  friend struct ServerTestPeer;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelkd::server
