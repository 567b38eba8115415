/*
 * Turns request envelopes into handler tasks and publishes their replies on the message bus.
 * route() checks an envelope, picks its handler and spawns a task into the join set, which exists
 * only between start() and stop() and is guarded by slot_lock_. Every spawned request carries a
 * lease that counts it and its bytes until the reply is let go; room() lets a reader wait on that
 * tally before it takes in more. Finished tasks stay in the set until try_join_next() or stop()
 * collects them.
 */
#include "daemon/core/transponder/gateway/gateway.hpp"

#include <algorithm>

#include "common/log/logger.hpp"
#include "common/sync/notify.hpp"

namespace zelkd::core::transponder::gateway {

// The number and bytes of the requests in flight, shared by the gateway and every request's lease.
// Leases are given back on whatever thread drops the last holder (a handler task, or the bus
// subscriber that wrote or dropped the reply).
class GatewayInFlight {
 public:
  explicit GatewayInFlight(GatewayLimits limits) : limits_(limits) {}
  GatewayInFlight(const GatewayInFlight&) = delete;
  GatewayInFlight& operator=(const GatewayInFlight&) = delete;

  // Limits of 0 let one request in at a time.
  bool has_room() const {
    // Looks at what is held now, not at the size of the next request, so the byte limit can be
    // overshot: with a limit of 1000 and 999 held, one more request of whatever size is let in.
    return requests_.load(std::memory_order_acquire) <
               std::max<std::size_t>(limits_.max_in_flight, 1) &&
           bytes_.load(std::memory_order_acquire) <
               std::max<std::size_t>(limits_.max_held_bytes, 1);
  }
  // One waiter at a time: the subscribe connection's reader.
  boost::asio::awaitable<void> room() {
    while (!has_room()) co_await freed_.notified();
  }
  // Counts without checking the limits or waiting; holding back is up to whoever awaits room()
  // beforehand.
  void take(std::size_t bytes) {
    requests_.fetch_add(1, std::memory_order_acq_rel);
    bytes_.fetch_add(bytes, std::memory_order_acq_rel);
  }
  void grow(std::size_t bytes) { bytes_.fetch_add(bytes, std::memory_order_acq_rel); }
  // The amount must equal what take() and grow() added for this request, or the unsigned total
  // wraps. Both counts drop before the notification, so the woken waiter sees the freed place when
  // it checks again.
  void give_back(std::size_t bytes) {
    bytes_.fetch_sub(bytes, std::memory_order_acq_rel);
    requests_.fetch_sub(1, std::memory_order_acq_rel);
    freed_.notify_one();
  }
  // The two counts are read one after the other, so a request that comes or goes in between may
  // show in one and not in the other.
  InFlightSnapshot snapshot() const {
    return {requests_.load(std::memory_order_acquire), bytes_.load(std::memory_order_acquire)};
  }

 private:
  const GatewayLimits limits_;
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> bytes_{0};
  common::sync::Notify freed_;
};

namespace {

// One request's place among those in flight. Its handler task holds it, then its reply on the way
// through the bus; the place is given back when the last of them lets go.
class GatewayRequestLease {
 public:
  GatewayRequestLease(std::shared_ptr<GatewayInFlight> in_flight, std::size_t bytes)
      : in_flight_(std::move(in_flight)), bytes_(bytes) {
    in_flight_->take(bytes_);
  }
  // A copy would give the same place back twice; holders share one lease through a shared_ptr
  // instead.
  GatewayRequestLease(const GatewayRequestLease&) = delete;
  GatewayRequestLease& operator=(const GatewayRequestLease&) = delete;
  ~GatewayRequestLease() { in_flight_->give_back(bytes_); }

  // Called by the handler task alone, before the reply leaves it.
  void add(std::size_t bytes) {
    // Remembered here as well as in the tally, so the destructor returns the full sum: a request
    // of 300 bytes with a reply of 200 gives back 500.
    bytes_ += bytes;
    in_flight_->grow(bytes);
  }

