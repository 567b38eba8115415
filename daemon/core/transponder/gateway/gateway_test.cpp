/*
 * Exercises the gateway and its request handlers in two ways: handlers are run directly and their
 * outcome is inspected, or envelopes are routed through a gateway and the replies are picked up by
 * a subscriber on a real message bus. Each fixture owns a runtime; the test thread enters it with
 * `block_on`, while handlers, bus and workers run on its threads, so results that come over the
 * bus are polled with `eventually` instead of being read at once. Collectors guard their stored
 * messages with a mutex for the same reason. A gateway has to be started before it accepts a
 * request, and teardown stops it before the components it uses are released and the background
 * tasks are awaited.
 */
#include "daemon/core/transponder/gateway/gateway.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <set>

#include "common/log/logger.hpp"
#include "common/objects/wire/wire.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/test_support.hpp"
#include "daemon/core/blobs/index/testing/counting_signal.hpp"
#include "daemon/core/blobs/manager/error.hpp"
#include "daemon/core/blobs/manager/manager.hpp"
#include "daemon/core/cron/cron.hpp"
#include "daemon/core/stats/manager.hpp"
#include "daemon/core/sys_graph/manager/manager.hpp"
#include "daemon/core/sys_graph/manager/manager_test_peer.hpp"
#include "daemon/core/transponder/zlm/workers_manager.hpp"
#include "daemon/core/workers/workers_manager_test_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::transponder::gateway {
namespace {

namespace v1 = ::messages::v1;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using common::objects::blob::BlobStatus;
using common::protocol::MessageEnvelope;
using common::sync::testing::eventually;
using message_bus::Message;
using message_bus::MessageKind;
using H = MessageHandlerKind;

// Pins the code and text that each kind of handler error turns into. A component's own error keeps
// its code and text: `blob_not_found("z1")` comes out as ZELK_NOT_FOUND with "BLOB not found: z1".
// The installer error puts the query into its text, and an empty query simply leaves a gap before
// the full stop.
TEST(HandlerError, CodesAndMessages) {
  struct Case {
    WebSocketMessageHandlerError error;
    std::string code;
    std::string message;
  };
  // This text is the same for every handler that refuses contents; the code alone tells which one
  // refused.
  const std::string invalid = "Invalid Message Contents.";
  const std::vector<Case> cases = {
      {WebSocketMessageHandlerError::unknown(), "UNKNOWN_ERROR",
       "The host encountered an unknown error."},
      {WebSocketMessageHandlerError::invalid_contents(H::DeleteHost),
       "DELETE_HOST_INVALID_MESSAGE_CONTENTS", invalid},
      {WebSocketMessageHandlerError::invalid_contents(H::SysGraphRefresh),
       "SYS_GRAPH_REFRESH_INVALID_MESSAGE_CONTENTS", invalid},
      {WebSocketMessageHandlerError::component(
           blobs::manager::BlobsManagerError::blob_not_found("z1")),
       "ZELK_NOT_FOUND", "BLOB not found: z1"},
      {WebSocketMessageHandlerError::component(
           common::protocol::TypeConversionError::timestamp(common::protocol::SystemTimeError(5))),
       "INVALID_TIMESTAMP",
       common::protocol::TypeConversionError::timestamp(common::protocol::SystemTimeError(5))
           .message()},
      {WebSocketMessageHandlerError::spawn_installer("pkg@1"), "SPAWN_INSTALLER",
       "Failed to spawn installer for query: pkg@1."},
      {WebSocketMessageHandlerError::spawn_installer(""), "SPAWN_INSTALLER",
       "Failed to spawn installer for query: ."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code) << c.error.debug();
    EXPECT_EQ(c.error.message(), c.message) << c.error.debug();
  }
  // Every handler has its own invalid-contents code.
  std::set<std::string> codes;
  // The cast relies on the handler kinds being numbered without gaps from 0 up to
  // `kMessageHandlerKinds` - 1. The set swallows repeats, so two kinds sharing a code would leave
  // fewer than 16 entries.
  for (std::size_t h = 0; h < kMessageHandlerKinds; ++h) {
    codes.insert(WebSocketMessageHandlerError::invalid_contents(static_cast<H>(h)).code());
  }
  // The count is written out on purpose: a new handler kind fails here until the number is raised,
  // and the table of the next test needs a row for it as well.
  EXPECT_EQ(kMessageHandlerKinds, 16u);
  EXPECT_EQ(codes.size(), 16u);
}

// Each handler, handed contents that are not its request, logs its spawn and exit lines under its
// own target and refuses with its own code; the component is never reached (none is given).
TEST(Handlers, RefuseContentsThatAreNotTheirs) {
  // Declared before the runtime and so destroyed after it, which keeps the sink in place for lines
  // logged while the runtime winds down.
  common::log::CaptureSink log;
  common::sync::Runtime rt{common::sync::RuntimeOptions{.worker_threads = 1}};
  struct Case {
    // A factory and not a handler, because each wrong envelope is given to a freshly made handler.
    std::function<std::unique_ptr<WebSocketMessageHandler>()> make;
    std::string target;  // under "zelkd::core::transponder::web_socket::gateway::handlers::"
    std::string code;
    std::string spawned;
    std::string exiting;
  };
  const std::vector<Case> cases = {
      {[] { return std::make_unique<DeleteHostMessageHandler>(nullptr); }, "delete_host",
       "DELETE_HOST_INVALID_MESSAGE_CONTENTS", "Spawned a delete host message handler.",
       "Exiting delete host message handler."},
      {[] { return std::make_unique<GetZelkMessageHandler>(nullptr); }, "get_zelk",
       "GET_ZELK_INVALID_MESSAGE_CONTENTS", "Spawned a get zelk message handler.",
       "Exiting get zelk message handler."},
      {[] { return std::make_unique<HostPingMessageHandler>(); }, "host_ping",
       "HOST_PING_INVALID_MESSAGE_CONTENTS", "Spawned a host ping message handler.",
       "Exiting host ping message handler."},
      {[] { return std::make_unique<ListZelksMessageHandler>(nullptr); }, "list_zelks",
       "LIST_ZELKS_INVALID_MESSAGE_CONTENTS", "Spawned a list zelks message handler.",
       "Exiting list zelks message handler."},
      {[] { return std::make_unique<InstallZelkMessageHandler>(nullptr); }, "install_zelk",
       "INSTALL_ZELK_INVALID_MESSAGE_CONTENTS", "Spawned an install zelk message handler.",
       "Exiting install zelk message handler."},
      {[] { return std::make_unique<InstallZelkStatusMessageHandler>(nullptr); },
       "install_zelk_status", "INSTALL_ZELK_STATUS_INVALID_MESSAGE_CONTENTS",
       "Spawned an install zelk status message handler.",
       "Exiting install zelk status message handler."},
      {[] { return std::make_unique<RemoveZelkMessageHandler>(nullptr); }, "remove_zelk",
       "REMOVE_ZELK_INVALID_MESSAGE_CONTENTS", "Spawned a remove zelk message handler.",
       "Exiting remove zelk message handler."},
      {[] { return std::make_unique<StartZelkMessageHandler>(nullptr); }, "start_zelk",
       "START_ZELK_INVALID_MESSAGE_CONTENTS", "Spawned a start zelk message handler.",
       "Exiting start zelk message handler."},
      {[] { return std::make_unique<StatsActiveMessageHandler>(nullptr); }, "stats_active",
       "STATS_ACTIVE_INVALID_MESSAGE_CONTENTS", "Spawned a stats active message handler.",
       "Exiting stats active message handler."},
      {[] { return std::make_unique<StatsExportMessageHandler>(nullptr); }, "stats_export",
       "STATS_EXPORT_INVALID_MESSAGE_CONTENTS", "Spawned a stats export message handler.",
       "Exiting stats export message handler."},
      {[] { return std::make_unique<StatsToggleMessageHandler>(nullptr); }, "stats_toggle",
       "STATS_TOGGLE_INVALID_MESSAGE_CONTENTS", "Spawned a stats toggle message handler.",
       "Exiting stats toggle message handler."},
      {[] { return std::make_unique<StopZelkMessageHandler>(nullptr); }, "stop_zelk",
       "STOP_ZELK_INVALID_MESSAGE_CONTENTS", "Spawned a stop zelk message handler.",
       "Exiting stop zelk message handler."},
      {[] { return std::make_unique<SysGraphExecMessageHandler>(nullptr); }, "sys_graph_exec",
       "SYS_GRAPH_EXEC_INVALID_MESSAGE_CONTENTS", "Spawned a sys graph exec message handler.",
       "Exiting sys graph exec message handler."},
      {[] { return std::make_unique<SysGraphSubscribeMessageHandler>(nullptr); },
       "sys_graph_subscribe", "SYS_GRAPH_SUBSCRIBE_INVALID_MESSAGE_CONTENTS",
       "Spawned a sys graph subscribe message handler.",
       "Exiting sys graph subscribe message handler."},
      {[] { return std::make_unique<SysGraphUnsubscribeMessageHandler>(nullptr); },
       "sys_graph_unsubscribe", "SYS_GRAPH_UNSUBSCRIBE_INVALID_MESSAGE_CONTENTS",
       "Spawned a sys graph unsubscribe message handler.",
       "Exiting sys graph unsubscribe message handler."},
      {[] { return std::make_unique<SysGraphRefreshMessageHandler>(nullptr); }, "sys_graph_refresh",
       "SYS_GRAPH_REFRESH_INVALID_MESSAGE_CONTENTS", "Spawned a sys graph refresh message handler.",
       "Exiting sys graph refresh message handler."},
  };
  // Ties the table to the number of handler kinds, so a kind without a row is noticed instead of
  // going unchecked.
  ASSERT_EQ(cases.size(), kMessageHandlerKinds);
  // Contents no handler serves, and HostPing's own for the others.
  MessageEnvelope paired;
  // Calling the `mutable_` accessor is enough to select this member of the contents, even though
  // no field of it is set. That makes the envelope one with contents, but of the wrong kind.
  paired.mutable_paired_host();
  MessageEnvelope ping;
  ping.mutable_host_ping();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    for (const auto* wrong : {&paired, &ping}) {
      // A host ping is the right request for this one handler, so only the paired-host envelope
      // can be refused by it.
      if (c.target == "host_ping" && wrong == &ping) continue;
      // Each run starts with an empty capture, as the checks below count the lines exactly.
      log.clear();
      // The handler is a temporary that lives until the end of this statement. `block_on` finishes
      // within it, so the coroutine never outlives the handler it runs on.
      auto outcome = rt.block_on(c.make()->exec(*wrong));
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().code(), c.code);
      EXPECT_EQ(outcome.error().message(), "Invalid Message Contents.");
      const auto lines =
          log.lines("zelkd::core::transponder::web_socket::gateway::handlers::" + c.target);
      // Exactly two lines, the spawn at info level and the exit at warn level. Any further line
      // under the handler's target would mean that it went on working after the mismatch.
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0].level, spdlog::level::info);
      EXPECT_EQ(lines[0].message, c.spawned);
      EXPECT_EQ(lines[1].level, spdlog::level::warn);
      // The exit line ends with a dump of the envelope as it was received, built here with the
      // same function so that the two have to agree to the letter.
      EXPECT_EQ(lines[1].message, c.exiting + " Invalid message contents: " +
                                      common::protocol::contents_debug(*wrong));
    }
  }
}

