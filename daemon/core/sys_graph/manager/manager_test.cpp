// The subscription manager on a real bus and workers manager: events per item, finished messages
// and their acknowledgement, refresh, unsubscribe, the cap on running workers, and identity
// changes; its event rounds and tick batch, with faults injected where the world cannot make them
// (a bus held full, a stream that throws, a pull held in flight).

#include "daemon/core/sys_graph/manager/manager.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/message_bus/subscriber_handle.hpp"
#include "daemon/core/sys_graph/manager/manager_test_peer.hpp"
#include "daemon/core/workers/workers_manager_test_peer.hpp"
#include "graphql/answer_budget.hpp"
#include "pb_types/messages_v1.pb.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZELK_MANAGER_TEST_HEAP_HOOKS 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace zelkd::core::sys_graph {
namespace {

using boost::asio::awaitable;
using message_bus::Message;
using message_bus::MessageKind;
using namespace std::chrono_literals;

// How long a test waits for an event before it gives up: only a test that would otherwise hang
// ends there, never one that a loaded machine holds up for seconds.
constexpr auto kManagerTestPatience = std::chrono::minutes(2);

awaitable<bool> eventually(std::function<bool()> done,
                           common::sync::Duration limit = kManagerTestPatience) {
  return common::sync::testing::eventually(std::move(done), limit);
}

// The bytes the calling thread has asked the heap for since the process began, counted by the
// allocator's hook: where the large pieces of some work were made, as a figure the machine's load
// cannot move. Plain thread-locals of the executable, as the hook may not allocate.
thread_local std::uint64_t bytes_allocated_by_this_thread = 0;
#ifdef ZELK_MANAGER_TEST_HEAP_HOOKS
void count_allocated_bytes(const volatile void* /*block*/, std::size_t size) {
  bytes_allocated_by_this_thread += size;
}
void count_no_free(const volatile void* /*block*/) {}
const bool kAllocatedBytesCounted =
    __sanitizer_install_malloc_and_free_hooks(count_allocated_bytes, count_no_free) != 0;
#else
const bool kAllocatedBytesCounted = false;
#endif

struct Event {
  std::string ticket;
  std::string root;
  std::vector<std::string> keys;
  std::int64_t seconds = 0;
  // Of a data answer: each root field with the keys of its object, as "field: key key".
  std::set<std::string> fields;
  // Its subscription was withdrawn by the time the event arrived: the link would not write it.
  bool withdrawn = false;
  // Of an error answer: the first error's message.
  std::string message;
};

// Records the events the workers publish, as the web-socket side would take them.
class EventSink : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return 4096; }
  std::string subscriber_id() const override { return "test_event_sink"; }
  std::vector<MessageKind> message_kinds() const override {
    return {MessageKind::SysGraphSubscriptionEvent};
  }
  awaitable<message_bus::MessageBusAck> handle_message(Message message) override {
    // Held, as a link whose queue moves slowly holds its events, until the test lets it go on.
    if (holding_.load()) co_await released_.notified();
    const bool withdrawn = message.withdrawn();
    auto envelope = std::move(*message.take_envelope()).build();
    const auto& e = envelope.sys_graph_subscription_event();
    Event event{e.ticket(), e.root(), {}, e.timestamp().seconds()};
    event.withdrawn = withdrawn;
    for (const auto& [key, value] : e.result().fields()) {
      event.keys.push_back(key);
      if (key == "error" && value.list_value().values_size() > 0) {
        const auto& first = value.list_value().values(0).struct_value().fields();
        if (const auto it = first.find("message"); it != first.end()) {
          event.message = it->second.string_value();
        }
      }
      if (key != "data") continue;
      for (const auto& [field, object] : value.struct_value().fields()) {
        std::set<std::string> inner;
        for (const auto& [name, _] : object.struct_value().fields()) inner.insert(name);
        std::string line = field + ":";
        for (const auto& name : inner) line += " " + name;
        event.fields.insert(std::move(line));
      }
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    co_return message_bus::MessageBusAck::Ok;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(const std::string& ticket) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.ticket == ticket;
    return n;
  }
  // Events are taken in, and then held before they are looked at, until `release`.
  void hold() { holding_.store(true); }
  void release() {
    holding_.store(false);
    released_.notify_one();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::atomic<bool> holding_{false};
  common::sync::Notify released_;
};

struct HarnessOptions {
  std::size_t threads = 2;
  std::size_t bus_capacity = 4096;
  // False: the bus routes nothing until `start_bus`, so a small bus stays full meanwhile.
  bool bus_running = true;
};

struct Harness {
  explicit Harness(SysGraphManagerOptions options = {}, HarnessOptions harness = {})
      : rt(common::sync::RuntimeOptions{.worker_threads = harness.threads}),
        tasks(rt.executor(), kManagerTestPatience),
        bus(std::make_shared<message_bus::MessageBus>(rt.executor(), tasks.handle(),
                                                      harness.bus_capacity)),
        workers(std::make_shared<workers::WorkersManager>(
            rt.executor(), workers::WorkersManagerOptions{.kill_timeout = kManagerTestPatience})),
        manager(std::make_shared<SysGraphManager>(bus, workers, std::move(options))),
        sink(std::make_shared<EventSink>()) {
    if (harness.bus_running) start_bus();
    workers_task =
        common::sync::spawn(rt.executor(), workers::spawn_workers_manager(tasks.handle(), workers));
    rt.block_on([&]() -> awaitable<void> {
      co_await bus->attach_subscriber(manager);
      co_await bus->attach_subscriber(sink);
    }());
  }
  ~Harness() {
    rt.block_on([&]() -> awaitable<void> {
      co_await bus->detach_subscriber(*manager);
      // The bus holds a task handle: what still holds the bus goes before the drain.
      manager.reset();
      bus.reset();
      EXPECT_TRUE(co_await tasks.wait());
    }());
  }

  void start_bus() {
    bus_task =
        common::sync::spawn(rt.executor(), message_bus::spawn_message_bus(tasks.handle(), bus));
  }

  template <typename T>
  T run(awaitable<T> work) {
    return rt.block_on(std::move(work));
  }
  bool until(std::function<bool()> done) { return run(eventually(std::move(done))); }
  // For conditions that must run the runtime themselves: checked from the test's thread.
  bool poll(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kManagerTestPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  common::sync::Runtime rt;
  common::sync::TaskManager tasks;
  std::shared_ptr<message_bus::MessageBus> bus;
  std::shared_ptr<workers::WorkersManager> workers;
  std::shared_ptr<SysGraphManager> manager;
  std::shared_ptr<EventSink> sink;
  std::optional<common::sync::JoinHandle<void>> bus_task;
  std::optional<common::sync::JoinHandle<void>> workers_task;
};

graphql::Response empty_answer() {
  graphql::Response answer;
  answer.data = graphql::Json::object();
  return answer;
}

// The event of `source` whose number (the timestamp's seconds) is `n`.
SysGraphEventRounds::Event numbered_event(const std::shared_ptr<SysGraphEventSource>& source,
                                          int n) {
  SysGraphEventRounds::Event event{source, {}};
  event.builder.set_encoded<messages::v1::SysGraphSubscriptionEvent>(
      encode_subscription_event(source->ticket(), n, 0, empty_answer()));
  return event;
}

// One subscription's events 1 to `count`, each added once the previous one is.
awaitable<void> add_events(std::shared_ptr<SysGraphEventRounds> rounds,
                           std::shared_ptr<SysGraphEventSource> source, int count) {
  for (int i = 1; i <= count; ++i) co_await rounds->add(numbered_event(source, i));
}

// The numbers of a subscription's events, in the order they arrived.
std::vector<std::int64_t> numbers_of(const EventSink& sink, const std::string& ticket) {
  std::vector<std::int64_t> numbers;
  for (const auto& e : sink.events()) {
    if (e.ticket == ticket) numbers.push_back(e.seconds);
  }
  return numbers;
}

std::vector<std::int64_t> one_to(std::int64_t n) {
  std::vector<std::int64_t> numbers(static_cast<std::size_t>(n));
  std::iota(numbers.begin(), numbers.end(), 1);
  return numbers;
}

// Subscriptions that publish at the same time share rounds, no round is over its bound, and each
// subscription's events arrive whole and in the order published.
TEST(SysGraphEventRoundsTest, EventsShareRoundsAndKeepTheirOrder) {
  Harness h;
  constexpr int kSubscriptions = 3;
  constexpr int kEach = 40;
  constexpr std::size_t kMaxRound = 8;
  auto rounds = std::make_shared<SysGraphEventRounds>(h.bus, "rounds_test", kMaxRound);
  std::vector<common::sync::JoinHandle<void>> adders;
  for (int s = 0; s < kSubscriptions; ++s) {
    adders.push_back(common::sync::spawn(
        h.rt.executor(),
        add_events(rounds, std::make_shared<SysGraphEventSource>("t" + std::to_string(s)), kEach)));
  }
  for (auto& adder : adders) ASSERT_TRUE(h.run(adder.join()).has_value());
  ASSERT_TRUE(h.until([&] { return h.sink->events().size() >= kSubscriptions * kEach; }));
  for (int s = 0; s < kSubscriptions; ++s) {
    EXPECT_EQ(numbers_of(*h.sink, "t" + std::to_string(s)), one_to(kEach));
  }
  EXPECT_EQ(rounds->events(), static_cast<std::uint64_t>(kSubscriptions * kEach));
  EXPECT_GE(rounds->rounds(), rounds->events() / kMaxRound);
  EXPECT_LT(rounds->rounds(), rounds->events());
}

// Events sent together by the batch go after the events queued before them: a subscription's first
// event, added by its own worker, comes before its next ones; no round is over its bound.
TEST(SysGraphEventRoundsTest, EventsSentTogetherFollowThoseQueuedBefore) {
  Harness h;
  auto rounds = std::make_shared<SysGraphEventRounds>(h.bus, "rounds_send_test", 2);
  auto source = std::make_shared<SysGraphEventSource>("t");
  h.run([&]() -> awaitable<void> {
    co_await rounds->add(numbered_event(source, 1));
    std::vector<SysGraphEventRounds::Event> later;
    for (int n : {2, 3, 4}) later.push_back(numbered_event(source, n));
    co_await rounds->send(std::move(later));
  }());
  // `send` answers once its events have left for the bus.
  EXPECT_EQ(rounds->events(), 4u);
  EXPECT_GE(rounds->rounds(), 2u);
  ASSERT_TRUE(h.until([&] { return h.sink->events().size() >= 4; }));
  EXPECT_EQ(numbers_of(*h.sink, "t"), one_to(4));
}

// While the bus has no room, events wait in the rounds rather than in a message: a subscription
// withdrawn meanwhile has none of its waiting events handed on, an adder past the bound waits and,
// cancelled there, loses none of the events it queued, and every other event arrives in order once
// the bus routes again.
TEST(SysGraphEventRoundsTest, WhileTheBusIsFullWithdrawnEventsNeverLeave) {
  Harness h({}, {.bus_capacity = 1, .bus_running = false});
  // Rounds of 8 go one at a time into the bus, the forwarder and the publisher's channel (room for
  // one); the others wait in the rounds.
  auto rounds = std::make_shared<SysGraphEventRounds>(h.bus, "rounds_full_test", 8, 1);
  auto going = std::make_shared<SysGraphEventSource>("going");
  auto staying = std::make_shared<SysGraphEventSource>("staying");
  const int each = static_cast<int>(rounds->waiting_bound()) / 2;
  h.run([&]() -> awaitable<void> {
    for (int n = 1; n <= each; ++n) {
      co_await rounds->add(numbered_event(going, n));
      co_await rounds->add(numbered_event(staying, n));
    }
  }());
  ASSERT_TRUE(h.until([&] { return rounds->rounds() >= 2; }));
  // More than the bound can hold while the bus takes nothing: this adder ends up waiting.
  std::atomic<int> more{0};
  auto adder = common::sync::spawn(h.rt.executor(), [&]() -> awaitable<void> {
    for (int n = each + 1; n <= 4 * each; ++n) {
      more.fetch_add(1);
      co_await rounds->add(numbered_event(staying, n));
    }
  });
  h.run(common::sync::testing::settle());
  ASSERT_FALSE(adder.is_finished());
  adder.abort();
  (void)h.run(adder.join());
  rounds->withdraw(*going);
  h.start_bus();
  const auto staying_events = static_cast<std::size_t>(each + more.load());
  ASSERT_TRUE(h.until([&] { return h.sink->count("staying") >= staying_events; }));
  EXPECT_EQ(numbers_of(*h.sink, "staying"), one_to(static_cast<std::int64_t>(staying_events)));
  // What the bus took before the withdrawal arrives, in order; what still waited never leaves.
  ASSERT_TRUE(
      h.until([&] { return rounds->events() + rounds->dropped() == staying_events + each; }));
  const auto gone = numbers_of(*h.sink, "going");
  EXPECT_EQ(gone, one_to(static_cast<std::int64_t>(gone.size())));
  EXPECT_EQ(rounds->dropped(), static_cast<std::uint64_t>(each) - gone.size());
  EXPECT_GE(rounds->dropped(), 1u);
}

// Events that have left the rounds for the bus before their subscription is withdrawn carry its
// withdrawal with them: each of them arrives marked, so the link writes none, and the other
// subscription's events of the same rounds arrive unmarked, in order.
TEST(SysGraphEventRoundsTest, EventsOnTheBusWhenWithdrawnArriveMarked) {
  Harness h({}, {.bus_running = false});
  constexpr int kEach = 6;
  auto rounds = std::make_shared<SysGraphEventRounds>(h.bus, "rounds_marked_test", 4);
  auto going = std::make_shared<SysGraphEventSource>("going");
  auto staying = std::make_shared<SysGraphEventSource>("staying");
  h.run([&]() -> awaitable<void> {
    for (int n = 1; n <= kEach; ++n) {
      co_await rounds->add(numbered_event(going, n));
      co_await rounds->add(numbered_event(staying, n));
    }
  }());
  // Everything has left the rounds; the bus routes nothing yet.
  ASSERT_TRUE(h.until([&] { return rounds->events() == 2 * kEach; }));
  rounds->withdraw(*going);
  h.start_bus();
  ASSERT_TRUE(h.until([&] { return h.sink->events().size() >= 2 * kEach; }));
  EXPECT_EQ(numbers_of(*h.sink, "going"), one_to(kEach));
  EXPECT_EQ(numbers_of(*h.sink, "staying"), one_to(kEach));
  for (const auto& e : h.sink->events()) {
    SCOPED_TRACE(e.ticket + " " + std::to_string(e.seconds));
    EXPECT_EQ(e.withdrawn, e.ticket == "going");
  }
  EXPECT_EQ(rounds->dropped(), 0u);
}

// A paced stream for the tick batch: `items` answers, each data {"step": {"s<n>": 0}}, one per
// period from `first`; it stops telling when it is due after `telling` answers. Each pull records
// the deadline it took, when it came and the batch's pass it came in, in a log that outlives the
// stream (a worker of the manager owns it). Faults on request: pull `throw_at` throws, and pull
// `hold_at` waits until the log's `release` (a pull in flight).
struct PacedFaults {
  int throw_at = 0;
  int hold_at = 0;
  // Each answer takes `bytes` of this budget, as the engine's answers take theirs.
  std::shared_ptr<graphql::AnswerBudget> budget;
  std::size_t bytes = 0;
};

// The answer PacedStream gives at its `n`th pull.
std::shared_ptr<graphql::Response> paced_answer(std::size_t n) {
  auto response = std::make_shared<graphql::Response>();
  response->data = graphql::Json::object();
  response->data["step"] = graphql::Json::object();
  response->data["step"]["s" + std::to_string(n)] = 0;
  return response;
}

// What the fields of an event written from PacedStream's `n`th answer hold of the answer's budget.
std::size_t paced_fields_bytes(std::size_t n) {
  auto budget = std::make_shared<graphql::AnswerBudget>(std::size_t{1} << 20);
  auto response = paced_answer(n);
  response->held = std::make_shared<graphql::AnswerBudget::Share>(budget->share());
  const auto fields = held_answer_fields(*response);
  response.reset();
  return budget->held();
}

class PacedStream : public SysGraphStream {
 public:
  struct Pull {
    std::chrono::steady_clock::time_point deadline, at;
    std::uint64_t pass = 0;
  };
  class Log {
   public:
    std::vector<Pull> pulls() const {
      std::lock_guard lock(mutex_);
      return pulls_;
    }
    // The pull `hold_at` is waiting.
    bool held() const { return held_; }
    void release() { release_.notify_one(); }

   private:
    friend class PacedStream;
    mutable std::mutex mutex_;
    std::vector<Pull> pulls_;
    std::atomic<bool> held_{false};
    common::sync::Notify release_;
  };

  PacedStream(std::chrono::steady_clock::time_point first, std::chrono::milliseconds period,
              int items, int telling, const SysGraphTickBatch* batch, PacedFaults faults = {})
      : next_(first),
        period_(period),
        items_(items),
        telling_(telling),
        batch_(batch),
        faults_(faults) {}

  std::optional<std::chrono::steady_clock::time_point> due() const override {
    std::lock_guard lock(log_->mutex_);
    if (pulled_ >= telling_ || pulled_ > items_) return std::nullopt;
    return next_;
  }
  awaitable<std::shared_ptr<const graphql::Response>> next_response_due() override {
    const std::shared_ptr<Log> log = log_;
    int pulled = 0;
    {
      std::lock_guard lock(log->mutex_);
      log->pulls_.push_back({next_, std::chrono::steady_clock::now(), batch_->passes()});
      next_ += period_;
      pulled = ++pulled_;
    }
    if (pulled == faults_.throw_at) throw std::runtime_error("the reading failed");
    if (pulled == faults_.hold_at) {
      log->held_ = true;
      co_await log->release_.notified();
    }
    if (pulled > items_) co_return nullptr;
    auto response = paced_answer(static_cast<std::size_t>(pulled));
    if (faults_.budget) {
      response->held = std::make_shared<graphql::AnswerBudget::Share>(faults_.budget->share());
      if (!response->held->grow(faults_.bytes)) throw std::runtime_error("the budget is spent");
    }
    co_return response;
  }
  awaitable<std::shared_ptr<const graphql::Response>> next_response() override {
    co_return co_await next_response_due();
  }
  std::vector<Pull> pulls() const { return log_->pulls(); }
  const std::shared_ptr<Log>& log() const { return log_; }

 private:
  const std::shared_ptr<Log> log_ = std::make_shared<Log>();
  std::chrono::steady_clock::time_point next_;  // under the log's mutex, as `pulled_`
  std::chrono::milliseconds period_;
  int items_, telling_, pulled_ = 0;
  const SysGraphTickBatch* batch_;
  PacedFaults faults_;
};

// The steps a subscription's events carried, in the order they arrived.
std::vector<std::string> steps_of(const EventSink& sink, const std::string& ticket) {
  std::vector<std::string> steps;
  for (const auto& e : sink.events()) {
    if (e.ticket == ticket) steps.insert(steps.end(), e.fields.begin(), e.fields.end());
  }
  return steps;
}

std::vector<std::string> steps_to(int n) {
  std::vector<std::string> steps;
  for (int i = 1; i <= n; ++i) steps.push_back("step: s" + std::to_string(i));
  return steps;
}

using Served = std::optional<std::expected<void, SysGraphSubscriptionWorkerError>>;

// Streams served together, one on time and one three periods behind: every tick is pulled once and
// never before its deadline, the late stream's missed ticks one per pass, and each subscription's
// events arrive in order; the outcome says how each stream left the batch.
TEST(SysGraphTickBatchTest, TicksOnScheduleCaughtUpOnePerPassThenHandedBack) {
  Harness h;
  auto rounds = std::make_shared<SysGraphEventRounds>(h.bus, "tick_batch_test");
  auto batch = std::make_shared<SysGraphTickBatch>(rounds, std::make_shared<SysGraphAnswerBytes>());
  constexpr auto kPeriod = 20ms;
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* ticket;
    std::chrono::steady_clock::time_point first;
    int items, telling;
    // The outcome of serve: handed back with the stream's end (true), or for its caller to pull.
    bool ended;
  };
  const Case cases[] = {
      {"on_time", now + kPeriod, 5, 100, true},
      {"behind", now - 3 * kPeriod, 6, 100, true},
      {"stops_telling", now, 3, 3, false},
  };
  std::vector<std::shared_ptr<PacedStream>> streams;
  std::vector<common::sync::JoinHandle<Served>> served;
  for (const auto& c : cases) {
    streams.push_back(
        std::make_shared<PacedStream>(c.first, kPeriod, c.items, c.telling, batch.get()));
    served.push_back(common::sync::spawn(
        h.rt.executor(),
        batch->serve(std::make_shared<SysGraphEventSource>(c.ticket), streams.back())));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto outcome = h.run(served[i].join());
    ASSERT_TRUE(outcome.has_value()) << c.ticket;
    EXPECT_EQ(outcome->has_value(), c.ended) << c.ticket;
    if (*outcome) EXPECT_TRUE(**outcome) << c.ticket;
    const auto pulls = streams[i]->pulls();
    // The end is pulled too (nothing more to answer); a stream that stopped telling is not.
    ASSERT_EQ(pulls.size(), static_cast<std::size_t>(c.ended ? c.items + 1 : c.telling))
        << c.ticket;
    for (std::size_t n = 0; n < pulls.size(); ++n) {
      EXPECT_EQ(pulls[n].deadline, c.first + static_cast<int>(n) * kPeriod) << c.ticket;
      EXPECT_GE(pulls[n].at, pulls[n].deadline) << c.ticket << " pull " << n;
      if (n > 0) EXPECT_GT(pulls[n].pass, pulls[n - 1].pass) << c.ticket << " pull " << n;
    }
    ASSERT_TRUE(h.until([&] {
      return h.sink->count(c.ticket) >= static_cast<std::size_t>(std::min(c.items, c.telling));
    }));
    EXPECT_EQ(steps_of(*h.sink, c.ticket), steps_to(std::min(c.items, c.telling))) << c.ticket;
  }
  EXPECT_EQ(batch->serving(), 0u);
}

// A subscription that goes while its stream waits in the batch (a kill, its lifetime) takes the
// stream out: it is not pulled again, and the others go on.
TEST(SysGraphTickBatchTest, ACancelledCallerLeavesTheBatch) {
  Harness h;
  auto batch = std::make_shared<SysGraphTickBatch>(
      std::make_shared<SysGraphEventRounds>(h.bus, "tick_batch_cancel_test"),
      std::make_shared<SysGraphAnswerBytes>());
  const auto now = std::chrono::steady_clock::now();
  auto going = std::make_shared<PacedStream>(now, 10ms, 1000, 1000, batch.get());
  auto staying = std::make_shared<PacedStream>(now, 10ms, 1000, 1000, batch.get());
  auto going_task = common::sync::spawn(
      h.rt.executor(), batch->serve(std::make_shared<SysGraphEventSource>("going"), going));
  auto staying_task = common::sync::spawn(
      h.rt.executor(), batch->serve(std::make_shared<SysGraphEventSource>("staying"), staying));
  ASSERT_TRUE(h.until([&] { return going->pulls().size() >= 3; }));
  going_task.abort();
  (void)h.run(going_task.join());
  ASSERT_TRUE(h.until([&] { return batch->serving() == 1; }));
  const std::size_t pulled = going->pulls().size();
  const std::size_t others = staying->pulls().size();
  ASSERT_TRUE(h.until([&] { return staying->pulls().size() >= others + 5; }));
  EXPECT_EQ(going->pulls().size(), pulled);
  staying_task.abort();
  (void)h.run(staying_task.join());
  ASSERT_TRUE(h.until([&] { return batch->serving() == 0; }));
}

// A pass over many streams gives the executor turns while it runs: on a one-thread runtime, a task
// that only yields sees the pass part done, where a pass taken whole would show it only between
// passes.
TEST(SysGraphTickBatchTest, ALongPassLetsTheExecutorRun) {
  Harness h({}, {.threads = 1});
  auto batch = std::make_shared<SysGraphTickBatch>(
      std::make_shared<SysGraphEventRounds>(h.bus, "tick_batch_turns_test"),
      std::make_shared<SysGraphAnswerBytes>());
  constexpr int kStreams = 3 * static_cast<int>(SysGraphTickBatch::kMembersPerTurn);
  std::vector<std::shared_ptr<PacedStream>> streams;
  std::vector<common::sync::JoinHandle<Served>> served;
  auto pulled = [&] {
    std::size_t n = 0;
    for (const auto& s : streams) n += s->pulls().size();
    return n;
  };
  // The streams join, and the task that watches starts, in one turn of the runtime's one thread:
  // every stream has joined before the one pass that pulls them all, and the watcher runs from
  // before that pass, however long the machine keeps the thread from its turns.
  const std::vector<std::size_t> seen = h.run([&]() -> awaitable<std::vector<std::size_t>> {
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto first = std::chrono::steady_clock::now() + 300ms;
    for (int i = 0; i < kStreams; ++i) {
      streams.push_back(std::make_shared<PacedStream>(first, 1000ms, 1, 1, batch.get()));
      served.push_back(common::sync::spawn(
          h.rt.executor(),
          batch->serve(std::make_shared<SysGraphEventSource>("t" + std::to_string(i)),
                       streams.back())));
    }
    std::vector<std::size_t> seen;
    while (pulled() < static_cast<std::size_t>(kStreams)) {
      seen.push_back(pulled());
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    co_return seen;
  }());
  for (auto& s : served) EXPECT_TRUE(h.run(s.join()).has_value());
  // The totals between passes; any other total was seen while a pass ran.
  std::map<std::uint64_t, std::size_t> per_pass;
  for (const auto& s : streams) {
    for (const auto& pull : s->pulls()) ++per_pass[pull.pass];
  }
  std::set<std::size_t> between{0};
  std::size_t total = 0;
  for (const auto& [_, n] : per_pass) between.insert(total += n);
  EXPECT_TRUE(std::ranges::any_of(seen, [&](std::size_t n) { return !between.contains(n); }))
      << "no pass let another task run before it ended";
}

TEST(SysGraphManagerTest, ErrorTable) {
  struct Case {
    SysGraphManagerError error;
    std::string code;
    std::string message;
    std::string display;
  };
  const Case cases[] = {
      {SysGraphManagerError::spawn_worker("t1"), "SYS_GRAPH_MANAGER_SPAWN_WORKER",
       "Failed To Spawn Subscription Worker: t1", "Failed To Spawn Subscription Worker: t1"},
      {SysGraphManagerError::kill_worker("t2"), "SYS_GRAPH_MANAGER_KILL_WORKER",
       "Failed To Kill Subscription Worker: t2", "Failed To Kill Subscription Worker: t2"},
      {SysGraphManagerError::sys_graph(SysGraphError::empty()), "SYS_GRAPH_EMPTY",
       "Empty GraphQL Response.", "System Graph Error: Empty GraphQL Response."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.display(), c.display);
  }
  EXPECT_EQ(SysGraphSubscriptionWorkerError::ack_finished_timeout().display(),
            "Ack Finished Timeout Error.");
  EXPECT_EQ(SysGraphSubscriptionWorkerError::sys_graph(SysGraphError::empty()).display(),
            "System Graph Error: Empty GraphQL Response.");
}

TEST(SysGraphManagerTest, EventsUntilTheLifetimeEndsThenTheSlotGoes) {
  Harness h;
  auto ticket = h.run(h.manager->spawn_subscription_worker(
      "subscription { kernel_stats(interval_ms: 10) { ctxt } }", 2s));
  ASSERT_TRUE(ticket);
  EXPECT_TRUE(ticket->starts_with("sys_graph_sub_"));
  EXPECT_EQ(ticket->size(), std::string("sys_graph_sub_").size() + 12);
  ASSERT_TRUE(h.until([&] { return h.sink->count(*ticket) >= 3; }));
  ASSERT_TRUE(
      h.poll([&] { return h.run(SysGraphManagerTestPeer::subscription_count(*h.manager)) == 0; }));
  ASSERT_TRUE(h.until([&] { return h.manager->counters().acknowledged == 1; }));
  EXPECT_EQ(h.manager->counters(), (SysGraphSubscriptionCounters::Snapshot{
                                       .spawned = 1, .ended_by_lifetime = 1, .acknowledged = 1}));
  for (const auto& e : h.sink->events()) {
    EXPECT_EQ(e.root, "data");
    EXPECT_EQ(e.keys, std::vector<std::string>{"data"});
  }
}

// Subscriptions of one query that tick together share one answer and its bytes; each still gets
// its own ticket, and no subscription ever gets the answer of another query, whether that query
// reads the same file or another one.
TEST(SysGraphManagerTest, SharedAnswersReachOnlyTheSubscriptionsOfTheirQuery) {
  Harness h;
  struct Query {
    const char* text;
    const char* fields;
  };
  const Query queries[] = {
      {"subscription { kernel_stats(interval_ms: 10) { ctxt } }", "kernel_stats: ctxt"},
      {"subscription { kernel_stats(interval_ms: 10) { btime processes } }",
       "kernel_stats: btime processes"},
      {"subscription { k: kernel_stats(interval_ms: 10) { ctxt } }", "k: ctxt"},
      {"subscription { load_average(interval_ms: 10) { one } }", "load_average: one"},
  };
  std::map<std::string, std::string> expected;  // by ticket
  for (int copy = 0; copy < 3; ++copy) {
    for (const auto& q : queries) {
      auto ticket = h.run(h.manager->spawn_subscription_worker(q.text, std::nullopt));
      ASSERT_TRUE(ticket);
      expected[*ticket] = q.fields;
    }
  }
  ASSERT_TRUE(h.until([&] {
    return std::ranges::all_of(expected,
                               [&](const auto& t) { return h.sink->count(t.first) >= 5; });
  }));
  h.run(h.manager->kill_all_subscription_workers());
  for (const auto& e : h.sink->events()) {
    ASSERT_TRUE(expected.contains(e.ticket)) << e.ticket;
    EXPECT_EQ(e.root, "data");
    EXPECT_EQ(e.fields, std::set<std::string>{expected[e.ticket]}) << e.ticket;
  }
}

// A document the graph refuses is answered with one error event, after which the subscription
// ends by itself.
TEST(SysGraphManagerTest, OneErrorEventForARefusedDocumentThenFinished) {
  std::string too_many = "subscription {";
  for (int i = 0; i <= 1000; ++i) {
    too_many += fmt::format(" k{}: kernel_stats(interval_ms: 1000) {{ ctxt }}", i);
  }
  too_many += " }";
  struct Case {
    const char* name;
    std::string document;
    std::string message;
  };
  const Case cases[] = {
      {"a document that does not parse", "subscription { nope",
       "Syntax Error: Expected Name, found <EOF>."},
      {"more root fields than a subscription may select", too_many,
       "The subscription selects 1001 root fields; at most 1000 are allowed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto ticket = h.run(h.manager->spawn_subscription_worker(c.document, 60s));
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(h.poll(
        [&] { return h.run(SysGraphManagerTestPeer::subscription_count(*h.manager)) == 0; }));
    ASSERT_TRUE(h.until([&] { return h.manager->counters().acknowledged == 1; }));
    EXPECT_EQ(h.manager->counters(), (SysGraphSubscriptionCounters::Snapshot{
                                         .spawned = 1, .ended_by_stream = 1, .acknowledged = 1}));
    // Events travel behind the finished message on the bus; the stream has ended, so one is all.
    ASSERT_TRUE(h.until([&] { return !h.sink->events().empty(); }));
    const auto events = h.sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].root, "error");
    EXPECT_EQ(events[0].keys, std::vector<std::string>{"error"});
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_FALSE(events[0].withdrawn);
  }
}

// A subscription that ended by itself keeps the events it sent last on their way to the link,
// unless an end is answered for it meanwhile (an unsubscribe, or the identity's change, whose
// answer or new link would otherwise see them come after): then none of them is written.
TEST(SysGraphManagerTest, TheLastEventsOfAnEndedSubscriptionAreWithdrawnByALaterEnd) {
  struct Case {
    const char* name;
    std::function<void(Harness&, const std::string&)> then;
    bool withdrawn;
  };
  const Case cases[] = {
      {"no end answered", [](Harness&, const std::string&) {}, false},
      {"an unsubscribe",
       [](Harness& h, const std::string& ticket) {
         EXPECT_TRUE(h.run(h.manager->kill_subscription_worker(ticket)));
       },
       true},
      {"the link's stop",
       [](Harness& h, const std::string&) { h.run(h.manager->kill_all_subscription_workers()); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.sink->hold();
    auto ticket = h.run(h.manager->spawn_subscription_worker("subscription { nope", 60s));
    ASSERT_TRUE(ticket);
    // The worker has ended and the manager has seen its finished message; its one event has left
    // the rounds for the bus and waits at the link.
    ASSERT_TRUE(h.until([&] { return h.manager->counters().acknowledged == 1; }));
    ASSERT_TRUE(h.until([&] { return SysGraphManagerTestPeer::rounds(*h.manager).events() == 1; }));
    c.then(h, *ticket);
    h.sink->release();
    ASSERT_TRUE(h.until([&] { return !h.sink->events().empty(); }));
    EXPECT_EQ(h.sink->events().at(0).withdrawn, c.withdrawn);
  }
}

TEST(SysGraphManagerTest, RefreshAndUnsubscribe) {
  Harness h;
  common::log::CaptureSink log;
  auto timed = h.run(h.manager->spawn_subscription_worker(
      "subscription { host(interval_ms: 50) { page_size } }", 60s));
  auto forever = h.run(h.manager->spawn_subscription_worker(
      "subscription { host(interval_ms: 50) { page_size } }", std::nullopt));
  ASSERT_TRUE(timed && forever);
  ASSERT_TRUE(h.until([&] { return h.sink->count(*timed) >= 1 && h.sink->count(*forever) >= 1; }));

  struct Case {
    std::string ticket;
    std::optional<SysGraphManager::Lifetime> answer;
  };
  const Case cases[] = {
      {*timed, SysGraphManager::Lifetime(60s)},
      {*forever, SysGraphManager::Lifetime(std::nullopt)},
      {"sys_graph_sub_unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.run(h.manager->refresh_subscription_worker(c.ticket)), c.answer) << c.ticket;
  }
  ASSERT_TRUE(h.until([&] { return log.contains(" has been refreshed to live another: 60s."); }));
  ASSERT_TRUE(h.until(
      [&] { return log.contains(" has received a notification and chosen to ignore it."); }));
  // The unknown ticket was sent nothing.
  EXPECT_EQ(h.manager->counters().refreshed, 2u);

  EXPECT_TRUE(h.run(h.manager->kill_subscription_worker(*forever)));
  EXPECT_TRUE(h.run(h.manager->kill_subscription_worker(*timed)));
  EXPECT_EQ(h.run(SysGraphManagerTestPeer::subscription_count(*h.manager)), 0u);
  EXPECT_FALSE(h.run(workers::WorkersManagerTestPeer::has_worker(*h.workers, *timed)));
  // Killing a ticket in neither index succeeds and ends nothing.
  EXPECT_TRUE(h.run(h.manager->kill_subscription_worker("sys_graph_sub_gone")));
  // A killed worker finds its acknowledgement sent before the kill.
  EXPECT_EQ(h.manager->counters(),
            (SysGraphSubscriptionCounters::Snapshot{
                .spawned = 2, .refreshed = 2, .ended_by_kill = 2, .acknowledged = 2}));
}

TEST(SysGraphManagerTest, AtMostTheCapRunAndDeadSlotsAreSwept) {
  Harness h(SysGraphManagerOptions{.max_workers = 3, .ack_timeout = 100ms});
  std::vector<std::string> tickets;
  for (int i = 0; i < 3; ++i) {
    auto t = h.run(h.manager->spawn_subscription_worker(
        "subscription { host(interval_ms: 1000) { page_size } }", std::nullopt));
    ASSERT_TRUE(t);
    tickets.push_back(*t);
  }
  auto refused = h.run(h.manager->spawn_subscription_worker(
      "subscription { host(interval_ms: 1000) { page_size } }", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "SYS_GRAPH_MANAGER_SPAWN_WORKER");
  EXPECT_FALSE(
      h.run(workers::WorkersManagerTestPeer::has_worker(*h.workers, refused.error().ticket())));
  EXPECT_EQ(h.run(SysGraphManagerTestPeer::subscription_count(*h.manager)), 3u);
  // A worker killed behind the manager's back leaves a dead slot, which the next spawn sweeps.
  // Its destroy times out waiting for an acknowledgement nobody sends; it is gone all the same.
  (void)h.run(h.workers->kill_worker(tickets[0]));
  EXPECT_FALSE(h.run(workers::WorkersManagerTestPeer::has_worker(*h.workers, tickets[0])));
  auto next = h.run(h.manager->spawn_subscription_worker(
      "subscription { host(interval_ms: 1000) { page_size } }", std::nullopt));
  EXPECT_TRUE(next);
  EXPECT_EQ(h.run(SysGraphManagerTestPeer::subscription_count(*h.manager)), 3u);
  // The worker killed behind the manager's back counts as neither killed nor acknowledged.
  EXPECT_EQ(h.manager->counters(),
            (SysGraphSubscriptionCounters::Snapshot{.spawned = 4, .refused = 1, .swept = 1}));
}

TEST(SysGraphManagerTest, IdentityChangeEndsEveryWorker) {
  Harness h;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(h.run(h.manager->spawn_subscription_worker(
        "subscription { host(interval_ms: 1000) { page_size } }", std::nullopt)));
  }
  auto publisher = h.bus->attach_publisher("test_identity", 4);
  ASSERT_TRUE(h.run(publisher->publish(Message::whoami_deleted())));
  ASSERT_TRUE(
      h.poll([&] { return h.run(SysGraphManagerTestPeer::subscription_count(*h.manager)) == 0; }));
  h.bus->detach_publisher("test_identity");
  ASSERT_TRUE(h.until([&] { return h.manager->counters().ended_by_identity == 2; }));
  // A later end from the link's stop finds nothing left to end.
  h.run(h.manager->kill_all_subscription_workers());
  EXPECT_EQ(h.manager->counters(), (SysGraphSubscriptionCounters::Snapshot{
                                       .spawned = 2, .ended_by_identity = 2, .acknowledged = 2}));
}

// Subscriptions over paced streams on one schedule, until killed. The schedule starts far enough
// ahead for all of them to join the tick batch before its first pass: they share every pass, in
// the order they were started.
struct PacedSubscriptions {
  static constexpr auto kPeriod = 20ms;

  explicit PacedSubscriptions(Harness& harness)
      : h(harness), first(std::chrono::steady_clock::now() + 300ms) {}

  struct Subscription {
    std::shared_ptr<PacedStream::Log> log;
    std::string ticket;
  };

  Subscription start(int items = 1000, PacedFaults faults = {}) {
    auto stream = std::make_unique<PacedStream>(
        first, kPeriod, items, 1000, &SysGraphManagerTestPeer::ticks(*h.manager), faults);
    auto log = stream->log();
    auto ticket =
        h.run(SysGraphManagerTestPeer::spawn_over(*h.manager, std::move(stream), std::nullopt));
    EXPECT_TRUE(ticket.has_value());
    return {std::move(log), ticket.value_or("")};
  }

  Harness& h;
  std::chrono::steady_clock::time_point first;
};

// While the bus is full, the subscription whose events went first in every pass leaves (an
// unsubscribe): the other still receives every tick, in order, once the bus routes again.
TEST(SysGraphManagerTest, ASubscriptionLeavingCostsTheOthersNoTick) {
  Harness h({}, {.bus_capacity = 1, .bus_running = false});
  PacedSubscriptions paced(h);
  constexpr int kItems = 15;
  const auto leaving = paced.start();
  const auto staying = paced.start(kItems);
  // Each has its first event waiting; while it waits neither stream is read again.
  ASSERT_TRUE(h.until(
      [&] { return staying.log->pulls().size() >= 1 && leaving.log->pulls().size() >= 1; }));
  std::this_thread::sleep_for(5 * PacedSubscriptions::kPeriod);
  EXPECT_EQ(staying.log->pulls().size(), 1u);
  EXPECT_TRUE(h.run(h.manager->kill_subscription_worker(leaving.ticket)));
  h.start_bus();
  ASSERT_TRUE(h.until([&] { return h.manager->counters().ended_by_stream == 1; }));
  ASSERT_TRUE(h.until([&] { return h.sink->count(staying.ticket) >= kItems; }));
  EXPECT_EQ(steps_of(*h.sink, staying.ticket), steps_to(kItems));
}

// The daemon's stop: the manager, and the graph it owns, goes first (the service lets go of it),
// and the workers manager then ends the workers still running, each holding its stream: a field
// pulled by its worker, snapshot fields served by the tick batch, fields side by side whose pulls
// are under way. Each stream keeps what it reads until it, and every pull it started, has ended.
TEST(SysGraphManagerTest, WorkersEndedAfterTheManagerHasGoneKeepWhatTheirStreamsRead) {
  std::string many = "subscription { ";
  for (int i = 0; i < 300; ++i) {
    many += "h" + std::to_string(i) + ": host(interval_ms: 1) { page_size boot_time_secs } k" +
            std::to_string(i) + ": kernel_stats(interval_ms: 1) { ctxt } ";
  }
  many += "}";
  const std::string queries[] = {
      many,
      "subscription { host(interval_ms: 5) { page_size } }",
      "subscription { a: kernel_stats(interval_ms: 5) { ctxt } b: kernel_stats(interval_ms: 5) { "
      "btime } }",
      "subscription { h: host(interval_ms: 5) { page_size } l: load_average(interval_ms: 5) { one "
      "} m: meminfo(interval_ms: 5) { mem_total } }",
  };
  for (const std::string& query : queries) {
    SCOPED_TRACE(query.substr(0, 200));
    Harness h;
    std::vector<std::string> tickets;
    for (int i = 0; i < 4; ++i) {
      auto ticket = h.run(h.manager->spawn_subscription_worker(query, std::nullopt));
      ASSERT_TRUE(ticket) << ticket.error().display();
      tickets.push_back(*ticket);
    }
    ASSERT_TRUE(h.until([&] {
      return std::ranges::all_of(tickets, [&](const auto& t) { return h.sink->count(t) >= 3; });
    }));
    // ~Harness: the manager goes, then the drain ends the workers.
  }
}

// A subscription that waits for its events in flight to leave (it has 64 of them queued for a link
// that does not read) wakes once the link's queue passes its byte share and lets them go: it never
// waits on a connection that is being closed.
TEST(SysGraphManagerTest, ASubscriptionWaitingForItsEventsWakesWhenALinkPastItsShareLetsThemGo) {
  common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 1});
  auto source = std::make_shared<SysGraphEventSource>("t");
  auto fields = std::make_shared<const std::string>(std::string(64 * 1024, 'f'));
  const auto event = [&](int n) {
    return Message::sys_graph_subscription_event(SysGraphEventSource::event(source, n, 0, fields),
                                                 SysGraphEventSource::mark_of(source));
  };
  // Room for the 64 events and a little more.
  const std::size_t share = event(0).waiting_bytes() * SysGraphEventSource::kMostInFlight + 1024;
  message_bus::detail::Mailbox queue(4096, 64, share);
  for (std::size_t n = 1; n <= SysGraphEventSource::kMostInFlight; ++n) {
    Message m = event(static_cast<int>(n));
    ASSERT_EQ(queue.try_push(m), message_bus::detail::Mailbox::Push::Queued) << n;
  }
  ASSERT_EQ(source->in_flight(), SysGraphEventSource::kMostInFlight);
  std::atomic<bool> woke{false};
  auto waiting = common::sync::spawn(rt.executor(), [&]() -> awaitable<void> {
    co_await source->wait_in_flight();
    woke.store(true);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(woke.load()) << "it did not wait";
  // One more passes the share: the queue lets go of them all.
  Message past = event(0);
  EXPECT_EQ(queue.try_push(past), message_bus::detail::Mailbox::Push::PastShare);
  EXPECT_TRUE(rt.block_on(eventually([&] { return woke.load(); })));
  EXPECT_EQ(source->in_flight(), 0u);
  EXPECT_EQ(source->in_flight_bytes(), 0u);
  EXPECT_EQ(queue.waiting_bytes(), 0u);
  waiting.abort();
  (void)rt.block_on(waiting.join());
}

// A link that takes its events slowly (the sink holds them): each subscription is read again only
// once its events have left, so it is sent fewer events instead of piling them up, and the fields
// of every event stay counted in their answer's budget until the event has gone (the answer
// itself is let go once its event is written). A stream the tick
// batch serves keeps one event in flight; one its worker pulls itself (its stream tells no tick)
// at most `kMostInFlight`. Once the link takes them again, every event sent arrives, in order, and
// the budget is whole again.
TEST(SysGraphManagerTest, ASlowLinkIsSentFewerEventsEachCountedUntilItHasGone) {
  struct Case {
    const char* name;
    int telling;  // ticks the stream tells; 0: its worker pulls it
    std::size_t most_pulls;
  };
  const Case cases[] = {
      {"served by the tick batch", 1000, 2},
      {"pulled by its worker", 0, SysGraphEventSource::kMostInFlight + 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    constexpr std::size_t kBytes = 1000;
    auto budget = std::make_shared<graphql::AnswerBudget>(std::size_t{1} << 30);
    h.sink->hold();
    auto stream =
        std::make_unique<PacedStream>(std::chrono::steady_clock::now(), 2ms, 1000, c.telling,
                                      &SysGraphManagerTestPeer::ticks(*h.manager),
                                      PacedFaults{.budget = budget, .bytes = kBytes});
    auto log = stream->log();
    auto ticket = h.run(SysGraphManagerTestPeer::spawn_over(*h.manager, std::move(stream), 60s));
    ASSERT_TRUE(ticket.has_value());
    ASSERT_TRUE(h.until([&] { return !log->pulls().empty(); }));
    // 150 periods while the link takes nothing.
    std::this_thread::sleep_for(300ms);
    const std::size_t pulled = log->pulls().size();
    EXPECT_LE(pulled, c.most_pulls);
    // The fields of every answer written are still counted: its events have not left. The last
    // answer pulled may still be waiting to be written (its worker waits for room in flight):
    // then it is counted whole.
    std::size_t fields = 0;
    for (std::size_t n = 1; n <= pulled; ++n) fields += paced_fields_bytes(n);
    const std::size_t last_unwritten = fields - paced_fields_bytes(pulled) + kBytes;
    EXPECT_TRUE(budget->held() == fields || budget->held() == last_unwritten)
        << budget->held() << " held; every answer written: " << fields
        << ", the last one not yet: " << last_unwritten;
    h.sink->release();
    ASSERT_TRUE(h.until([&] { return h.sink->count(*ticket) >= pulled + 5; }));
    EXPECT_TRUE(h.run(h.manager->kill_subscription_worker(*ticket)));
    ASSERT_TRUE(h.until([&] { return budget->held() == 0; }));
    const auto steps = steps_of(*h.sink, *ticket);
    EXPECT_EQ(steps, steps_to(static_cast<int>(steps.size())));
  }
}

// One answer, then the end.
class OneAnswerStream : public SysGraphStream {
 public:
  explicit OneAnswerStream(std::shared_ptr<const graphql::Response> answer)
      : answer_(std::move(answer)) {}
  awaitable<std::shared_ptr<const graphql::Response>> next_response() override {
    co_return std::exchange(answer_, nullptr);
  }

 private:
  std::shared_ptr<const graphql::Response> answer_;
};

// A large event is written off the runtime's threads: on a runtime of one thread, that thread asks
// the heap for far fewer bytes than the event's fields take while an answer of many values becomes
// an event (written there, it makes them all).
TEST(SysGraphManagerTest, ALargeEventIsWrittenOffTheRuntime) {
  if (!kAllocatedBytesCounted) GTEST_SKIP() << "this build has no allocator hooks to count with";
  auto budget = std::make_shared<graphql::AnswerBudget>(std::size_t{1} << 30);
  auto answer = std::make_shared<graphql::Response>();
  answer->data = graphql::Json::object();
  auto& big = answer->data["big"] = graphql::Json::array();
  for (int i = 0; i < 500'000; ++i) big.push_back("value " + std::to_string(i));
  answer->held = std::make_shared<graphql::AnswerBudget::Share>(budget->share());
  ASSERT_TRUE(answer->held->grow(std::size_t{32} << 20));
  // The bytes the event's fields take: what the thread that writes them asks the heap for, at
  // least.
  const std::size_t written = encode_answer_fields(*answer).size();
  ASSERT_GT(written, 1u << 20);

  Harness h({}, {.threads = 1});
  // The link holds the event, so that it is never read on the runtime either.
  h.sink->hold();
  const auto bytes_here = []() -> awaitable<std::uint64_t> {
    co_return bytes_allocated_by_this_thread;
  };
  const std::uint64_t before = h.run(bytes_here());
  auto ticket = h.run(SysGraphManagerTestPeer::spawn_over(
      *h.manager, std::make_unique<OneAnswerStream>(std::move(answer)), 60s));
  ASSERT_TRUE(ticket.has_value());
  ASSERT_TRUE(h.poll([&] { return SysGraphManagerTestPeer::rounds(*h.manager).events() >= 1; }));
  const std::uint64_t made_here = h.run(bytes_here()) - before;
  EXPECT_LT(made_here, written / 2)
      << "the runtime's thread asked for " << made_here << " bytes while an event of " << written
      << " bytes was written";
  h.sink->release();
  ASSERT_TRUE(h.until([&] { return h.sink->count(*ticket) == 1; }));
}

// An unsubscribe answered while the subscription's pull is in flight in the tick batch: that pull's
// event is never sent, and the other subscription of the pass goes on.
TEST(SysGraphManagerTest, NoEventIsSentAfterTheUnsubscribeIsAnswered) {
  Harness h;
  PacedSubscriptions paced(h);
  constexpr int kHeld = 4;
  const auto leaving = paced.start(1000, {.hold_at = kHeld});
  const auto staying = paced.start();
  ASSERT_TRUE(h.until([&] { return leaving.log->held(); }));
  EXPECT_TRUE(h.run(h.manager->kill_subscription_worker(leaving.ticket)));
  leaving.log->release();
  const std::size_t before = h.sink->count(staying.ticket);
  ASSERT_TRUE(h.until([&] { return h.sink->count(staying.ticket) >= before + 3; }));
  EXPECT_EQ(steps_of(*h.sink, leaving.ticket), steps_to(kHeld - 1));
  EXPECT_EQ(leaving.log->pulls().size(), static_cast<std::size_t>(kHeld));
}

// A stream that throws in the tick batch ends its own subscription, as one whose answer could not
// be converted ends; the pass goes on with the others, which keep their ticks, and a subscription
// started afterwards is served.
TEST(SysGraphManagerTest, AThrowingStreamEndsOnlyItsOwnSubscription) {
  Harness h;
  PacedSubscriptions paced(h);
  constexpr int kThrows = 3;
  const auto failing = paced.start(1000, {.throw_at = kThrows});
  const auto staying = paced.start();
  ASSERT_TRUE(h.until([&] { return h.manager->counters().ended_by_failure == 1; }));
  ASSERT_TRUE(h.until([&] { return h.manager->counters().acknowledged == 1; }));
  const std::size_t pulled = staying.log->pulls().size();
  ASSERT_TRUE(h.until([&] { return staying.log->pulls().size() >= pulled + 3; }));
  // The pass in which the stream threw pulled the other stream too.
  const auto failed_in = failing.log->pulls().at(kThrows - 1).pass;
  EXPECT_TRUE(std::ranges::any_of(staying.log->pulls(),
                                  [&](const PacedStream::Pull& p) { return p.pass == failed_in; }));
  const auto later = PacedSubscriptions(h).start();
  ASSERT_TRUE(h.until([&] { return h.sink->count(later.ticket) >= 3; }));
  EXPECT_EQ(steps_of(*h.sink, failing.ticket), steps_to(kThrows - 1));
  EXPECT_EQ(h.run(SysGraphManagerTestPeer::subscription_count(*h.manager)), 2u);
}

TEST(SysGraphManagerTest, OneShotQueriesAnswerMaps) {
  Harness h;
  auto answer = h.run(h.manager->execute("{ host { page_size } }"));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->contains("data"));
  auto bad = h.run(h.manager->execute("{ nope }"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), "SYS_GRAPH_GRAPHQL_ERROR");
}

}  // namespace
}  // namespace zelkd::core::sys_graph
