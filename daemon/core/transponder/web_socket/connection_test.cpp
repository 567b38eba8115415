#include "daemon/core/transponder/web_socket/connection.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"
#include "tests/peers/gateway_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::transponder::web_socket {

struct WebSocketConnectionTestPeer {
  // A socket is in the slot (open or closed).
  static bool has_socket(const WebSocketConnection& c) { return c.socket_ != nullptr; }
};

namespace {

using namespace std::chrono_literals;
using common::sync::testing::eventually;
using Error = WebSocketConnectionError;
using Value = common::json::Value;

boost::urls::url parse(const std::string& text) {
  return boost::urls::url(*boost::urls::parse_absolute_uri(text));
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SSL_CERT_FILE", peer_.ca_file().c_str(), 1); }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  std::unique_ptr<WebSocketConnection> make(const std::string& url, ConnectionOptions o = {}) {
    return std::make_unique<WebSocketConnection>(rt_.executor(), parse(url), o);
  }
  std::expected<void, Error> connect(WebSocketConnection& c, std::string token = "tok") {
    return rt_.block_on(c.connect(std::move(token)));
  }
  std::expected<std::vector<std::uint8_t>, Error> read(WebSocketConnection& c) {
    return rt_.block_on(c.read_payload());
  }
  bool wait_for(std::function<bool()> done) {
    return rt_.block_on(eventually(std::move(done), 2min));
  }

  // A plan whose steps run once the token has arrived.
  void send_steps(Value steps) { peer_.script(Value{{"*", Value{{"send", std::move(steps)}}}}); }

  common::log::CaptureSink log_;
  zelk::test::GatewayPeer peer_;
  common::sync::Runtime rt_{common::sync::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(ConnectionTest, OpensOverWsAndWssAndSendsTheTokenFirst) {
  for (bool tls : {false, true}) {
    peer_.clear();
    const std::string url = tls ? peer_.wss_url("/messages/hosts/subscribe?x=1")
                                : peer_.ws_url("/messages/hosts/subscribe");
    auto c = make(url);
    ASSERT_TRUE(connect(*c, "t\"o\\k")) << url;
    EXPECT_FALSE(c->is_closed());
    ASSERT_TRUE(wait_for([&] { return !peer_.frames().empty(); })) << url;
    auto frames = peer_.frames();
    EXPECT_EQ(frames[0].path, "/messages/hosts/subscribe");
    EXPECT_EQ(frames[0].opcode, 1);
    EXPECT_TRUE(frames[0].masked);
    EXPECT_EQ(frames[0].text(), R"({"access_token":"t\"o\\k"})");
    auto requests = peer_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, url) << "absolute request target";
    std::vector<std::string> names;
    for (auto& [k, v] : requests[0].headers) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"User-Agent", "Host", "Upgrade", "Connection",
                                               "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
    EXPECT_EQ(requests[0].headers[1].second, tls ? "localhost" : "127.0.0.1") << "no port";
    EXPECT_EQ(requests[0].headers[4].second.size(), 24u);
    EXPECT_EQ(requests[0].headers[5].second, "13");
    EXPECT_TRUE(log_.contains("Opened a new connection to the web socket endpoint: " + url));
  }
}

// The refusals come whenever the peer answers: their connect bound is far past what a loaded
// machine needs. Only the peer that never answers meets the bound, which may then be short.
TEST_F(ConnectionTest, RefusedUpgradesAndUnreachableEndpoints) {
  struct Case {
    const char* name;
    Value plan;
    Error expected;
    std::chrono::milliseconds connect_timeout = 2min;
  };
  const std::vector<Case> cases = {
      {"status 200", Value{{"upgrade", 200}}, Error::Handshake},
      {"connection list", Value{{"connection", "Upgrade, keep-alive"}}, Error::Handshake},
      {"closed at once", Value{{"upgrade", "close"}}, Error::Handshake},
      {"never answers", Value{{"upgrade", "hang"}}, Error::Timeout, 1500ms},
  };
  for (const auto& c : cases) {
    peer_.script(Value{{"*", c.plan}});
    log_.clear();
    auto conn = make(peer_.ws_url("/p"), ConnectionOptions{.connect_timeout = c.connect_timeout});
    auto result = connect(*conn);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    EXPECT_TRUE(conn->is_closed()) << c.name;
    EXPECT_TRUE(log_.contains(std::string("Failed to connect to the web socket endpoint. Received "
                                          "error: ") +
                              std::string(to_string(c.expected))))
        << c.name;
  }
}

