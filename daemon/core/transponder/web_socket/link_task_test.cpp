// The publisher and subscriber tasks against the loopback gateway: what ends them, what reopens
// their connection, and the publisher's HostPing cadence.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <functional>

#include "common/protocol/envelope.hpp"
#include "common/sync/test_support.hpp"
#include "daemon/core/transponder/web_socket/publisher.hpp"
#include "daemon/core/transponder/web_socket/subscriber.hpp"
#include "daemon/core/whoami/manager.hpp"
#include "daemon/core/whoami/test_fixture.hpp"
#include "tests/peers/gateway_peer.hpp"

namespace zelkd::core::transponder::web_socket {
namespace {

using namespace std::chrono_literals;
using common::sync::testing::eventually;
using message_bus::Message;
using message_bus::MessageBusAck;
using whoami::testing::IdentityTest;
using Value = common::json::Value;

class LinkTaskTest : public IdentityTest {
 protected:
  boost::urls::url url(std::string_view path) const {
    return *boost::urls::parse_absolute_uri(gateway_.ws_url(path));
  }
  std::size_t connections(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : gateway_.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  // One side's task over the given identity, spawned.
  common::sync::JoinHandle<void> spawn_side(const std::string& side,
                                            std::shared_ptr<whoami::WhoAmIManager> whoami,
                                            LinkTimings timings) {
    if (side == "publisher") {
      publisher_ =
          std::make_shared<WebSocketPublisher>(rt_.executor(), url("/publish"), std::move(whoami),
                                               nullptr, ConnectionOptions{}, timings);
      return common::sync::spawn(rt_.executor(),
                                 web_socket_publisher(tasks_.handle(), bus_, publisher_));
    }
    subscriber_ = std::make_shared<WebSocketSubscriber>(
        rt_.executor(), url("/subscribe"), bus_,
        gateway::GatewayComponents{.whoami = std::move(whoami)}, ConnectionOptions{}, timings);
    return common::sync::spawn(rt_.executor(), web_socket_subscriber(tasks_.handle(), subscriber_));
  }
  void end(common::sync::JoinHandle<void>& task) {
    task.abort();
    (void)rt_.block_on(task.join());
    if (subscriber_) rt_.block_on(subscriber_->stop());
  }

  zelk::test::GatewayPeer gateway_;
  std::shared_ptr<WebSocketPublisher> publisher_;
  std::shared_ptr<WebSocketSubscriber> subscriber_;
};

// Without an identity each task ends by itself at its first attempt, before opening anything.
TEST_F(LinkTaskTest, EachTaskEndsWhenThereIsNoIdentity) {
  const auto anonymous = make_manager(false);
  for (const std::string side : {"publisher", "subscriber"}) {
    SCOPED_TRACE(side);
    auto task = spawn_side(side, anonymous, LinkTimings{.reconnect = 50ms});
    ASSERT_TRUE(rt_.block_on(eventually([&] { return task.is_finished(); }, 20s)));
    EXPECT_TRUE(rt_.block_on(task.join()).has_value());
    EXPECT_TRUE(gateway_.requests().empty());
  }
}

// A close frame from the gateway is answered, and the task opens its connection again after the
// reconnect delay, each time the gateway closes it.
TEST_F(LinkTaskTest, EachTaskReconnectsAfterACloseFrame) {
  gateway_.script(
      Value{{"*", Value{{"send", Value::array({Value{{"close", 1000}, {"reason", "bye"}}})}}}});
  const auto whoami = make_manager();
  for (const std::string side : {"publisher", "subscriber"}) {
    SCOPED_TRACE(side);
    const std::string path = side == "publisher" ? "/publish" : "/subscribe";
    auto task = spawn_side(
        side, whoami,
        LinkTimings{
            .reconnect = 50ms, .poll_read = 100ms, .poll_pause = 10ms, .subscriber_yield = 20ms});
    EXPECT_TRUE(rt_.block_on(eventually([&] { return connections(path) >= 3; }, 30s)));
    // The close frames it answered, the same code back.
    std::size_t echoes = 0;
    for (const auto& frame : gateway_.frames(path)) {
      if (frame.opcode != 8) continue;
      ++echoes;
      ASSERT_GE(frame.payload.size(), 2u);
      EXPECT_EQ((frame.payload[0] << 8) | frame.payload[1], 1000);
    }
    EXPECT_GE(echoes, 2u);
    end(task);
  }
}

// The first tick pings; after that one HostPing every 60 one-second ticks. A ping that could not
// be written is tried again on the very next tick, not 60 ticks later.
TEST_F(LinkTaskTest, HostPingEverySixtyTicksAndOnTheTickAfterAFailedOne) {
  auto publisher = std::make_shared<WebSocketPublisher>(rt_.executor(), url("/publish"),
                                                        make_manager(), nullptr);
  auto tick = [&] { return run(publisher->handle_message(Message::clock_tick(1000))); };
  // Not connected: the ping fails, and the next tick tries again.
  EXPECT_EQ(tick(), MessageBusAck::Drop);
  EXPECT_EQ(tick(), MessageBusAck::Drop);
  EXPECT_EQ(publisher->host_pings(), 0u);
  const auto connected = run(publisher->connect());
  ASSERT_TRUE(connected.has_value());
  ASSERT_EQ(*connected, LinkConnect::Connected);
  EXPECT_EQ(tick(), MessageBusAck::Ok);
  EXPECT_EQ(publisher->host_pings(), 1u);
  for (std::uint64_t round = 2; round <= 3; ++round) {
    SCOPED_TRACE(round);
    for (int t = 1; t < 60; ++t) {
      EXPECT_EQ(tick(), MessageBusAck::Ok);
      ASSERT_EQ(publisher->host_pings(), round - 1) << t;
    }
    EXPECT_EQ(tick(), MessageBusAck::Ok);
    EXPECT_EQ(publisher->host_pings(), round);
  }
  // Each one reached the gateway, stamped with the host id.
  auto pings = [&] {
    std::vector<messages::v1::MessageEnvelope> out;
    for (const auto& frame : gateway_.frames("/publish")) {
      if (frame.opcode != 2) continue;
      auto envelope = common::protocol::decode(frame.payload);
      if (envelope && envelope->has_host_ping()) out.push_back(std::move(*envelope));
    }
    return out;
  };
  ASSERT_TRUE(rt_.block_on(eventually([&] { return pings().size() == 3; }, 20s)));
  for (const auto& ping : pings()) EXPECT_EQ(ping.header().origin(), "host-1");
}

}  // namespace
}  // namespace zelkd::core::transponder::web_socket
