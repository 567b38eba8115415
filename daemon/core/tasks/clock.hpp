#pragma once
// The daemon's coarse shared time: one `ClockTick` carrying 1000 (ms) on the bus about once a
// second, each one period after the previous publish finished (late ticks are not caught up).
// Components that age things by ticks subscribe to `ClockTick` instead of keeping timers.
//
//   spawn(executor, clock(task_manager.handle(), bus));   // ends on the shutdown signal

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "common/sync/task_manager.hpp"
#include "daemon/core/message_bus/message_bus.hpp"

namespace zelkd::core::tasks {

inline constexpr std::chrono::milliseconds kClockPeriod{1000};
// What every tick carries, however late it comes: the nominal length of a tick.
inline constexpr std::uint64_t kClockTickMillis = 1000;

// Publishes through its own publisher "clock" (capacity 1) until the shutdown signal, then
// detaches it. A failed publish is logged and the tick dropped; the clock goes on.
boost::asio::awaitable<void> clock(common::sync::TaskHandle task,
                                   std::shared_ptr<message_bus::MessageBus> bus,
                                   std::chrono::milliseconds period = kClockPeriod);

}  // namespace zelkd::core::tasks