// Collects the replies the gateway publishes.
class Replies : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return 64; }
  std::string subscriber_id() const override { return "replies"; }
  std::vector<MessageKind> message_kinds() const override {
    return {MessageKind::WebSocketMessageHandlerResponse};
  }
  // Runs on the runtime's threads while the test thread reads the list, hence the lock. There is
  // no `co_await` after the lock is taken, so it is not held across a suspension.
  awaitable<message_bus::MessageBusAck> handle_message(Message message) override {
    auto builder = message.take_envelope();
    std::lock_guard lock(mutex_);
    // The reply arrives as a builder that the gateway has already given its message id; the origin
    // is added here before it is built. A message without an envelope is acknowledged and leaves
    // no entry.
    if (builder) envelopes_.push_back(std::move(*builder).origin("h").build());
    co_return message_bus::MessageBusAck::Ok;
  }
  // Returns a copy made under the lock, so a caller can walk through it while further replies are
  // still arriving.
  std::vector<MessageEnvelope> envelopes() const {
    std::lock_guard lock(mutex_);
    return envelopes_;
  }
  // Gives the oldest reply with this id. When one id was used for two requests the second reply
  // cannot be reached this way; such a test has to go through `envelopes()`.
  std::optional<MessageEnvelope> reply_to(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : envelopes_)
      if (e.header().message_id() == id) return e;
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MessageEnvelope> envelopes_;
};

// A loader standing in for the BPF scheduler: a launch reports Started before `load` returns, or,
// while `hold` is set, never reports at all.
class InstantLoader final : public blobs::index::BlobLoader {
 public:
  explicit InstantLoader(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void init() override {}
  blobs::index::ScheduledBlobHandle load(blobs::index::SharedBlob blob) override {
    // Every launch gets a signal of its own, so one BLOB's start cannot be taken for another's.
    auto signal = std::make_shared<blobs::index::testing::CountingSignal>();
    if (!hold) {
      // The status is written before the signal is raised, so whoever waits for the signal finds
      // the BLOB already Started.
      blob->blob.status = BlobStatus::Started;  // nobody holds the BLOB while load runs
      signal->signal();
    }
    // The handle pairs the signal with a task that ends immediately, as there is no program to
    // keep running. With `hold` set the signal is still handed out but never raised, which leaves
    // the start waiting.
    return {signal, common::sync::spawn(executor_, []() -> awaitable<void> { co_return; }())};
  }
  void unload(blobs::index::ScheduledBlobHandle) override {}

  // Atomic because the test sets it from its own thread while a load may read it from another.
  std::atomic<bool> hold{false};

 private:
  boost::asio::any_io_executor executor_;
};

// Adds the header without which the gateway drops an envelope as malformed. The contents are taken
// by value, so one prepared envelope can serve several requests and itself stays without a header.
MessageEnvelope request(std::string id, MessageEnvelope contents) {
  contents.mutable_header()->set_version(1);
  contents.mutable_header()->set_message_id(std::move(id));
  return contents;
}

// The gateway over a real bus, BLOB manager (over the loader above), statistics manager and cron.
class GatewayTest : public ::testing::Test {
 protected:
  // Sets up everything up to a gateway that is built but not started; each test starts it itself,
  // which lets one of them look at the state before.
  GatewayTest() {
    // The replies subscriber is attached before any gateway exists, so no reply can be published
    // ahead of it. The coroutine reads `this` from its lambda, and the lambda lives until the end
    // of the statement, which `block_on` does not leave before the coroutine is done.
    rt_.block_on([this]() -> awaitable<void> { co_await bus_->attach_subscriber(replies_); }());
    common::sync::spawn(rt_.executor(), message_bus::spawn_message_bus(manager_.handle(), bus_));
    common::sync::spawn(rt_.executor(), cron::spawn_cron(manager_.handle(), cron_));
    // An EXPECT because this is a constructor: the ASSERT macros return from the function they
    // stand in, which a constructor does not allow.
    EXPECT_TRUE(rt_.block_on(blobs_->init()).has_value());
    // Components left out stay null, so this gateway has no handler for a delete-host,
    // system-graph or install request. The drop test relies on that.
    make_gateway({.blobs = blobs_, .stats = stats_});
  }
  // Stopping the gateway ends its handlers while the components they work on still exist. The
  // gateway goes next because it holds its own references to those components; after that the
  // fixture gives up its references, users before what they use, and last waits for the bus and
  // cron tasks that run under the task manager.
  ~GatewayTest() override {
    rt_.block_on([this]() -> awaitable<void> {
      co_await gateway_->stop();
      gateway_.reset();
      stats_.reset();
      blobs_.reset();
      cron_.reset();
      bus_.reset();
      co_await manager_.wait();
    }());
  }
  // Replaces the gateway with one that has other components or limits. The old one is stopped and
  // destroyed before the new one is built, as both use the same publisher id on the bus. The new
  // one is not started, so a test has to call `start` after this.
  void make_gateway(GatewayComponents components, GatewayLimits limits = {}) {
    if (gateway_) rt_.block_on(gateway_->stop());
    gateway_.reset();
    gateway_ = std::make_unique<WebSocketMessageGateway>(rt_.executor(), bus_,
                                                         std::move(components), limits);
  }
  // Whether the gateway has room for another request now: `room()` answers without waiting.
  bool has_room() { return rt_.block_on(common::sync::testing::answers_at_once(gateway_->room())); }
  void route(MessageEnvelope e) { rt_.block_on(gateway_->route(std::move(e))); }
  // Counts all replies since the fixture was set up, as the list is never emptied. A test that has
  // already seen one reply and expects two more has to ask for three.
  bool replies_reach(std::size_t n) {
    return rt_.block_on(eventually([&] { return replies_->envelopes().size() >= n; }, 20s));
  }
  // Routes one request under a fresh message id and waits for the reply that carries it.
  MessageEnvelope ask(MessageEnvelope contents) {
    // Yields "m1", "m2" and so on, distinct within a test, so `reply_to` cannot pick up the reply
    // to an earlier question.
    const std::string id = "m" + std::to_string(++asked_);
    route(request(id, std::move(contents)));
    EXPECT_TRUE(rt_.block_on(eventually([&] { return replies_->reply_to(id).has_value(); }, 20s)))
        << id;
    // If no reply came, the expectation above has recorded the failure and the caller gets an
    // empty envelope, on which its checks for a particular response fail without dereferencing an
    // empty optional.
    return replies_->reply_to(id).value_or(MessageEnvelope{});
  }
  // Writes a minimal package, an object file and a manifest naming it, and adds it to the BLOB
  // manager. The object is plain text, which is enough because the loader above never reads it.
  // Returns the new id, or an empty string after a recorded failure.
  std::string add_blob(const std::string& name) {
    tmp_.write("pkgs/" + name + "/prog.o", "object");
    tmp_.write("pkgs/" + name + "/ZELK", "[info]\nname = \"" + name + "\"\nobject = \"prog.o\"\n");
    auto id = rt_.block_on(blobs_->add_blob(tmp_ / "pkgs" / name, {}));
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
    return id.value_or("");
  }

