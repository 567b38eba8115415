#include "daemon/core/service/service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::service {

class ServiceTestPeer {
 public:
  static const std::shared_ptr<sys_graph::SysGraphManager>& sys_graph_manager(
      const Service& service) {
    return service.sys_graph_manager_;
  }
};

namespace {

using namespace std::chrono_literals;
using message_bus::Message;
using message_bus::MessageBusAck;
using message_bus::MessageKind;

class TickCounter : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return 16; }
  std::string subscriber_id() const override { return "tick_counter"; }
  std::vector<MessageKind> message_kinds() const override { return {MessageKind::ClockTick}; }
  boost::asio::awaitable<MessageBusAck> handle_message(Message) override {
    {
      std::lock_guard lock(mutex_);
      ++ticks_;
    }
    changed_.notify_all();
    co_return MessageBusAck::Ok;
  }
  bool wait_for_tick() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return ticks_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int ticks_ = 0;
};

class ServiceTest : public testing::Test {
 protected:
  std::shared_ptr<Service> make_service() {
    ServiceConfig config;
    config.blobs_manager_config.storage_path = dir_ / "blobs";
    return Service::create(runtime_.executor(), tasks_.handle(), std::move(config));
  }

  zelk::test::TempDir dir_{"zelk-service"};

  common::log::CaptureSink log_;
  common::sync::Runtime runtime_{common::sync::RuntimeOptions{.worker_threads = 2}};
  common::sync::TaskManager tasks_{runtime_.executor(), 20s};
};

TEST_F(ServiceTest, StartRunsTheClockOnTheBusAndEveryTaskDrainsAtShutdown) {
  auto service = make_service();
  auto counter = std::make_shared<TickCounter>();
  runtime_.block_on(service->message_bus()->attach_subscriber(counter));
  EXPECT_TRUE(runtime_.block_on(service->start()).has_value());
  EXPECT_TRUE(counter->wait_for_tick());
  runtime_.block_on(service->stop());
  service.reset();
  EXPECT_TRUE(runtime_.block_on(tasks_.wait())) << "a task or component kept its handle";
  EXPECT_TRUE(log_.contains("Terminating the clock task."));
}

TEST_F(ServiceTest, StartAttachesTheSystemGraphManagerWhichAnswersQueries) {
  auto service = make_service();
  ASSERT_TRUE(ServiceTestPeer::sys_graph_manager(*service));
  EXPECT_TRUE(runtime_.block_on(service->start()));
  const auto ids = service->message_bus()->subscriber_idsForTest();
  EXPECT_NE(std::find(ids.begin(), ids.end(), "sys_graph_manager"), ids.end());
  auto answer = runtime_.block_on(
      ServiceTestPeer::sys_graph_manager(*service)->execute("{ host { page_size } }"));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->contains("data"));
  service.reset();
  EXPECT_TRUE(runtime_.block_on(tasks_.wait())) << "a task or component kept its handle";
}

TEST_F(ServiceTest, AFailedStartAnswersWhyAndSpawnsNothing) {
  // A file where the BLOB store's directory must go: the BLOB manager cannot initialise.
  const auto blocked = dir_.write("blocked", "not a directory");
  ServiceConfig config;
  config.blobs_manager_config.storage_path = blocked / "blobs";
  auto service = Service::create(runtime_.executor(), tasks_.handle(), std::move(config));
  const auto started = runtime_.block_on(service->start());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), ServiceErrorKind::BlobsManager);
  ASSERT_NE(started.error().source(), nullptr);
  EXPECT_EQ(started.error().display(),
            "Failed to initialize the BLOBs manager: " + started.error().source()->display());
  EXPECT_TRUE(started.error().source()->display().starts_with("File IO error: "))
      << started.error().source()->display();
  EXPECT_FALSE(log_.contains("Spawned the clock task."));
  service.reset();
  EXPECT_TRUE(runtime_.block_on(tasks_.wait()));
}

TEST_F(ServiceTest, ABuiltServiceThatNeverStartedHoldsNoTaskOnceDropped) {
  auto service = make_service();
  EXPECT_FALSE(log_.contains("Spawned the clock task."));
  service.reset();
  EXPECT_TRUE(runtime_.block_on(tasks_.wait()));
}

}  // namespace
}  // namespace zelkd::core::service
