/*
 * Connects publishers to subscribers through one channel: attached publishers get copies of the
 * sender, and the spawn_message_bus coroutine drains the receiver and hands each message to the
 * handles listed for its kind. Two maps, each under its own mutex, hold publishers and subscribers
 * by id, and the per-kind lists are rebuilt from the subscriber map whenever it changes. Attach,
 * detach and shutdown edit a map under its lock, then call stop() on what they took out once the
 * lock is released.
 */
#include "daemon/core/message_bus/message_bus.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "common/log/logger.hpp"
#include "common/sync/select.hpp"
#include "daemon/core/message_bus/message_bus_test_peer.hpp"
#include "daemon/core/message_bus/subscriber_handle.hpp"

namespace zelkd::core::message_bus {

namespace {

using boost::asio::awaitable;

common::log::Logger router_log() { return common::log::get("zelkd::core::message_bus::router"); }

void warn_undelivered(const SendError& error) {
  common::log::get("zelkd::core::tasks::spawn_message_bus")
      ->warn("Message bus failed to deliver an enqueued message. Received error: {}",
             error.display());
}

}  // namespace

std::string_view to_string(MessageBusAck ack) { return ack == MessageBusAck::Ok ? "Ok" : "Drop"; }

MessageBus::MessageBus(boost::asio::any_io_executor executor, common::sync::TaskHandle task,
                       std::size_t capacity, MessageBusOptions options)
    : executor_(std::move(executor)), task_(std::move(task)), options_(options), tx_([&] {
        auto [tx, rx] = common::channel::channel<Message>(capacity);
        // Members initialise in declaration order, so rx_ already exists when this lambda runs for
        // tx_. Declaring rx_ after tx_ would make this an assignment to an object not yet
        // constructed.
        rx_ = std::make_shared<MessageReceiver>(std::move(rx));
        return std::move(tx);
      }()) {}

MessageBus::~MessageBus() = default;

// ---- publishers ----

std::shared_ptr<MessageBusPublisher> MessageBus::attach_publisher(std::string id,
                                                                  std::size_t capacity) {
  // The id is passed without a move because it is needed again below as the map key.
  auto publisher = std::make_shared<MessageBusPublisher>(
      id, executor_, task_, std::max<std::size_t>(capacity, 1), tx_, options_.kill_check_period);
  std::shared_ptr<MessageBusPublisher> replaced;
  {
    std::lock_guard lock(publishers_mutex_);
    // Started under the lock and before it is indexed, so a concurrent detach or shutdown cannot
    // find a publisher that has not been started.
    publisher->start();
    auto& slot = publishers_[id];
    replaced = std::exchange(slot, publisher);
  }
  // The replaced publisher's holders see their publishes fail instead of feeding a forwarder that
  // nobody can stop any more.
  if (replaced) replaced->stop();
  return publisher;
}

void MessageBus::detach_publisher(std::string_view id) {
  std::shared_ptr<MessageBusPublisher> removed;
  {
    std::lock_guard lock(publishers_mutex_);
    auto it = publishers_.find(id);
    if (it == publishers_.end()) return;
    removed = std::move(it->second);
    publishers_.erase(it);
  }
  removed->stop();
}

void MessageBus::detach_publisher_instance(const MessageBusPublisher& publisher) {
  std::shared_ptr<MessageBusPublisher> removed;
  {
    std::lock_guard lock(publishers_mutex_);
    auto it = publishers_.find(publisher.id());
    // Compares addresses, not ids: if B replaced A under "p", a call with A finds B in the slot
    // and returns.
    if (it == publishers_.end() || it->second.get() != &publisher) return;
    removed = std::move(it->second);
    publishers_.erase(it);
  }
  removed->stop();
}

void MessageBus::shutdown_publishers() {
  std::map<std::string, std::shared_ptr<MessageBusPublisher>, std::less<>> removed;
  {
    std::lock_guard lock(publishers_mutex_);
    // The swap keeps the lock short and leaves an empty index; a publisher attached after it is
    // not reached by this call.
    removed.swap(publishers_);
  }
  for (auto& [_, publisher] : removed) publisher->stop();
}

std::size_t MessageBus::backlog() const { return rx_->len(); }

// ---- subscribers ----

awaitable<void> MessageBus::attach_subscriber(std::shared_ptr<MessageBusSubscriber> subscriber) {
  auto handle = std::make_shared<detail::SubscriberHandle>(executor_, task_, std::move(subscriber),
                                                           options_.urgent_allowance,
                                                           options_.kill_check_period);
  // Started before it enters the routing table, so a message routed to it finds a started handle.
  handle->start();
  std::shared_ptr<detail::SubscriberHandle> replaced;
  {
    std::lock_guard lock(subscribers_mutex_);
    replaced = std::exchange(subscribers_[handle->id()], handle);
    rebuild_routes_locked();
  }
  if (replaced) replaced->stop();
  co_return;
}

awaitable<void> MessageBus::detach_subscriber(const MessageBusSubscriber& subscriber) {
  // subscriber_id() returns a temporary string, which lives until this co_await completes. Storing
  // the awaitable and awaiting it later would leave the string_view dangling.
  co_await detach_subscriber(subscriber.subscriber_id());
}

awaitable<void> MessageBus::detach_subscriber(std::string_view subscriber_id) {
  std::shared_ptr<detail::SubscriberHandle> removed;
  {
    std::lock_guard lock(subscribers_mutex_);
    auto it = subscribers_.find(subscriber_id);
    if (it == subscribers_.end()) co_return;
    removed = std::move(it->second);
    subscribers_.erase(it);
    rebuild_routes_locked();
  }
  // A route_now call that copied its list before the rebuild may still hold this handle and try to
  // deliver to it.
  removed->stop();
}

awaitable<void> MessageBus::detach_subscriber_instance(const MessageBusSubscriber& subscriber) {
  std::shared_ptr<detail::SubscriberHandle> removed;
  {
    std::lock_guard lock(subscribers_mutex_);
    auto it = subscribers_.find(subscriber.subscriber_id());
    if (it == subscribers_.end() || it->second->subscriber() != &subscriber) co_return;
    removed = std::move(it->second);
    subscribers_.erase(it);
    rebuild_routes_locked();
  }
  removed->stop();
}

// The caller must hold subscribers_mutex_. Lists are built anew rather than edited, because
// route_now may be walking an old one without the lock. Each list follows the map's id order.
void MessageBus::rebuild_routes_locked() {
  std::array<std::shared_ptr<Handles>, kMessageKinds> fresh;
  for (const auto& [_, handle] : subscribers_) {
    std::vector<MessageKind> kinds = handle->kinds();
    // std::unique removes only adjacent duplicates, hence the sort. A subscriber declaring
    // {ClockTick, ClockTick} would otherwise be listed twice and get each tick twice.
    std::sort(kinds.begin(), kinds.end());
    kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
    for (MessageKind kind : kinds) {
      const auto index = static_cast<std::size_t>(kind);
      if (index >= kMessageKinds) continue;
      if (!fresh[index]) fresh[index] = std::make_shared<Handles>();
      fresh[index]->push_back(handle);
    }
  }
  // Kinds that have no subscriber left are overwritten with null, which route_now treats as nobody
  // to serve.
  for (std::size_t i = 0; i < kMessageKinds; ++i) routes_[i] = std::move(fresh[i]);
}

// ---- routing ----

void MessageBus::route_now(Message message) {
  // This snapshot keeps the list and its handles alive after the lock is released, even if a
  // detach swaps the table meanwhile.
  std::shared_ptr<const Handles> handles;
  {
    std::lock_guard lock(subscribers_mutex_);
    handles = routes_[static_cast<std::size_t>(message.kind())];
  }
  if (!handles || handles->empty()) return;
  for (std::size_t i = 0; i < handles->size(); ++i) {
    const auto& handle = (*handles)[i];
    // The last subscriber takes the message itself; the others get copies.
    Message copy = i + 1 < handles->size() ? message.clone() : std::move(message);
    // A subscriber over its allowance has missed the message (try_deliver counts and logs it);
    // the others are served all the same.
    if (handle->try_deliver(copy) == detail::Mailbox::Push::Closed) {
      // Closed can occur when the handle was stopped after the snapshot was taken. Only this
      // outcome is reported here, and the loop goes on to the next subscriber.
      warn_undelivered(SendError(std::move(copy)));
    }
  }
}

// Never suspends, but as a coroutine it does nothing until awaited; dropping the awaitable loses
// the message.
awaitable<void> MessageBus::route(Message message) {
  route_now(std::move(message));
  co_return;
}

void MessageBus::shutdown_router() {
  router_log()->info("Shutting down MessageBusRouter.");
  std::map<std::string, std::shared_ptr<detail::SubscriberHandle>, std::less<>> removed;
  {
    std::lock_guard lock(subscribers_mutex_);
    // Cleared in the same locked section as the index, so later route_now calls find no list and
    // return.
    for (auto& route : routes_) route.reset();
    removed.swap(subscribers_);
  }
  for (auto& [_, handle] : removed) handle->stop();
}

awaitable<void> spawn_message_bus(common::sync::TaskHandle task, std::shared_ptr<MessageBus> bus) {
  const auto log = common::log::get("zelkd::core::tasks::spawn_message_bus");
  log->info("Spawned message bus.");
  std::shared_ptr<MessageReceiver> rx = bus->rx_;
  // Routes until the channel closes, or the shutdown is seen between two messages. Its only wait
  // is for the next message (which a cancelled receive never takes), so the shutdown is watched
  // beside it by one select for the router's life: a channel that runs empty between two messages
  // costs one park, not a select with its two branches, cancellation and extra wake-ups.
  auto route = [](const common::sync::TaskHandle& task, MessageReceiver& rx,
                  MessageBus& bus) -> awaitable<void> {
    detail::FairShare fair;
    for (;;) {
      // With a backlog, try_recv keeps succeeding and the loop would never suspend, holding its
      // executor thread; this yield lets other work run.
      if (fair.due()) co_await detail::FairShare::yield();
      // Checked before a message is taken, so what is still queued at shutdown stays in the
      // channel unrouted.
      if (task.is_shutdown()) co_return;
      // A backlog is routed without a wait per message.
      std::optional<Message> message = rx.try_recv();
      // An empty try_recv only leads to this wait; it is an empty result from recv that means the
      // channel has closed.
      if (!message) message = co_await rx.recv();
      if (!message) co_return;
      bus.route_now(std::move(*message));
    }
  };
  // The references given to route point into this coroutine's frame, which outlives the select.
  co_await common::sync::select(route(task, *rx, *bus), task.shutdown_requested());
  log->info("Shutting down message bus.");
  // Sources stop before destinations; ShutdownStopsPublishersThenSubscribers asserts this order
  // through the log.
  bus->shutdown_publishers();
  bus->shutdown_router();
}

// ---- test peer ----

std::vector<std::string> MessageBusTestPeer::publisher_ids(const MessageBus& bus) {
  std::lock_guard lock(bus.publishers_mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, _] : bus.publishers_) ids.push_back(id);
  return ids;
}

std::vector<std::string> MessageBusTestPeer::subscriber_ids(const MessageBus& bus) {
  std::lock_guard lock(bus.subscribers_mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, _] : bus.subscribers_) ids.push_back(id);
  return ids;
}

std::optional<SubscriberCounts> MessageBusTestPeer::subscriber_counts(const MessageBus& bus,
                                                                      std::string_view id) {
  std::lock_guard lock(bus.subscribers_mutex_);
  auto it = bus.subscribers_.find(id);
  if (it == bus.subscribers_.end()) return std::nullopt;
  // Routing delivers without this lock, so the two counters may come from slightly different
  // moments while messages flow.
  return SubscriberCounts{.dropped = it->second->dropped(), .missed = it->second->missed()};
}

}  // namespace zelkd::core::message_bus