  // The members depend on the ones above them and are built in this order: the runtime gives its
  // executor to the task manager and bus, the BLOB manager needs the directory, loader and bus,
  // and the statistics manager needs cron, bus and BLOBs. Moving one above what it uses would read
  // a member that is not built yet. The log sink comes first so that it is destroyed last.
  common::log::CaptureSink log_;
  zelk::test::TempDir tmp_{"zelk-gateway"};
  common::sync::Runtime rt_{
      common::sync::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  common::sync::TaskManager manager_{rt_.executor(), 10s};
  std::shared_ptr<message_bus::MessageBus> bus_ =
      std::make_shared<message_bus::MessageBus>(rt_.executor(), manager_.handle(), 64);
  std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
  std::shared_ptr<InstantLoader> loader_ = std::make_shared<InstantLoader>(rt_.executor());
  std::shared_ptr<blobs::manager::BlobsManager> blobs_ =
      std::make_shared<blobs::manager::BlobsManager>(
          blobs::manager::BlobsManagerConfig{.storage_path = tmp_ / "blobs", .launch_timeout = 60s},
          loader_,
          bus_->attach_publisher(std::string(blobs::manager::BlobsManager::kPublisherId),
                                 blobs::manager::BlobsManager::kPublisherCapacity),
          bus_);
  std::shared_ptr<cron::Cron> cron_ =
      std::make_shared<cron::Cron>(rt_.executor(), cron::CronOptions{.kill_timeout = 10s});
  // The collector runs once when switched on and not again within a test.
  std::shared_ptr<stats::StatsManager> stats_ = std::make_shared<stats::StatsManager>(
      false, cron_, bus_, blobs_, stats::StatsManagerOptions{.collector_period = 1h});
  std::unique_ptr<WebSocketMessageGateway> gateway_;
  int asked_ = 0;
};

// Follows envelopes through every outcome of routing: dropped before start, dropped as malformed,
// dropped for want of a handler, answered, and refused. Both the log lines and the running
// counters are checked along the way.
TEST_F(GatewayTest, RepliesCarryTheRequestsMessageIdAndDropsAreLogged) {
  const std::string id = add_blob("probe");
  MessageEnvelope ping;
  ping.mutable_host_ping();
  MessageEnvelope known, unknown;
  known.mutable_get_zelk_request()->set_zelk_id(id);
  unknown.mutable_get_zelk_request()->set_zelk_id("no-such-id");
  MessageEnvelope paired;
  paired.mutable_paired_host();
  MessageEnvelope delete_host;
  delete_host.mutable_delete_host();

  // Without `start` there is no join set to put a handler in, so a perfectly good request is
  // dropped, logged and counted.
  route(request("before-start", ping));
  EXPECT_TRUE(log_.contains(
      "Dropping incoming web socket message: The message gateway has not been started."));
  // The snapshots are compared as a whole. Members not named here are 0, so this also states that
  // nothing else was counted.
  EXPECT_EQ(gateway_->counters(), (GatewayCounters::Snapshot{.dropped_before_start = 1}));
  rt_.block_on(gateway_->start());

  struct Drop {
    MessageEnvelope envelope;
    std::string line;
  };
  // `request` works on copies, so `ping` has still not been given a header at this point.
  MessageEnvelope headerless = ping;
  // Two rows are malformed and two have no handler. The last two differ in their reason:
  // paired-host contents have no handler at all, while delete-host has one that cannot be made
  // because its component is null.
  const std::vector<Drop> drops = {
      {headerless, "Its envelope contains no header."},
      {request("no-contents", MessageEnvelope{}), "Its envelope contains no contents."},
      {request("paired", paired), "It has no associated handler."},
      {request("no-whoami-component", delete_host), "It has no associated handler."},
  };
  for (const auto& d : drops) {
    log_.clear();
    route(d.envelope);
    EXPECT_TRUE(log_.contains("Dropping incoming web socket message: " + d.line)) << d.line;
  }

  // None of the four dropped envelopes started a handler, so `spawned` is still 0, and the drop
  // from before the start remains in the total.
  EXPECT_EQ(gateway_->counters(),
            (GatewayCounters::Snapshot{
                .dropped_malformed = 2, .dropped_no_handler = 2, .dropped_before_start = 1}));

  MessageEnvelope start_unknown;
  start_unknown.mutable_start_zelk_request()->set_zelk_id("no-such-id");
  route(request("p", ping));
  route(request("p", ping));  // the same id twice: both answered
  route(request("k", known));
  route(request("u", unknown));
  route(request("s", start_unknown));  // refused by its handler: answered with the error
  // Five replies: two for "p" and one each for "k", "u" and "s".
  ASSERT_TRUE(replies_reach(5));
  // The counters are read as soon as the fifth reply is in, so a refusal has to be counted before
  // its reply is published. A refused request counts as spawned too. Only "s" is a refusal; "u"
  // asks for an unknown id as well, but getting one is answered with an empty response and not
  // with an error.
  EXPECT_EQ(gateway_->counters(), (GatewayCounters::Snapshot{.spawned = 5,
                                                             .refused = 1,
                                                             .dropped_malformed = 2,
                                                             .dropped_no_handler = 2,
                                                             .dropped_before_start = 1}));
  // Handlers run concurrently and may finish in any order, so replies are matched by message id
  // and never by position.
  std::map<std::string, int> ids;
  for (const auto& e : replies_->envelopes()) {
    ++ids[e.header().message_id()];
    if (e.header().message_id() == "p") EXPECT_TRUE(e.has_host_ping());
    if (e.header().message_id() == "k") {
      ASSERT_TRUE(e.has_get_zelk_response());
      EXPECT_EQ(e.get_zelk_response().zelk().zelk_id(), id);
    }
    if (e.header().message_id() == "u") {
      ASSERT_TRUE(e.has_get_zelk_response());
      EXPECT_FALSE(e.get_zelk_response().has_zelk());
    }
    if (e.header().message_id() == "s") {
      ASSERT_TRUE(e.has_zelk_error_response());
      EXPECT_EQ(e.zelk_error_response().code(), "ZELK_NOT_FOUND");
    }
  }
  EXPECT_EQ(ids, (std::map<std::string, int>{{"p", 2}, {"k", 1}, {"u", 1}, {"s", 1}}));
}

// The BLOB and statistics requests through the gateway, in order: each row's request, then the
// reply (a check on it) or the error code the gateway answers.
TEST_F(GatewayTest, BlobAndStatisticsRequestsAnswerThroughTheGateway) {
  rt_.block_on(gateway_->start());
  const std::string started = add_blob("started");
  const std::string idle = add_blob("idle");
  auto get = [](std::string id) {
    MessageEnvelope e;
    e.mutable_get_zelk_request()->set_zelk_id(std::move(id));
    return e;
  };
  auto start = [](std::string id) {
    MessageEnvelope e;
    e.mutable_start_zelk_request()->set_zelk_id(std::move(id));
    return e;
  };
  auto remove = [](std::string id) {
    MessageEnvelope e;
    e.mutable_remove_zelk_request()->set_zelk_id(std::move(id));
    return e;
  };
  auto active = [] {
    MessageEnvelope e;
    e.mutable_stats_active_request();
    return e;
  };
  auto toggle = [](bool on) {
    MessageEnvelope e;
    e.mutable_stats_toggle_request()->set_toggle(on);
    return e;
  };
  auto export_ = [](bool on) {
    MessageEnvelope e;
    e.mutable_stats_export_request()->set_toggle(on);
    return e;
  };
  using Check = std::function<bool(const MessageEnvelope&)>;
  // A row carries either an expected error code or a check. The check is only called when the code
  // is empty, so a row must not leave out both.
  struct Case {
    std::string name;
    MessageEnvelope contents;
    std::string code;  // the ZelkErrorResponse's code; empty when the check applies
    Check check = nullptr;
  };
  // The rows build on one another, so their order matters. The started BLOB can be neither started
  // again nor removed. Once the idle one is removed, getting it finds nothing, yet removing it a
  // second time still succeeds. The statistics have to be switched on before an export is
  // accepted; a second export answers the full 30000 ms again, and switching off what is already
  // off is an error.
  const std::vector<Case> cases = {
      {"get", get(idle), "",
       [&](const MessageEnvelope& e) {
         return e.get_zelk_response().zelk().zelk_id() == idle &&
                e.get_zelk_response().zelk().name() == "idle";
       }},
      {"get unknown id", get("no-such-id"), "",
       [](const MessageEnvelope& e) {
         return e.has_get_zelk_response() && !e.get_zelk_response().has_zelk();
       }},
      {"get by name", get("idle"), "",
       [](const MessageEnvelope& e) {
         return e.has_get_zelk_response() && !e.get_zelk_response().has_zelk();
       }},
      {"start", start(started), "",
       [&](const MessageEnvelope& e) {
         return e.start_zelk_response().zelk().zelk_id() == started &&
                e.start_zelk_response().zelk().status() == "Started";
       }},
      {"start unknown id", start("no-such-id"), "ZELK_NOT_FOUND"},
      {"start while started", start(started), "SCHEDULER_ERROR"},
      {"remove while started", remove(started), "ZELK_OPERATION_NOT_ALLOWED"},
      {"remove", remove(idle), "",
       [](const MessageEnvelope& e) { return e.has_remove_zelk_response(); }},
      {"get removed", get(idle), "",
       [](const MessageEnvelope& e) { return !e.get_zelk_response().has_zelk(); }},
      {"remove unknown id", remove(idle), "",
       [](const MessageEnvelope& e) { return e.has_remove_zelk_response(); }},
      {"active while off", active(), "",
       [](const MessageEnvelope& e) {
         return e.has_stats_active_response() && !e.stats_active_response().active();
       }},
      {"toggle off while off", toggle(false), "STATS_MANAGER_TASK_STATE"},
      {"export while off", export_(true), "STATS_MANAGER_NOT_ACTIVE"},
      {"toggle on", toggle(true), "",
       [](const MessageEnvelope& e) { return e.stats_toggle_response().active(); }},
      {"active while on", active(), "",
       [](const MessageEnvelope& e) { return e.stats_active_response().active(); }},
      {"export on", export_(true), "",
       [](const MessageEnvelope& e) { return e.stats_export_response().lifetime_ms() == 30000; }},
      {"export renewed", export_(true), "",
       [](const MessageEnvelope& e) { return e.stats_export_response().lifetime_ms() == 30000; }},
      {"export off", export_(false), "",
       [](const MessageEnvelope& e) {
         return e.has_stats_export_response() && !e.stats_export_response().has_lifetime_ms();
       }},
      {"export off again", export_(false), "STATS_MANAGER_TASK_STATE"},
      {"toggle off", toggle(false), "",
       [](const MessageEnvelope& e) {
         return e.has_stats_toggle_response() && !e.stats_toggle_response().active();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Waits for the reply before the next row is sent. Routed all at once, the handlers would run
    // side by side and the rows could not rely on each other's effect.
    const auto reply = ask(c.contents);
    if (!c.code.empty()) {
      ASSERT_TRUE(reply.has_zelk_error_response());
      EXPECT_EQ(reply.zelk_error_response().code(), c.code);
      continue;
    }
    // Checked first so that an unexpected refusal is reported with its code instead of as a failed
    // check.
    ASSERT_FALSE(reply.has_zelk_error_response()) << reply.zelk_error_response().code();
    EXPECT_TRUE(c.check(reply)) << reply.DebugString();
  }
  // The refused start and removal left the started BLOB as it was.
  const auto after = ask(get(started));
  EXPECT_EQ(after.get_zelk_response().zelk().status(), "Started");
}

// Keeps the replies it is given, as a link that has not written them yet does, until released.
class HeldReplies : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return 1024; }
  std::string subscriber_id() const override { return "held_replies"; }
  std::vector<MessageKind> message_kinds() const override {
    return {MessageKind::WebSocketMessageHandlerResponse};
  }
  // The message is stored whole and its envelope is not taken out, so whatever it holds of the
  // request's place in flight stays held with it.
  awaitable<message_bus::MessageBusAck> handle_message(Message message) override {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(message));
    co_return message_bus::MessageBusAck::Ok;
  }
  // Tests wait on this count before they release, since replies arrive from the runtime's threads.
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Lets go of the oldest `n`, as the link does once it has written them (or dropped them).
  void release(std::size_t n) {
    std::lock_guard lock(mutex_);
    // Erasing destroys the messages, and that is what gives their places back. `n` must not exceed
    // the number held, or the range runs past the end of the vector.
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Message> held_;
};

// A request counts against the limit from its routing until its reply is gone from the bus, not
// only while its handler runs: the gateway has room again only once the link lets go of a reply.
TEST_F(GatewayTest, RequestsInFlightCountUntilTheLinkLetsGoOfTheirReplies) {
  auto held = std::make_shared<HeldReplies>();
  rt_.block_on(bus_->attach_subscriber(held));
  // With a limit of three, the three pings below fill the gateway exactly.
  make_gateway({.blobs = blobs_, .stats = stats_}, {.max_in_flight = 3});
  rt_.block_on(gateway_->start());
  EXPECT_TRUE(has_room());
  MessageEnvelope ping;
  ping.mutable_host_ping();
  for (const char* id : {"p1", "p2", "p3"}) route(request(id, ping));
  ASSERT_TRUE(rt_.block_on(eventually([&] { return held->held() == 3; }, 20s)));
  // The handlers have ended: only the replies hold the places.
  ASSERT_TRUE(rt_.block_on(eventually([&] { return replies_->envelopes().size() == 3; }, 20s)));
  EXPECT_EQ(gateway_->in_flight().requests, 3u);
  EXPECT_GT(gateway_->in_flight().bytes, 0u);
  // Room means being under the limit, so 3 requests against a limit of 3 leave none.
  EXPECT_FALSE(has_room());
  held->release(1);
  // Two of three places are now taken, which is enough for `room()` to complete. The count is
  // polled because the release and the last use of a reply elsewhere need not coincide.
  EXPECT_TRUE(rt_.block_on(eventually([&] { return gateway_->in_flight().requests == 2; }, 20s)));
  EXPECT_TRUE(has_room());
  held->release(2);
  // An empty snapshot means that the bytes have gone back to 0 together with the requests.
  EXPECT_TRUE(
      rt_.block_on(eventually([&] { return gateway_->in_flight() == InFlightSnapshot{}; }, 20s)));
  rt_.block_on(bus_->detach_subscriber(*held));
}

// The bytes count as well: one large request and its reply fill a budget that counts no number,
// and the gateway takes nothing more until that reply is gone.
TEST_F(GatewayTest, ALargeReplyFillsTheByteBudgetUntilItIsGone) {
  auto held = std::make_shared<HeldReplies>();
  rt_.block_on(bus_->attach_subscriber(held));
  constexpr std::size_t kBudget = 1 << 20;
  // The limit on the number is set far above the single request sent, so only the bytes can be
  // what closes the gateway.
  make_gateway({.blobs = blobs_, .stats = stats_},
               {.max_in_flight = 1000, .max_held_bytes = kBudget});
  rt_.block_on(gateway_->start());
  // Refused with the id in its text: the reply is about as large as the request.
  MessageEnvelope start;
  // The budget is 1048576 bytes, so the id takes 786432. The BLOB is unknown and the refusal
  // repeats the id in its text, so request and reply together hold at least 1572864 bytes, one and
  // a half times the budget.
  start.mutable_start_zelk_request()->set_zelk_id(std::string(kBudget * 3 / 4, 'z'));
  route(request("large", start));
  ASSERT_TRUE(rt_.block_on(eventually([&] { return held->held() == 1; }, 20s)));
  EXPECT_EQ(gateway_->in_flight().requests, 1u);
  // The held bytes may exceed the budget because the limit is tested before a request is taken,
  // when the size of its reply is not yet known. `route` itself accepts any envelope.
  EXPECT_GE(gateway_->in_flight().bytes, kBudget * 3 / 2);
  EXPECT_FALSE(has_room());
  held->release(1);
  EXPECT_TRUE(
      rt_.block_on(eventually([&] { return gateway_->in_flight() == InFlightSnapshot{}; }, 20s)));
  EXPECT_TRUE(has_room());
  rt_.block_on(bus_->detach_subscriber(*held));
}

// Lines that show a text the gateway sent: each shows it escaped, as `escaped`, and no captured
// line holds a raw line break or escape character.
void expect_shown_escaped(const common::log::CaptureSink& log, const std::string& line) {
  EXPECT_TRUE(log.contains(line)) << line;
  // Looks at every captured line and not just the expected one, so a raw copy of the text logged
  // elsewhere on the way is caught too.
  for (const auto& captured : log.lines()) {
    EXPECT_EQ(captured.message.find_first_of("\n\r\x1b"), std::string::npos)
        << captured.target << ": " << captured.message;
  }
}

// A zelk id is the gateway's text as it was sent, so it cannot be trusted to stay on its line.
TEST_F(GatewayTest, ZelkIdsFromTheGatewayAreLoggedEscaped) {
  rt_.block_on(gateway_->start());
  // Holds a line feed, a carriage return and an escape character. The hexadecimal escape ends at
  // the bracket, which is not a hexadecimal digit, so the characters after it stay ordinary text.
  const std::string id = "z\nzelkd forged line\r\x1b[0m";
  // The same text as it should appear in the log: each control character becomes a visible
  // sequence starting with a backslash, and everything else is unchanged.
  const std::string escaped = "z\\nzelkd forged line\\r\\x1b[0m";
  MessageEnvelope get, start, stop;
  get.mutable_get_zelk_request()->set_zelk_id(id);
  start.mutable_start_zelk_request()->set_zelk_id(id);
  stop.mutable_stop_zelk_request()->set_zelk_id(id);
  struct Case {
    MessageEnvelope contents;
    std::string line;
  };
  const std::vector<Case> cases = {
      {get, "Zelk with ID: " + escaped + " was not found."},
      {start, "Unable to start BLOB: " + escaped + ". Missing from index."},
      {stop, "Unable to stop BLOB: " + escaped + ". Missing from index."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Cleared for each row, so the expected line has to come from this request and not from an
    // earlier one with the same id.
    log_.clear();
    (void)ask(c.contents);
    expect_shown_escaped(log_, c.line);
  }
}

// Three starts that cannot finish are cut off by `stop`. What is checked is that aborted handlers
// leave no trace except having been spawned: no reply, no refusal and no place still taken.
TEST_F(GatewayTest, StopAbortsRunningHandlersWithoutReplies) {
  loader_->hold = true;  // every start waits for a launch that never reports
  rt_.block_on(gateway_->start());
  for (const char* name : {"a", "b", "c"}) {
    MessageEnvelope start;
    start.mutable_start_zelk_request()->set_zelk_id(add_blob(name));
    // Returns although the start will wait, because `route` only launches the handler. Were it to
    // wait for the handler, this loop would hang on its first round.
    route(request(name, start));
  }
  rt_.block_on(gateway_->stop());
  // All three tasks are still in the join set when it is taken out, as none of them could end by
  // itself.
  EXPECT_TRUE(log_.contains("Shutting down the web socket message gateway's join set: 3 tasks."));
  MessageEnvelope ping;
  ping.mutable_host_ping();
  // `stop` took the join set away, so the gateway is back in the state from before `start`: the
  // request is dropped with the same log line and raises the same counter.
  route(request("after-stop", ping));
  EXPECT_TRUE(log_.contains(
      "Dropping incoming web socket message: The message gateway has not been started."));
  EXPECT_TRUE(replies_->envelopes().empty());
  // The aborted handlers neither answered nor refused, and gave their places back.
  EXPECT_EQ(gateway_->counters(),
            (GatewayCounters::Snapshot{.spawned = 3, .dropped_before_start = 1}));
  EXPECT_EQ(gateway_->in_flight(), InFlightSnapshot{});
}

// Subscription events as the web-socket publisher would take them off the bus.
class Events : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return 1024; }
  std::string subscriber_id() const override { return "events"; }
  std::vector<MessageKind> message_kinds() const override {
    return {MessageKind::SysGraphSubscriptionEvent};
  }
  awaitable<message_bus::MessageBusAck> handle_message(Message message) override {
    // An event is expected to carry an envelope, so the result is dereferenced directly. Unlike
    // the replies, it is built as it comes, with no origin added, and before the lock is taken.
    auto envelope = std::move(*message.take_envelope()).build();
    std::lock_guard lock(mutex_);
    ++counts_[envelope.sys_graph_subscription_event().ticket()];
    co_return message_bus::MessageBusAck::Ok;
  }
  // Uses `find`, because the subscript operator would insert an entry and is not available in a
  // const method. A ticket without events yields 0, so a test can poll it from the start.
  std::size_t count(const std::string& ticket) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(ticket);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> counts_;
};

// The system-graph handlers on a real bus, workers manager and system graph of this host.
class SysGraphHandlersTest : public ::testing::Test {
 protected:
  // The bus and the workers manager run as tasks under `tasks_`, which the destructor waits for.
  // The system-graph manager is itself a bus subscriber and is attached here beside the two
  // collectors.
  SysGraphHandlersTest() {
    common::sync::spawn(rt_.executor(), message_bus::spawn_message_bus(tasks_.handle(), bus_));
    common::sync::spawn(rt_.executor(), workers::spawn_workers_manager(tasks_.handle(), workers_));
    rt_.block_on([this]() -> awaitable<void> {
      co_await bus_->attach_subscriber(manager_);
      co_await bus_->attach_subscriber(events_);
      co_await bus_->attach_subscriber(replies_);
    }());
  }
  ~SysGraphHandlersTest() override {
    rt_.block_on([this]() -> awaitable<void> {
      // Most tests call the handlers directly and have no gateway; only the routing test makes
      // one.
      if (gateway_) co_await gateway_->stop();
      gateway_.reset();
      // The subscription workers publish on the bus and go on until they are killed or their
      // lifetime ends, so they are ended before the manager is detached and the bus released.
      // After that the wait for the remaining tasks can complete.
      co_await manager_->kill_all_subscription_workers();
      co_await bus_->detach_subscriber(*manager_);
      manager_.reset();
      bus_.reset();
      EXPECT_TRUE(co_await tasks_.wait());
    }());
  }

