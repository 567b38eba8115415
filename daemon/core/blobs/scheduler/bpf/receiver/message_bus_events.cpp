/*
 * Adapts a message bus publisher to the receiver's `EventPublisher`. Events are wrapped in bus
 * messages on the way in, and a bus error is turned into its text on the way out. `publish` can
 * suspend, `try_publish` returns at once and gives a refused event back, and `publish_round` tries
 * the quick way before it waits.
 */
#include "daemon/core/blobs/scheduler/bpf/receiver/message_bus_events.hpp"

namespace zelkd::core::blobs::scheduler::bpf::receiver {

namespace {

class BusPublisher final : public EventPublisher {
 public:
  explicit BusPublisher(std::shared_ptr<message_bus::MessageBusPublisher> p)
      : publisher_(std::move(p)) {}
  const std::string& id() const override { return publisher_->id(); }
  boost::asio::awaitable<std::expected<void, std::string>> publish(
      common::protocol::MessageEnvelopeBuilder event) override {
    auto sent = co_await publisher_->publish(
        message_bus::Message::bpf_receiver_endpoint_event(std::move(event)));
    if (!sent) co_return std::unexpected(std::string(sent.error().display()));
    co_return std::expected<void, std::string>{};
  }
  bool try_publish(common::protocol::MessageEnvelopeBuilder& event) override {
    auto message = message_bus::Message::bpf_receiver_endpoint_event(std::move(event));
    if (publisher_->try_publish(message)) return true;
    // The event was moved into the message above, so a refusal must move it back out: the caller
    // still owns it and may pass it to `publish` next.
    event = std::move(*message.take_envelope());
    return false;
  }
  // The round travels as one message as far as each subscriber's queue.
  boost::asio::awaitable<void> publish_round(
      std::vector<common::protocol::MessageEnvelopeBuilder> round, RoundResult& sent) override {
    // The count is taken before the move below empties the vector.
    const std::size_t events = round.size();
    if (events == 0) co_return;
    auto message = message_bus::Message::bpf_receiver_endpoint_events(std::move(round));
    if (!publisher_->try_publish(message)) {
      // The refused message is still whole, so the same one is sent again, this time waiting for
      // room.
      auto published = co_await publisher_->publish(std::move(message));
      if (!published) {
        sent.failure = published.error().display();
        co_return;
      }
    }
    // Reached only once the bus has taken the message, so a round of 5 counts as 5 or as 0. A task
    // aborted during the wait above leaves the count untouched.
    sent.published += events;
  }

 private:
  std::shared_ptr<message_bus::MessageBusPublisher> publisher_;
};

}  // namespace

std::shared_ptr<EventPublisher> MessageBusEvents::attach_publisher(std::string id,
                                                                   std::size_t capacity) {
  return std::make_shared<BusPublisher>(bus_->attach_publisher(std::move(id), capacity));
}

}  // namespace zelkd::core::blobs::scheduler::bpf::receiver
