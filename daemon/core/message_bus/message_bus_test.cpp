#include "daemon/core/message_bus/message_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/message_bus/message_bus_test_peer.hpp"
#include "daemon/core/message_bus/subscriber_handle.hpp"
#include "pb_types/messages_v1.pb.h"
#include "tests/support/heap_calls.hpp"

namespace zelkd::core::message_bus {
namespace {

using boost::asio::awaitable;
using common::sync::Runtime;
using common::sync::RuntimeOptions;
using common::sync::spawn;
using common::sync::TaskManager;
using common::sync::testing::eventually;
using namespace std::chrono_literals;

Message event(const std::string& tag) {
  messages::v1::ZelkIndexUpdated update;
  update.set_op(tag);
  return Message::stats_exporter_event(common::protocol::envelope_builder(std::move(update)));
}

Message update(const std::string& tag) {
  messages::v1::ZelkIndexUpdated body;
  body.set_op(tag);
  return Message::zelk_index_updated(common::protocol::envelope_builder(std::move(body)));
}

// A consume round of map events, each tagged "<prefix><i>".
Message round(const std::string& prefix, int events) {
  std::vector<Message::EnvelopeBuilder> builders;
  for (int i = 0; i < events; ++i) {
    messages::v1::ZelkIndexUpdated body;
    body.set_op(prefix + std::to_string(i));
    builders.push_back(common::protocol::envelope_builder(std::move(body)));
  }
  return Message::bpf_receiver_endpoint_events(std::move(builders));
}

// The op text of an envelope message, or the debug form of any other.
std::string tag_of(const Message& message) {
  if (const auto* envelope = message.envelope()) {
    auto built = Message::EnvelopeBuilder(*envelope);
    return std::move(built).build().zelk_index_updated().op();
  }
  return message.debug_string();
}

// Records what it is handed. With `hold_first`, the first message parks the handler until
// `release()`, so a test can fill the queue behind it.
class Recorder : public MessageBusSubscriber {
 public:
  Recorder(std::string id, std::vector<MessageKind> kinds, std::size_t queue = 64,
           MessageBusAck ack = MessageBusAck::Ok, bool hold_first = false)
      : id_(std::move(id)), kinds_(std::move(kinds)), queue_(queue), ack_(ack), hold_(hold_first) {}

  std::size_t queue_size() const override { return queue_; }
  std::string subscriber_id() const override { return id_; }
  std::vector<MessageKind> message_kinds() const override { return kinds_; }

  awaitable<MessageBusAck> handle_message(Message message) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(tag_of(message));
    }
    if (hold_.exchange(false)) {
      held_.store(true);
      co_await release_.notified();
    }
    completed_.fetch_add(1);
    co_return ack_;
  }

  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count() const { return seen().size(); }
  bool holding() const { return held_.load(); }
  // Handler calls that ran to their end (a cancelled one never does).
  std::size_t completed() const { return completed_.load(); }
  void release() { release_.notify_one(); }

 private:
  std::string id_;
  std::vector<MessageKind> kinds_;
  std::size_t queue_;
  MessageBusAck ack_;
  std::atomic<bool> hold_;
  std::atomic<bool> held_{false};
  std::atomic<std::size_t> completed_{0};
  common::sync::Notify release_;
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
};

struct Bus {
  explicit Bus(Runtime& rt, std::size_t capacity = 64, MessageBusOptions options = {})
      : manager(rt.executor(), 5s),
        bus(std::make_shared<MessageBus>(rt.executor(), manager.handle(), capacity, options)) {}

  void run(Runtime& rt) { task = spawn(rt.executor(), spawn_message_bus(manager.handle(), bus)); }

  // Shuts down and answers whether every task let go in time. The bus and publishers the test
  // still holds count as live tasks, so they go first.
  awaitable<bool> drain() {
    bus.reset();
    co_return co_await manager.wait();
  }

  TaskManager manager;
  std::shared_ptr<MessageBus> bus;
  std::optional<common::sync::JoinHandle<void>> task;
};

// What a subscriber's queue does with each push once it is full: events make room by dropping the
// oldest queued event (or themselves), urgent messages never drop and stop at the allowance.
TEST(Mailbox, PushOutcomesPastTheCap) {
  using Push = detail::Mailbox::Push;
  struct Step {
    std::function<Message()> make;
    Push expected;
  };
  detail::Mailbox mailbox(2, 1);
  const Step steps[] = {
      {[] { return event("e1"); }, Push::Queued},
      {[] { return update("u1"); }, Push::Queued},
      {[] { return update("u2"); }, Push::QueuedAfterDrop},  // e1 goes
      {[] { return event("e2"); }, Push::Dropped},          // no event left to drop but itself
      {[] { return update("u3"); }, Push::Queued},           // over the cap, within the allowance
      {[] { return Message::clock_tick(1); }, Push::Full},             // past the allowance: nothing changes
  };
  for (const auto& step : steps) {
    Message message = step.make();
    const std::string tag = tag_of(message);
    EXPECT_EQ(mailbox.try_push(message), step.expected) << tag;
  }
  EXPECT_EQ(mailbox.len(), 3u);
  EXPECT_EQ(mailbox.take_dropped(), 2u);
  std::vector<std::string> order;
  while (auto message = mailbox.try_pop()) order.push_back(tag_of(*message));
  EXPECT_EQ(order, (std::vector<std::string>{"u1", "u2", "u3"}));

  mailbox.close();
  Message late = Message::clock_tick(2);
  EXPECT_EQ(mailbox.try_push(late), Push::Closed);
  EXPECT_EQ(late.clock_tick_millis(), 2u);  // handed back untouched
}