TEST_F(ConnectionTest, EndpointsRefusedBeforeOrAtConnect) {
  struct Case {
    std::string url;
    Error expected;
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/x", Error::InvalidEndpointUrl},
      {"ws://192.0.2.1:1/x", Error::InvalidEndpointUrl},  // plain to a host that is not loopback
      {"ws://[::1]:1/x", Error::InvalidServerName},
      {"ws://127.0.0.1:1/x", Error::TcpConnect},
      {"ftp://127.0.0.1:" + std::to_string(peer_.ws_port()) + "/x", Error::InvalidEndpointUrl},
  };
  for (const auto& c : cases) {
    auto conn = make(c.url);
    auto result = connect(*conn);
    ASSERT_FALSE(result) << c.url;
    EXPECT_EQ(result.error(), c.expected) << c.url;
  }
  EXPECT_TRUE(peer_.requests().empty()) << "no request reached the peer";
}

TEST_F(ConnectionTest, UntrustedCertificateFailsTheTlsStep) {
  unsetenv("SSL_CERT_FILE");
  auto conn = make(peer_.wss_url("/p"));
  auto result = connect(*conn);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::TlsConnect);
  EXPECT_TRUE(log_.contains("certificate verify failed"));
}

// Messages are handed up whole, a fragmented one once its last fragment has come, with the control
// frames between its fragments answered on the way; a pong is handed up as nothing, and a close
// frame's payload comes last.
TEST_F(ConnectionTest, MessagesAreHandedUpWholeAndControlFramesAnswered) {
  std::string ping125(125, 'p');
  send_steps(Value::array({
      Value{{"opcode", 2}, {"payload_hex", "0102"}},
      Value{{"opcode", 9}, {"payload_hex", zelk::test::to_hex(ping125.data(), ping125.size())}},
      Value{{"opcode", 10}, {"payload_hex", ""}},
      Value{{"opcode", 2}, {"payload_hex", "aa"}, {"fin", false}},
      Value{{"opcode", 9}, {"payload_hex", "cd"}},
      Value{{"opcode", 10}, {"payload_hex", "ef"}},
      Value{{"opcode", 0}, {"payload_hex", "bb"}, {"fin", false}},
      Value{{"opcode", 0}, {"payload_hex", "cc"}},
      Value{{"opcode", 1}, {"payload_hex", "c3"}, {"fin", false}},
      Value{{"opcode", 0}, {"payload_hex", "a9"}},
      Value{{"opcode", 2}, {"payload_hex", ""}},
      Value{{"close", 1000}, {"reason", "bye"}},
  }));
  auto conn = make(peer_.wss_url("/p"));
  ASSERT_TRUE(connect(*conn));
  const std::vector<std::vector<std::uint8_t>> expected = {
      {1, 2}, {0xaa, 0xbb, 0xcc}, {0xc3, 0xa9}, {}, {0x03, 0xe8, 'b', 'y', 'e'}};
  for (const auto& want : expected) {
    auto got = read(*conn);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
  EXPECT_FALSE(log_.contains("fragmented frame")) << "a fragment is nothing to warn of";
  EXPECT_TRUE(conn->is_closed());
  EXPECT_TRUE(WebSocketConnectionTestPeer::has_socket(*conn))
      << "a closed socket stays in the slot";
  auto after = read(*conn);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), Error::NotConnected);
  ASSERT_TRUE(wait_for([&] { return peer_.closed() == 1; }));
  auto frames = peer_.frames();
  ASSERT_EQ(frames.size(), 4u);  // token, two pongs, close echo
  EXPECT_EQ(frames[1].opcode, 10);
  EXPECT_EQ(frames[1].text(), ping125);
  EXPECT_EQ(frames[2].opcode, 10);
  EXPECT_EQ(frames[2].payload, (std::vector<std::uint8_t>{0xcd}));
  EXPECT_EQ(frames[3].opcode, 8);
  EXPECT_EQ(frames[3].payload, (std::vector<std::uint8_t>{0x03, 0xe8, 'b', 'y', 'e'}));
}

