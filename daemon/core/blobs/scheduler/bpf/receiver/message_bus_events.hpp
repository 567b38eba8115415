#pragma once
// The daemon's message bus as the receiver's EventBus: map events travel as
// BpfReceiverEndpointEvent messages through a bus publisher of their own.

#include <memory>

#include "daemon/core/blobs/scheduler/bpf/receiver/event_bus.hpp"
#include "daemon/core/message_bus/message_bus.hpp"

namespace zelkd::core::blobs::scheduler::bpf::receiver {

class MessageBusEvents final : public EventBus {
 public:
  explicit MessageBusEvents(std::shared_ptr<message_bus::MessageBus> bus) : bus_(std::move(bus)) {}
  std::shared_ptr<EventPublisher> attach_publisher(std::string id, std::size_t capacity) override;
  void detach_publisher(std::string_view id) override { bus_->detach_publisher(id); }

 private:
  std::shared_ptr<message_bus::MessageBus> bus_;
};

}  // namespace zelkd::core::blobs::scheduler::bpf::receiver
