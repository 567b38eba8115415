// The link's stop on a real bus, workers manager and system graph: the subscriptions that fed the
// link end with it, whether or not the identity changed.
#include "daemon/core/transponder/transponder.hpp"

#include <gtest/gtest.h>

#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/core/sys_graph/manager/manager.hpp"
#include "daemon/core/sys_graph/manager/manager_test_peer.hpp"
#include "daemon/core/workers/workers_manager.hpp"

namespace zelkd::core::transponder {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Holds a real runtime, bus, workers manager and graph. The runtime is declared before the members
// built on its executor, so it is destroyed after them.
class LinkStopTest : public ::testing::Test {
 protected:
  LinkStopTest() {
    common::sync::spawn(rt_.executor(), message_bus::spawn_message_bus(tasks_.handle(), bus_));
    common::sync::spawn(rt_.executor(), workers::spawn_workers_manager(tasks_.handle(), workers_));
  }
  // The order matters: the subscription workers end first, then the graph goes, then the bus it
  // was built on. Only then does the wait check that the remaining tasks finish.
  ~LinkStopTest() override {
    rt_.block_on([this]() -> awaitable<void> {
      co_await graph_->kill_all_subscription_workers();
      graph_.reset();
      bus_.reset();
      EXPECT_TRUE(co_await tasks_.wait());
    }());
  }

  // Only stop is called on this link, so neither address is contacted and the null identity
  // manager is not used. The web-socket manager has to be real, as stop calls it without a check.
  std::unique_ptr<Transponder> transponder(std::shared_ptr<sys_graph::SysGraphManager> graph) {
    auto manager = std::make_unique<web_socket::WebSocketManager>(
        rt_.executor(), boost::urls::url("ws://127.0.0.1:9/"), tasks_.handle(), bus_,
        gateway::GatewayComponents{});
    return std::make_unique<Transponder>(
        TransponderSettings{.api_base_url = boost::urls::url("http://127.0.0.1:9/"),
                            .sys_graph = std::move(graph)},
        std::move(manager), cron_, nullptr);
  }
  std::size_t subscriptions() {
    return rt_.block_on(sys_graph::SysGraphManagerTestPeer::subscription_count(*graph_));
  }
  // Makes one of two kinds: a subscription without a time limit, or one of 60 s, long enough not
  // to run out by itself during a case.
  void subscribe(bool until_killed) {
    auto ticket = rt_.block_on(graph_->spawn_subscription_worker(
        "subscription { host(interval_ms: 1000) { page_size } }",
        until_killed ? sys_graph::SysGraphManager::Lifetime{}
                     : sys_graph::SysGraphManager::Lifetime{60s}));
    // A failure here leaves only this helper; the count check in the test then stops the case.
    ASSERT_TRUE(ticket);
  }

  common::log::CaptureSink log_;
  common::sync::Runtime rt_{common::sync::RuntimeOptions{.worker_threads = 2}};
  common::sync::TaskManager tasks_{rt_.executor(), 10s};
  std::shared_ptr<message_bus::MessageBus> bus_ =
      std::make_shared<message_bus::MessageBus>(rt_.executor(), tasks_.handle(), 256);
  std::shared_ptr<workers::WorkersManager> workers_ = std::make_shared<workers::WorkersManager>(
      rt_.executor(), workers::WorkersManagerOptions{.kill_timeout = 5s});
  std::shared_ptr<cron::Cron> cron_ = std::make_shared<cron::Cron>(rt_.executor());
  std::shared_ptr<sys_graph::SysGraphManager> graph_ =
      std::make_shared<sys_graph::SysGraphManager>(bus_, workers_);
};

TEST_F(LinkStopTest, StoppingTheLinkEndsEverySubscription) {
  struct Case {
    bool give_graph;
    std::size_t left;  // subscriptions after the stop
  };
  // Without the graph the stop has nothing to end: the workers run on.
  const std::vector<Case> cases = {{true, 0}, {false, 2}, {true, 0}};
  for (const auto& c : cases) {
    subscribe(false);
    subscribe(true);
    ASSERT_EQ(subscriptions(), 2u);
    auto link = transponder(c.give_graph ? graph_ : nullptr);
    // The link was never started, so stop finds no host info job and returns early, but only after
    // it has dealt with the subscriptions.
    rt_.block_on(link->stop());
    EXPECT_EQ(subscriptions(), c.left) << c.give_graph;
    // Brings the count back to zero for the next case: after the one without a graph two workers
    // remain, and the next check would find 4 instead of 2.
    rt_.block_on(graph_->kill_all_subscription_workers());
  }
}

}  // namespace
}  // namespace zelkd::core::transponder