TEST_F(ConnectionTest, BadInputFailsTheReadAndEmptiesTheSlot) {
  struct Case {
    const char* name;
    Value steps;
    int close_code;  // the close frame the connection answers with, or 0
    ConnectionOptions options = {};
  };
  auto data = [](int opcode, std::size_t size, bool fin) {
    return Value{{"opcode", opcode}, {"payload_hex", std::string(2 * size, 'a')}, {"fin", fin}};
  };
  const std::vector<Case> cases = {
      {"garbage bytes", Value::array({Value{{"raw_hex", "f3f3f3f3"}}}), 1002},
      {"oversize frame", Value::array({Value{{"raw_hex", "827f0000000020000000"}}}), 1009},
      {"close code 1005", Value::array({Value{{"close", 1005}}}), 1002},
      {"close code 1016", Value::array({Value{{"close", 1016}}}), 1002},
      {"one-byte close", Value::array({Value{{"raw_hex", "880103"}}}), 1002},
      {"text not UTF-8", Value::array({Value{{"opcode", 1}, {"payload_hex", "c328"}}}), 1007},
      {"text not UTF-8 in fragments",
       Value::array({Value{{"opcode", 1}, {"payload_hex", "c3"}, {"fin", false}},
                     Value{{"opcode", 0}, {"payload_hex", "28"}}}),
       1007},
      {"close reason not UTF-8", Value::array({Value{{"raw_hex", "880403e8c328"}}}), 1007},
      {"ping of 126 bytes",
       Value::array({Value{{"opcode", 9}, {"payload_hex", std::string(252, 'a')}}}), 1002},
      {"peer drops TCP", Value::array({Value{{"drop", true}}}), 0},
      {"continuation with no message open", Value::array({data(0, 1, true)}), 1002},
      {"new data frame while a message is open",
       Value::array({data(2, 1, false), data(2, 1, true)}), 1002},
      // Each fragment well under the limit of one frame, the three together at it.
      {"message past the bound in fragments",
       Value::array({data(2, 600, false), data(0, 400, false), data(0, 24, true)}), 1009,
       ConnectionOptions{.max_frame_payload = 1024}},
      // One-byte fragments, three bytes each on the wire, until the message passes the limit of
      // the largest message the link takes.
      {"message of one-byte fragments past the bound",
       Value::array(
           {Value{{"fragments", Value{{"count", static_cast<std::int64_t>(kMaxFramePayload) + 8},
                                      {"size", 1}}}}}),
       1009},
  };
  for (const auto& c : cases) {
    peer_.clear();
    log_.clear();
    send_steps(c.steps);
    auto conn = make(peer_.ws_url("/p"), c.options);
    ASSERT_TRUE(connect(*conn)) << c.name;
    // Bounded: a read that should fail and waits instead is a failure too.
    auto attempt = rt_.block_on(common::sync::timeout(60s, conn->read_payload()));
    ASSERT_TRUE(attempt.has_value()) << c.name << ": the read is still waiting";
    auto& got = *attempt;
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), Error::ReadPayload) << c.name;
    EXPECT_FALSE(WebSocketConnectionTestPeer::has_socket(*conn)) << c.name;
    EXPECT_TRUE(
        log_.contains("Failed to read payload from web socket connection. Received error: "))
        << c.name;
    if (c.close_code != 0) {
      ASSERT_TRUE(wait_for([&] { return peer_.frames().size() >= 2; })) << c.name;
      auto frames = peer_.frames();
      EXPECT_EQ(frames[1].opcode, 8) << c.name;
      EXPECT_EQ(frames[1].payload,
                (std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.close_code >> 8),
                                           static_cast<std::uint8_t>(c.close_code)}))
          << c.name;
    }
  }
}