// A mailbox with a byte share counts each kind of message that carries bytes from its push until
// the consumer is done with it: a push that would take what waits past the share is dropped, with
// every queued message that has bytes, at once (what each held is let go), and the count is back to
// what the consumer still has in hand. A message without bytes (a clock tick) stays queued.
TEST(Mailbox, PastItsByteShareWhatWaitsIsLetGoAtOnce) {
  using Push = detail::Mailbox::Push;
  constexpr std::size_t kBytes = 4'000;
  auto alive = std::make_shared<std::atomic<int>>(0);
  struct Held {
    explicit Held(std::shared_ptr<std::atomic<int>> count) : alive(std::move(count)) { ++*alive; }
    ~Held() { --*alive; }
    std::shared_ptr<std::atomic<int>> alive;
  };
  const auto body = [](std::size_t bytes) {
    messages::v1::ZelkIndexUpdated update;
    update.set_op(std::string(bytes, 'o'));
    return update;
  };
  const auto held = [&](Message::EnvelopeBuilder builder) {
    builder.hold(std::make_shared<const Held>(alive));
    return builder;
  };
  struct Case {
    const char* name;
    std::function<Message()> make;
  };
  const Case cases[] = {
      {"reply",
       [&] {
         return Message::web_socket_message_handler_response(
             common::protocol::envelope_builder(body(kBytes)), std::make_shared<Held>(alive));
       }},
      {"map record",
       [&] {
         Message::EnvelopeBuilder builder;
         builder.emplace<messages::v1::ZelkIndexUpdated>().set_op(std::string(kBytes, 'r'));
         return Message::bpf_receiver_endpoint_event(held(std::move(builder)));
       }},
      {"subscription event",
       [&] {
         Message::EnvelopeBuilder builder;
         builder.set_encoded<messages::v1::ZelkIndexUpdated>(
             "", std::make_shared<const std::string>(body(kBytes).SerializeAsString()));
         return Message::sys_graph_subscription_event(held(std::move(builder)));
       }},
      {"statistics",
       [&] {
         return Message::stats_exporter_event(
             held(common::protocol::envelope_builder(body(kBytes))));
       }},
      {"install status",
       [&] {
         return Message::install_zelk_status_event(
             held(common::protocol::envelope_builder(body(kBytes))));
       }},
      {"index update",
       [&] {
         return Message::zelk_index_updated(held(common::protocol::envelope_builder(body(kBytes))));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for two messages of the case and half of a third.
    Message first = c.make();
    const std::size_t one = first.waiting_bytes();
    EXPECT_GE(one, kBytes);
    const std::size_t share = 2 * one + one / 2;
    detail::Mailbox mailbox(64, 8, share);
    // One in the consumer's hand, one queued, and a clock tick: within the share.
    ASSERT_EQ(mailbox.try_push(first), Push::Queued);
    std::optional<Message> in_hand = mailbox.try_pop();
    ASSERT_TRUE(in_hand);
    Message second = c.make();
    ASSERT_EQ(mailbox.try_push(second), Push::Queued);
    Message tick = Message::clock_tick(1000);
    ASSERT_EQ(mailbox.try_push(tick), Push::Queued);
    EXPECT_EQ(mailbox.waiting_bytes(), 2 * one);
    // The third passes the share (the one in hand counts): it and the queued one go at once.
    Message third = c.make();
    std::size_t past = 0;
    EXPECT_EQ(mailbox.try_push(third, nullptr, &past), Push::PastShare);
    EXPECT_EQ(past, 3 * one);
    EXPECT_EQ(alive->load(), 1) << "only the message in hand is still held";
    EXPECT_EQ(mailbox.len(), 1u);
    EXPECT_EQ(mailbox.try_pop()->clock_tick_millis(), 1000u);
    EXPECT_EQ(mailbox.waiting_bytes(), one);
    // Done with what it had in hand, the consumer leaves nothing counted, and the next fits.
    in_hand.reset();
    mailbox.handed_done();
    EXPECT_EQ(alive->load(), 0);
    EXPECT_EQ(mailbox.waiting_bytes(), 0u);
    Message next = c.make();
    EXPECT_EQ(mailbox.try_push(next), Push::Queued);
    mailbox.close();
    EXPECT_EQ(mailbox.waiting_bytes(), 0u);
    EXPECT_EQ(alive->load(), 0);
  }
}

// With a reader that takes bytes, a push past the byte share is queued all the same, and the first
// such push asks for one watch over the share. The watch's look finds the reader reading (nothing
// changes), or what waits under the share again (the watch ends, and the next push past it asks
// for another), or the reader stopped while still past it: then every queued message with bytes is
// let go, as a push past the share lets it go, and later pushes past it are dropped at once.
TEST(Mailbox, PastItsByteShareAReaderThatTakesBytesKeepsWhatWaitsUntilItStops) {
  using Push = detail::Mailbox::Push;
  using Share = detail::Mailbox::Share;
  auto alive = std::make_shared<std::atomic<int>>(0);
  struct Held {
    explicit Held(std::shared_ptr<std::atomic<int>> count) : alive(std::move(count)) { ++*alive; }
    ~Held() { --*alive; }
    std::shared_ptr<std::atomic<int>> alive;
  };
  const auto answer = [&] {
    messages::v1::ZelkIndexUpdated body;
    body.set_op(std::string(4'000, 'a'));
    return Message::web_socket_message_handler_response(
        common::protocol::envelope_builder(std::move(body)), std::make_shared<Held>(alive));
  };
  const std::size_t one = answer().waiting_bytes();
  std::atomic<bool> taking{true};
  // Room for two answers.
  detail::Mailbox mailbox(64, 8, 2 * one, [&] { return taking.load(); });
  const auto push = [&](bool* watch) {
    Message message = answer();
    return mailbox.try_push(message, nullptr, nullptr, nullptr, watch);
  };
  const auto look = [&](std::size_t& past, int& let_go) {
    std::vector<Message> gone;
    const Share found = mailbox.check_share(past, gone);
    let_go = static_cast<int>(gone.size());
    return found;
  };
  bool watch = false;
  ASSERT_EQ(push(&watch), Push::Queued);
  ASSERT_EQ(push(&watch), Push::Queued);
  EXPECT_FALSE(watch) << "within the share";
  // Past it while the reader takes bytes: kept, and one watch asked for.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    watch = false;
    EXPECT_EQ(push(&watch), Push::Queued);
    EXPECT_EQ(watch, i == 0);
  }
  EXPECT_EQ(mailbox.len(), 5u);
  EXPECT_EQ(mailbox.waiting_bytes(), 5 * one);
  std::size_t past = 0;
  int let_go = 0;
  EXPECT_EQ(look(past, let_go), Share::Reading);
  EXPECT_EQ(let_go, 0);
  EXPECT_EQ(alive->load(), 5);
  // The reader takes three; what waits is within the share again and the watch ends.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(mailbox.try_pop());
  mailbox.handed_done();
  EXPECT_EQ(look(past, let_go), Share::Under);
  // Past it again: a new watch.
  watch = false;
  EXPECT_EQ(push(&watch), Push::Queued);
  EXPECT_TRUE(watch);
  EXPECT_EQ(mailbox.waiting_bytes(), 3 * one);
  // The reader stops while past the share: all of it is let go.
  taking = false;
  EXPECT_EQ(look(past, let_go), Share::LetGo);
  EXPECT_EQ(past, 3 * one);
  EXPECT_EQ(let_go, 3);
  EXPECT_EQ(mailbox.len(), 0u);
  EXPECT_EQ(mailbox.waiting_bytes(), 0u);
  EXPECT_EQ(alive->load(), 0);
  // A reader that takes nothing is held to the share at once, without a watch.
  ASSERT_EQ(push(&watch), Push::Queued);
  ASSERT_EQ(push(&watch), Push::Queued);
  watch = false;
  EXPECT_EQ(push(&watch), Push::PastShare);
  EXPECT_FALSE(watch);
  EXPECT_EQ(alive->load(), 0);
  mailbox.close();
  EXPECT_EQ(look(past, let_go), Share::Closed);
}

// Taking several at once gives what taking one at a time would: lowest level first, each level in
// arrival order, never more than asked for, and nothing once the mailbox is closed.
TEST(Mailbox, TakingSeveralKeepsTheOrderOfTakingOneAtATime) {
  detail::Mailbox mailbox(16, 4);
  const auto fill = [&] {
    std::vector<Message> arriving;
    arriving.push_back(event("e1"));
    arriving.push_back(update("u1"));
    arriving.push_back(event("e2"));
    arriving.push_back(Message::clock_tick(7));
    arriving.push_back(update("u2"));
    for (auto& m : arriving) EXPECT_EQ(mailbox.try_push(m), detail::Mailbox::Push::Queued);
  };
  fill();
  std::vector<std::string> one_by_one;
  while (auto m = mailbox.try_pop()) one_by_one.push_back(tag_of(*m));
  fill();
  std::vector<Message> taken;
  taken.push_back(event("before"));
  EXPECT_EQ(mailbox.try_pop_into(taken, 3), 3u);
  EXPECT_EQ(mailbox.len(), 2u);
  EXPECT_EQ(mailbox.try_pop_into(taken, 10), 2u);
  EXPECT_EQ(mailbox.len(), 0u);
  EXPECT_EQ(mailbox.try_pop_into(taken, 10), 0u);
  std::vector<std::string> together;
  for (const auto& m : taken) together.push_back(tag_of(m));
  std::vector<std::string> expected = {"before"};
  expected.insert(expected.end(), one_by_one.begin(), one_by_one.end());
  EXPECT_EQ(together, expected);
  EXPECT_EQ(one_by_one, (std::vector<std::string>{"ClockTick(7)", "u1", "u2", "e1", "e2"}));

  Message late = event("late");
  EXPECT_EQ(mailbox.try_push(late), detail::Mailbox::Push::Queued);
  mailbox.close();
  EXPECT_EQ(mailbox.try_pop_into(taken, 10), 0u);
}

// A round reaches a queue as its single events, each kept or dropped as if it came alone.
TEST(Mailbox, RoundsAreQueuedAsSingleEvents) {
  using Push = detail::Mailbox::Push;
  struct Case {
    const char* name;
    std::size_t cap;
    int events;
    Push expected;
    std::vector<std::string> kept;
    std::size_t dropped;
  };
  const Case cases[] = {
      {"room for all", 8, 3, Push::Queued, {"r0", "r1", "r2"}, 0},
      {"oldest make room", 3, 5, Push::QueuedAfterDrop, {"r2", "r3", "r4"}, 2},
      {"empty round", 2, 0, Push::Queued, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::Mailbox mailbox(c.cap, 1);
    Message message = round("r", c.events);
    EXPECT_EQ(message.weight(), std::max(c.events, 1));
    EXPECT_EQ(message.kind(), MessageKind::BpfReceiverEndpointEvent);
    EXPECT_EQ(mailbox.try_push(message), c.expected);
    EXPECT_EQ(mailbox.take_dropped(), c.dropped);
    std::vector<std::string> kept;
    while (auto single = mailbox.try_pop()) {
      EXPECT_EQ(single->variant(), Message::Variant::BpfReceiverEndpointEvent);
      EXPECT_EQ(single->weight(), 1u);
      kept.push_back(tag_of(*single));
    }
    EXPECT_EQ(kept, c.kept);
  }
}

// Closing a mailbox lets go of what its queued messages hold at once (a gateway request's place
// among those in flight rides with its reply), not when the last owner of the mailbox ends.
TEST(Mailbox, ClosingLetsGoOfWhatItsQueuedMessagesHold) {
  detail::Mailbox mailbox(4, 1);
  auto hold = std::make_shared<int>(7);
  const std::weak_ptr<int> held = hold;
  messages::v1::ZelkIndexUpdated body;
  Message reply = Message::web_socket_message_handler_response(
      common::protocol::envelope_builder(std::move(body)), std::move(hold));
  ASSERT_EQ(mailbox.try_push(reply), detail::Mailbox::Push::Queued);
  Message queued = update("u0");
  ASSERT_EQ(mailbox.try_push(queued), detail::Mailbox::Push::Queued);
  ASSERT_FALSE(held.expired());
  mailbox.close();
  EXPECT_TRUE(held.expired()) << "the queued reply still holds its request's place";
  EXPECT_EQ(mailbox.len(), 0u);
  EXPECT_FALSE(mailbox.try_pop().has_value());
  Message late = update("u1");
  EXPECT_EQ(mailbox.try_push(late), detail::Mailbox::Push::Closed);
}

// A subscriber whose handler throws loses the messages of that call only: its forwarder logs the
// failure and goes on, so what is routed afterwards still reaches it, one message at a time or in
// batches.
TEST(MessageBus, AHandlerThatThrowsLosesOnlyWhatItWasHanded) {
  class Thrower : public Recorder {
   public:
    Thrower(std::size_t batch)
        : Recorder("sub", std::vector<MessageKind>{MessageKind::ZelkIndexUpdated}), batch_(batch) {}
    std::size_t batch_size() const override { return batch_; }
    awaitable<MessageBusAck> handle_message(Message message) override {
      const bool boom = tag_of(message) == "boom";
      const auto ack = co_await Recorder::handle_message(std::move(message));
      if (boom) throw std::runtime_error("handler ran out of memory");
      co_return ack;
    }

   private:
    std::size_t batch_;
  };
  for (const std::size_t batch : {1u, 4u}) {
    SCOPED_TRACE(batch);
    common::log::CaptureSink capture;
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    rt.block_on([&]() -> awaitable<void> {
      Bus b(rt);
      auto sub = std::make_shared<Thrower>(batch);
      co_await b.bus->attach_subscriber(sub);
      co_await b.bus->route(update("u0"));
      EXPECT_TRUE(co_await eventually([&] { return sub->count() == 1; }));
      co_await b.bus->route(update("boom"));
      EXPECT_TRUE(co_await eventually([&] { return sub->count() == 2; }));
      co_await b.bus->route(update("u1"));
      co_await b.bus->route(update("u2"));
      EXPECT_TRUE(co_await eventually([&] { return sub->count() == 4; }));
      EXPECT_EQ(sub->seen(), (std::vector<std::string>{"u0", "boom", "u1", "u2"}));
      EXPECT_TRUE(
          capture.contains("Message bus subscriber: sub failed to handle the messages it was "
                           "handed; they are dropped. Received error: handler ran out of memory"));
      EXPECT_TRUE(co_await b.drain());
    }());
  }
}

// A round crosses publisher, bus channel and router as one message that takes room for each of
// its events, and every subscriber of the kind gets the events one by one, in order.
TEST(MessageBus, RoundsArriveAsSingleEventsAtEverySubscriber) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    Bus b(rt, 64);
    const std::vector<MessageKind> kinds{MessageKind::BpfReceiverEndpointEvent};
    auto first = std::make_shared<Recorder>("first", kinds, 64);
    auto second = std::make_shared<Recorder>("second", kinds, 64);
    co_await b.bus->attach_subscriber(first);
    co_await b.bus->attach_subscriber(second);
    auto publisher = b.bus->attach_publisher("ring", 16);
    EXPECT_TRUE(co_await publisher->publish(round("a", 5)));
    Message more = round("b", 3);
    EXPECT_TRUE(publisher->try_publish(more));
    // Before routing, the bus channel holds the rounds' events, not two messages.
    ZELK_CO_ASSERT_TRUE(co_await eventually([&] { return b.bus->backlog() == 8; }));
    b.run(rt);
    EXPECT_TRUE(co_await eventually([&] { return first->count() == 8 && second->count() == 8; }));
    const std::vector<std::string> expected{"a0", "a1", "a2", "a3", "a4", "b0", "b1", "b2"};
    EXPECT_EQ(first->seen(), expected);
    EXPECT_EQ(second->seen(), expected);
    publisher.reset();
    EXPECT_TRUE(co_await b.drain());
  }());
}

// A publish goes straight into the bus channel only while nothing of its publisher's is still
// queued or held by the forwarder: once the bus channel was full, later messages queue behind the
// held one instead of passing it, and the publisher's order reaches the subscriber whole.
TEST(MessageBus, PublishesKeepTheirOrderAcrossTheDirectAndForwardedPaths) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    Bus b(rt, 2);
    auto all = std::make_shared<Recorder>(
        "all", std::vector<MessageKind>{MessageKind::StatsExporterEvent}, 64);
    co_await b.bus->attach_subscriber(all);
    auto publisher = b.bus->attach_publisher("p", 16);
    EXPECT_TRUE(co_await publisher->publish(event("0")));
    EXPECT_TRUE(co_await publisher->publish(event("1")));
    EXPECT_EQ(b.bus->backlog(), 2u);  // both went straight in
    // The bus channel is full: these wait in the publisher's channel or at its forwarder.
    EXPECT_TRUE(co_await publisher->publish(event("2")));
    Message three = event("3");
    EXPECT_TRUE(publisher->try_publish(three));
    b.run(rt);
    for (int i = 4; i < 12; ++i) EXPECT_TRUE(co_await publisher->publish(event(std::to_string(i))));
    EXPECT_TRUE(co_await eventually([&] { return all->count() == 12; }));
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(all->seen(), expected);
    publisher.reset();
    EXPECT_TRUE(co_await b.drain());
  }());
}

