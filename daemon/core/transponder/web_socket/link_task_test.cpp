// The publisher and subscriber tasks against the loopback gateway: what ends them, what reopens
// their connection, and the publisher's HostPing cadence.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <expected>
#include <functional>
#include <mutex>
#include <new>
#include <span>
#include <string_view>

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
                                            LinkTimings timings, SubscriberOptions options = {}) {
    if (side == "publisher") {
      publisher_ =
          std::make_shared<WebSocketPublisher>(rt_.executor(), url("/publish"), std::move(whoami),
                                               nullptr, ConnectionOptions{}, timings);
      return common::sync::spawn(rt_.executor(),
                                 web_socket_publisher(tasks_.handle(), bus_, publisher_));
    }
    subscriber_ = std::make_shared<WebSocketSubscriber>(
        rt_.executor(), url("/subscribe"), bus_,
        gateway::GatewayComponents{.whoami = std::move(whoami)}, ConnectionOptions{}, timings,
        options);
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

// The replies the gateway puts on the bus, kept (as a link that has not written them yet keeps
// them) until released; counts every one it was given.
class HeldReplies : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return 1024; }
  std::string subscriber_id() const override { return "held_replies"; }
  std::vector<message_bus::MessageKind> message_kinds() const override {
    return {message_bus::MessageKind::WebSocketMessageHandlerResponse};
  }
  boost::asio::awaitable<MessageBusAck> handle_message(Message message) override {
    std::lock_guard lock(mutex_);
    ids_.push_back(message.envelope()
                       ? std::move(*message.take_envelope()).build().header().message_id()
                       : "");
    if (holding_) held_.push_back(std::move(message));
    co_return MessageBusAck::Ok;
  }
  std::vector<std::string> ids() const {
    std::lock_guard lock(mutex_);
    return ids_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    ids_.clear();
  }
  // Lets go of what it holds, and of every reply from now on as it comes.
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    held_.clear();
  }

 private:
  mutable std::mutex mutex_;
  bool holding_ = true;
  std::vector<Message> held_;
  std::vector<std::string> ids_;
};

// An envelope's bytes: a header with the message id, and a HostPing request unless `host_ping` is
// false.
std::vector<std::uint8_t> request_bytes(const std::string& id, bool host_ping = true) {
  messages::v1::MessageEnvelope envelope;
  envelope.mutable_header()->set_version(1);
  envelope.mutable_header()->set_message_id(id);
  if (host_ping) envelope.mutable_host_ping();
  return common::protocol::encode_to_vec(envelope);
}

std::string subscribe_request_hex(const std::string& id) {
  return zelk::test::to_hex(request_bytes(id));
}

// While the gateway has as many requests in flight as it takes, the subscriber reads nothing
// more: the requests wait on the connection until a reply has gone, then all are answered.
TEST_F(LinkTaskTest, TheSubscriberReadsNoMoreWhileTheGatewayIsFull) {
  auto held = std::make_shared<HeldReplies>();
  rt_.block_on(bus_->attach_subscriber(held));
  constexpr std::size_t kRequests = 10;
  gateway_.script(
      Value{{"/subscribe",
             Value{{"send", Value::array({Value{{"opcode", 2},
                                                {"payload_hex", subscribe_request_hex("r")},
                                                {"repeat", static_cast<int>(kRequests)}}})}}}});
  auto task = spawn_side("subscriber", make_manager(),
                         LinkTimings{.reconnect = 50ms, .subscriber_yield = 20ms},
                         SubscriberOptions{.limits = {.max_in_flight = 3}});
  ASSERT_TRUE(rt_.block_on(eventually([&] { return held->ids().size() == 3; }, 20s)));
  // Every request is on its way; the subscriber's loop goes on passing, and takes none of them.
  ASSERT_TRUE(
      rt_.block_on(eventually([&] { return gateway_.sent("/subscribe") == kRequests; }, 20s)));
  rt_.block_on(common::sync::sleep(500ms));
  EXPECT_EQ(held->ids().size(), 3u);
  held->release();
  EXPECT_TRUE(rt_.block_on(eventually([&] { return held->ids().size() == kRequests; }, 20s)));
  EXPECT_EQ(held->ids(), std::vector<std::string>(kRequests, "r"));
  end(task);
  rt_.block_on(bus_->detach_subscriber(*held));
}

