/*
 * Starts and stops the publisher and subscriber tasks of the gateway link and works out the URL
 * each is given. A spawn takes that side's mutex, checks its slot, resolves the endpoint, starts
 * the task on a shared object and fills the slot. A kill empties the slot under the same mutex and
 * hands the object and an abort handle to a separate kill task. The sides share no lock, and a
 * failed spawn shows up in the log, not in a return value.
 */
#include "daemon/core/transponder/web_socket/manager.hpp"

#include <boost/url/parse.hpp>

#include "common/log/logger.hpp"

namespace zelkd::core::transponder::web_socket {
namespace {

using boost::asio::awaitable;

common::log::Logger ws_manager_logger() { return common::log::get(kManagerLogTarget); }

constexpr std::string_view kPublishPath = "/messages/hosts/publish";
constexpr std::string_view kSubscribePath = "/messages/hosts/subscribe";

}  // namespace

// The "{}" rows are filled with the URL library's message passed to EndpointError; NoHost is built
// without arguments, so its text has no placeholder.
constexpr common::traits::ErrorRow<EndpointErrorKind> kEndpointErrorRows[] = {
    {EndpointErrorKind::InvalidPath, "InvalidPath", "{}"},
    {EndpointErrorKind::Unresolvable, "Unresolvable", "{}"},
    {EndpointErrorKind::NoHost, "NoHost", "the base URL has no host"},
};
static_assert(common::traits::error_table_ok(kEndpointErrorRows));
std::span<const common::traits::ErrorRow<EndpointErrorKind>> error_rows(EndpointErrorKind) {
  return kEndpointErrorRows;
}

std::expected<boost::urls::url, EndpointError> resolve_endpoint(const boost::urls::url& base,
                                                                std::string_view path) {
  using K = EndpointErrorKind;
  // The parsed reference is a view into `path`, whose characters must stay alive until the resolve
  // below is done.
  auto reference = boost::urls::parse_uri_reference(path);
  if (!reference)
    return std::unexpected(EndpointError(K::InvalidPath, {reference.error().message()}));
  boost::urls::url out;
  // Fails for a base without a scheme, which cannot serve as a base.
  auto resolved = boost::urls::resolve(base, *reference, out);
  if (!resolved)
    return std::unexpected(EndpointError(K::Unresolvable, {resolved.error().message()}));
  if (!out.has_authority() || out.encoded_host().empty()) {
    return std::unexpected(EndpointError(K::NoHost));
  }
  // Matters for a path with its own query or fragment, or for an empty path, which takes over the
  // base's query.
  out.remove_query();
  out.remove_fragment();
  return out;
}

WebSocketManager::WebSocketManager(boost::asio::any_io_executor executor,
                                   boost::urls::url ws_base_url, common::sync::TaskHandle task,
                                   std::shared_ptr<message_bus::MessageBus> bus,
                                   gateway::GatewayComponents components,
                                   WebSocketManagerOptions options)
    : executor_(std::move(executor)),
      ws_base_url_(std::move(ws_base_url)),
      task_(std::move(task)),
      bus_(std::move(bus)),
      components_(std::move(components)),
      options_(options) {}

// A publisher that fails to spawn is logged and does not keep the subscriber from being spawned.
awaitable<void> WebSocketManager::spawn_tasks() {
  co_await spawn_publisher();
  co_await spawn_subscriber();
}

// Returns once the kill tasks are started, which may be before the link's tasks have ended.
awaitable<void> WebSocketManager::kill_tasks() {
  co_await kill_publisher();
  co_await kill_subscriber();
}

awaitable<void> WebSocketManager::spawn_publisher() {
  auto log = ws_manager_logger();
  log->info("Spawning the web socket publisher task.");
  // Held to the end of the coroutine, so two concurrent spawns cannot both find the slot empty.
  auto guard = co_await publisher_mutex_.lock();
  if (publisher_) {
    log->warn(
        "Ignoring request to spawn the web socket publisher task: The worker handle is already "
        "set.");
    co_return;
  }
  // On failure the slot stays empty, so a later spawn may try again.
  auto endpoint = resolve_endpoint(ws_base_url_, kPublishPath);
  if (!endpoint) {
    log->error(
        "Failed to spawn the web socket publisher task. Unable to construct publish endpoint. "
        "Received error: {}",
        endpoint.error().display());
    co_return;
  }
  auto publisher = std::make_shared<WebSocketPublisher>(executor_, std::move(*endpoint),
                                                        components_.whoami, components_.blobs,
                                                        options_.connection, options_.timings);
  // `publisher` is copied here and moved into the slot afterwards; moving it first would hand the
  // task a null pointer.
  auto task = common::sync::spawn(executor_, web_socket_publisher, task_, bus_, publisher);
  publisher_.emplace(Worker<WebSocketPublisher>{std::move(publisher), std::move(task)});
}

awaitable<void> WebSocketManager::spawn_subscriber() {
  auto log = ws_manager_logger();
  log->info("Spawning the web socket subscriber task.");
  auto guard = co_await subscriber_mutex_.lock();
  if (subscriber_) {
    log->warn(
        "Ignoring request to spawn the web socket subscriber task: The worker handle is already "
        "set.");
    co_return;
  }
  auto endpoint = resolve_endpoint(ws_base_url_, kSubscribePath);
  if (!endpoint) {
    log->error(
        "Failed to spawn the web socket subscriber task. Unable to construct subscribe endpoint. "
        "Received error: {}",
        endpoint.error().display());
    co_return;
  }
  // Unlike the publisher, whose task is handed the bus, the subscriber takes it at construction.
  auto subscriber = std::make_shared<WebSocketSubscriber>(
      executor_, std::move(*endpoint), bus_, components_, options_.connection, options_.timings,
      SubscriberOptions{.limits = options_.gateway});
  auto task = common::sync::spawn(executor_, web_socket_subscriber, task_, subscriber);
  subscriber_.emplace(Worker<WebSocketSubscriber>{std::move(subscriber), std::move(task)});
}

awaitable<void> WebSocketManager::kill_publisher() {
  auto log = ws_manager_logger();
  log->info("Killing the web socket publisher task.");
  auto guard = co_await publisher_mutex_.lock();
  if (!publisher_) {
    log->warn(
        "Ignoring request to kill the web socket publisher task: The worker handle is already not "
        "set.");
    co_return;
  }
  // The exchange leaves the slot empty, where a plain move would leave the optional set. A new
  // publisher can thus be spawned while the old one is still being taken down.
  auto worker = std::exchange(publisher_, std::nullopt);
  // Not awaited: the kill task checks on its own, and the transponder goes on meanwhile.
  common::sync::spawn(executor_, kill_web_socket_publisher, task_, bus_, worker->object,
                      worker->task.abort_handle());
}

awaitable<void> WebSocketManager::kill_subscriber() {
  auto log = ws_manager_logger();
  log->info("Killing the web socket subscriber task.");
  auto guard = co_await subscriber_mutex_.lock();
  if (!subscriber_) {
    log->warn(
        "Ignoring request to kill the web socket subscriber task: The worker handle is already not "
        "set.");
    co_return;
  }
  auto worker = std::exchange(subscriber_, std::nullopt);
  // The kill task gets the old object and its abort handle, so it does not touch a subscriber
  // spawned since.
  common::sync::spawn(executor_, kill_web_socket_subscriber, task_, worker->object,
                      worker->task.abort_handle());
}

}  // namespace zelkd::core::transponder::web_socket
