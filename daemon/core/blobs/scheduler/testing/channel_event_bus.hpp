/*
 * Gives each attached id a channel of its own: attach_publisher keeps the receiving half in the
 * bus and hands the sending half back inside a publisher. A test fetches the receiving half by id
 * and drains it, or leaves it alone so that the channel fills up. The bus also records attaches,
 * detaches and the capacities asked for, with one mutex over all of that state.
 */
#pragma once
// Tests and benchmarks: an EventBus whose publishers are bounded priority channels that the test
// drains itself, so it sees every map event the receiver publishes and can hold the bus full.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/channel/priority_channel.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/event_bus.hpp"

namespace zelkd::core::blobs::scheduler::testing {

using common::protocol::MessageEnvelopeBuilder;

// Every event gets the same level, so none outranks another in the priority channel.
struct EventLevel {
  std::size_t operator()(const MessageEnvelopeBuilder&) const { return 3; }
};
using EventSender = common::channel::Sender<MessageEnvelopeBuilder, EventLevel>;
using EventReceiver = common::channel::Receiver<MessageEnvelopeBuilder, EventLevel>;

class ChannelPublisher final : public bpf::receiver::EventPublisher {
 public:
  ChannelPublisher(std::string id, EventSender tx) : id_(std::move(id)), tx_(std::move(tx)) {}
  const std::string& id() const override { return id_; }
  boost::asio::awaitable<std::expected<void, std::string>> publish(
      MessageEnvelopeBuilder event) override {
    auto sent = co_await tx_.send(std::move(event));
    if (!sent) co_return std::unexpected(std::string(sent.error().display()));
    co_return std::expected<void, std::string>{};
  }
  bool try_publish(MessageEnvelopeBuilder& event) override { return tx_.try_send(event); }

 private:
  std::string id_;
  EventSender tx_;
};

class ChannelEventBus final : public bpf::receiver::EventBus {
 public:
  std::shared_ptr<bpf::receiver::EventPublisher> attach_publisher(std::string id,
                                                                  std::size_t capacity) override {
    // A capacity of 0 gets a channel of 1, yet capacities_ keeps the 0, so a test reads back what
    // the caller asked for.
    auto [tx, rx] = common::channel::channel<MessageEnvelopeBuilder, EventLevel>(
        std::max<std::size_t>(capacity, 1));
    std::lock_guard lock(mutex_);
    attached_.push_back(id);
    capacities_[id] = capacity;
    // Attaching an id again puts the new receiver in the old one's place, while attached_ lists
    // the id twice.
    receivers_.insert_or_assign(id, std::make_shared<EventReceiver>(std::move(rx)));
    return std::make_shared<ChannelPublisher>(std::move(id), std::move(tx));
  }
  void detach_publisher(std::string_view id) override {
    std::lock_guard lock(mutex_);
    detached_.emplace_back(id);
    receivers_.erase(std::string(id));  // dropping the receiver closes the channel
  }

  // A test that holds the returned pointer keeps the receiver alive even after detach_publisher
  // has erased the bus's own.
  std::shared_ptr<EventReceiver> receiver(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = receivers_.find(id);
    return it == receivers_.end() ? nullptr : it->second;
  }
  std::vector<std::string> attached() {
    std::lock_guard lock(mutex_);
    return attached_;
  }
  std::vector<std::string> detached() {
    std::lock_guard lock(mutex_);
    return detached_;
  }
  // Detaching leaves the entry in place; an id that was never attached throws std::out_of_range.
  std::size_t capacity(const std::string& id) {
    std::lock_guard lock(mutex_);
    return capacities_.at(id);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<EventReceiver>> receivers_;
  std::map<std::string, std::size_t> capacities_;
  std::vector<std::string> attached_;
  std::vector<std::string> detached_;
};

}  // namespace zelkd::core::blobs::scheduler::testing