// One 3-byte binary frame comes in three cuts: its first header byte, the rest of its header with
// its first byte, and the rest. The peer sends each cut only on the test's go-ahead, so a read
// made before it cannot end: each is abandoned (after a while for it to take what came), and the
// next read goes on from what they took.
TEST_F(ConnectionTest, AnAbandonedReadKeepsThePartOfTheFrameItTook) {
  zelk::test::TempDir dir("zelk-cuts");
  const auto go_ahead = [&](int cut) { return (dir / ("cut-" + std::to_string(cut))).string(); };
  send_steps(
      Value::array({Value{{"raw_hex", "82"}}, Value{{"wait_for_file", go_ahead(1)}},
                    Value{{"raw_hex", "03aa"}}, Value{{"wait_for_file", go_ahead(2)}},
                    Value{{"raw_hex", "bbcc"}}, Value{{"opcode", 2}, {"payload_hex", "dd"}}}));
  auto conn = make(peer_.ws_url("/p"));
  ASSERT_TRUE(connect(*conn));
  int abandoned = 0;
  for (int cut = 1; cut <= 2; ++cut) {
    auto attempt = rt_.block_on(common::sync::timeout(100ms, conn->read_payload()));
    ASSERT_FALSE(attempt.has_value()) << "a read ended before the rest of its frame was sent";
    ++abandoned;
    std::ofstream(go_ahead(cut)) << "go";
  }
  auto last = rt_.block_on(common::sync::timeout(2min, conn->read_payload()));
  ASSERT_TRUE(last.has_value()) << "the read is still waiting";
  ASSERT_TRUE(*last);
  const std::vector<std::uint8_t> got = **last;
  EXPECT_EQ(abandoned, 2);
  EXPECT_EQ(got, (std::vector<std::uint8_t>{0xaa, 0xbb, 0xcc}));
  auto next = read(*conn);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, (std::vector<std::uint8_t>{0xdd}));
}

