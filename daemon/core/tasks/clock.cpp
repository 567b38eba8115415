#include "daemon/core/tasks/clock.hpp"

#include <variant>

#include "common/log/logger.hpp"
#include "common/sync/select.hpp"
#include "common/sync/timer.hpp"

namespace zelkd::core::tasks {

boost::asio::awaitable<void> clock(common::sync::TaskHandle task,
                                   std::shared_ptr<message_bus::MessageBus> bus,
                                   std::chrono::milliseconds period) {
  auto log = common::log::get("zelkd::core::tasks::clock");
  log->info("Spawned the clock task.");
  auto publisher = bus->attach_publisher("clock", 1);

  for (;;) {
    // The timer is armed anew after each publish has finished, so a slow publish delays every
    // later tick instead of bunching them up.
    auto woke =
        co_await common::sync::select(common::sync::sleep(period), task.shutdown_requested());
    if (woke.index() == 1) break;

    log->debug("Publishing a ClockTick to the message bus.");
    // The shutdown signal is not watched here: the publisher fails at once when its forwarder
    // has stopped, so this wait cannot outlast the bus.
    auto sent = co_await publisher->publish(message_bus::Message::clock_tick(kClockTickMillis));
    if (!sent) {
      // The bus stops its publishers once the shutdown is broadcast, which can fall between the
      // tick and its publish: no tick is lost then, the clock is ending. The broadcast is kept as
      // state before the bus acts on it, so a publish it made fail always sees it here.
      if (task.is_shutdown()) break;
      log->warn("Failed to publish ClockTick to the message bus. Received error: {}",
                sent.error().display());
    }
  }

  log->info("Terminating the clock task.");
  bus->detach_publisher("clock");
  log->info("Detached the clock's message bus publisher.");
}

}  // namespace zelkd::core::tasks