TEST(MessageBus, RoutesEachKindToItsSubscribersOnly) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    Bus b(rt);
    auto ticks = std::make_shared<Recorder>(
        "ticks", std::vector<MessageKind>{MessageKind::ClockTick, MessageKind::ZelkIndexUpdated});
    auto both = std::make_shared<Recorder>(
        "both", std::vector<MessageKind>{MessageKind::ClockTick, MessageKind::StatsExporterEvent});
    auto none = std::make_shared<Recorder>("none", std::vector<MessageKind>{});
    co_await b.bus->attach_subscriber(ticks);
    co_await b.bus->attach_subscriber(both);
    co_await b.bus->attach_subscriber(none);
    b.run(rt);
    {
      auto publisher = b.bus->attach_publisher("p", 16);
      for (auto* m : {"tick", "refresh", "stats", "index"}) {
        Message message = std::string(m) == "tick"      ? Message::clock_tick(1000)
                          : std::string(m) == "refresh" ? Message::whoami_refreshed()
                          : std::string(m) == "stats"   ? event("stats")
                                                        : update("index");
        EXPECT_TRUE(co_await publisher->publish(std::move(message)));
      }
    }
    EXPECT_TRUE(co_await eventually([&] { return ticks->count() == 2 && both->count() == 2; }));
    co_await common::sync::sleep(20ms);
    EXPECT_EQ(ticks->seen(), (std::vector<std::string>{"ClockTick(1000)", "index"}));
    EXPECT_EQ(both->seen(), (std::vector<std::string>{"ClockTick(1000)", "stats"}));
    EXPECT_EQ(none->count(), 0u);
    EXPECT_TRUE(co_await b.drain());
  }());
}