TEST_F(ConnectionTest, WritesBinaryFramesAndPings) {
  auto conn = make(peer_.wss_url("/p"));
  ASSERT_TRUE(connect(*conn));
  std::vector<std::uint8_t> big(70'000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_TRUE(rt_.block_on(conn->write_payload(big)));
  ASSERT_TRUE(rt_.block_on(conn->send_ping()));
  ASSERT_TRUE(wait_for([&] { return peer_.frames().size() == 3; }));
  auto frames = peer_.frames();
  EXPECT_EQ(frames[1].opcode, 2);
  EXPECT_TRUE(frames[1].fin);
  EXPECT_TRUE(frames[1].masked);
  EXPECT_EQ(frames[1].payload, big);
  EXPECT_EQ(frames[2].opcode, 9);
  EXPECT_TRUE(frames[2].payload.empty());
}

// Payloads written together (empty, short, 16-bit and 64-bit lengths) reach the peer as one frame
// each, in order, each masked with its own key, exactly as one write_payload each would.
TEST_F(ConnectionTest, PayloadsWrittenTogetherArriveAsOneFrameEach) {
  auto conn = make(peer_.ws_url("/p"));
  ASSERT_TRUE(connect(*conn));
  std::vector<std::vector<std::uint8_t>> sent = {
      {}, {1, 2, 3}, std::vector<std::uint8_t>(300, 7), std::vector<std::uint8_t>(70'000, 9)};
  for (std::size_t i = 0; i < sent[3].size(); ++i) sent[3][i] = static_cast<std::uint8_t>(i % 253);
  const std::vector<std::span<const std::uint8_t>> payloads(sent.begin(), sent.end());
  ASSERT_TRUE(rt_.block_on(conn->write_payloads(payloads)));
  ASSERT_TRUE(rt_.block_on(conn->write_payload(sent[1])));
  ASSERT_TRUE(wait_for([&] { return peer_.frames().size() == 6; }));
  auto frames = peer_.frames();
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto& frame = frames[i + 1];  // after the token frame
    EXPECT_EQ(frame.opcode, 2);
    EXPECT_TRUE(frame.fin);
    EXPECT_TRUE(frame.masked);
    EXPECT_EQ(frame.payload, sent[i < 4 ? i : 1]);
  }
}

// Frames built in place in a batch arrive as write_payloads sends the same payloads; the batch is
// empty after each write and serves the next one.
TEST_F(ConnectionTest, ABatchBuiltInPlaceArrivesAsOneFrameEach) {
  auto conn = make(peer_.ws_url("/p"));
  ASSERT_TRUE(connect(*conn));
  std::vector<std::vector<std::uint8_t>> sent = {
      {}, {1, 2, 3}, std::vector<std::uint8_t>(300, 7), std::vector<std::uint8_t>(70'000, 9)};
  for (std::size_t i = 0; i < sent[3].size(); ++i) sent[3][i] = static_cast<std::uint8_t>(i % 253);
  FrameBatch batch;
  for (int round = 0; round < 2; ++round) {
    for (const auto& payload : sent) {
      auto& out = batch.begin_frame();
      out.insert(out.end(), payload.begin(), payload.end());
      batch.end_frame();
    }
    EXPECT_EQ(batch.frames(), sent.size());
    ASSERT_TRUE(rt_.block_on(conn->write_batch(batch)));
    EXPECT_EQ(batch.frames(), 0u);
  }
  ASSERT_TRUE(wait_for([&] { return peer_.frames().size() == 1 + 2 * sent.size(); }));
  auto frames = peer_.frames();
  for (std::size_t i = 0; i < 2 * sent.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& frame = frames[i + 1];  // after the token frame
    EXPECT_EQ(frame.opcode, 2);
    EXPECT_TRUE(frame.fin);
    EXPECT_TRUE(frame.masked);
    EXPECT_EQ(frame.payload, sent[i % sent.size()]);
  }
}

// A read through `incoming` takes the frames of the socket it was made on and leaves the slot to
// its owner: after the socket has ended, only drop_if_current empties the slot, and only while the
// slot still holds that socket.
TEST_F(ConnectionTest, IncomingFramesReadOneSocketAndLeaveTheSlotToItsOwner) {
  auto conn = make(peer_.ws_url("/p"));
  send_steps(Value::array({Value{{"payload_hex", "6f6e65"}}, Value{{"drop", true}}}));
  ASSERT_TRUE(connect(*conn));
  auto incoming = conn->incoming();
  ASSERT_TRUE(incoming.has_value());
  auto first = rt_.block_on(incoming->read());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, bytes_of("one"));
  auto ended = rt_.block_on(incoming->read());
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), Error::ReadPayload);
  EXPECT_TRUE(WebSocketConnectionTestPeer::has_socket(*conn));
  conn->drop_if_current(*incoming);
  EXPECT_FALSE(WebSocketConnectionTestPeer::has_socket(*conn));
  EXPECT_FALSE(conn->incoming().has_value());

  // A read made on an older socket never empties the slot of a newer one.
  send_steps(Value::array({Value{{"drop", true}}}));
  ASSERT_TRUE(connect(*conn));
  auto old = conn->incoming();
  ASSERT_TRUE(old.has_value());
  peer_.script(Value::object());
  ASSERT_TRUE(connect(*conn));
  EXPECT_FALSE(rt_.block_on(old->read()).has_value());
  conn->drop_if_current(*old);
  EXPECT_TRUE(WebSocketConnectionTestPeer::has_socket(*conn));
  EXPECT_FALSE(conn->is_closed());
}

TEST_F(ConnectionTest, OperationsOnAnEmptySlotFailWithNotConnected) {
  auto conn = make(peer_.ws_url("/p"));
  EXPECT_EQ(read(*conn).error(), Error::NotConnected);
  EXPECT_EQ(rt_.block_on(conn->send_ping()).error(), Error::NotConnected);
  const std::vector<std::uint8_t> one = {1};
  EXPECT_EQ(rt_.block_on(conn->write_payload(one)).error(), Error::NotConnected);
  EXPECT_TRUE(log_.contains(
      "Unable to perform an IO operation on the web socket endpoint while disconnected."));
}

TEST_F(ConnectionTest, APeerThatStopsReadingIsDroppedAtTheWriteDeadline) {
  // The peer reads nothing after the token: it waits for a go-ahead that never comes.
  zelk::test::TempDir dir("zelk-silent");
  send_steps(Value::array({Value{{"wait_for_file", (dir / "never").string()}}}));
  auto conn = make(peer_.ws_url("/p"), ConnectionOptions{.write_timeout = 500ms});
  ASSERT_TRUE(connect(*conn));
  std::vector<std::uint8_t> huge(64u << 20);
  auto wrote = rt_.block_on(conn->write_payload(huge));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), Error::WritePayload);
  EXPECT_FALSE(WebSocketConnectionTestPeer::has_socket(*conn));
  EXPECT_TRUE(log_.contains("did not complete within"));
}

