#include "daemon/core/transponder/web_socket/publisher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/json/reader.hpp"
#include "common/log/logger.hpp"
#include "common/protocol/envelope.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/test_support.hpp"
#include "daemon/core/message_bus/message_bus_test_peer.hpp"
#include "daemon/core/whoami/manager.hpp"
#include "daemon/core/whoami/test_fixture.hpp"
#include "tests/peers/gateway_peer.hpp"
#include "tests/support/heap_calls.hpp"

namespace zelkd::core::transponder::web_socket {
namespace {

using namespace std::chrono_literals;
using whoami::testing::IdentityTest;
namespace v1 = ::messages::v1;

// What a message holds, counting itself alive from its making to its end: a test sees when each
// message's hold has been let go.
struct Held {
  explicit Held(std::shared_ptr<std::atomic<int>> count) : alive(std::move(count)) {
    alive->fetch_add(1);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { alive->fetch_sub(1); }
  std::shared_ptr<std::atomic<int>> alive;
};

class PublisherTest : public IdentityTest {
 protected:
  std::shared_ptr<whoami::WhoAmIManager> identity() { return make_manager(); }

  static message_bus::Message event(std::uint32_t map_id) {
    common::protocol::MessageEnvelopeBuilder builder;
    auto& e = builder.emplace<v1::ZelkMapEvent>();
    e.set_zelk_id("blob-1");
    e.set_map_id(map_id);
    return message_bus::Message::bpf_receiver_endpoint_event(std::move(builder));
  }

  // The binary frames the gateway got on the publish path, decoded.
  std::vector<messages::v1::MessageEnvelope> envelopes() const {
    std::vector<messages::v1::MessageEnvelope> out;
    for (const auto& frame : gateway_.frames("/publish")) {
      if (frame.opcode != 2) continue;
      auto envelope = common::protocol::decode(frame.payload);
      EXPECT_TRUE(envelope.has_value());
      if (envelope) out.push_back(std::move(*envelope));
    }
    return out;
  }

  // A publisher of `options` on the gateway's publish path, its task started; null once its
  // connection or the bus's two subscribers do not come.
  std::pair<std::shared_ptr<WebSocketPublisher>, common::sync::JoinHandle<void>> linked_publisher(
      std::shared_ptr<whoami::WhoAmIManager> whoami, const ConnectionOptions& options) {
    auto publisher = std::make_shared<WebSocketPublisher>(
        rt_.executor(), *boost::urls::parse_absolute_uri(gateway_.ws_url("/publish")),
        std::move(whoami), nullptr, options,
        LinkTimings{.reconnect = 200ms, .poll_read = 50ms, .poll_pause = 50ms});
    auto task =
        common::sync::spawn(rt_.executor(), web_socket_publisher(tasks_.handle(), bus_, publisher));
    if (!rt_.block_on(common::sync::testing::eventually(
            [&] { return gateway_.requests().size() == 1; }, 20s)) ||
        !rt_.block_on(common::sync::testing::eventually(
            [&] { return message_bus::MessageBusTestPeer::subscriber_ids(*bus_).size() == 2; },
            20s)))
      publisher = nullptr;
    return {std::move(publisher), std::move(task)};
  }