// Messages published before the bus task runs wait in the channels and are routed by level.
TEST(MessageBus, BacklogIsRoutedLowestLevelFirst) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    Bus b(rt, 4096);
    auto all = std::make_shared<Recorder>(
        "all",
        std::vector<MessageKind>{MessageKind::ClockTick, MessageKind::StatsExporterEvent,
                                 MessageKind::WhoAmISet, MessageKind::ZelkIndexUpdated},
        4096);
    co_await b.bus->attach_subscriber(all);
    auto events = b.bus->attach_publisher("events", 256);
    auto blobs = b.bus->attach_publisher("blobs", 8);
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(co_await events->publish(event(std::to_string(i))));
    EXPECT_TRUE(co_await blobs->publish(update("index")));
    EXPECT_TRUE(co_await blobs->publish(Message::whoami_set()));
    EXPECT_TRUE(co_await blobs->publish(Message::clock_tick(1000)));
    // The forwarders must have moved everything into the bus channel before routing starts, or
    // routing would see the levels in arrival order.
    ZELK_CO_ASSERT_TRUE(co_await eventually([&] { return b.bus->backlog() == 103; }, 30s));
    b.run(rt);
    EXPECT_TRUE(co_await eventually([&] { return all->count() == 103; }));
    const auto seen = all->seen();
    ZELK_CO_ASSERT_TRUE(seen.size() == 103u);
    EXPECT_EQ(seen[0], "ClockTick(1000)");
    EXPECT_EQ(seen[1], "WhoAmISet");
    EXPECT_EQ(seen[2], "index");
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[3 + i], std::to_string(i));
    events.reset();
    blobs.reset();
    EXPECT_TRUE(co_await b.drain());
  }());
}