// The deadline belongs to each write, not to the connection. After the token the peer reads one
// frame and then nothing: a first write too large for one send (so its deadline is watched) ends
// in time once the peer has read it, and a second one, too large for the socket's buffers, stalls.
// The second fails at its own deadline, neither at the first's (still pending when the second
// starts) nor never (when the first's passed before it started). A write cannot fail before its
// deadline, however loaded the machine: the time it took is at least the deadline. The deadline is
// also what a slow peer has to read the first frame: it is seconds, far past what that takes.
TEST_F(ConnectionTest, AWriteAfterAnEarlierOneIsDroppedAtItsOwnDeadline) {
  constexpr auto kTimeout = 5s;
  zelk::test::TempDir dir("zelk-silent");
  for (const std::chrono::milliseconds idle : {100ms, kTimeout + 200ms}) {
    SCOPED_TRACE(idle.count());
    log_.clear();
    send_steps(Value::array(
        {Value{{"read_frames", 1}}, Value{{"wait_for_file", (dir / "never").string()}}}));
    auto conn = make(peer_.ws_url("/p"), ConnectionOptions{.write_timeout = kTimeout});
    ASSERT_TRUE(connect(*conn));
    const std::vector<std::uint8_t> first(8u << 20);
    ASSERT_TRUE(rt_.block_on(conn->write_payload(first)));
    std::this_thread::sleep_for(idle);
    std::vector<std::uint8_t> huge(64u << 20);
    const auto start = std::chrono::steady_clock::now();
    auto wrote = rt_.block_on(conn->write_payload(huge));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error(), Error::WritePayload);
    EXPECT_TRUE(log_.contains("did not complete within"));
    EXPECT_GE(took, kTimeout);
    EXPECT_FALSE(WebSocketConnectionTestPeer::has_socket(*conn));
  }
}

TEST_F(ConnectionTest, ASecondConnectReplacesTheFirstSocket) {
  auto conn = make(peer_.ws_url("/p"));
  ASSERT_TRUE(connect(*conn));
  ASSERT_TRUE(connect(*conn));
  ASSERT_TRUE(wait_for([&] { return peer_.closed() == 1; }));
  auto frames = peer_.frames();
  for (const auto& f : frames) EXPECT_NE(f.opcode, 8) << "dropped without a close frame";
}