  zelk::test::GatewayPeer gateway_;
};

// The task keeps waiting for a close frame on the publish connection; the events handed to the
// publisher meanwhile leave at once, one frame each, in order, stamped with the host id. A wait
// that held the connection's lock would hold each event up for its whole length.
TEST_F(PublisherTest, EventsLeaveWhileTheTaskWaitsForACloseFrame) {
  auto publisher = std::make_shared<WebSocketPublisher>(
      rt_.executor(), *boost::urls::parse_absolute_uri(gateway_.ws_url("/publish")), identity(),
      nullptr, ConnectionOptions{}, LinkTimings{.poll_read = 10min, .poll_pause = 0ms});
  // Whatever happens below, nothing is left waiting on the poll when the test ends.
  struct AbortAtEnd {
    std::vector<common::sync::AbortHandle> tasks;
    ~AbortAtEnd() {
      for (const auto& t : tasks) t.abort();
    }
  } at_end;
  auto task =
      common::sync::spawn(rt_.executor(), web_socket_publisher(tasks_.handle(), bus_, publisher));
  at_end.tasks.push_back(task.abort_handle());
  ASSERT_TRUE(rt_.block_on(common::sync::testing::eventually(
      [&] { return !gateway_.frames("/publish").empty(); }, 20s)));  // the token frame
  for (std::uint32_t i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    auto sent = common::sync::spawn(rt_.executor(), publisher->handle_message(event(i)));
    at_end.tasks.push_back(sent.abort_handle());
    ASSERT_TRUE(rt_.block_on(
        common::sync::testing::eventually([&] { return envelopes().size() == i; }, 20s)));
    const auto ack = rt_.block_on(sent.join());
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(*ack, message_bus::MessageBusAck::Ok);
  }
  // A run of events handed over together leaves in the same order.
  std::vector<message_bus::Message> run_of;
  for (std::uint32_t i = 4; i <= 6; ++i) run_of.push_back(event(i));
  const auto acks = run(publisher->handle_messages(std::move(run_of)));
  EXPECT_EQ(acks, std::vector<message_bus::MessageBusAck>(3, message_bus::MessageBusAck::Ok));
  ASSERT_TRUE(rt_.block_on(
      common::sync::testing::eventually([&] { return envelopes().size() == 6; }, 20s)));
  const auto got = envelopes();
  for (std::uint32_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].header().origin(), "host-1");
    ASSERT_TRUE(got[i].has_zelk_map_event());
    EXPECT_EQ(got[i].zelk_map_event().map_id(), i + 1);
  }
  task.abort();
  (void)rt_.block_on(task.join());
}

// The most bytes the loopback's sockets take from a writer while its peer reads nothing: the
// writer's send buffer at its largest and the reader's receive buffer as it starts (it grows only
// as it is read), from the kernel's own settings.
std::size_t unread_socket_room() {
  const auto field = [](const char* file, int index) -> std::size_t {
    std::ifstream in(file);
    std::size_t values[3] = {0, 0, 0};
    in >> values[0] >> values[1] >> values[2];
    return values[index];
  };
  return field("/proc/sys/net/ipv4/tcp_wmem", 2) + field("/proc/sys/net/ipv4/tcp_rmem", 1);
}

// A run of large events leaves in writes of about a MiB: what each event holds (its answer's share
// of a budget) is let go once its own write is done, while the later ones are still being written,
// rather than all at the run's end; every event arrives, in order. The gateway reads nothing until
// the test's go-ahead, and the run is far larger than the sockets can take meanwhile: the run
// cannot end before the go-ahead, so an event let go before it was let go before the run's end.
TEST_F(PublisherTest, ALargeRunLetsEachEventGoOnceItsWriteIsDone) {
  const auto go_ahead = home_ / "gateway-reads";
  using Value = common::json::Value;
  gateway_.script(Value{
      {"/publish",
       Value{{"send", Value::array({Value{{"pause_reading_until_file", go_ahead.string()}}})}}}});
  auto publisher = std::make_shared<WebSocketPublisher>(
      rt_.executor(), *boost::urls::parse_absolute_uri(gateway_.ws_url("/publish")), identity(),
      nullptr, ConnectionOptions{}, LinkTimings{.poll_read = 10min, .poll_pause = 0ms});
  auto task =
      common::sync::spawn(rt_.executor(), web_socket_publisher(tasks_.handle(), bus_, publisher));
  ASSERT_TRUE(rt_.block_on(common::sync::testing::eventually(
      [&] { return !gateway_.frames("/publish").empty(); }, 2min)));  // the token frame
  constexpr std::size_t kEventBytes = WebSocketPublisher::kWriteBytes / 4;
  const auto events = static_cast<std::uint32_t>(2 * unread_socket_room() / kEventBytes + 8);
  auto alive = std::make_shared<std::atomic<int>>(0);

  std::vector<message_bus::Message> run_of;
  for (std::uint32_t i = 1; i <= events; ++i) {
    common::protocol::MessageEnvelopeBuilder builder;
    auto& e = builder.emplace<v1::ZelkMapEvent>();
    e.set_zelk_id(std::string(kEventBytes, 'z'));
    e.set_map_id(i);
    builder.hold(std::make_shared<const Held>(alive));
    run_of.push_back(message_bus::Message::bpf_receiver_endpoint_event(std::move(builder)));
  }
  std::atomic<bool> done{false};
  // Named, so that what it refers to outlives its coroutine.
  const auto write_run = [&]() -> boost::asio::awaitable<void> {
    auto acks = co_await publisher->handle_messages(std::move(run_of));
    done.store(true);
    EXPECT_EQ(acks,
              std::vector<message_bus::MessageBusAck>(events, message_bus::MessageBusAck::Ok));
  };
  auto sent = common::sync::spawn(rt_.executor(), write_run());
  // Some event is let go while the gateway reads nothing, so while the run is still being written.
  const bool some_gone_early = rt_.block_on(common::sync::testing::eventually(
      [&] { return alive->load() < static_cast<int>(events); }, 2min));
  EXPECT_TRUE(some_gone_early);
  EXPECT_FALSE(done.load()) << "the run ended although the gateway read nothing";
  EXPECT_GT(alive->load(), 0);
  {
    std::ofstream(go_ahead.string()) << "go";
  }
  (void)rt_.block_on(sent.join());
  EXPECT_TRUE(done.load());
  EXPECT_EQ(alive->load(), 0);
  ASSERT_TRUE(rt_.block_on(
      common::sync::testing::eventually([&] { return envelopes().size() == events; }, 2min)));
  const auto got = envelopes();
  for (std::uint32_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].zelk_map_event().map_id(), i + 1);
  task.abort();
  (void)rt_.block_on(task.join());
}