TEST(MessageBus, AcknowledgementsAreLogged) {
  common::log::CaptureSink capture;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    Bus b(rt);
    auto ok = std::make_shared<Recorder>("ok", std::vector<MessageKind>{MessageKind::ClockTick});
    auto drop = std::make_shared<Recorder>("drop", std::vector<MessageKind>{MessageKind::WhoAmISet},
                                           8, MessageBusAck::Drop);
    co_await b.bus->attach_subscriber(ok);
    co_await b.bus->attach_subscriber(drop);
    co_await b.bus->route(Message::clock_tick(7));
    co_await b.bus->route(Message::whoami_set());
    EXPECT_TRUE(co_await eventually([&] {
      return capture.contains("Received an ok acknowledgement on message: ClockTick(7)") &&
             capture.contains("Received a drop acknowledgement on message: WhoAmISet");
    }));
    EXPECT_TRUE(co_await b.drain());
  }());
}

TEST(MessageBus, ReplacedPublisherIsStoppedAndFailsFast) {
  common::log::CaptureSink capture;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    Bus b(rt, 64, MessageBusOptions{.kill_check_period = 5ms});
    auto sink =
        std::make_shared<Recorder>("sink", std::vector<MessageKind>{MessageKind::ClockTick});
    co_await b.bus->attach_subscriber(sink);
    b.run(rt);
    auto first = b.bus->attach_publisher("same", 4);
    auto second = b.bus->attach_publisher("same", 4);
    EXPECT_TRUE(first->is_stopped());
    EXPECT_FALSE(second->is_stopped());
    auto refused = co_await first->publish(Message::clock_tick(1));
    ZELK_CO_ASSERT_TRUE(!(refused));
    EXPECT_EQ(refused.error().display(), "channel closed");
    EXPECT_EQ(refused.error().message().clock_tick_millis(), 1u);
    EXPECT_TRUE(co_await second->publish(Message::clock_tick(2)));
    EXPECT_TRUE(co_await eventually([&] { return sink->count() == 1; }));
    EXPECT_EQ(sink->seen(), std::vector<std::string>{"ClockTick(2)"});
    EXPECT_EQ(MessageBusTestPeer::publisher_ids(*b.bus), std::vector<std::string>{"same"});
    EXPECT_TRUE(co_await eventually([&] {
      return capture.contains("Successfully killed forwarder task for message bus publisher: same");
    }));

    // Detaching stops it; a second stop only warns; an unknown id changes nothing.
    b.bus->detach_publisher("unknown");
    b.bus->detach_publisher("same");
    EXPECT_TRUE(MessageBusTestPeer::publisher_ids(*b.bus).empty());
    EXPECT_FALSE(co_await second->publish(Message::clock_tick(3)));
    second->stop();
    EXPECT_TRUE(capture.contains("Message bus publisher: same has already been stopped."));
    first.reset();
    second.reset();
    EXPECT_TRUE(co_await b.drain());
  }());
}

