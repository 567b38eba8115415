#include "daemon/core/transponder/gateway/gateway.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <set>

#include "common/log/logger.hpp"
#include "common/objects/wire/wire.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/test_support.hpp"
#include "daemon/core/blobs/manager/error.hpp"
#include "daemon/core/transponder/gateway/handlers/install_zelk.hpp"

namespace zelkd::core::transponder::gateway {
namespace {

namespace v1 = ::messages::v1;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using common::protocol::MessageEnvelope;
using common::sync::testing::eventually;
using message_bus::Message;
using message_bus::MessageKind;
using H = MessageHandlerKind;

TEST(HandlerError, CodesAndMessages) {
  struct Case {
    WebSocketMessageHandlerError error;
    std::string code;
    std::string message;
  };
  const std::string invalid = "Invalid Message Contents.";
  const std::vector<Case> cases = {
      {WebSocketMessageHandlerError::unknown(), "UNKNOWN_ERROR",
       "The host encountered an unknown error."},
      {WebSocketMessageHandlerError::invalid_contents(H::DeleteHost),
       "DELETE_HOST_INVALID_MESSAGE_CONTENTS", invalid},
      {WebSocketMessageHandlerError::invalid_contents(H::GetZelk),
       "GET_ZELK_INVALID_MESSAGE_CONTENTS", invalid},
      {WebSocketMessageHandlerError::invalid_contents(H::HostPing),
       "HOST_PING_INVALID_MESSAGE_CONTENTS", invalid},
      {WebSocketMessageHandlerError::invalid_contents(H::StatsActive),
       "STATS_ACTIVE_INVALID_MESSAGE_CONTENTS", invalid},
      {WebSocketMessageHandlerError::invalid_contents(H::InstallZelkStatus),
       "INSTALL_ZELK_STATUS_INVALID_MESSAGE_CONTENTS", invalid},
      {WebSocketMessageHandlerError::invalid_contents(H::SysGraphRefresh),
       "SYS_GRAPH_REFRESH_INVALID_MESSAGE_CONTENTS", invalid},
      {WebSocketMessageHandlerError::component(blobs::manager::BlobsManagerError::blob_not_found("z1")),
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
  for (int h = 0; h <= static_cast<int>(H::SysGraphRefresh); ++h) {
    codes.insert(WebSocketMessageHandlerError::invalid_contents(static_cast<H>(h)).code());
  }
  EXPECT_EQ(codes.size(), 16u);
}

// Collects the replies the gateway publishes.
class Replies : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return 64; }
  std::string subscriber_id() const override { return "replies"; }
  std::vector<MessageKind> message_kinds() const override {
    return {MessageKind::WebSocketMessageHandlerResponse};
  }
  awaitable<message_bus::MessageBusAck> handle_message(Message message) override {
    auto builder = message.take_envelope();
    std::lock_guard lock(mutex_);
    if (builder) envelopes_.push_back(std::move(*builder).origin("h").build());
    co_return message_bus::MessageBusAck::Ok;
  }
  std::vector<MessageEnvelope> envelopes() const {
    std::lock_guard lock(mutex_);
    return envelopes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MessageEnvelope> envelopes_;
};

class FixedStatuses : public InstallStatusSource {
 public:
  awaitable<std::optional<common::objects::install_zelk::InstallZelkStatus>> install_status(
      std::string ticket) override {
    if (ticket != "known") co_return std::nullopt;
    co_return common::objects::install_zelk::InstallZelkStatus(
        common::objects::install_zelk::InstallZelkState{},
        std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  }
};

// A handler that never ends by itself, to see `stop` abort it.
class Endless : public WebSocketMessageHandler {
 public:
  awaitable<HandlerOutcome> exec(MessageEnvelope) override {
    co_await common::sync::sleep(std::chrono::hours(1));
    co_return common::protocol::envelope_builder(v1::HostPing{});
  }
};

MessageEnvelope request(std::string id, MessageEnvelope contents) {
  contents.mutable_header()->set_version(1);
  contents.mutable_header()->set_message_id(std::move(id));
  return contents;
}

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest() {
    rt_.block_on([this]() -> awaitable<void> { co_await bus_->attach_subscriber(replies_); }());
    common::sync::spawn(rt_.executor(), message_bus::spawn_message_bus(manager_.handle(), bus_));
    GatewayComponents components;
    components.install_status = std::make_shared<FixedStatuses>();
    components.more[MessageEnvelope::kSysGraphExecRequest] = [] { return std::make_unique<Endless>(); };
    gateway_ = std::make_unique<WebSocketMessageGateway>(rt_.executor(), bus_, std::move(components));
  }
  ~GatewayTest() override {
    rt_.block_on([this]() -> awaitable<void> {
      co_await gateway_->stop();
      gateway_.reset();
      bus_.reset();
      co_await manager_.wait();
    }());
  }
  void route(MessageEnvelope e) { rt_.block_on(gateway_->route(std::move(e))); }
  bool replies_reach(std::size_t n) {
    return rt_.block_on(eventually([&] { return replies_->envelopes().size() >= n; }, 20s));
  }

  common::log::CaptureSink log_;
  common::sync::Runtime rt_{common::sync::RuntimeOptions{.worker_threads = 2}};
  common::sync::TaskManager manager_{rt_.executor(), 5s};
  std::shared_ptr<message_bus::MessageBus> bus_ =
      std::make_shared<message_bus::MessageBus>(rt_.executor(), manager_.handle(), 64);
  std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
  std::unique_ptr<WebSocketMessageGateway> gateway_;
};

TEST_F(GatewayTest, RepliesCarryTheRequestsMessageIdAndDropsAreLogged) {
  MessageEnvelope ping;
  ping.mutable_host_ping();
  MessageEnvelope known, unknown;
  known.mutable_install_zelk_status_request()->set_ticket("known");
  unknown.mutable_install_zelk_status_request()->set_ticket("unknown");
  MessageEnvelope paired;
  paired.mutable_paired_host();
  MessageEnvelope blob_request;
  blob_request.mutable_list_zelks_request();

  route(request("before-start", ping));
  EXPECT_TRUE(log_.contains(
      "Dropping incoming web socket message: The message gateway has not been started."));
  rt_.block_on(gateway_->start());

  struct Drop {
    MessageEnvelope envelope;
    std::string line;
  };
  MessageEnvelope headerless = ping;
  const std::vector<Drop> drops = {
      {headerless, "Its envelope contains no header."},
      {request("no-contents", MessageEnvelope{}), "Its envelope contains no contents."},
      {request("paired", paired), "It has no associated handler."},
      {request("no-blobs-component", blob_request), "It has no associated handler."},
  };
  for (const auto& d : drops) {
    log_.clear();
    route(d.envelope);
    EXPECT_TRUE(log_.contains("Dropping incoming web socket message: " + d.line)) << d.line;
  }

  route(request("p", ping));
  route(request("p", ping));  // the same id twice: both answered
  route(request("k", known));
  route(request("u", unknown));
  ASSERT_TRUE(replies_reach(4));
  std::map<std::string, int> ids;
  for (const auto& e : replies_->envelopes()) {
    ++ids[e.header().message_id()];
    if (e.header().message_id() == "p") EXPECT_TRUE(e.has_host_ping());
    if (e.header().message_id() == "k") {
      ASSERT_TRUE(e.has_install_zelk_status_response());
      EXPECT_TRUE(e.install_zelk_status_response().has_status());
    }
    if (e.header().message_id() == "u") {
      ASSERT_TRUE(e.has_install_zelk_status_response());
      EXPECT_FALSE(e.install_zelk_status_response().has_status());
    }
  }
  EXPECT_EQ(ids, (std::map<std::string, int>{{"p", 2}, {"k", 1}, {"u", 1}}));
}

TEST_F(GatewayTest, HandlersRefuseContentsThatAreNotTheirs) {
  MessageEnvelope wrong;
  wrong.mutable_paired_host();
  struct Case {
    std::unique_ptr<WebSocketMessageHandler> handler;
    std::string code;
  };
  std::vector<Case> cases;
  cases.push_back({make_host_ping_handler(), "HOST_PING_INVALID_MESSAGE_CONTENTS"});
  cases.push_back({make_install_zelk_status_handler(std::make_shared<FixedStatuses>()),
                   "INSTALL_ZELK_STATUS_INVALID_MESSAGE_CONTENTS"});
  cases.push_back({make_get_zelk_handler(nullptr), "GET_ZELK_INVALID_MESSAGE_CONTENTS"});
  cases.push_back({make_stats_active_handler(nullptr), "STATS_ACTIVE_INVALID_MESSAGE_CONTENTS"});
  cases.push_back({make_delete_host_handler(nullptr), "DELETE_HOST_INVALID_MESSAGE_CONTENTS"});
  cases.push_back({make_install_zelk_handler(nullptr), "INSTALL_ZELK_INVALID_MESSAGE_CONTENTS"});
  for (auto& c : cases) {
    auto outcome = rt_.block_on(c.handler->exec(wrong));
    ASSERT_FALSE(outcome) << c.code;
    EXPECT_EQ(outcome.error().code(), c.code);
    EXPECT_EQ(outcome.error().message(), "Invalid Message Contents.");
  }
  EXPECT_TRUE(log_.contains("Exiting host ping message handler. Invalid message contents: "));
}

TEST_F(GatewayTest, StopAbortsRunningHandlersWithoutReplies) {
  rt_.block_on(gateway_->start());
  MessageEnvelope exec;
  exec.mutable_sys_graph_exec_request()->set_query("{ x }");
  for (const char* id : {"a", "b", "c"}) route(request(id, exec));
  rt_.block_on(gateway_->stop());
  EXPECT_TRUE(log_.contains("Shutting down the web socket message gateway's join set: 3 tasks."));
  MessageEnvelope ping;
  ping.mutable_host_ping();
  route(request("after-stop", ping));
  EXPECT_TRUE(log_.contains(
      "Dropping incoming web socket message: The message gateway has not been started."));
  EXPECT_TRUE(replies_->envelopes().empty());
}

// The install handlers over a real package service and workers manager. The installers never get
// past asking for the access token, so every install stays running until the test ends.
class InstallHandlersTest : public GatewayTest {
 protected:
  InstallHandlersTest() {
    zlm::workers::installer::AccessTokenSource tokens =
        []() -> awaitable<std::optional<std::string>> {
      co_await common::sync::sleep(std::chrono::hours(1));
      co_return std::nullopt;
    };
    auto manager = std::make_shared<zlm::workers::manager::ZlmWorkersManager>(
        boost::urls::url("https://127.0.0.1:1/"), bus_, std::move(tokens), nullptr, workers_);
    service_ = std::make_shared<zlm::ZlmService>(bus_, std::move(manager));
    GatewayComponents components;
    add_install_handlers(components, service_);
    rt_.block_on(gateway_->stop());
    gateway_ = std::make_unique<WebSocketMessageGateway>(rt_.executor(), bus_, std::move(components));
  }
  ~InstallHandlersTest() override { rt_.block_on(workers_->shutdown()); }

  HandlerOutcome install(std::string query, std::optional<std::string> ticket) {
    MessageEnvelope contents;
    contents.mutable_install_zelk_request()->set_query(std::move(query));
    if (ticket) contents.mutable_install_zelk_request()->set_ticket(std::move(*ticket));
    return rt_.block_on(make_install_zelk_handler(service_)->exec(std::move(contents)));
  }
  bool has_installer(const std::string& ticket) {
    return rt_.block_on(workers_->has_worker(zlm::workers::manager::installer_worker_id(ticket)));
  }

  std::shared_ptr<workers::WorkersManager> workers_ =
      std::make_shared<workers::WorkersManager>(rt_.executor());
  std::shared_ptr<zlm::ZlmService> service_;
};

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
  const std::regex drawn("inst_[A-Za-z0-9]{12}");
  std::set<std::string> answered;
  for (const auto& c : cases) {
    auto outcome = install("@acme/probe", c.ticket);
    if (!c.error_code.empty()) {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().code(), c.error_code) << c.name;
      EXPECT_EQ(outcome.error().message(), "Failed to spawn installer for query: @acme/probe.")
          << c.name;
      continue;
    }
    ASSERT_TRUE(outcome && *outcome) << c.name;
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
  EXPECT_EQ(answered.size(), 3u);
  // Refused tickets left no installer behind.
  EXPECT_FALSE(has_installer("../x"));
  EXPECT_FALSE(has_installer(""));
}

TEST_F(InstallHandlersTest, TheGatewayRoutesInstallsAndAnswersTheirStatus) {
  rt_.block_on(gateway_->start());
  MessageEnvelope install_request;
  install_request.mutable_install_zelk_request()->set_query("@acme/probe");
  install_request.mutable_install_zelk_request()->set_ticket("t1");
  route(request("i", install_request));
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
  ASSERT_TRUE(replies_reach(1 + cases.size()));
  for (const auto& c : cases) {
    bool seen = false;
    for (const auto& e : replies_->envelopes()) {
      if (e.header().message_id() != c.id) continue;
      seen = true;
      ASSERT_TRUE(e.has_install_zelk_status_response()) << c.id;
      EXPECT_EQ(e.install_zelk_status_response().has_status(), c.has_status) << c.id;
      if (c.has_status) {
        EXPECT_EQ(e.install_zelk_status_response().status().state_case(),
                  ::types::v1::InstallZelkStatus::kPendingState);
      }
    }
    EXPECT_TRUE(seen) << c.id;
  }
}

}  // namespace
}  // namespace zelkd::core::transponder::gateway