// Hands `messages` to `publisher`, which it keeps for as long as it runs, as the bus's
// forwarder does.
boost::asio::awaitable<void> hand_over(std::shared_ptr<WebSocketPublisher> publisher,
                                       std::vector<message_bus::Message> messages) {
  (void)co_await publisher->handle_messages(std::move(messages));
}

// A large event is framed on the blocking pool by a job that owns the batch and the event while it
// runs. One still running at the runtime's end (which waits for no job past its shutdown time)
// outlives its caller and the publisher that its caller kept: it writes into what it owns, and
// lets go of the event's hold once it ends.
TEST_F(PublisherTest, ALargeEventsFrameJobLeftRunningPastTheRuntimesEndOwnsWhatItWrites) {
  auto whoami = identity();
  auto alive = std::make_shared<std::atomic<int>>(0);
  std::optional<common::sync::testing::BlockingJobsHold> hold;
  std::weak_ptr<WebSocketPublisher> watched;
  {
    common::sync::Runtime own(
        common::sync::RuntimeOptions{.worker_threads = 1, .shutdown_timeout = 100ms});
    auto publisher = std::make_shared<WebSocketPublisher>(
        own.executor(), *boost::urls::parse_absolute_uri(gateway_.ws_url("/publish")), whoami,
        nullptr, ConnectionOptions{}, LinkTimings{.poll_read = 10min, .poll_pause = 0ms});
    watched = publisher;
    const auto connected = own.block_on(publisher->connect());
    ASSERT_TRUE(connected && *connected == LinkConnect::Connected);
    // Given as its encoded bytes, as an answer's event is: those past kFrameOnRuntime are framed
    // on the blocking pool.
    v1::ZelkMapEvent e;
    e.set_zelk_id(std::string(WebSocketPublisher::kFrameOnRuntime, 'z'));
    e.set_map_id(1);
    common::protocol::MessageEnvelopeBuilder builder;
    builder.set_encoded<v1::ZelkMapEvent>(e.SerializeAsString());
    builder.hold(std::make_shared<const Held>(alive));
    std::vector<message_bus::Message> one;
    one.push_back(message_bus::Message::bpf_receiver_endpoint_event(std::move(builder)));
    hold.emplace(own.executor());
    (void)common::sync::spawn(own.executor(), hand_over(std::move(publisher), std::move(one)));
    ASSERT_TRUE(hold->wait_held(1, 20s));
  }
  // The runtime has dropped the job's caller, and the publisher with it.
  EXPECT_TRUE(watched.expired());
  hold->release();
  EXPECT_TRUE(hold->wait_ended(1, 20s));
  EXPECT_EQ(alive->load(), 0);
}

// A run handed over together, as the bus hands a backlog: events, a message the link has no use
// for and a clock tick that is due. The acknowledgements follow the run's order one for one, and
// the ping leaves between the events queued before it and those after it. With no connection,
// every event of the run is dropped and nothing is written.
TEST_F(PublisherTest, AMixedRunKeepsItsOrderAndAcknowledgesEachMessage) {
  using message_bus::Message;
  using message_bus::MessageBusAck;
  auto mixed_run = [] {
    std::vector<Message> messages;
    messages.push_back(event(1));
    messages.push_back(event(2));
    messages.push_back(Message::whoami_set());
    messages.push_back(Message::clock_tick(1000));
    messages.push_back(event(3));
    return messages;
  };
  const std::vector<MessageBusAck> connected_acks = {MessageBusAck::Ok, MessageBusAck::Ok,
                                                     MessageBusAck::Drop, MessageBusAck::Ok,
                                                     MessageBusAck::Ok};
  const std::vector<MessageBusAck> closed_acks = {MessageBusAck::Drop, MessageBusAck::Drop,
                                                  MessageBusAck::Drop, MessageBusAck::Drop,
                                                  MessageBusAck::Drop};
  struct Case {
    const char* name;
    bool connect;
    const std::vector<MessageBusAck>& acks;
  };
  const auto whoami = identity();
  for (const Case& c :
       {Case{"never connected", false, closed_acks}, Case{"connected", true, connected_acks}}) {
    SCOPED_TRACE(c.name);
    gateway_.clear();
    auto publisher = std::make_shared<WebSocketPublisher>(
        rt_.executor(), *boost::urls::parse_absolute_uri(gateway_.ws_url("/publish")), whoami,
        nullptr);
    if (c.connect) {
      const auto connected = run(publisher->connect());
      ASSERT_TRUE(connected.has_value());
      ASSERT_EQ(*connected, LinkConnect::Connected);
    }
    EXPECT_EQ(run(publisher->handle_messages(mixed_run())), c.acks);
    if (!c.connect) {
      EXPECT_TRUE(envelopes().empty());
      continue;
    }
    ASSERT_TRUE(rt_.block_on(
        common::sync::testing::eventually([&] { return envelopes().size() == 4; }, 20s)));
    const auto got = envelopes();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].zelk_map_event().map_id(), 1u);
    EXPECT_EQ(got[1].zelk_map_event().map_id(), 2u);
    EXPECT_TRUE(got[2].has_host_ping());
    EXPECT_EQ(got[3].zelk_map_event().map_id(), 3u);
    for (const auto& envelope : got) EXPECT_EQ(envelope.header().origin(), "host-1");
  }
}