  // Runs one handler without a gateway. The handler belongs to this call, so it lives until
  // `block_on` has finished its coroutine.
  HandlerOutcome exec(std::unique_ptr<WebSocketMessageHandler> handler, MessageEnvelope contents) {
    return rt_.block_on(handler->exec(std::move(contents)));
  }
  // An outcome has three forms: an error, a success without a reply, and a success with a reply
  // builder. Only the last gives an envelope; an error is recorded as a failure, and both others
  // return an empty one. The builder is moved out of the outcome, so this may be called once for
  // each.
  static MessageEnvelope built(HandlerOutcome& outcome) {
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().debug());
    if (!outcome || !*outcome) return {};
    return std::move(**outcome).origin("h").build();
  }
  // Returns the ticket of a new subscription, or an empty string if there was none, which the
  // callers check for.
  std::string subscribe(std::string query, bool until_killed) {
    MessageEnvelope request;
    request.mutable_sys_graph_subscribe_request()->set_query(std::move(query));
    request.mutable_sys_graph_subscribe_request()->set_until_killed(until_killed);
    auto outcome = exec(std::make_unique<SysGraphSubscribeMessageHandler>(manager_), request);
    return built(outcome).sys_graph_subscribe_response().ticket();
  }

  common::log::CaptureSink log_;
  common::sync::Runtime rt_{common::sync::RuntimeOptions{.worker_threads = 2}};
  common::sync::TaskManager tasks_{rt_.executor(), 10s};
  std::shared_ptr<message_bus::MessageBus> bus_ =
      std::make_shared<message_bus::MessageBus>(rt_.executor(), tasks_.handle(), 1024);
  std::shared_ptr<workers::WorkersManager> workers_ = std::make_shared<workers::WorkersManager>(
      rt_.executor(), workers::WorkersManagerOptions{.kill_timeout = 5s});
  // The limit of three workers is what the test of the cap fills before it tries a fourth.
  std::shared_ptr<sys_graph::SysGraphManager> manager_ =
      std::make_shared<sys_graph::SysGraphManager>(
          bus_, workers_, sys_graph::SysGraphManagerOptions{.max_workers = 3});
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
  std::unique_ptr<WebSocketMessageGateway> gateway_;
};

