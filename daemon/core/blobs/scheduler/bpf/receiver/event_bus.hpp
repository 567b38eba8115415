#pragma once
// What the BPF receiver needs of the daemon's message bus: a bounded publisher per ring-buffer map
// that takes map events (an envelope builder, published as a BpfReceiverEndpointEvent), alone or a
// consume round at once, and waits while it is full, and detaching those publishers again. The
// daemon passes the message bus behind this; tests and benchmarks may pass any bounded queue.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/outgoing_message.hpp"

namespace zelkd::core::blobs::scheduler::bpf::receiver {

class EventPublisher {
 public:
  virtual ~EventPublisher() = default;
  virtual const std::string& id() const = 0;
  // Waits while the publisher is full. An error (the send error's text, "channel closed") once
  // the publisher has been detached; the event is then dropped.
  virtual boost::asio::awaitable<std::expected<void, std::string>> publish(
      common::protocol::MessageEnvelopeBuilder event) = 0;
  // Queues the event if there is room now: true. False, with the event left in place, when the
  // publisher is full or detached; `publish` then waits or says why. Spares a busy ring buffer a
  // suspension per record.
  virtual bool try_publish(common::protocol::MessageEnvelopeBuilder& event) = 0;

  struct RoundResult {
    std::size_t published = 0;
    std::string failure;  // why the rest was dropped, when not all went out
  };
  // A ring buffer's consume round at once, waiting while the publisher is full. `sent` counts the
  // events as they go out (and says why the rest was dropped), so that a caller whose wait is
  // abandoned, its task aborted, still knows how many of them were published. Event by event
  // here; a publisher that can carry a round as one message does so, all of it or none.
  virtual boost::asio::awaitable<void> publish_round(
      std::vector<common::protocol::MessageEnvelopeBuilder> round, RoundResult& sent) {
    for (auto& event : round) {
      if (try_publish(event)) {
        ++sent.published;
        continue;
      }
      auto published = co_await publish(std::move(event));
      if (published) {
        ++sent.published;
      } else {
        sent.failure = published.error();
      }
    }
  }
};

class EventBus {
 public:
  virtual ~EventBus() = default;
  virtual std::shared_ptr<EventPublisher> attach_publisher(std::string id,
                                                           std::size_t capacity) = 0;
  virtual void detach_publisher(std::string_view id) = 0;
};

}  // namespace zelkd::core::blobs::scheduler::bpf::receiver
