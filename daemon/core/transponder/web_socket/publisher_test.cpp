#include "daemon/core/transponder/web_socket/publisher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <thread>

#include "common/protocol/envelope.hpp"
#include "common/sync/test_support.hpp"
#include "daemon/core/whoami/manager.hpp"
#include "daemon/core/whoami/test_fixture.hpp"
#include "tests/peers/gateway_peer.hpp"

namespace zelkd::core::transponder::web_socket {
namespace {

using namespace std::chrono_literals;
using whoami::testing::IdentityTest;
namespace v1 = ::messages::v1;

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
    const auto ids = bus_->subscriber_idsForTest();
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
