#pragma once
// The daemon's in-process publish/subscribe hub: one per daemon, shared by every component.
// Publishers put messages into their own channels; forwarders move them into the one bus channel;
// the bus task (`spawn_message_bus`) routes each message by kind into the queue of every subscriber
// of that kind, lowest priority level first at every hop.
//
//   auto bus = std::make_shared<MessageBus>(executor, task_manager.handle(), 4096);
//   auto clock = bus->attach_publisher("clock", 1);
//   co_await bus->attach_subscriber(web_socket_publisher);
//   spawn(executor, spawn_message_bus(task_manager.handle(), bus));
//
// Attaching under an id already attached stops the publisher or subscriber it replaces. On the
// task manager's shutdown signal the bus task stops every publisher and subscriber.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/task_manager.hpp"
#include "daemon/core/message_bus/message.hpp"
#include "daemon/core/message_bus/publisher.hpp"
#include "daemon/core/message_bus/subscriber.hpp"

namespace zelkd::core::message_bus {

namespace detail {
class SubscriberHandle;
}

struct MessageBusOptions {
  // How often a kill task checks that the forwarder it aborted has ended.
  std::chrono::milliseconds kill_check_period{100};
  // Messages of levels 0-2 a subscriber may have queued beyond its queue size (once no level-3
  // event is left to drop). Past that the router passes the subscriber by: it misses the message
  // (counted and logged) and nobody waits for it.
  std::size_t urgent_allowance = 1024;
};

// What a subscriber lost since it was attached: events dropped from its queue to make room, and
// messages the router passed it by while it was over its queue.
struct SubscriberCounts {
  std::uint64_t dropped = 0;
  std::uint64_t missed = 0;
  bool operator==(const SubscriberCounts&) const = default;
};

class MessageBus {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  // Forwarders and kill tasks run on `executor`, each holding a copy of `task`. Nothing is spawned
  // here; routing starts with the bus task.
  MessageBus(boost::asio::any_io_executor executor, common::sync::TaskHandle task,
             std::size_t capacity = kDefaultCapacity, MessageBusOptions options = {});
  MessageBus(const MessageBus&) = delete;
  MessageBus& operator=(const MessageBus&) = delete;
  ~MessageBus();

  // Creates, starts and indexes a publisher. A publisher already indexed under `id` is stopped.
  // A capacity of 0 is raised to 1 (no room at all would make every publish wait forever).
  std::shared_ptr<MessageBusPublisher> attach_publisher(std::string id, std::size_t capacity);
  // Removes and stops the publisher; an unknown id does nothing.
  void detach_publisher(std::string_view id);
  // Removes and stops this very publisher; one that has replaced it under its id stays.
  void detach_publisher_instance(const MessageBusPublisher& publisher);

  // Starts a forwarder for the subscriber and registers it for the kinds it declares. A subscriber
  // already attached under the same id is unregistered and stopped.
  boost::asio::awaitable<void> attach_subscriber(std::shared_ptr<MessageBusSubscriber> subscriber);
  // Unregisters and stops the subscriber with this one's id; an unknown id does nothing.
  boost::asio::awaitable<void> detach_subscriber(const MessageBusSubscriber& subscriber);
  boost::asio::awaitable<void> detach_subscriber(std::string_view subscriber_id);
  // Unregisters and stops the subscriber only while this very object is the one attached under its
  // id, so that an owner stopping late never removes the subscriber that replaced it.
  boost::asio::awaitable<void> detach_subscriber_instance(const MessageBusSubscriber& subscriber);

  // Delivers one message to every subscriber of its kind; a kind without subscribers drops it
  // silently. Never waits: a subscriber with more urgent (level 0-2) messages queued than it may
  // hold misses this one, so one slow subscriber never delays the others.
  boost::asio::awaitable<void> route(Message message);

  // Messages reserved or queued in the bus channel and not yet taken by the bus task, for status
  // and tests (a test can see a backlog complete before routing starts).
  std::size_t backlog() const;

 private:
  friend struct MessageBusTestPeer;

  // Stops every indexed publisher and empties the index (the bus task's shutdown).
  void shutdown_publishers();

  // Empties the routing table, then stops every subscriber and empties the index.
  void shutdown_router();

  friend boost::asio::awaitable<void> spawn_message_bus(common::sync::TaskHandle task,
                                                        std::shared_ptr<MessageBus> bus);
  using Handles = std::vector<std::shared_ptr<detail::SubscriberHandle>>;

  void route_now(Message message);
  void rebuild_routes_locked();

  boost::asio::any_io_executor executor_;
  common::sync::TaskHandle task_;
  MessageBusOptions options_;
  // The receiver comes first: the sender's initialiser creates the channel and stores it.
  std::shared_ptr<MessageReceiver> rx_;
  MessageSender tx_;

  mutable std::mutex publishers_mutex_;
  std::map<std::string, std::shared_ptr<MessageBusPublisher>, std::less<>> publishers_;

  // The subscribers index; the routing table is derived from it on every change, one immutable
  // list per kind, so routing takes the lock only to copy one pointer.
  mutable std::mutex subscribers_mutex_;
  std::map<std::string, std::shared_ptr<detail::SubscriberHandle>, std::less<>> subscribers_;
  std::array<std::shared_ptr<const Handles>, kMessageKinds> routes_;
};

// The bus's one routing task: takes messages from the bus channel, routes them, and on the shutdown
// signal stops every publisher, then every subscriber.
boost::asio::awaitable<void> spawn_message_bus(common::sync::TaskHandle task,
                                               std::shared_ptr<MessageBus> bus);

}  // namespace zelkd::core::message_bus