// What the gateway sends on the subscribe connection, and the requests answered for it: a request
// is a whole message, its fragments joined whatever control frames come between them, and nothing
// else (a lone fragment, a pong, a close) is ever taken for one. Each case ends with a close, after
// which the subscriber opens a new connection, on which the stand-in sends one more request: once
// that is answered, everything of the first connection has been handled. No case drops an
// envelope, fails to decode one or warns of a fragment.
TEST_F(LinkTaskTest, OnlyWholeMessagesAreTakenForRequests) {
  auto held = std::make_shared<HeldReplies>();
  held->release();
  rt_.block_on(bus_->attach_subscriber(held));
  const auto whoami = make_manager();
  const auto request = request_bytes("r-whole");
  // The request's bytes from `from` up to `to` (its end when 0).
  auto part = [&](std::size_t from, std::size_t to = 0) {
    return zelk::test::to_hex(request.data() + from, (to == 0 ? request.size() : to) - from);
  };
  const std::size_t n = request.size();
  auto fragment = [](int opcode, std::string hex, bool fin) {
    return Value{{"opcode", opcode}, {"payload_hex", std::move(hex)}, {"fin", fin}};
  };
  const Value close = Value{{"close", 1000}};
  struct Case {
    const char* name;
    Value steps;  // then `close`
    Value close;
    std::vector<std::string> answered;
    std::size_t pongs;  // answers to the stand-in's ping "abcd"
    // The link's own ping period: none is due within the other cases.
    std::chrono::milliseconds ping = 1h;
  };
  const std::vector<Case> cases = {
      {"a request in two fragments, cut inside its id",
       Value::array({fragment(2, part(0, n - 6), false), fragment(0, part(n - 6), true)}),
       close,
       {"r-whole"},
       0},
      {"a request in four fragments with a ping between two of them",
       Value::array({fragment(2, part(0, 3), false), fragment(0, part(3, 8), false),
                     fragment(9, "abcd", true), fragment(0, part(8, n - 2), false),
                     fragment(0, part(n - 2), true)}),
       close,
       {"r-whole"},
       1},
      // Joined, the second envelope's header overrides the first's id: one HostPing "r-joined".
      {"a first fragment that is a whole envelope by itself",
       Value::array({fragment(2, zelk::test::to_hex(request_bytes("r-alone")), false),
                     fragment(0, zelk::test::to_hex(request_bytes("r-joined", false)), true)}),
       close,
       {"r-joined"},
       0},
      // Code 4608 is 0x12 0x00: an empty field 2 to a decoder, then the envelope as the reason.
      {"a close whose reason is an envelope",
       Value::array(),
       Value{{"opcode", 8}, {"payload_hex", "1200" + zelk::test::to_hex(request_bytes("r-close"))}},
       {},
       0},
      {"an unsolicited pong carrying an envelope",
       Value::array({fragment(10, zelk::test::to_hex(request_bytes("r-pong")), true)}),
       close,
       {},
       0},
      // Six pings: 30 s of the link's pings at their usual period.
      {"pongs answering every ping",
       Value::array({Value{{"answer_pings", 6}}}),
       close,
       {},
       0,
       20ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.clear();
    log_.clear();
    held->clear();
    Value steps = c.steps;
    steps.push_back(c.close);
    gateway_.script(Value{{"/subscribe", Value{{"send", steps}}}});
    auto task =
        spawn_side("subscriber", whoami,
                   LinkTimings{.reconnect = 50ms, .subscriber_yield = 20ms, .ping = c.ping});
    // The first connection has read its plan once its token has come.
    ASSERT_TRUE(
        rt_.block_on(eventually([&] { return !gateway_.frames("/subscribe").empty(); }, 20s)));
    gateway_.script(Value{
        {"/subscribe",
         Value{{"send", Value::array({Value{
                            {"opcode", 2}, {"payload_hex", subscribe_request_hex("r-next")}}})}}}});
    ASSERT_TRUE(rt_.block_on(eventually(
        [&] {
          const auto ids = held->ids();
          return std::find(ids.begin(), ids.end(), "r-next") != ids.end();
        },
        20s)));
    auto ids = held->ids();
    auto expected = c.answered;
    expected.push_back("r-next");
    std::sort(ids.begin(), ids.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    std::size_t pongs = 0;
    for (const auto& frame : gateway_.frames("/subscribe")) {
      pongs += frame.opcode == 10 && frame.text() == "\xab\xcd";
    }
    EXPECT_EQ(pongs, c.pongs);
    for (const char* line : {"Dropping incoming web socket message",
                             "Unable to decode incoming payload", "fragmented frame"}) {
      EXPECT_FALSE(log_.contains(line)) << line;
    }
    end(task);
  }
  rt_.block_on(bus_->detach_subscriber(*held));
}

// The subscriber's reader throws for the first payload "boom", as one that runs out of memory on a
// large frame would; every other payload is decoded as usual.
std::atomic<int> boom_throws_left{0};
std::expected<messages::v1::MessageEnvelope, common::protocol::DecodeError> decode_or_throw_once(
    std::span<const std::uint8_t> payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (text == "boom" && boom_throws_left.exchange(0) > 0) throw std::bad_alloc();
  return common::protocol::decode(payload);
}

// A failure inside the subscriber task ends only its connection: the task goes on, opens the
// connection again after the retry delay, and the gateway answers what comes on the new one.
TEST_F(LinkTaskTest, AFailureInsideTheSubscriberTaskOnlyReopensItsConnection) {
  auto held = std::make_shared<HeldReplies>();
  held->release();
  rt_.block_on(bus_->attach_subscriber(held));
  boom_throws_left = 1;
  gateway_.script(Value{
      {"/subscribe",
       Value{{"send", Value::array({Value{{"opcode", 2}, {"payload_hex", "626f6f6d"}},
                                    Value{{"opcode", 2},
                                          {"payload_hex", subscribe_request_hex("after")}}})}}}});
  auto task = spawn_side("subscriber", make_manager(),
                         LinkTimings{.reconnect = 50ms, .subscriber_yield = 20ms},
                         SubscriberOptions{.decode = &decode_or_throw_once});
  EXPECT_TRUE(rt_.block_on(eventually([&] { return connections("/subscribe") >= 2; }, 20s)));
  EXPECT_TRUE(rt_.block_on(eventually([&] { return !held->ids().empty(); }, 20s)));
  EXPECT_FALSE(task.is_finished());
  EXPECT_EQ(boom_throws_left.load(), 0);
  EXPECT_TRUE(log_.contains(
      "The web socket subscriber task failed and drops its connection; it will try again in 50 "
      "ms. Received error: std::bad_alloc"));
  // The first connection was dropped, without a close frame.
  EXPECT_TRUE(rt_.block_on(eventually([&] { return gateway_.closed("/subscribe") >= 1; }, 20s)));
  for (const auto& id : held->ids()) EXPECT_EQ(id, "after");
  end(task);
  rt_.block_on(bus_->detach_subscriber(*held));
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
