// Message bus cost: how many messages per second one publisher gets through the bus to two
// subscribers, and how long a clock tick takes from publish to its subscriber when 4000 level-3
// events were published before it. Prints one summary line on stdout; details go to stderr.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "pb_types/messages_v1.pb.h"

namespace {

using boost::asio::awaitable;
using namespace zelkd::core::message_bus;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends messages through a real bus to Counter subscribers and times them from the publishing
// side. The throughput run floods two subscribers that do no work; the latency run gives one
// subscriber a little work per event, so that a backlog builds up before a clock tick is
// published. Both depend on the same order: expect sets the target, messages are published, and
// wait_done returns once the target is reached. Each run has its own bus and task manager, which
// it shuts down before returning its figure.
constexpr std::size_t kThroughputMessages = 200'000;
constexpr std::size_t kBacklog = 4000;
constexpr int kLatencyRounds = 25;

// Builds the kind of event that Counter subscribes to beside the clock tick.
Message record_event() {
  messages::v1::ZelkIndexUpdated body;
  body.set_op("ADD");
  return Message::bpf_receiver_endpoint_event(common::protocol::envelope_builder(std::move(body)));
}

// Counts what it is handed; with `work`, spends about that long on each event (a subscriber that
// does something), and notes when the clock tick arrives.
class Counter : public MessageBusSubscriber {
 public:
  Counter(std::string id, std::size_t queue, std::chrono::nanoseconds work = 0ns)
      : id_(std::move(id)), queue_(queue), work_(work) {}

  std::size_t queue_size() const override { return queue_; }
  std::string subscriber_id() const override { return id_; }
  std::vector<MessageKind> message_kinds() const override {
    return {MessageKind::ClockTick, MessageKind::BpfReceiverEndpointEvent};
  }
  awaitable<MessageBusAck> handle_message(Message message) override {
    if (message.kind() == MessageKind::ClockTick) {
      // The time is stored before the notification, so whoever wakes in wait_tick reads the time
      // of this tick.
      tick_at_.store(Clock::now().time_since_epoch().count());
      tick_.notify_one();
    } else if (work_ > 0ns) {
      // Spins instead of sleeping, since a timer could not be relied on for waits as short as a
      // microsecond.
      const auto until = Clock::now() + work_;
      while (Clock::now() < until) {
      }
    }
    count_.fetch_add(1, std::memory_order_relaxed);
    // Reaching the target releases wait_done. In the latency run the target is 4001, the backlog
    // and the tick.
    if (count_.load(std::memory_order_relaxed) == expected_) done_.notify_one();
    co_return MessageBusAck::Ok;
  }

  // Call this before publishing a round and with no message in flight: it resets the count, and
  // expected_ is a plain field that the handler reads.
  void expect(std::size_t n) {
    count_ = 0;
    expected_ = n;
  }
  awaitable<void> wait_done() { co_await done_.notified(); }
  awaitable<Clock::time_point> wait_tick() {
    co_await tick_.notified();
    // The atomic holds a bare tick count of the clock, turned back into a time point here.
    co_return Clock::time_point(Clock::duration(tick_at_.load()));
  }

 private:
  std::string id_;
  std::size_t queue_;
  std::chrono::nanoseconds work_;
  std::atomic<std::size_t> count_{0};
  std::size_t expected_ = 0;
  std::atomic<Clock::rep> tick_at_{0};
  common::sync::Notify done_;
  common::sync::Notify tick_;
};

awaitable<double> throughput(common::sync::Runtime& rt) {
  common::sync::TaskManager manager(rt.executor(), 5s);
  auto bus = std::make_shared<MessageBus>(rt.executor(), manager.handle(), 4096);
  // The queue has room for the whole run, because wait_done needs every one of the 200,000
  // messages to arrive.
  auto a = std::make_shared<Counter>("a", kThroughputMessages);
  auto b = std::make_shared<Counter>("b", kThroughputMessages);
  a->expect(kThroughputMessages);
  b->expect(kThroughputMessages);
  // Both subscribers are attached before anything is published, so neither misses the first
  // messages.
  co_await bus->attach_subscriber(a);
  co_await bus->attach_subscriber(b);
  common::sync::spawn(rt.executor(), spawn_message_bus(manager.handle(), bus));
  auto publisher = bus->attach_publisher("bench", 4096);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < kThroughputMessages; ++i)
    (void)co_await publisher->publish(record_event());
  // Both must finish, so the slower subscriber decides the measured time.
  co_await a->wait_done();
  co_await b->wait_done();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Let go of first, so this function does not keep the publisher and bus alive while it waits for
  // the manager's tasks.
  publisher.reset();
  bus.reset();
  (void)co_await manager.wait();
  co_return kThroughputMessages / seconds;
}

awaitable<double> tick_latency_us(common::sync::Runtime& rt) {
  common::sync::TaskManager manager(rt.executor(), 5s);
  auto bus = std::make_shared<MessageBus>(rt.executor(), manager.handle(), 4096);
  // About 1 µs per event: a backlog of 4000 takes milliseconds to drain, which a tick served in
  // arrival order would wait behind.
  auto sub = std::make_shared<Counter>("slow", 4096, 1us);
  co_await bus->attach_subscriber(sub);
  common::sync::spawn(rt.executor(), spawn_message_bus(manager.handle(), bus));
  auto events = bus->attach_publisher("events", 4096);
  // The tick has a publisher of its own, so it does not line up behind the events in theirs. A
  // capacity of 1 is enough, as each round sends one tick and waits for it.
  auto clock = bus->attach_publisher("clock", 1);
  std::vector<double> samples;
  std::vector<double> drains;
  for (int round = 0; round < kLatencyRounds; ++round) {
    sub->expect(kBacklog + 1);
    const auto first = Clock::now();
    for (std::size_t i = 0; i < kBacklog; ++i) (void)co_await events->publish(record_event());
    // Taken before the publish call, so the sample includes the time the publisher itself spends.
    const auto sent = Clock::now();
    (void)co_await clock->publish(Message::clock_tick(1000));
    const auto received = co_await sub->wait_tick();
    samples.push_back(std::chrono::duration<double, std::micro>(received - sent).count());
    // Drains the round completely, so that the next one starts without leftover events and expect
    // can safely reset the count.
    co_await sub->wait_done();
    drains.push_back(std::chrono::duration<double, std::micro>(Clock::now() - first).count());
  }
  // Sorting puts the extremes at the ends and the median in the middle, index 12 of 25 samples.
  std::sort(samples.begin(), samples.end());
  std::sort(drains.begin(), drains.end());
  // What a tick served in arrival order would wait: the whole backlog.
  std::fprintf(
      stderr, "tick latency us: min %.1f median %.1f max %.1f; backlog drained in median %.1f us\n",
      samples.front(), samples[samples.size() / 2], samples.back(), drains[drains.size() / 2]);
  events.reset();
  clock.reset();
  bus.reset();
  (void)co_await manager.wait();
  co_return samples[samples.size() / 2];
}

}  // namespace

int main() {
  common::log::init(spdlog::level::warn);
  common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 4});
  const double rate = rt.block_on(throughput(rt));
  const double latency = rt.block_on(tick_latency_us(rt));
  std::printf(
      "bus: %.0f msg/s one publisher to two subscribers; level-0 latency behind 4000 queued "
      "level-3: %.0f us\n",
      rate, latency);
  return 0;
}