// A query that fails to parse or validate is not a refusal by the handler. The outcome is still a
// success, and the errors travel inside the result under "error", in the place where "data" would
// be.
TEST_F(SysGraphHandlersTest, ExecAnswersDataOrTheErrorEntry) {
  struct Case {
    std::string query;
    std::string key;  // the one key of the result
  };
  const std::vector<Case> cases = {
      {"{ load_average { one five fifteen } }", "data"},
      {"{ meminfo { mem_total } host { page_size } }", "data"},
      {"{ load_average { one }", "error"},  // does not parse
      {"{ no_such_root { x } }", "error"},  // does not validate
      {"mutation { load_average { one } }", "error"},
      {"", "error"},
  };
  for (const auto& c : cases) {
    log_.clear();
    MessageEnvelope request;
    request.mutable_sys_graph_exec_request()->set_query(c.query);
    auto outcome = exec(std::make_unique<SysGraphExecMessageHandler>(manager_), request);
    const auto reply = built(outcome);
    ASSERT_TRUE(reply.has_sys_graph_exec_response()) << c.query;
    const auto& fields = reply.sys_graph_exec_response().result().fields();
    // One key exactly, so a result never carries data and errors side by side for these queries.
    ASSERT_EQ(fields.size(), 1u) << c.query;
    ASSERT_TRUE(fields.contains(c.key)) << c.query;
    EXPECT_TRUE(log_.contains("Spawned a sys graph exec message handler.")) << c.query;
    if (c.key == "error") {
      // The errors are a list with at least one entry, even for the empty query, and the handler
      // logs them as well.
      EXPECT_TRUE(fields.at("error").has_list_value()) << c.query;
      EXPECT_GT(fields.at("error").list_value().values_size(), 0) << c.query;
      EXPECT_TRUE(log_.contains("Failed to execute GraphQL statement. Received errors: "))
          << c.query;
    }
  }
  // The numbers are the host's own: the load averages are never negative, the memory never zero.
  MessageEnvelope request;
  request.mutable_sys_graph_exec_request()->set_query(
      "{ load_average { one } meminfo { mem_total } }");
  auto outcome = exec(std::make_unique<SysGraphExecMessageHandler>(manager_), request);
  // Copied, because `built` returns a temporary that is gone after this statement. `roots` below
  // may refer into the copy.
  const auto data = built(outcome).sys_graph_exec_response().result().fields().at("data");
  const auto& roots = data.struct_value().fields();
  EXPECT_GE(roots.at("load_average").struct_value().fields().at("one").number_value(), 0.0);
  EXPECT_GT(roots.at("meminfo").struct_value().fields().at("mem_total").number_value(), 0.0);
}