// A run of large replies dropped unwritten, as when the link is closed, is let go off the
// runtime. Where its hundreds of thousands of pieces were freed is counted, not timed: the
// runtime's one thread, which hands the run over and takes the acknowledgements back, frees a small
// part of the blocks the run held, where freeing the run there would free them all.
TEST_F(PublisherTest, AnUnwrittenRunIsLetGoOffTheRuntime) {
  if (!zelk::test::heap_calls_counted()) GTEST_SKIP() << "frees are counted only under a sanitizer";
  using message_bus::Message;
  common::sync::Runtime one{common::sync::RuntimeOptions{.worker_threads = 1}};
  auto publisher = std::make_shared<WebSocketPublisher>(
      one.executor(), *boost::urls::parse_absolute_uri(gateway_.ws_url("/publish")), identity(),
      nullptr);
  constexpr int kReplies = 256;
  std::vector<Message> replies;
  replies.reserve(kReplies);
  const std::uint64_t allocated_before = zelk::test::allocations_here();
  const std::uint64_t freed_before = zelk::test::frees_here();
  for (int i = 0; i < kReplies; ++i) {
    v1::StatsExportEvent stats;
    for (int j = 0; j < 2'000; ++j) stats.add_zelk_stats()->set_zelk_id("z");
    replies.push_back(Message::web_socket_message_handler_response(
        common::protocol::envelope_builder(std::move(stats))));
  }
  // The blocks the run holds: what building it allocated and did not free.
  const std::uint64_t blocks = (zelk::test::allocations_here() - allocated_before) -
                               (zelk::test::frees_here() - freed_before);
  ASSERT_GT(blocks, std::uint64_t{kReplies} * 2'000);
  std::uint64_t freed_on_runtime = 0;
  bool one_thread = false;
  auto acks = one.block_on(
      common::sync::spawn(one.executor(),
                          [&]() -> boost::asio::awaitable<std::vector<message_bus::MessageBusAck>> {
                            const auto runtime_thread = std::this_thread::get_id();
                            const std::uint64_t before = zelk::test::frees_here();
                            auto out = co_await publisher->handle_messages(std::move(replies));
                            freed_on_runtime = zelk::test::frees_here() - before;
                            one_thread = std::this_thread::get_id() == runtime_thread;
                            co_return out;
                          })
          .join());
  ASSERT_TRUE(acks);
  EXPECT_EQ(*acks,
            std::vector<message_bus::MessageBusAck>(kReplies, message_bus::MessageBusAck::Drop));
  EXPECT_TRUE(one_thread);
  EXPECT_LT(freed_on_runtime, blocks / 10) << "the runtime's thread freed " << freed_on_runtime
                                           << " of the " << blocks << " blocks the run held";
}

// A subscription's events already on their way to the link (in the bus, then split into the
// publisher's queue) when the subscription is withdrawn, as its unsubscribe is about to be
// answered: none of them is written, while the other subscription's events, sent in the same
// rounds, are, in order; one handed to the publisher directly is acknowledged as dropped. Not
// withdrawn, both subscriptions' events are written, so nothing else in the way drops them.
TEST_F(PublisherTest, EventsOfAWithdrawnSubscriptionAreNeverWritten) {
  using message_bus::Message;
  using message_bus::MessageBusAck;
  using Marks = std::map<std::string, std::shared_ptr<std::atomic<bool>>>;
  auto subscription_event = [](Marks& marks, const std::string& ticket, std::int64_t n) {
    common::protocol::MessageEnvelopeBuilder builder;
    auto& e = builder.emplace<v1::SysGraphSubscriptionEvent>();
    e.set_ticket(ticket);
    e.mutable_timestamp()->set_seconds(n);
    e.set_root("data");
    auto& mark = marks[ticket];
    if (!mark) mark = std::make_shared<std::atomic<bool>>(false);
    return std::pair{std::move(builder), message_bus::WithdrawnMark(mark)};
  };
  auto round_of = [&](Marks& marks, std::vector<std::pair<std::string, std::int64_t>> events) {
    std::vector<Message::EnvelopeBuilder> builders;
    std::vector<message_bus::WithdrawnMark> round_marks;
    for (const auto& [ticket, n] : events) {
      auto [builder, mark] = subscription_event(marks, ticket, n);
      builders.push_back(std::move(builder));
      round_marks.push_back(std::move(mark));
    }
    return Message::sys_graph_subscription_events(std::move(builders), std::move(round_marks));
  };
  auto single_of = [&](Marks& marks, const std::string& ticket, std::int64_t n) {
    auto [builder, mark] = subscription_event(marks, ticket, n);
    return Message::sys_graph_subscription_event(std::move(builder), std::move(mark));
  };
  struct Case {
    const char* name;
    bool withdraw;
    std::vector<std::string> written;
    std::vector<MessageBusAck> direct_acks;
  };
  const Case cases[] = {
      {"withdrawn",
       true,
       {"stay:1", "stay:2", "stay:3", "stay:4", "stay:5"},
       {MessageBusAck::Drop, MessageBusAck::Ok}},
      {"not withdrawn",
       false,
       {"go:1", "stay:1", "go:2", "stay:2", "go:3", "stay:3", "go:4", "stay:4", "go:5", "stay:5"},
       {MessageBusAck::Ok, MessageBusAck::Ok}},
  };
  const auto whoami = identity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.clear();
    Marks marks;
    auto publisher = std::make_shared<WebSocketPublisher>(
        rt_.executor(), *boost::urls::parse_absolute_uri(gateway_.ws_url("/publish")), whoami,
        nullptr);
    const auto connected = run(publisher->connect());
    ASSERT_TRUE(connected.has_value());
    ASSERT_EQ(*connected, LinkConnect::Connected);
    // A bus of its own, which routes nothing until the events are all in it.
    common::sync::TaskManager bus_tasks(rt_.executor(), 10s);
    auto bus = std::make_shared<message_bus::MessageBus>(rt_.executor(), bus_tasks.handle());
    run(bus->attach_subscriber(publisher));
    auto sender = bus->attach_publisher("sys_graph_subscription_events", 16);
    std::vector<Message> sent;
    sent.push_back(round_of(marks, {{"go", 1}, {"stay", 1}, {"go", 2}, {"stay", 2}}));
    sent.push_back(round_of(marks, {{"go", 3}, {"stay", 3}}));
    sent.push_back(single_of(marks, "go", 4));
    sent.push_back(single_of(marks, "stay", 4));
    for (auto& message : sent) ASSERT_TRUE(run(sender->publish(std::move(message))).has_value());
    ASSERT_TRUE(
        rt_.block_on(common::sync::testing::eventually([&] { return bus->backlog() == 8; }, 20s)));
    if (c.withdraw) marks["go"]->store(true);
    auto routing = common::sync::spawn(rt_.executor(),
                                       message_bus::spawn_message_bus(bus_tasks.handle(), bus));
    // The last event comes after every other on the one connection: once it is there, whatever of
    // the others was to be written is there too.
    auto written = [&] {
      std::vector<std::string> out;
      for (const auto& envelope : envelopes()) {
        const auto& e = envelope.sys_graph_subscription_event();
        out.push_back(e.ticket() + ":" + std::to_string(e.timestamp().seconds()));
      }
      return out;
    };
    ASSERT_TRUE(rt_.block_on(common::sync::testing::eventually(
        [&] { return !written().empty() && written().back() == "stay:4"; }, 20s)));
    // Handed over directly, after the withdrawal: dropped and acknowledged so.
    std::vector<Message> direct;
    direct.push_back(single_of(marks, "go", 5));
    direct.push_back(single_of(marks, "stay", 5));
    EXPECT_EQ(run(publisher->handle_messages(std::move(direct))), c.direct_acks);
    ASSERT_TRUE(rt_.block_on(
        common::sync::testing::eventually([&] { return written().back() == "stay:5"; }, 20s)));
    EXPECT_EQ(written(), c.written);
    for (const auto& envelope : envelopes()) EXPECT_EQ(envelope.header().origin(), "host-1");

    sender.reset();
    bus.reset();
    EXPECT_TRUE(run(bus_tasks.wait()));
    (void)run(routing.join());
  }
}

// A map record's envelope of about `bytes`, built in place.
common::protocol::MessageEnvelopeBuilder map_record(std::uint32_t n, std::size_t bytes) {
  common::protocol::MessageEnvelopeBuilder builder;
  auto& e = builder.emplace<v1::ZelkMapEvent>();
  e.set_zelk_id(std::string(bytes, 'z'));
  e.set_map_id(n);
  return builder;
}

// A kind of message that queues for the link: `make` builds the n-th of about `bytes`, holding
// `hold` until it is let go.
struct PastShareCase {
  const char* name;
  std::function<message_bus::Message(std::uint32_t, std::size_t, std::shared_ptr<const void>)> make;
};

const std::vector<PastShareCase>& past_share_cases() {
  using message_bus::Message;
  static const std::vector<PastShareCase> cases = {
      {"query answer",
       [](std::uint32_t n, std::size_t bytes, std::shared_ptr<const void> hold) -> Message {
         v1::ZelkErrorResponse response;
         response.set_code("C" + std::to_string(n));
         response.set_message(std::string(bytes, 'm'));
         return Message::web_socket_message_handler_response(
             common::protocol::envelope_builder(std::move(response)),
             std::const_pointer_cast<void>(hold));
       }},
      {"map record",
       [](std::uint32_t n, std::size_t bytes, std::shared_ptr<const void> hold) -> Message {
         auto builder = map_record(n, bytes);
         builder.hold(std::move(hold));
         return Message::bpf_receiver_endpoint_event(std::move(builder));
       }},
      {"map records' round",
       [](std::uint32_t n, std::size_t bytes, std::shared_ptr<const void> hold) -> Message {
         std::vector<Message::EnvelopeBuilder> round;
         for (int i = 0; i < 2; ++i) {
           round.push_back(map_record(n, bytes / 2));
           round.back().hold(hold);
         }
         return Message::bpf_receiver_endpoint_events(std::move(round));
       }},
      {"subscription event",
       [](std::uint32_t n, std::size_t bytes, std::shared_ptr<const void> hold) -> Message {
         // The answer's bytes as the graph gives them: a tail shared by the events of one answer.
         v1::SysGraphSubscriptionEvent head;
         head.set_ticket("t" + std::to_string(n));
         v1::SysGraphSubscriptionEvent tail;
         tail.set_root(std::string(bytes, 'd'));
         common::protocol::MessageEnvelopeBuilder builder;
         builder.set_encoded<v1::SysGraphSubscriptionEvent>(
             head.SerializeAsString(),
             std::make_shared<const std::string>(tail.SerializeAsString()));
         builder.hold(std::move(hold));
         return Message::sys_graph_subscription_event(std::move(builder));
       }},
      {"stats event",
       [](std::uint32_t n, std::size_t bytes, std::shared_ptr<const void> hold) -> Message {
         auto builder = map_record(n, bytes);
         builder.hold(std::move(hold));
         return Message::stats_exporter_event(std::move(builder));
       }},
      {"install status",
       [](std::uint32_t n, std::size_t bytes, std::shared_ptr<const void> hold) -> Message {
         auto builder = map_record(n, bytes);
         builder.hold(std::move(hold));
         return Message::install_zelk_status_event(std::move(builder));
       }},
      {"index update",
       [](std::uint32_t n, std::size_t bytes, std::shared_ptr<const void> hold) -> Message {
         auto builder = map_record(n, bytes);
         builder.hold(std::move(hold));
         return Message::zelk_index_updated(std::move(builder));
       }},
  };
  return cases;
}

// One row a kind, each with its own gateway and publisher: the rows run side by side.
class PastShareTest : public PublisherTest, public testing::WithParamInterface<std::size_t> {};

// Each kind of message that queues for the link, sent faster than a gateway that has stopped
// reading takes it: once the bytes waiting for the connection (in the bus's queue for it and in the
// run being written) are past its share while the gateway takes none of them (for a second here),
// the connection is closed with a close frame of 1008 and its reason, behind the write that was
// running, and a line names the connection, the bytes and the share. Nothing waiting for it stays
// held (each message's hold, as a budget's share or a request's place, is let go), the link comes
// back and a message sent then arrives.
TEST_P(PastShareTest, AConnectionWhoseGatewayStopsReadingIsClosedPastItsShare) {
  using message_bus::Message;
  constexpr std::size_t kShare = 512 * 1024;
  constexpr std::size_t kBytes = 64 * 1024;
  // Far past what the sockets' buffers and the share take together.
  constexpr std::size_t kMessages = 600;
  std::vector<std::uint8_t> close_payload = {0x03, 0xF0};  // 1008
  close_payload.insert(close_payload.end(), WebSocketPublisher::kShareCloseReason.begin(),
                       WebSocketPublisher::kShareCloseReason.end());
  const auto whoami = identity();
  const PastShareCase& c = past_share_cases()[GetParam()];
  // Every connection's reader stops once the token frame is in, until the test's go-ahead: the
  // share is passed while it reads nothing, however long that takes.
  const auto go_ahead = home_ / "gateway-reads";
  using Value = common::json::Value;
  // The gateway reads what the sockets took before it stopped once it reads again: the frames
  // of events are logged by their size alone, the event sent after by its bytes.
  gateway_.script(
      Value{{"/publish",
             Value{{"send", Value::array({Value{{"pause_reading_until_file", go_ahead.string()}}})},
                   {"log_payloads_under", kBytes / 2}}}});
  common::log::CaptureSink log;
  ConnectionOptions options;
  options.waiting_share = kShare;
  // The gateway is taken to have stopped reading once it has taken nothing for a second; the
  // write it stopped in waits for it to read again however long that takes.
  options.stall_window = 1s;
  options.write_timeout = 10min;
  auto [publisher, task] = linked_publisher(whoami, options);
  ASSERT_TRUE(publisher) << "the publish connection was not made";
  auto sender = bus_->attach_publisher("past_share_sender", kMessages + 1);
  auto alive = std::make_shared<std::atomic<int>>(0);
  for (std::uint32_t n = 1; n <= kMessages; ++n) {
    ASSERT_TRUE(
        run(sender->publish(c.make(n, kBytes, std::make_shared<const Held>(alive)))).has_value());
  }
  // The connection is closed past its share while the gateway reads nothing.
  const std::string closing =
      "The web socket publisher is closing its connection to " + gateway_.ws_url("/publish") + ": ";
  EXPECT_TRUE(
      rt_.block_on(common::sync::testing::eventually([&] { return log.contains(closing); }, 2min)))
      << "no line naming the connection";
  {
    std::ofstream(go_ahead.string()) << "go";
  }
  // The close frame follows the frames written before it, once the gateway reads again.
  const auto closes = [&] {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& frame : gateway_.frames("/publish")) {
      if (frame.opcode == 8) out.push_back(frame.payload);
    }
    return out;
  };
  ASSERT_TRUE(
      rt_.block_on(common::sync::testing::eventually([&] { return !closes().empty(); }, 2min)));
  EXPECT_EQ(closes().front(), close_payload);
  EXPECT_TRUE(
      log.contains(" bytes wait for it, past its share of " + std::to_string(kShare) + " bytes"))
      << "no line naming the share";
  // The binary frames the gateway got.
  const auto data_frames = [&] {
    const auto frames = gateway_.frames("/publish");
    return std::count_if(frames.begin(), frames.end(),
                         [](const auto& frame) { return frame.opcode == 2; });
  };
  // Far fewer frames reached the gateway than were sent: the rest was let go, not kept.
  EXPECT_LT(data_frames(), static_cast<std::ptrdiff_t>(kMessages / 2));
  EXPECT_TRUE(
      rt_.block_on(common::sync::testing::eventually([&] { return alive->load() == 0; }, 30s)))
      << alive->load() << " messages still held";
  // The link comes back, and what is sent then arrives.
  ASSERT_TRUE(rt_.block_on(
      common::sync::testing::eventually([&] { return gateway_.requests().size() >= 2; }, 30s)));
  const auto before = data_frames();
  ASSERT_TRUE(run(sender->publish(c.make(kMessages + 1, 100, nullptr))).has_value());
  EXPECT_TRUE(
      rt_.block_on(common::sync::testing::eventually([&] { return data_frames() > before; }, 30s)));
  // It arrived whole.
  const auto frames = gateway_.frames("/publish");
  const auto last = std::find_if(frames.rbegin(), frames.rend(),
                                 [](const auto& frame) { return frame.opcode == 2; });
  ASSERT_NE(last, frames.rend());
  const auto decoded = common::protocol::decode(last->payload);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->header().origin(), "host-1");
  sender.reset();
  task.abort();
  (void)rt_.block_on(task.join());
  run(bus_->detach_subscriber_instance(*publisher));
}