TEST(MessageBus, ReplacedSubscriberIsStoppedAndLosesItsRoutes) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    Bus b(rt);
    auto first = std::make_shared<Recorder>(
        "s", std::vector<MessageKind>{MessageKind::ClockTick, MessageKind::WhoAmISet});
    auto second = std::make_shared<Recorder>("s", std::vector<MessageKind>{MessageKind::ClockTick});
    co_await b.bus->attach_subscriber(first);
    co_await b.bus->attach_subscriber(second);
    co_await b.bus->route(Message::clock_tick(1));
    co_await b.bus->route(Message::whoami_set());
    EXPECT_TRUE(co_await eventually([&] { return second->count() == 1; }));
    co_await common::sync::sleep(20ms);
    EXPECT_EQ(first->count(), 0u);
    EXPECT_EQ(second->seen(), std::vector<std::string>{"ClockTick(1)"});

    // After detaching, the kind has no subscriber left and its messages are dropped.
    co_await b.bus->detach_subscriber(*second);
    co_await b.bus->detach_subscriber("never-attached");
    EXPECT_TRUE(MessageBusTestPeer::subscriber_ids(*b.bus).empty());
    co_await b.bus->route(Message::clock_tick(2));
    co_await common::sync::sleep(20ms);
    EXPECT_EQ(second->count(), 1u);
    EXPECT_TRUE(co_await b.drain());
  }());
}

// An owner that stops late detaches only what it attached itself: the publisher or subscriber that
// replaced it under the same id stays attached.
TEST(MessageBus, DetachingAnInstanceLeavesItsReplacementAttached) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    Bus b(rt);
    auto old_sub =
        std::make_shared<Recorder>("s", std::vector<MessageKind>{MessageKind::ClockTick});
    auto new_sub =
        std::make_shared<Recorder>("s", std::vector<MessageKind>{MessageKind::ClockTick});
    co_await b.bus->attach_subscriber(old_sub);
    co_await b.bus->attach_subscriber(new_sub);
    co_await b.bus->detach_subscriber_instance(*old_sub);
    EXPECT_EQ(MessageBusTestPeer::subscriber_ids(*b.bus), std::vector<std::string>{"s"});
    co_await b.bus->route(Message::clock_tick(1));
    EXPECT_TRUE(co_await eventually([&] { return new_sub->count() == 1; }));
    co_await b.bus->detach_subscriber_instance(*new_sub);
    EXPECT_TRUE(MessageBusTestPeer::subscriber_ids(*b.bus).empty());

    auto old_pub = b.bus->attach_publisher("p", 4);
    auto new_pub = b.bus->attach_publisher("p", 4);
    b.bus->detach_publisher_instance(*old_pub);
    EXPECT_EQ(MessageBusTestPeer::publisher_ids(*b.bus), std::vector<std::string>{"p"});
    EXPECT_FALSE(new_pub->is_stopped());
    b.bus->detach_publisher_instance(*new_pub);
    EXPECT_TRUE(MessageBusTestPeer::publisher_ids(*b.bus).empty());
    EXPECT_TRUE(new_pub->is_stopped());
    old_pub.reset();
    new_pub.reset();
    EXPECT_TRUE(co_await b.drain());
  }());
}

// A subscriber that does not keep up costs only its own oldest events: routing never waits for it,
// others are served, urgent messages are kept, and the drops are counted in a warning.
TEST(MessageBus, SlowSubscriberDropsOldestEventsOnly) {
  common::log::CaptureSink capture;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    Bus b(rt);
    const std::vector<MessageKind> kinds{MessageKind::StatsExporterEvent,
                                         MessageKind::ZelkIndexUpdated};
    auto slow = std::make_shared<Recorder>("slow", kinds, 4, MessageBusAck::Ok, true);
    auto fast = std::make_shared<Recorder>("fast", kinds, 64);
    co_await b.bus->attach_subscriber(slow);
    co_await b.bus->attach_subscriber(fast);
    co_await b.bus->route(event("e0"));
    EXPECT_TRUE(co_await eventually([&] { return slow->holding(); }));
    // Queue of 4: e1..e4 fill it, e5..e10 each push out the oldest event, and so does u1.
    for (int i = 1; i <= 10; ++i) co_await b.bus->route(event("e" + std::to_string(i)));
    co_await b.bus->route(update("u1"));
    EXPECT_TRUE(co_await eventually([&] { return fast->count() == 12; }));
    slow->release();
    EXPECT_TRUE(co_await eventually([&] { return slow->count() == 5; }));
    co_await common::sync::sleep(20ms);
    EXPECT_EQ(slow->seen(), (std::vector<std::string>{"e0", "u1", "e8", "e9", "e10"}));
    EXPECT_EQ(MessageBusTestPeer::subscriber_counts(*b.bus, "slow"),
              (SubscriberCounts{.dropped = 7, .missed = 0}));
    EXPECT_EQ(MessageBusTestPeer::subscriber_counts(*b.bus, "fast"),
              (SubscriberCounts{.dropped = 0, .missed = 0}));
    EXPECT_EQ(MessageBusTestPeer::subscriber_counts(*b.bus, "none"), std::nullopt);
    // The drops are reported once the queue has caught up.
    EXPECT_TRUE(co_await eventually([&] {
      return capture.contains("Message bus subscriber: slow fell behind; 7 queued event");
    }));
    EXPECT_FALSE(capture.contains("Message bus subscriber: fast"));
    EXPECT_TRUE(co_await b.drain());
  }());
}

