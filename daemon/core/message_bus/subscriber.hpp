#pragma once
// A component that wants bus messages implements `MessageBusSubscriber` and is attached with
// `co_await bus->attach_subscriber(subscriber)`. The bus reads its id, queue size and kinds once,
// and hands it one message at a time, in queue order (lowest level first), from a forwarder task of
// its own. `handle_message` answers an acknowledgement that the bus only logs.
//
// A subscriber that falls behind does not hold back the bus: past `queue_size` queued messages the
// oldest level-3 events queued for it are dropped (and counted in a warning); queued messages of
// levels 0-2 are never dropped, but past a generous allowance above `queue_size` new ones pass it
// by (each counted and logged), so that it never delays the other subscribers.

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
};

}  // namespace zelkd::core::message_bus