INSTANTIATE_TEST_SUITE_P(EachKind, PastShareTest,
                         testing::Range<std::size_t>(0, past_share_cases().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           // "map records' round" as MapRecordsRound.
                           std::string name;
                           bool word = true;
                           for (const char ch : std::string(past_share_cases()[info.param].name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
                               word = word || ch == ' ';
                               continue;
                             }
                             name += word ? static_cast<char>(std::toupper(ch)) : ch;
                             word = false;
                           }
                           return name;
                         });

// Answers the gateway asked for that finish together, far past the share and past what the
// sockets' buffers take, while the gateway reads them (at once, or at a slow pace that keeps it
// taking bytes): the connection stays open and every answer arrives, in order, each let go once
// written. Their sum at one instant says nothing of a gateway that reads. Each answer is one byte
// longer than the one before: the gateway logs the large frames by their size alone, and the sizes
// tell their order.
TEST_F(PublisherTest, AGatewayThatReadsKeepsItsConnectionThroughABurstPastItsShare) {
  using message_bus::Message;
  constexpr std::size_t kShare = 512 * 1024;
  constexpr std::size_t kBytes = 256 * 1024;
  const std::size_t answers =
      std::max<std::size_t>(32, 2 * (unread_socket_room() + kShare) / kBytes);
  struct Case {
    const char* name;
    common::json::Value publish;
  };
  using Value = common::json::Value;
  const Case cases[] = {
      {"reads at once", Value{{"log_payloads_under", kBytes}}},
      {"reads slowly",
       Value{{"log_payloads_under", kBytes}, {"read_bytes_per_s", 8 * 1024 * 1024}}},
  };
  const auto whoami = identity();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.clear();
    gateway_.script(Value{{"/publish", c.publish}});
    common::log::CaptureSink log;
    ConnectionOptions options;
    options.waiting_share = kShare;
    auto [publisher, task] = linked_publisher(whoami, options);
    ASSERT_TRUE(publisher) << "the publish connection was not made";
    auto sender = bus_->attach_publisher("burst_sender", answers + 1);
    auto alive = std::make_shared<std::atomic<int>>(0);
    // The burst is sent from one task without a pause: the answers finish together.
    run([&]() -> boost::asio::awaitable<void> {
      for (std::uint32_t n = 1; n <= answers; ++n) {
        v1::ZelkErrorResponse response;
        response.set_code("C" + std::to_string(n));
        response.set_message(std::string(kBytes + n, 'm'));
        auto sent = co_await sender->publish(Message::web_socket_message_handler_response(
            common::protocol::envelope_builder(std::move(response)),
            std::make_shared<Held>(alive)));
        EXPECT_TRUE(sent.has_value());
      }
    }());
    const std::string closing = "The web socket publisher is closing its connection to " +
                                gateway_.ws_url("/publish") + ": ";
    // The sizes of the answers' frames that reached the gateway, in the order they did.
    const auto arrived = [&] {
      std::vector<std::size_t> sizes;
      for (const auto& frame : gateway_.frames("/publish")) {
        if (frame.opcode == 2 && frame.size > kBytes) sizes.push_back(frame.size);
      }
      return sizes;
    };
    // Until every answer has arrived, or the connection has been closed on the gateway.
    EXPECT_TRUE(rt_.block_on(common::sync::testing::eventually(
        [&] { return arrived().size() >= answers || log.contains(closing); }, 2min)));
    const auto got = arrived();
    const auto frames = gateway_.frames("/publish");
    const auto closes = std::count_if(frames.begin(), frames.end(),
                                      [](const auto& frame) { return frame.opcode == 8; });
    EXPECT_FALSE(log.contains(closing)) << "the connection was closed on a gateway that reads";
    EXPECT_FALSE(log.contains("Dropped "))
        << "answers waiting for a gateway that reads were dropped";
    EXPECT_EQ(got.size(), answers) << "answers arrived of " << answers;
    EXPECT_EQ(closes, 0) << "close frames on the publish connection";
    EXPECT_EQ(gateway_.requests().size(), 1u) << "the publish connection was opened again";
    EXPECT_TRUE(std::ranges::is_sorted(got)) << "answers out of order";
    EXPECT_EQ(std::ranges::adjacent_find(got), got.end()) << "an answer arrived twice";
    // Each answer is let go once written.
    EXPECT_TRUE(
        rt_.block_on(common::sync::testing::eventually([&] { return alive->load() == 0; }, 2min)))
        << alive->load() << " answers still held";
    sender.reset();
    task.abort();
    (void)rt_.block_on(task.join());
    run(bus_->detach_subscriber_instance(*publisher));
  }
}