// A peer writing frames faster than they are taken: the connection holds its budget of them and
// TCP holds the rest back in the peer, so the peer cannot finish while nobody reads; every frame
// still arrives whole once they are taken.
TEST_F(ConnectionTest, APeerFloodingAnUnreadConnectionIsHeldBackByItsBudget) {
  constexpr int kFrames = 64;
  constexpr int kFrameBytes = 1 << 20;
  send_steps(Value::array({Value{{"flood", Value{{"frames", kFrames}, {"size", kFrameBytes}}}}}));
  auto conn =
      make(peer_.ws_url("/messages/hosts/subscribe"), ConnectionOptions{.held_bytes = 4u << 20});
  ASSERT_TRUE(connect(*conn));
  // Loopback's socket buffers hold a few MiB; the rest of the 64 MiB can only leave the peer once
  // frames are taken here.
  rt_.block_on(common::sync::sleep(1500ms));
  EXPECT_EQ(peer_.flooded("/messages/hosts/subscribe"), 0u)
      << "the connection took in every frame with nobody reading them";
  for (int i = 0; i < kFrames; ++i) {
    auto got = read(*conn);
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->size(), static_cast<std::size_t>(kFrameBytes)) << i;
    EXPECT_TRUE(std::all_of(got->begin(), got->end(), [](std::uint8_t b) { return b == 0; }));
  }
  EXPECT_TRUE(wait_for([&] { return peer_.flooded("/messages/hosts/subscribe") == 1; }));
  // The reader waits for room while the second message is held: it ends on the drop, given the
  // runtime's time to run before the runtime goes.
  conn.reset();
  rt_.block_on(common::sync::sleep(200ms));
}

// A message taken off the connection still counts against its budget until the next read (its
// owner decodes it meanwhile): with a large one taken, the next is not read off the socket, so
// the peer cannot finish sending it; the next read lets it in.
TEST_F(ConnectionTest, AMessageTakenCountsAgainstTheBudgetUntilTheNextRead) {
  constexpr int kFrameBytes = 24 << 20;
  send_steps(Value::array({Value{{"flood", Value{{"frames", 2}, {"size", kFrameBytes}}}}}));
  auto conn = make(peer_.ws_url("/messages/hosts/subscribe"),
                   ConnectionOptions{.max_frame_payload = 32u << 20, .held_bytes = 4u << 20});
  ASSERT_TRUE(connect(*conn));
  auto first = read(*conn);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), static_cast<std::size_t>(kFrameBytes));
  // Loopback's socket buffers hold a few MiB of the second message; the rest stays in the peer.
  rt_.block_on(common::sync::sleep(1500ms));
  EXPECT_EQ(peer_.flooded("/messages/hosts/subscribe"), 0u)
      << "the second message was read in while the first was still being decoded";
  auto second = read(*conn);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), static_cast<std::size_t>(kFrameBytes));
  EXPECT_TRUE(wait_for([&] { return peer_.flooded("/messages/hosts/subscribe") == 1; }));
}

// Frames other than a close are dropped as they arrive on a connection read only for its close,
// so they are never held, nor joined: a message in fragments larger than a message may be is
// dropped the same way. The close is still handed up and answered.
TEST_F(ConnectionTest, AConnectionReadForItsCloseDropsOtherFramesAsTheyArrive) {
  const std::string fragment(2 * 400 * 1024, 'a');
  send_steps(Value::array({
      Value{{"flood", Value{{"frames", 16}, {"size", 1 << 20}}}},
      Value{{"opcode", 2}, {"payload_hex", fragment}, {"fin", false}},
      Value{{"opcode", 0}, {"payload_hex", fragment}, {"fin", false}},
      Value{{"opcode", 0}, {"payload_hex", fragment}, {"fin", true}},
      Value{{"opcode", 2}, {"payload_hex", "aa"}, {"fin", false}},
      Value{{"close", 1000}},
  }));
  auto conn = make(
      peer_.ws_url("/messages/hosts/publish"),
      ConnectionOptions{
          .max_frame_payload = (1u << 20) + 1, .held_bytes = 1u << 20, .close_frames_only = true});
  ASSERT_TRUE(connect(*conn));
  auto got = read(*conn);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::uint8_t>{0x03, 0xe8}));
  EXPECT_TRUE(conn->is_closed());
  EXPECT_EQ(peer_.flooded("/messages/hosts/publish"), 1u);
  EXPECT_FALSE(log_.contains("fragmented frame")) << "a fragment is nothing to warn of";
}