// An exec reply keeps what its answer takes of the graph's budget, its bytes, until the reply
// itself goes: replies waiting for the link count against the answers in flight.
TEST_F(SysGraphHandlersTest, ExecRepliesHoldTheirAnswersBytesUntilTheyGo) {
  // The budget is reached through the manager's test peer and kept by reference, so each `held()`
  // below reads the current figure.
  const graphql::AnswerBudget& budget =
      sys_graph::SysGraphManagerTestPeer::graph(*manager_).schema().query_answers();
  MessageEnvelope request;
  request.mutable_sys_graph_exec_request()->set_query(
      "{ meminfo { mem_total mem_free } host { page_size } }");
  auto first = exec(std::make_unique<SysGraphExecMessageHandler>(manager_), request);
  ASSERT_TRUE(first && *first);
  const std::size_t one = budget.held();
  EXPECT_GT(one, 0u);
  auto second = exec(std::make_unique<SysGraphExecMessageHandler>(manager_), request);
  ASSERT_TRUE(second && *second);
  // The same query costs the same although the memory figures may have changed in between: numbers
  // in a protobuf Struct are doubles, which are encoded in eight bytes whatever their value.
  EXPECT_EQ(budget.held(), 2 * one);
  // Built, as the link's publisher does once it writes it, the first lets go. Until then it held
  // its bytes twice: as encoded, and for the frame the link copies them into.
  const auto reply = built(first);
  // If the response encodes to 100 bytes, `one` is 200, and the held bytes go from 200 to 400 with
  // the second answer, back to 200 once the first is built, and to 0 at the end.
  EXPECT_EQ(2 * reply.sys_graph_exec_response().ByteSizeLong(), one);
  EXPECT_EQ(budget.held(), one);
  // Overwriting the outcome destroys a reply that was never built, which has to give its bytes
  // back just as building does.
  second = HandlerOutcome();
  EXPECT_EQ(budget.held(), 0u);
}