// The kill task must leave the publisher off the bus whatever its task was doing. A task that runs
// on between the kill task's steps (here one that keeps attaching the publisher, on another thread,
// as the task does when it first runs) attaches it again after a detach that came before the
// abort; taken down first and detached after, it cannot.
TEST_F(PublisherTest, AKilledPublisherIsOffTheBusWhateverItsTaskDidMeanwhile) {
  common::sync::Runtime two{common::sync::RuntimeOptions{.worker_threads = 2}};
  auto publisher = std::make_shared<WebSocketPublisher>(
      two.executor(), *boost::urls::parse_absolute_uri(gateway_.ws_url("/publish")), identity(),
      nullptr, ConnectionOptions{}, LinkTimings{.kill_check = 50ms});
  auto on_bus = [&] {
    const auto ids = message_bus::MessageBusTestPeer::subscriber_ids(*bus_);
    return std::ranges::find(ids, "web_socket_publisher") != ids.end();
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> attached{false};
    auto task = common::sync::spawn(
        two.executor(), [bus = bus_, publisher, &attached]() -> boost::asio::awaitable<void> {
          for (;;) {
            co_await bus->attach_subscriber(publisher);
            attached = true;
            co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                       boost::asio::use_awaitable);
          }
        });
    while (!attached.load()) std::this_thread::yield();
    auto kill = common::sync::spawn(
        two.executor(),
        kill_web_socket_publisher(tasks_.handle(), bus_, publisher, task.abort_handle()));
    ASSERT_TRUE(two.block_on(kill.join()).has_value());
    ASSERT_TRUE(two.block_on(task.join()).error().is_cancelled());
    EXPECT_FALSE(on_bus());
  }
}

}  // namespace
}  // namespace zelkd::core::transponder::web_socket
