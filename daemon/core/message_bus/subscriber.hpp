#pragma once
// A component that wants bus messages implements `MessageBusSubscriber` and is attached with
// `co_await bus->attach_subscriber(subscriber)`. The bus reads its id, queue size, kinds and batch
// size once, and hands it one message at a time, in queue order (lowest level first), from a
// forwarder task of its own. `handle_message` answers an acknowledgement that the bus only logs.
// A subscriber whose batch size is above 1 is handed, through `handle_messages`, what is already
// queued for it when it is ready for more, up to that many messages at once, still in queue order.
//
// A subscriber that falls behind does not hold back the bus: past `queue_size` queued messages the
// oldest level-3 events queued for it are dropped (and counted in a warning); queued messages of
// levels 0-2 are never dropped, but past a generous allowance above `queue_size` new ones pass it
// by (each counted and logged), so that it never delays the other subscribers. A subscriber with a
// byte share (`byte_share`) is also never left more bytes than that while its reader takes none:
// past it, what waits for it is let go and it is told. Past it while its reader takes bytes
// (`reader_takes_bytes`), what waits for it is kept, and let go only once the reader stops.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/message_bus/message.hpp"

namespace zelkd::core::message_bus {

enum class MessageBusAck : std::uint8_t {
  Ok,    // the subscriber dealt with the message
  Drop,  // the subscriber dropped it
};

std::string_view to_string(MessageBusAck ack);

class MessageBusSubscriber {
 public:
  virtual ~MessageBusSubscriber() = default;

  // Messages queued for the subscriber before the oldest level-3 events are dropped.
  virtual std::size_t queue_size() const = 0;
  virtual std::string subscriber_id() const = 0;
  // Read once, when the subscriber is attached. An empty list routes nothing to it.
  virtual std::vector<MessageKind> message_kinds() const = 0;
  virtual boost::asio::awaitable<MessageBusAck> handle_message(Message message) = 0;

  // The bytes (`Message::waiting_bytes`) that may wait for the subscriber, from when they are
  // queued for it until the call it was handed them in has returned, while its reader takes none;
  // 0 for no bound. Read once, when the subscriber is attached. A delivery that would take what
  // waits past it is dropped, and so is every message with bytes still queued for the subscriber,
  // at once; then `share_passed` is told. Unless `reader_takes_bytes`: then the delivery is queued
  // past the share, and what waits is looked at again every so often until it is under the share;
  // if the reader has stopped taking bytes by then, all of it is let go and `share_passed` told.
  virtual std::size_t byte_share() const { return 0; }
  // Whether the reader that the subscriber writes its messages to still takes bytes: answers that
  // finished together and wait for a reader that takes them are not dropped for their sum (what
  // the messages hold of the budgets they were built in bounds them). The default, false, holds
  // the subscriber to its share at once. Called on a delivery, under its queue's lock: it must
  // not wait.
  virtual bool reader_takes_bytes() const { return false; }
  // What waited (the delivery's bytes included) and the share, from the router's delivery: it must
  // not wait. The subscriber lets go of what it holds for the reader that fell behind (a link
  // closes its connection).
  virtual void share_passed(std::size_t waiting, std::size_t share) {
    (void)waiting;
    (void)share;
  }

  // The most messages one call of handle_messages takes; 1 hands them one by one to
  // handle_message.
  virtual std::size_t batch_size() const { return 1; }
  // Messages queued together, oldest first, at most batch_size() of them; one acknowledgement per
  // message, in the same order.
  virtual boost::asio::awaitable<std::vector<MessageBusAck>> handle_messages(
      std::vector<Message> messages) {
    std::vector<MessageBusAck> acks;
    acks.reserve(messages.size());
    for (auto& message : messages) acks.push_back(co_await handle_message(std::move(message)));
    co_return acks;
  }
};

}  // namespace zelkd::core::message_bus
