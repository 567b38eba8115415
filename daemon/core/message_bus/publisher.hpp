#pragma once
// A component's way onto the bus. `MessageBus::attach_publisher(id, capacity)` hands out a
// publisher with its own bounded priority channel; a forwarder task moves its messages into the bus
// channel, lowest level first. `publish` waits while the publisher's channel is full.
//
//   auto publisher = bus->attach_publisher("clock", 1);
//   if (auto sent = co_await publisher->publish(Message::clock_tick(1000)); !sent) { ... }
//
// Once the forwarder has stopped (detach, replacement, bus shutdown) every publish fails at once
// with `SendError`, which hands the message back; nothing waits for room that will never come.
//
// A publish finds the publisher idle (nothing of its own queued or on its way) and the bus channel
// with room: the message goes straight into the bus channel, and the forwarder is woken only for a
// backlog. Either way the publisher's messages reach the bus channel in the order published.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/channel/priority_channel.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/core/message_bus/message.hpp"

namespace zelkd::core::message_bus {

using SendError = common::channel::SendError<Message>;
using PublishResult = std::expected<void, SendError>;
using MessageSender = common::channel::Sender<Message>;
using MessageReceiver = common::channel::Receiver<Message>;

class MessageBusPublisher {
 public:
  // Built by `MessageBus::attach_publisher`, which starts it.
  MessageBusPublisher(std::string id, boost::asio::any_io_executor executor,
                      common::sync::TaskHandle task, std::size_t capacity, MessageSender bus,
                      std::chrono::milliseconds kill_check_period);
  MessageBusPublisher(const MessageBusPublisher&) = delete;
  MessageBusPublisher& operator=(const MessageBusPublisher&) = delete;
  ~MessageBusPublisher();

  const std::string& id() const { return id_; }

  // Queues the message at its level, waiting while the publisher's channel is full. Fails with
  // SendError (holding the message) once the forwarder has stopped, also while waiting for room.
  boost::asio::awaitable<PublishResult> publish(Message message);
  // Queues the message if the channel has room now: true. False, with the message left in place,
  // when it is full or the publisher has stopped.
  bool try_publish(Message& message);
  // Completes once the publisher's channel may have room again or the publisher has stopped: for
  // an owner that decides what it publishes only when there is room (`try_publish` again), and
  // never holds a message while it waits. One such owner per publisher.
  boost::asio::awaitable<void> room();

  // Spawns the forwarder unless it runs already or has been stopped (a publisher never restarts).
  void start();
  // Starts the forwarder's kill sequence and returns at once.
  void stop();
  // True from `stop` on, or once the forwarder has ended by itself (shutdown signal).
  bool is_stopped() const;
  // Messages published but not yet taken by the forwarder (one that went straight into the bus
  // channel never counts).
  std::size_t pending() const { return tx_.len(); }

 private:
  MessageBusPublisher(std::string id, boost::asio::any_io_executor executor,
                      common::sync::TaskHandle task,
                      std::pair<MessageSender, MessageReceiver> channel, MessageSender bus,
                      std::chrono::milliseconds kill_check_period);

  // Into the bus channel without the forwarder, when nothing of this publisher's is pending.
  bool try_send_direct(Message& message);

  std::string id_;
  boost::asio::any_io_executor executor_;
  common::sync::TaskHandle task_;
  MessageSender tx_;
  MessageSender bus_;
  std::chrono::milliseconds kill_check_period_;

  mutable std::mutex mutex_;
  // Until the forwarder starts; the forwarder then owns it, so its end closes the channel.
  std::optional<MessageReceiver> rx_;
  std::optional<common::sync::JoinHandle<void>> forwarder_;
  std::atomic<bool> stopped_{false};
  // Messages queued in the publisher's channel or held by the forwarder, not yet in the bus
  // channel. Shared with the forwarder, which may outlive the publisher.
  std::shared_ptr<std::atomic<std::size_t>> unforwarded_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace zelkd::core::message_bus