// A subscriber with a byte share that stops taking messages: past the share, what was queued for
// it is let go off the router's thread, and it is told. Where the queue's hundreds of thousands of
// pieces were freed is counted, not timed: the thread that routes (the only one of its runtime)
// frees a small part of the blocks the messages held, where freeing them there would free most.
TEST(MessageBus, WhatWaitedPastAByteShareIsLetGoOffTheRouter) {
  if (!zelk::test::heap_calls_counted()) GTEST_SKIP() << "frees are counted only under a sanitizer";
  class Shared : public Recorder {
   public:
    Shared()
        : Recorder("shared", {MessageKind::StatsExporterEvent}, 4096, MessageBusAck::Ok, true) {}
    std::size_t byte_share() const override { return std::size_t{128} << 20; }
    void share_passed(std::size_t, std::size_t) override { passed.fetch_add(1); }
    std::atomic<int> passed{0};
  };
  // Statistics of many pieces each, about 200 KB as counted.
  const auto heavy = [] {
    messages::v1::StatsExportEvent stats;
    for (int j = 0; j < 2'000; ++j) stats.add_zelk_stats()->set_zelk_id("z");
    return Message::stats_exporter_event(common::protocol::envelope_builder(std::move(stats)));
  };
  std::vector<Message> sent;
  sent.reserve(300);
  const std::uint64_t allocated_before = zelk::test::allocations_here();
  const std::uint64_t freed_before = zelk::test::frees_here();
  for (int i = 0; i < 300; ++i) sent.push_back(heavy());
  // The blocks the messages hold: what building them allocated and did not free.
  const std::uint64_t blocks = (zelk::test::allocations_here() - allocated_before) -
                               (zelk::test::frees_here() - freed_before);
  ASSERT_GT(blocks, 300u * 2'000u);
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  rt.block_on([&]() -> awaitable<void> {
    Bus b(rt);
    auto shared = std::make_shared<Shared>();
    co_await b.bus->attach_subscriber(shared);
    co_await b.bus->route(event("e0"));
    EXPECT_TRUE(co_await eventually([&] { return shared->holding(); }));
    // Routed here, on the runtime's thread: what routing frees, it frees on this thread.
    const auto router = std::this_thread::get_id();
    const std::uint64_t before = zelk::test::frees_here();
    for (auto& message : sent) co_await b.bus->route(std::move(message));
    const std::uint64_t freed_on_router = zelk::test::frees_here() - before;
    EXPECT_EQ(std::this_thread::get_id(), router);
    EXPECT_GE(shared->passed.load(), 1);
    EXPECT_LT(freed_on_router, blocks / 10) << "the router's thread freed " << freed_on_router
                                            << " of the " << blocks << " blocks the messages held";
    shared->release();
    EXPECT_TRUE(co_await b.drain());
  }());
}

// Urgent messages queued for a slow subscriber are never dropped; past its allowance the router
// does not wait for it: it misses the next ones (counted and logged) while another subscriber of
// the same kind gets every message at once.
TEST(MessageBus, UrgentMessagesAreNeverDroppedAndPassASubscriberPastTheAllowance) {
  common::log::CaptureSink capture;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    Bus b(rt, 64, MessageBusOptions{.urgent_allowance = 2});
    const std::vector<MessageKind> kinds{MessageKind::ZelkIndexUpdated};
    auto slow = std::make_shared<Recorder>("slow", kinds, 2, MessageBusAck::Ok, true);
    auto fast = std::make_shared<Recorder>("fast", kinds, 64);
    co_await b.bus->attach_subscriber(slow);
    co_await b.bus->attach_subscriber(fast);
    co_await b.bus->route(update("u0"));
    EXPECT_TRUE(co_await eventually([&] { return slow->holding(); }));
    // Queue of 2 plus an allowance of 2: u1..u4 are queued, u5 and u6 pass it by. Each route
    // returns at once.
    for (int i = 1; i <= 6; ++i) co_await b.bus->route(update("u" + std::to_string(i)));
    EXPECT_TRUE(co_await eventually([&] { return fast->count() == 7; }));
    EXPECT_EQ(fast->seen(), (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4", "u5", "u6"}));
    EXPECT_EQ(MessageBusTestPeer::subscriber_counts(*b.bus, "slow"),
              (SubscriberCounts{.dropped = 0, .missed = 2}));
    EXPECT_EQ(MessageBusTestPeer::subscriber_counts(*b.bus, "fast"),
              (SubscriberCounts{.dropped = 0, .missed = 0}));
    EXPECT_TRUE(capture.contains("Message bus subscriber: slow is over its queue"));
    slow->release();
    EXPECT_TRUE(co_await eventually([&] { return slow->count() == 5; }));
    co_await common::sync::sleep(20ms);
    EXPECT_EQ(slow->seen(), (std::vector<std::string>{"u0", "u1", "u2", "u3", "u4"}));
    // Caught up, it gets what comes next.
    co_await b.bus->route(update("u7"));
    EXPECT_TRUE(co_await eventually([&] { return slow->count() == 6 && fast->count() == 8; }));
    EXPECT_TRUE(co_await b.drain());
  }());
}

// After the shutdown signal nothing that publishes can hang: a publisher blocked on a full channel
// and one publishing later both fail at once, and the drain completes.
TEST(MessageBus, PublishAfterShutdownFailsFast) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    Bus b(rt, 1);  // no bus task: the bus channel fills after one message
    auto publisher = b.bus->attach_publisher("p", 1);
    EXPECT_TRUE(co_await publisher->publish(Message::clock_tick(1)));  // into the bus channel
    EXPECT_TRUE(co_await publisher->publish(Message::clock_tick(2)));  // forwarder waits with it
    co_await common::sync::sleep(20ms);
    EXPECT_TRUE(co_await publisher->publish(Message::clock_tick(3)));  // fills the channel
    auto blocked =
        spawn(rt.executor(), [](std::shared_ptr<MessageBusPublisher> p) -> awaitable<bool> {
          co_return static_cast<bool>(co_await p->publish(Message::clock_tick(4)));
        }(publisher));
    co_await common::sync::sleep(20ms);
    EXPECT_FALSE(blocked.is_finished());

    std::shared_ptr<MessageBus> bus = b.bus;
    auto drained = spawn(rt.executor(), b.drain());
    auto result = co_await blocked.join();
    // Attached once the shutdown has begun: refused at once, never queued.
    auto late_publisher = bus->attach_publisher("late", 4);
    EXPECT_TRUE(late_publisher->is_stopped());
    EXPECT_FALSE(co_await late_publisher->publish(Message::clock_tick(5)));
    late_publisher.reset();
    bus.reset();
    ZELK_CO_ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(*result);
    auto late = co_await publisher->publish(Message::whoami_set());
    ZELK_CO_ASSERT_TRUE(!(late));
    EXPECT_EQ(late.error().message().kind(), MessageKind::WhoAmISet);
    publisher.reset();
    auto drain_result = co_await drained.join();
    ZELK_CO_ASSERT_TRUE(drain_result.has_value());
    EXPECT_TRUE(*drain_result);
  }());
}

