/*
 * Runs the clock against a real message bus and checks what comes out: the ticks a subscriber
 * receives and the lines the clock logs. The fixture attaches the recorder before it starts the
 * bus and the clock, so the first tick has somewhere to go. Bus and clock share one task manager,
 * whose shutdown signal ends them. Tests wait for ticks or log lines rather than for a fixed time,
 * then drain the tasks through shut_down() before they judge the final log.
 */
#include "daemon/core/tasks/clock.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"

namespace zelkd::core::tasks {
namespace {

using namespace std::chrono_literals;
using message_bus::Message;
using message_bus::MessageBusAck;
using message_bus::MessageKind;
using Clock = std::chrono::steady_clock;

// Records every tick with the time it arrived.
class TickRecorder : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return 64; }
  std::string subscriber_id() const override { return "tick_recorder"; }
  std::vector<MessageKind> message_kinds() const override { return {MessageKind::ClockTick}; }
  boost::asio::awaitable<MessageBusAck> handle_message(Message message) override {
    {
      std::lock_guard lock(mutex_);
      // A message without a tick value is recorded as 0, which then fails the comparison with 1000
      // instead of being skipped.
      millis_.push_back(message.clock_tick_millis().value_or(0));
      arrivals_.push_back(Clock::now());
    }
    changed_.notify_all();
    co_return MessageBusAck::Ok;
  }

  // Waits (generously) until `count` ticks have arrived.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate counts what is already recorded, so ticks that came before the call are not
    // missed. After 30 s without enough ticks the answer is false.
    return changed_.wait_for(lock, 30s, [&] { return millis_.size() >= count; });
  }
  std::vector<std::uint64_t> millis() const {
    std::lock_guard lock(mutex_);
    return millis_;
  }
  std::vector<Clock::time_point> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  // Mutable so that the const readers can lock it; it guards both vectors, which grow together on
  // the bus's side while the test thread reads copies.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint64_t> millis_;
  std::vector<Clock::time_point> arrivals_;
};

class ClockTest : public testing::Test {
 protected:
  static constexpr auto kPeriod = 40ms;

  void SetUp() override {
    bus_ = std::make_shared<message_bus::MessageBus>(runtime_.executor(), tasks_.handle());
    runtime_.block_on(bus_->attach_subscriber(recorder_));
    common::sync::spawn(runtime_.executor(), message_bus::spawn_message_bus(tasks_.handle(), bus_));
    // Taken before the clock is spawned: a later reading could make a punctual first tick look
    // early.
    started_ = Clock::now();
    common::sync::spawn(runtime_.executor(), clock(tasks_.handle(), bus_, kPeriod));
  }

  // The bus holds a task handle of its own: the drain ends only once it is gone too.
  bool shut_down() {
    bus_.reset();
    return runtime_.block_on(tasks_.wait());
  }

  std::size_t count(std::string_view fragment) const {
    std::size_t n = 0;
    for (const auto& line : log_.lines("zelkd::core::tasks::clock"))
      n += line.message.find(fragment) != std::string::npos;
    return n;
  }

  // Declared first, so it is in place before the runtime's threads can log and is destroyed after
  // them.
  common::log::CaptureSink log_;
  common::sync::Runtime runtime_{common::sync::RuntimeOptions{.worker_threads = 2}};
  common::sync::TaskManager tasks_{runtime_.executor(), 10s};
  std::shared_ptr<message_bus::MessageBus> bus_;
  std::shared_ptr<TickRecorder> recorder_ = std::make_shared<TickRecorder>();
  Clock::time_point started_;
};

TEST_F(ClockTest, TicksCarryTheNominalLengthAndNeverComeFasterThanThePeriod) {
  constexpr std::size_t kTicks = 5;
  ASSERT_TRUE(recorder_->wait_for(kTicks));
  for (std::uint64_t millis : recorder_->millis()) EXPECT_EQ(millis, kClockTickMillis);
  // The first tick is due one period after the start and each later one a period after the
  // previous publish: no burst can bring the n-th tick before n periods.
  const auto arrivals = recorder_->arrivals();
  // With a period of 40 ms, tick 0 may not arrive before 40 ms and tick 4 not before 200 ms. There
  // is no upper bound, since a loaded machine may be late.
  for (std::size_t i = 0; i < kTicks; ++i)
    EXPECT_GE(arrivals[i] - started_, kPeriod * static_cast<int>(i + 1)) << i;
  EXPECT_TRUE(shut_down());
}

TEST_F(ClockTest, ShutdownDetachesThePublisherAndEndsTheTicks) {
  ASSERT_TRUE(recorder_->wait_for(1));
  EXPECT_TRUE(shut_down());
  const auto lines = log_.lines("zelkd::core::tasks::clock");
  std::vector<std::string> messages;
  for (const auto& line : lines) messages.push_back(line.message);
  // Stops the test here when lines are missing, as the index size() - 2 below would wrap around on
  // a shorter list.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(), "Spawned the clock task.");
  EXPECT_EQ(messages[messages.size() - 2], "Terminating the clock task.");
  EXPECT_EQ(messages.back(), "Detached the clock's message bus publisher.");
  EXPECT_EQ(count("Failed to publish"), 0u);
}

TEST_F(ClockTest, ClosedPublisherLogsEachLostTickAndKeepsTicking) {
  ASSERT_TRUE(recorder_->wait_for(1));
  // Takes the publisher away while the clock still runs, so its publishes fail without a shutdown
  // to explain them.
  bus_->detach_publisher("clock");
  const std::string warning =
      "Failed to publish ClockTick to the message bus. Received error: channel closed";
  // Polls for at most 3000 × 10 ms = 30 s. Three warnings show that the loop survives a failed
  // publish.
  for (int i = 0; i < 3000 && count(warning) < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(count(warning), 3u);
  EXPECT_TRUE(shut_down());
  // The clock detaches the same id again as it ends; that second detach must still get through to
  // the last log line.
  EXPECT_EQ(count("Detached the clock's message bus publisher."), 1u);
}

}  // namespace
}  // namespace zelkd::core::tasks
