/*
 * Gives each identity test a fresh runtime, bus and home directory, while one HTTPS peer serves
 * the whole suite. SetUp points the trust variable at that peer, wipes what the previous test left
 * on it, attaches the recorder and only then starts the bus task. The factory methods build
 * clients, handles and managers on this peer, bus and home, and the blocking helpers let plain
 * test bodies drive coroutines. Handles and managers publish on the bus, so they can be built only
 * after SetUp has run.
 */
#pragma once
// Shared by the identity tests: a runtime, a running bus with a recorder of the identity messages,
// a private home directory, and the loopback API stand-in trusted through SSL_CERT_FILE.

#include <gtest/gtest.h>

#include <boost/url/url.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clients/api_client.hpp"
#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/test_support.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "daemon/core/whoami/handle.hpp"
#include "daemon/core/whoami/manager.hpp"
#include "tests/peers/https_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::whoami::testing {

using common::objects::whoami::WhoAmI;
using json = common::json::Value;
using message_bus::MessageKind;
using namespace std::chrono_literals;

inline WhoAmI sample_whoami(std::uint64_t expires_in = 3600) {
  WhoAmI w;
  w.owner_id = "owner-1";
  w.host_id = "host-1";
  w.access_token = "access-secret";
  w.refresh_token = "refresh-secret";
  w.expires_in = expires_in;
  w.timestamp = WhoAmI::Clock::now();
  return w;
}

// Counts the identity messages the bus delivers.
class Recorder : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return 64; }
  std::string subscriber_id() const override { return "recorder"; }
  std::vector<MessageKind> message_kinds() const override {
    return {MessageKind::WhoAmISet, MessageKind::WhoAmIDeleted, MessageKind::WhoAmIRefreshed};
  }
  boost::asio::awaitable<message_bus::MessageBusAck> handle_message(
      message_bus::Message message) override {
    // The lock spans no suspension point, so the thread that took it also releases it.
    std::lock_guard lock(mutex_);
    ++counts_[message.kind()];
    co_return message_bus::MessageBusAck::Ok;
  }
  int count(MessageKind kind) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(kind);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<MessageKind, int> counts_;
};

class IdentityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // gtest calls this for every suite derived from this fixture, and all of them share the one
    // static pointer; the check keeps a live peer from being replaced.
    if (!peer_) peer_ = std::make_unique<zelk::test::HttpsPeer>();
  }
  static void TearDownTestSuite() { peer_.reset(); }
  static zelk::test::HttpsPeer& peer() { return *peer_; }

  void SetUp() override {
    setenv("SSL_CERT_FILE", peer_->ca_file().c_str(), 1);
    unsetenv("ZELK_AUTH_KEY");
    // The peer outlives the single test, so requests and scripted answers of the test before would
    // otherwise still be there.
    peer_->clear_requests();
    peer_->script(json::object());
    bus_ = std::make_shared<message_bus::MessageBus>(rt_.executor(), tasks_.handle());
    // Blocks until the recorder is attached, before the bus task starts and before a test can
    // create a publisher, so no early message goes uncounted.
    rt_.block_on(bus_->attach_subscriber(recorder_));
    bus_task_ =
        common::sync::spawn(rt_.executor(), message_bus::spawn_message_bus(tasks_.handle(), bus_));
  }

  void TearDown() override { unsetenv("ZELK_AUTH_KEY"); }

  common::clients::ApiClient api_client(std::chrono::milliseconds timeout = 15s) const {
    return *common::clients::ApiClientBuilder()
                .https_connector(*common::clients::HttpsConnector::create())
                .api_base_url(boost::urls::url(peer().https_url("/")))
                .timeout(timeout)
                .inactivity_timeout(timeout)
                .build();
  }

  std::shared_ptr<WhoAmIHandle> make_handle(std::chrono::milliseconds timeout = 15s) {
    return std::make_shared<WhoAmIHandle>(
        home_ / "whoami" / "whoami",
        bus_->attach_publisher(std::string(kHandlePublisherId), kHandlePublisherCapacity),
        api_client(timeout));
  }

  // A manager over the peer's API and this test's home, initialised; it holds the sample identity
  // when `with_identity`.
  std::shared_ptr<WhoAmIManager> make_manager(bool with_identity = true) {
    auto config = std::make_shared<WhoAmIManagerConfig>();
    config->api_base_url = boost::urls::url(peer().https_url("/"));
    config->directory = home_ / "whoami";
    auto m =
        std::make_shared<WhoAmIManager>(rt_.executor(), tasks_.handle(), config, make_handle());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. A
    // failed init is therefore reported but the manager is still returned.
    EXPECT_TRUE(run(m->init()).has_value());
    if (with_identity) EXPECT_TRUE(run(m->set_whoami(sample_whoami())).has_value());
    return m;
  }

  // Waits (bounded) until the recorder saw `n` messages of `kind`.
  bool saw(MessageKind kind, int n = 1) {
    // Counts add up over the whole test and are never reset: after one WhoAmISet has been seen,
    // waiting for a second needs `n` = 2, as 1 succeeds at once.
    return rt_.block_on(
        common::sync::testing::eventually([&] { return recorder_->count(kind) >= n; }, 10s));
  }

  std::filesystem::path identity_file() const { return home_ / "whoami" / "whoami"; }

  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return rt_.block_on(std::move(work));
  }

  zelk::test::TempDir home_;
  common::log::CaptureSink log_;
  // Declared before `tasks_`, whose initializer takes this executor; members die in reverse order,
  // so the runtime also outlives the task manager, the recorder and the bus.
  common::sync::Runtime rt_{common::sync::RuntimeOptions{.worker_threads = 2}};
  common::sync::TaskManager tasks_{rt_.executor(), 5s};
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<message_bus::MessageBus> bus_;
  std::optional<common::sync::JoinHandle<void>> bus_task_;

 private:
  static inline std::unique_ptr<zelk::test::HttpsPeer> peer_;
};

}  // namespace zelkd::core::whoami::testing
