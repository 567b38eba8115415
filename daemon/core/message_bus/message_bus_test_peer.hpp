#pragma once
// What the tests of the bus and of its users read of it: the ids of the publishers and subscribers
// attached now, and what a subscriber has lost. Defined in message_bus.cpp, where the subscriber
// handles are.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/message_bus/message_bus.hpp"

namespace zelkd::core::message_bus {

struct MessageBusTestPeer {
  // In id order.
  static std::vector<std::string> publisher_ids(const MessageBus& bus);
  static std::vector<std::string> subscriber_ids(const MessageBus& bus);
  // The losses of the subscriber attached under `id`; nothing for an unknown id.
  static std::optional<SubscriberCounts> subscriber_counts(const MessageBus& bus,
                                                           std::string_view id);
};

}  // namespace zelkd::core::message_bus