 private:
  // Shared ownership keeps the tally alive for a reply that is still in the bus after the gateway
  // is gone.
  std::shared_ptr<GatewayInFlight> in_flight_;
  std::size_t bytes_;
};

namespace v1 = ::messages::v1;
using boost::asio::awaitable;
using common::protocol::MessageEnvelope;
using Case = MessageEnvelope::ContentsCase;

common::log::Logger logger() { return common::log::get(kGatewayLogTarget); }

// Takes its arguments by value because the task outlives the route() call that spawned it. If the
// task is aborted, the lease goes with its frame and the place is freed.
awaitable<void> exec_message_handler(std::unique_ptr<WebSocketMessageHandler> handler,
                                     common::protocol::MessageHeader header,
                                     MessageEnvelope contents,
                                     std::shared_ptr<message_bus::MessageBusPublisher> publisher,
                                     std::shared_ptr<GatewayCounters> counters,
                                     std::shared_ptr<GatewayRequestLease> lease) {
  auto outcome = co_await handler->exec(std::move(contents));
  // Releases the handler, and its hold on the component, before the publish below, which may have
  // to wait.
  handler.reset();
  if (!outcome) counters->refused.fetch_add(1, std::memory_order_relaxed);
  std::optional<common::protocol::MessageEnvelopeBuilder> reply;
  if (outcome) {
    // Success without a reply: nothing is published, and the place is freed as the task ends.
    if (!*outcome) co_return;
    // The reply carries the request's message id, as the error reply below does, so the two can be
    // matched.
    reply = std::move(**outcome).message_id(header.message_id());
  } else {
    v1::ZelkErrorResponse response;
    response.set_code(outcome.error().code());
    response.set_message(outcome.error().message());
    reply = common::protocol::envelope_builder(std::move(response)).message_id(header.message_id());
  }
  // The reply holds the request's place until it has left the link's publisher.
  lease->add(reply->space_used());
  // Moves the lease into the message, which is why the reply's bytes had to be added before this.
  auto sent = co_await publisher->publish(message_bus::Message::web_socket_message_handler_response(
      std::move(*reply), std::move(lease)));
  if (!sent) {
    logger()->error(
        "Failed to publish message handler result to the message bus. Received error: {}",
        sent.error().display());
  }
}

// A fresh handler of one request, over its component; none while that component is missing.
template <MessageHandlerKind K>
std::unique_ptr<WebSocketMessageHandler> make_handler(const GatewayComponents& components) {
  using Component = typename Request<K>::Component;
  // Decided at compile time, so a handler that holds nothing needs no component lookup and is
  // always available.
  if constexpr (RequestHandler<K>::kHoldsNothing) {
    return std::make_unique<RequestHandler<K>>();
  } else {
    const auto& component = components.get<Component>();
    // route() counts this null as a request without a handler and drops it.
    if (!component) return nullptr;
    return std::make_unique<RequestHandler<K>>(component);
  }
}

}  // namespace

// Attaches the publisher at once but creates no join set, so requests are dropped until start()
// has run.
WebSocketMessageGateway::WebSocketMessageGateway(
    boost::asio::any_io_executor executor, const std::shared_ptr<message_bus::MessageBus>& bus,
    GatewayComponents components, GatewayLimits limits)
    : executor_(std::move(executor)),
      components_(std::move(components)),
      bus_(bus),
      publisher_(
          bus->attach_publisher(std::string(kGatewayPublisherId), kGatewayPublisherCapacity)),
      in_flight_(std::make_shared<GatewayInFlight>(limits)) {}

WebSocketMessageGateway::~WebSocketMessageGateway() = default;

std::unique_ptr<WebSocketMessageHandler> WebSocketMessageGateway::get_message_handler(
    Case contents) const {
  switch (contents) {
// Expands to one case per entry of the request list. A kind absent from that list falls through to
// the default and gets no handler.
#define ZELK_GATEWAY_REQUEST_DISPATCH(name, contents_case, article, words, code, component) \
  case MessageEnvelope::contents_case:                                                      \
    return make_handler<MessageHandlerKind::name>(components_);
    ZELK_GATEWAY_REQUESTS(ZELK_GATEWAY_REQUEST_DISPATCH)
#undef ZELK_GATEWAY_REQUEST_DISPATCH
    default:
      return nullptr;  // daemon-to-gateway kinds and PairedHost
  }
}

awaitable<void> WebSocketMessageGateway::start() {
  logger()->info("Starting the web socket message gateway.");
  // Declared outside the locked block so that it is destroyed after the guard. Starting a running
  // gateway again therefore aborts the requests of the previous run.
  std::unique_ptr<common::sync::JoinSet<void>> old;
  {
    auto guard = co_await slot_lock_.write();
    old = std::exchange(join_set_, std::make_unique<common::sync::JoinSet<void>>());
  }
  // Dropping the old set aborts its tasks; done outside the lock.
}

awaitable<void> WebSocketMessageGateway::stop() {
  logger()->info("Stopping the web socket message gateway.");
  std::unique_ptr<common::sync::JoinSet<void>> set;
  {
    auto guard = co_await slot_lock_.write();
    // An empty slot turns new requests away at once, while the old tasks are still being wound
    // down without the lock.
    set = std::exchange(join_set_, nullptr);
  }
  if (!set) co_return;
  logger()->info("Shutting down the web socket message gateway's join set: {} tasks.", set->len());
  set->abort_all();
  // Aborting only asks the tasks to end; joining until the set is empty means none of them is
  // still running when stop() returns.
  while (co_await set->join_next()) {
  }
}

awaitable<void> WebSocketMessageGateway::route(MessageEnvelope envelope) {
  auto log = logger();
  if (!envelope.has_header()) {
    counters_->dropped_malformed.fetch_add(1, std::memory_order_relaxed);
    log->warn("Dropping incoming web socket message: Its envelope contains no header.");
    co_return;
  }
  if (envelope.contents_case() == MessageEnvelope::CONTENTS_NOT_SET) {
    counters_->dropped_malformed.fetch_add(1, std::memory_order_relaxed);
    log->warn("Dropping incoming web socket message: Its envelope contains no contents.");
    co_return;
  }
  auto handler = get_message_handler(envelope.contents_case());
  if (!handler) {
    counters_->dropped_no_handler.fetch_add(1, std::memory_order_relaxed);
    log->warn("Dropping incoming web socket message: It has no associated handler.");
    co_return;
  }
  // Held until the task is spawned, so start() or stop() cannot swap the set between the check and
  // the spawn.
  auto guard = co_await slot_lock_.write();
  if (!join_set_) {
    // Unlocks first, so that neither the handler's destruction nor the logging happens under the
    // lock.
    guard.unlock();
    handler.reset();
    counters_->dropped_before_start.fetch_add(1, std::memory_order_relaxed);
    log->warn("Dropping incoming web socket message: The message gateway has not been started.");
    co_return;
  }
  common::protocol::MessageHeader header = std::move(*envelope.mutable_header());
  // Moving the header out leaves an empty one behind; clearing it makes the handler's envelope
  // headerless.
  envelope.clear_header();
  // Measured before the envelope is moved away, and taken before the spawn, so the request already
  // counts when route() returns.
  auto lease = std::make_shared<GatewayRequestLease>(in_flight_, envelope.SpaceUsedLong());
  counters_->spawned.fetch_add(1, std::memory_order_relaxed);
  join_set_->spawn(executor_, exec_message_handler, std::move(handler), std::move(header),
                   std::move(envelope), publisher_, counters_, std::move(lease));
}

// The returned wait runs on the tally without sharing its ownership, so the gateway must outlive
// it.
awaitable<void> WebSocketMessageGateway::room() { return in_flight_->room(); }

InFlightSnapshot WebSocketMessageGateway::in_flight() const { return in_flight_->snapshot(); }

void WebSocketMessageGateway::detach_publisher() {
  // The bus is held weakly; once it is gone there is nothing to detach from.
  if (auto bus = bus_.lock()) bus->detach_publisher_instance(*publisher_);
}

// True means a task was collected, even one that failed, so a caller can repeat until false. False
// covers both an unstarted gateway and no finished task.
awaitable<bool> WebSocketMessageGateway::try_join_next() {
  auto guard = co_await slot_lock_.write();
  if (!join_set_) co_return false;
  auto joined = join_set_->try_join_next();
  if (!joined) co_return false;
  // Both lines belong to the subscriber task, which reaps the gateway's tasks.
  auto task_log = common::log::get("zelkd::core::tasks::web_socket_subscriber");
  task_log->debug("Joining a task from the web socket message subscriber gateway's join set.");
  if (!*joined) {
    task_log->warn(
        "Failed to join a task from message subscriber gateway's join set. Received error: {}",
        joined->error().display());
  }
  co_return true;
}

}  // namespace zelkd::core::transponder::gateway