// Takes two subscriptions through their whole life: one with a lifetime that a refresh renews, and
// one that lasts until it is killed. An unknown ticket goes along to show that it is answered like
// any other.
TEST_F(SysGraphHandlersTest, SubscribeRefreshAndUnsubscribe) {
  const std::string query = "subscription { host(interval_ms: 50) { page_size } }";
  const std::string timed = subscribe(query, false);
  const std::string endless = subscribe(query, true);
  ASSERT_FALSE(timed.empty());
  ASSERT_FALSE(endless.empty());
  EXPECT_NE(timed, endless);
  // Each worker publishes its events itself, under its ticket.
  EXPECT_TRUE(rt_.block_on(eventually([&] { return events_->count(timed) >= 2; }, 20s)));
  EXPECT_TRUE(rt_.block_on(eventually([&] { return events_->count(endless) >= 2; }, 20s)));

  struct Refresh {
    std::string ticket;
    std::optional<std::uint64_t> lifetime_ms;
  };
  // The endless worker and the unknown ticket both answer without a lifetime, so the reply alone
  // does not tell a caller which of the two it has met.
  const std::vector<Refresh> refreshes = {
      {timed, 60000}, {endless, std::nullopt}, {"no-such-ticket", std::nullopt}};
  for (const auto& r : refreshes) {
    MessageEnvelope request;
    request.mutable_sys_graph_refresh_request()->set_ticket(r.ticket);
    auto outcome = exec(std::make_unique<SysGraphRefreshMessageHandler>(manager_), request);
    const auto reply = built(outcome);
    ASSERT_TRUE(reply.has_sys_graph_refresh_response()) << r.ticket;
    const auto& response = reply.sys_graph_refresh_response();
    EXPECT_EQ(response.has_lifetime_ms(), r.lifetime_ms.has_value()) << r.ticket;
    if (r.lifetime_ms) EXPECT_EQ(response.lifetime_ms(), *r.lifetime_ms) << r.ticket;
  }

  // Unsubscribing is answered in the same way whether or not the ticket exists. The last element
  // is spelled as a string because all members of such a list must have one type.
  for (const auto& ticket : {timed, endless, std::string("no-such-ticket")}) {
    MessageEnvelope request;
    request.mutable_sys_graph_unsubscribe_request()->set_ticket(ticket);
    auto outcome = exec(std::make_unique<SysGraphUnsubscribeMessageHandler>(manager_), request);
    EXPECT_TRUE(built(outcome).has_sys_graph_unsubscribe_response()) << ticket;
  }
  // Zero shows that the workers are really gone, which the replies alone do not tell.
  EXPECT_EQ(rt_.block_on(sys_graph::SysGraphManagerTestPeer::subscription_count(*manager_)), 0u);
  // A killed worker answers a refresh without a lifetime.
  MessageEnvelope request;
  request.mutable_sys_graph_refresh_request()->set_ticket(timed);
  auto outcome = exec(std::make_unique<SysGraphRefreshMessageHandler>(manager_), request);
  EXPECT_FALSE(built(outcome).sys_graph_refresh_response().has_lifetime_ms());
}

// Fills the manager's three slots, looks at the lifetime each answer gives, and then asks for one
// more. Lifetimes are given only to subscriptions that are not kept until killed.
TEST_F(SysGraphHandlersTest, SubscribeLifetimesAndTheCapOnWorkers) {
  struct Case {
    bool until_killed;
    std::optional<std::uint64_t> lifetime_ms;
  };
  const std::vector<Case> cases = {{false, 60000}, {true, std::nullopt}, {false, 60000}};
  const std::string query = "subscription { host(interval_ms: 1000) { page_size } }";
  for (const auto& c : cases) {
    MessageEnvelope request;
    request.mutable_sys_graph_subscribe_request()->set_query(query);
    request.mutable_sys_graph_subscribe_request()->set_until_killed(c.until_killed);
    auto outcome = exec(std::make_unique<SysGraphSubscribeMessageHandler>(manager_), request);
    // Copied out of the temporary envelope, as it is read over several statements.
    const auto response = built(outcome).sys_graph_subscribe_response();
    EXPECT_FALSE(response.ticket().empty());
    EXPECT_EQ(response.has_lifetime_ms(), c.lifetime_ms.has_value());
    if (c.lifetime_ms) EXPECT_EQ(response.lifetime_ms(), *c.lifetime_ms);
  }
  // The fourth worker is one too many for this manager.
  MessageEnvelope request;
  request.mutable_sys_graph_subscribe_request()->set_query(query);
  auto refused = exec(std::make_unique<SysGraphSubscribeMessageHandler>(manager_), request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "SYS_GRAPH_MANAGER_SPAWN_WORKER");
  // Only the start of the text is fixed; what follows is the workers' own reason.
  EXPECT_TRUE(refused.error().message().starts_with("Failed To Spawn Subscription Worker: "))
      << refused.error().message();
  // The link's end frees every slot.
  rt_.block_on(manager_->kill_all_subscription_workers());
  EXPECT_EQ(rt_.block_on(sys_graph::SysGraphManagerTestPeer::subscription_count(*manager_)), 0u);
  // A new subscription succeeds again, so killing the workers frees their slots and does not
  // merely end them.
  EXPECT_FALSE(subscribe(query, false).empty());
}

// Tickets of refreshes and unsubscribes are the gateway's text as it was sent.
TEST_F(SysGraphHandlersTest, TicketsFromTheGatewayAreLoggedEscaped) {
  const std::string ticket = "t\nzelkd forged line\x1b[0m";
  const std::string escaped = "t\\nzelkd forged line\\x1b[0m";
  log_.clear();
  MessageEnvelope refresh;
  refresh.mutable_sys_graph_refresh_request()->set_ticket(ticket);
  auto refreshed = exec(std::make_unique<SysGraphRefreshMessageHandler>(manager_), refresh);
  EXPECT_TRUE(built(refreshed).has_sys_graph_refresh_response());
  MessageEnvelope unsubscribe;
  unsubscribe.mutable_sys_graph_unsubscribe_request()->set_ticket(ticket);
  auto unsubscribed =
      exec(std::make_unique<SysGraphUnsubscribeMessageHandler>(manager_), unsubscribe);
  EXPECT_TRUE(built(unsubscribed).has_sys_graph_unsubscribe_response());
  // The capture was cleared once, before both requests, so the lines of the refresh and of the
  // unsubscribe are looked for in the same log.
  for (const std::string& line :
       {"Refreshing sys graph subscription worker: " + escaped,
        "The sys graph subscription worker: " + escaped + " was not found.",
        "Killing sys graph subscription worker: " + escaped}) {
    expect_shown_escaped(log_, line);
  }
}

// Here the handlers have a real manager, unlike in the check over all handlers, so the
// subscription count at the end can show that a refused subscribe did not reach it.
TEST_F(SysGraphHandlersTest, HandlersRefuseContentsThatAreNotTheirs) {
  MessageEnvelope wrong;
  wrong.mutable_host_ping();
  struct Case {
    std::unique_ptr<WebSocketMessageHandler> handler;
    std::string code;
    std::string line;
  };
  // Filled with `push_back` because a handler is held by a `unique_ptr`, and the elements of an
  // initializer list can only be copied.
  std::vector<Case> cases;
  cases.push_back({std::make_unique<SysGraphExecMessageHandler>(manager_),
                   "SYS_GRAPH_EXEC_INVALID_MESSAGE_CONTENTS",
                   "Exiting sys graph exec message handler. Invalid message contents: "});
  cases.push_back({std::make_unique<SysGraphSubscribeMessageHandler>(manager_),
                   "SYS_GRAPH_SUBSCRIBE_INVALID_MESSAGE_CONTENTS",
                   "Exiting sys graph subscribe message handler. Invalid message contents: "});
  cases.push_back({std::make_unique<SysGraphRefreshMessageHandler>(manager_),
                   "SYS_GRAPH_REFRESH_INVALID_MESSAGE_CONTENTS",
                   "Exiting sys graph refresh message handler. Invalid message contents: "});
  cases.push_back({std::make_unique<SysGraphUnsubscribeMessageHandler>(manager_),
                   "SYS_GRAPH_UNSUBSCRIBE_INVALID_MESSAGE_CONTENTS",
                   "Exiting sys graph unsubscribe message handler. Invalid message contents: "});
  for (auto& c : cases) {
    log_.clear();
    // The handler is moved out of the row, so each row can be run once; this is also why the loop
    // variable is not const.
    auto outcome = exec(std::move(c.handler), wrong);
    ASSERT_FALSE(outcome) << c.code;
    EXPECT_EQ(outcome.error().code(), c.code);
    EXPECT_EQ(outcome.error().message(), "Invalid Message Contents.");
    // The row holds only the beginning of the line; the dump of the envelope follows it in the
    // log.
    EXPECT_TRUE(log_.contains(c.line)) << c.code;
  }
  EXPECT_EQ(rt_.block_on(sys_graph::SysGraphManagerTestPeer::subscription_count(*manager_)), 0u);
}