// The ring buffer's way onto the bus: queue without waiting while there is room, keep the message
// when there is none (or the publisher has gone), and deliver what was queued in order. An owner
// that tries again after each `room` gets the kept message in once the bus takes again, and a
// publisher that has gone answers `room` at once.
TEST(MessageBus, TryPublishQueuesOnlyWhileThereIsRoom) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    Bus b(rt, 1);  // no bus task yet: at most the bus channel, the forwarder and the publisher hold
    auto sink =
        std::make_shared<Recorder>("sink", std::vector<MessageKind>{MessageKind::ZelkIndexUpdated});
    co_await b.bus->attach_subscriber(sink);
    auto publisher = b.bus->attach_publisher("p", 1);
    std::vector<std::string> queued;
    Message next = update("m0");
    for (int i = 1; i <= 16 && publisher->try_publish(next); ++i) {
      queued.push_back("m" + std::to_string(i - 1));
      next = update("m" + std::to_string(i));
      // Let the forwarder move what it can before the next try.
      co_await common::sync::sleep(5ms);
    }
    EXPECT_GE(queued.size(), 1u);
    EXPECT_LE(queued.size(), 3u);
    EXPECT_EQ(tag_of(next), "m" + std::to_string(queued.size())) << "a refused message is kept";
    queued.push_back(tag_of(next));
    auto retry = spawn(co_await boost::asio::this_coro::executor,
                       [publisher, message = std::move(next)]() mutable -> awaitable<void> {
                         while (!publisher->try_publish(message)) co_await publisher->room();
                       });

    b.run(rt);
    EXPECT_TRUE(co_await eventually([&] { return sink->count() == queued.size(); }));
    EXPECT_EQ(sink->seen(), queued);
    EXPECT_TRUE(retry.is_finished());

    b.bus->detach_publisher("p");
    Message late = update("late");
    EXPECT_FALSE(publisher->try_publish(late));
    EXPECT_EQ(tag_of(late), "late");
    EXPECT_TRUE(co_await common::sync::testing::answers_at_once(publisher->room()));
    publisher.reset();
    EXPECT_TRUE(co_await b.drain());
  }());
}

TEST(MessageBus, ShutdownStopsPublishersThenSubscribers) {
  common::log::CaptureSink capture;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    Bus b(rt);
    auto sub = std::make_shared<Recorder>("sub", std::vector<MessageKind>{MessageKind::ClockTick});
    co_await b.bus->attach_subscriber(sub);
    auto publisher = b.bus->attach_publisher("pub", 4);
    b.run(rt);
    EXPECT_TRUE(co_await publisher->publish(Message::clock_tick(1)));
    EXPECT_TRUE(co_await eventually([&] { return sub->count() == 1; }));
    publisher.reset();
    EXPECT_TRUE(co_await b.drain());
    std::vector<std::string> order;
    for (const auto& line : capture.lines()) {
      for (const char* wanted :
           {"Shutting down message bus.", "Stopping message bus publisher: pub",
            "Shutting down MessageBusRouter.", "Stopping message bus subscriber: sub"}) {
        if (line.message == wanted) order.push_back(wanted);
      }
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{
                  "Shutting down message bus.", "Stopping message bus publisher: pub",
                  "Shutting down MessageBusRouter.", "Stopping message bus subscriber: sub"}));
  }());
}

// A shutdown that comes while a subscriber's handler runs lets the handler end on its own; the
// forwarder then ends without taking what is queued behind it, and the drain completes.
TEST(MessageBus, ShutdownLetsAHandlerInProgressEnd) {
  common::log::CaptureSink capture;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    Bus b(rt);  // no bus task: the subscriber's forwarder alone watches the shutdown
    auto sub =
        std::make_shared<Recorder>("sub", std::vector<MessageKind>{MessageKind::ZelkIndexUpdated},
                                   64, MessageBusAck::Ok, true);
    co_await b.bus->attach_subscriber(sub);
    co_await b.bus->route(update("u0"));
    EXPECT_TRUE(co_await eventually([&] { return sub->holding(); }));
    co_await b.bus->route(update("u1"));  // queued behind the handler in progress
    auto drained = spawn(rt.executor(), b.drain());
    EXPECT_TRUE(co_await eventually([&] { return b.manager.handle().is_shutdown(); }));
    // Past the shutdown, the handler is still parked, not cancelled: the forwarder waits for it.
    co_await common::sync::sleep(20ms);
    EXPECT_FALSE(drained.is_finished());
    EXPECT_EQ(sub->completed(), 0u);
    sub->release();
    auto result = co_await drained.join();
    ZELK_CO_ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
    EXPECT_EQ(sub->completed(), 1u);
    EXPECT_EQ(sub->seen(), std::vector<std::string>{"u0"});
    EXPECT_TRUE(capture.contains("Terminating forwarder task for message bus subscriber: sub"));
  }());
}

// A forwarder and a router that wait on empty queues end on the shutdown, and what was routed
// before it arrived in order.
TEST(MessageBus, IdleRouterAndForwarderEndOnShutdown) {
  common::log::CaptureSink capture;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    Bus b(rt);
    auto sub =
        std::make_shared<Recorder>("sub", std::vector<MessageKind>{MessageKind::ZelkIndexUpdated});
    co_await b.bus->attach_subscriber(sub);
    auto publisher = b.bus->attach_publisher("pub", 4);
    b.run(rt);
    // Each message finds both queues empty, so each is a wait that ends with a message.
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(co_await publisher->publish(update("m" + std::to_string(i))));
      const std::size_t want = static_cast<std::size_t>(i) + 1;
      EXPECT_TRUE(co_await eventually([&] { return sub->count() == want; }));
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back("m" + std::to_string(i));
    EXPECT_EQ(sub->seen(), expected);
    publisher.reset();
    EXPECT_TRUE(co_await b.drain());
    auto routed = co_await b.task->join();
    EXPECT_TRUE(routed.has_value());
    EXPECT_TRUE(capture.contains("Shutting down message bus."));
  }());
}

}  // namespace
}  // namespace zelkd::core::message_bus