// After the connection has answered a protocol fault with its own 1002 close frame, nothing more
// may go out on it, although the read that will drop the socket has not run yet.
TEST_F(ConnectionTest, NothingIsWrittenAfterTheConnectionsOwnCloseFrame) {
  send_steps(Value::array({Value{{"close", 1005}}}));
  auto conn = make(peer_.ws_url("/p"));
  ASSERT_TRUE(connect(*conn));
  ASSERT_TRUE(wait_for([&] {
    auto frames = peer_.frames();
    return frames.size() >= 2 && frames[1].opcode == 8;
  }));
  const std::vector<std::uint8_t> envelope = {1, 2, 3};
  auto wrote = rt_.block_on(conn->write_payload(envelope));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error(), Error::WritePayload);
  EXPECT_FALSE(WebSocketConnectionTestPeer::has_socket(*conn));
  EXPECT_EQ(rt_.block_on(conn->send_ping()).error(), Error::NotConnected);
}

// The system's roots are read when a TLS attempt builds its configuration. Read on a runtime
// thread, a slow read (here a pipe nobody writes yet) would stall every task of a one-thread
// runtime; on the blocking pool the runtime keeps going and the attempt goes on once it is read.
TEST_F(ConnectionTest, TheSystemRootsAreReadOffTheRuntimeThreads) {
  zelk::test::TempDir dir("zelk-roots");
  const auto fifo = dir.path() / "roots.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  setenv("SSL_CERT_FILE", fifo.c_str(), 1);
  common::sync::Runtime one{common::sync::RuntimeOptions{.worker_threads = 1}};
  WebSocketConnection conn(one.executor(), parse(peer_.wss_url("/p")));
  auto attempt = common::sync::spawn(one.executor(), conn.connect("tok"));
  std::atomic<bool> ticked{false};
  auto ticker = common::sync::spawn(one.executor(), [&]() -> boost::asio::awaitable<void> {
    co_await common::sync::sleep(300ms);
    ticked = true;
  });
  // Bounded only so that a stalled runtime fails the test instead of hanging it.
  bool runtime_ran = false;
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (!runtime_ran && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    runtime_ran = ticked.load();
  }
  EXPECT_TRUE(runtime_ran) << "the runtime stalled while the roots were read";
  // The roots arrive: the attempt completes over TLS.
  {
    std::ifstream ca(peer_.ca_file());
    std::ofstream out(fifo);
    out << ca.rdbuf();
  }
  auto connected = one.block_on(attempt.join());
  ASSERT_TRUE(connected.has_value());
  EXPECT_TRUE(connected->has_value());
  (void)one.block_on(ticker.join());
}

TEST(WebSocketConnectionErrorText, EveryVariant) {
  struct Case {
    Error error;
    std::string_view text;
  };
  const Case cases[] = {
      {Error::InvalidEndpointUrl, "Invalid endpoint URL."},
      {Error::TcpConnect, "TCP stream connection failed."},
      {Error::Handshake, "Web socket handshake error."},
      {Error::NotConnected, "Not connected to the web socket endpoint."},
      {Error::SendPing, "Failed to send a ping frame to the web socket endpoint."},
      {Error::WritePayload, "Failed to write payload to the web socket endpoint."},
      {Error::ReadPayload, "Failed to read payload from the web socket endpoint."},
      {Error::InvalidServerName, "Invalid server name."},
      {Error::InvalidHost, "Invalid host."},
      {Error::TlsConnect, "TLS stream connection failed."},
      {Error::Timeout, "Timeout error."},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

}  // namespace
}  // namespace zelkd::core::transponder::web_socket