// Sends a query and a subscription through a gateway that has only the system-graph component,
// then uses the ticket from the reply to find the subscription's events on the bus.
TEST_F(SysGraphHandlersTest, GatewayRoutesTheFourRequestsToTheirHandlers) {
  gateway_ = std::make_unique<WebSocketMessageGateway>(rt_.executor(), bus_,
                                                       GatewayComponents{.sys_graph = manager_});
  rt_.block_on(gateway_->start());
  MessageEnvelope query;
  query.mutable_sys_graph_exec_request()->set_query("{ load_average { one } }");
  MessageEnvelope sub;
  sub.mutable_sys_graph_subscribe_request()->set_query(
      "subscription { host(interval_ms: 50) { page_size } }");
  rt_.block_on(gateway_->route(request("q1", query)));
  rt_.block_on(gateway_->route(request("s1", sub)));
  ASSERT_TRUE(rt_.block_on(eventually([&] { return replies_->envelopes().size() >= 2; }, 20s)));
  std::string ticket;
  // The two replies may come in either order, so each is recognized by its message id, and one
  // that is not "q1" has to be "s1".
  for (const auto& e : replies_->envelopes()) {
    if (e.header().message_id() == "q1") {
      ASSERT_TRUE(e.has_sys_graph_exec_response());
      EXPECT_TRUE(e.sys_graph_exec_response().result().fields().contains("data"));
    } else {
      ASSERT_EQ(e.header().message_id(), "s1");
      ASSERT_TRUE(e.has_sys_graph_subscribe_response());
      ticket = e.sys_graph_subscribe_response().ticket();
    }
  }
  ASSERT_FALSE(ticket.empty());
  // The events do not pass through the gateway: the worker publishes them itself, under the ticket
  // just handed out.
  EXPECT_TRUE(rt_.block_on(eventually([&] { return events_->count(ticket) >= 1; }, 20s)));
}

// The install handlers over a real package service and workers manager. The installers never get
// past asking for the access token, so every install stays running until the test ends.
class InstallHandlersTest : public GatewayTest {
 protected:
  InstallHandlersTest() {
    // The source sleeps for an hour before it would answer, far longer than a test runs. An
    // installer is therefore stuck at its first step and its ticket stays taken.
    zlm::AccessTokenSource tokens = []() -> awaitable<std::optional<std::string>> {
      co_await common::sync::sleep(std::chrono::hours(1));
      co_return std::nullopt;
    };
    auto manager = std::make_shared<zlm::ZlmWorkersManager>(
        boost::urls::url("https://127.0.0.1:1/"), bus_, std::move(tokens), nullptr, workers_);
    service_ = std::make_shared<zlm::ZlmService>(std::move(manager));
    // Replaces the base fixture's gateway by one that knows only the install component. It too has
    // to be started by the test.
    make_gateway({.zlm = service_});
  }
  // Runs before the base destructor, so the installers are shut down while the runtime and the bus
  // are still there.
  ~InstallHandlersTest() override { rt_.block_on(workers_->shutdown()); }

  HandlerOutcome install(std::string query, std::optional<std::string> ticket) {
    MessageEnvelope contents;
    contents.mutable_install_zelk_request()->set_query(std::move(query));
    // The ticket is set only when there is one. An empty string is still set and reaches the
    // handler as an empty ticket, which is refused, whereas an absent one makes the service draw
    // its own.
    if (ticket) contents.mutable_install_zelk_request()->set_ticket(std::move(*ticket));
    return rt_.block_on(InstallZelkMessageHandler(service_).exec(std::move(contents)));
  }
  // Asks the workers manager itself, which shows whether an installer is really running whatever
  // the handler answered.
  bool has_installer(const std::string& ticket) {
    return rt_.block_on(
        workers::WorkersManagerTestPeer::has_worker(*workers_, zlm::installer_worker_id(ticket)));
  }

  std::shared_ptr<workers::WorkersManager> workers_ =
      std::make_shared<workers::WorkersManager>(rt_.executor());
  std::shared_ptr<zlm::ZlmService> service_;
};

// Runs the same query with different tickets. Row order matters, as "abc" can only be refused as
// taken after the row before it has started an install under it. The ticket of 65 characters is
// one over the limit.
TEST_F(InstallHandlersTest, InstallsAnswerTheirTicketOrWhyTheyWereRefused) {
  struct Case {
    std::string name;
    std::optional<std::string> ticket;
    // Empty: the answer is a ticket; otherwise the refusal's code.
    std::string error_code;
  };
  const std::vector<Case> cases = {
      {"drawn ticket", std::nullopt, ""},
      {"own ticket", "abc", ""},
      {"ticket of a running install", "abc", "SPAWN_INSTALLER"},
      {"ticket that is a path", "../x", "SPAWN_INSTALLER"},
      {"empty ticket", "", "SPAWN_INSTALLER"},
      {"ticket over 64 characters", std::string(65, 'a'), "SPAWN_INSTALLER"},
      {"second own ticket", "job-2_b", ""},
  };
  // A drawn ticket is "inst_" and twelve letters or digits, 17 characters in all.
  const std::regex drawn("inst_[A-Za-z0-9]{12}");
  std::set<std::string> answered;
  for (const auto& c : cases) {
    auto outcome = install("@acme/probe", c.ticket);
    if (!c.error_code.empty()) {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().code(), c.error_code) << c.name;
      // The text names the query but not the ticket or the reason, so it is the same for all four
      // refusals.
      EXPECT_EQ(outcome.error().message(), "Failed to spawn installer for query: @acme/probe.")
          << c.name;
      continue;
    }
    ASSERT_TRUE(outcome && *outcome) << c.name;
    // Without a gateway nobody has given the reply a message id, so it is set here along with the
    // origin.
    auto reply = std::move(**outcome).message_id("m").origin("h").build();
    ASSERT_TRUE(reply.has_install_zelk_response()) << c.name;
    const std::string ticket = reply.install_zelk_response().ticket();
    if (c.ticket) {
      EXPECT_EQ(ticket, *c.ticket) << c.name;
    } else {
      EXPECT_TRUE(std::regex_match(ticket, drawn)) << ticket;
    }
    EXPECT_TRUE(has_installer(ticket)) << c.name;
    answered.insert(ticket);
  }
  // The three accepted rows: the drawn ticket, "abc" and "job-2_b". A set is used, so a ticket
  // handed out twice would show as a smaller number.
  EXPECT_EQ(answered.size(), 3u);
  // Refused tickets left no installer behind.
  EXPECT_FALSE(has_installer("../x"));
  EXPECT_FALSE(has_installer(""));
}

// Installs under a known ticket through the gateway, then asks for the status of that ticket and
// of one that was never used.
TEST_F(InstallHandlersTest, TheGatewayRoutesInstallsAndAnswersTheirStatus) {
  rt_.block_on(gateway_->start());
  MessageEnvelope install_request;
  install_request.mutable_install_zelk_request()->set_query("@acme/probe");
  install_request.mutable_install_zelk_request()->set_ticket("t1");
  route(request("i", install_request));
  // The install has to be answered before its status is asked for. Handlers run concurrently, so a
  // status request sent right behind it could run first and find nothing.
  ASSERT_TRUE(replies_reach(1));
  ASSERT_TRUE(replies_->envelopes().front().has_install_zelk_response());

  struct Case {
    std::string id;
    std::string ticket;
    bool has_status;
  };
  const std::vector<Case> cases = {{"known", "t1", true}, {"unknown", "never-filed", false}};
  for (const auto& c : cases) {
    MessageEnvelope status;
    status.mutable_install_zelk_status_request()->set_ticket(c.ticket);
    route(request(c.id, status));
  }
  // One reply for the install and two for the status requests, three in all.
  ASSERT_TRUE(replies_reach(1 + cases.size()));
  for (const auto& c : cases) {
    bool seen = false;
    for (const auto& e : replies_->envelopes()) {
      if (e.header().message_id() != c.id) continue;
      seen = true;
      ASSERT_TRUE(e.has_install_zelk_status_response()) << c.id;
      // An unknown ticket is answered with a response that has no status, and not with an error.
      EXPECT_EQ(e.install_zelk_status_response().has_status(), c.has_status) << c.id;
      if (c.has_status) {
        // Pending, as the installer is still waiting for its access token.
        EXPECT_EQ(e.install_zelk_status_response().status().state_case(),
                  ::types::v1::InstallZelkStatus::kPendingState);
      }
    }
    // The checks above run only for a reply that was found, so without this a missing reply would
    // pass unnoticed.
    EXPECT_TRUE(seen) << c.id;
  }
}

}  // namespace
}  // namespace zelkd::core::transponder::gateway
