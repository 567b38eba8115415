#pragma once
// Subscription fields paced by `interval_ms`: the first tick is due when the stream starts, every
// later one a whole number of periods after that, and ticks that fell due while nobody pulled are
// taken one per pull, back to back, until the stream is on its schedule again (each after a turn
// through the executor, so catching up never holds a thread that other tasks wait for). The timers
// of every stream on one io_context are kept by one tick hub with one Asio timer. A tick after the
// first is taken at the first moment of its timer's grain (a twentieth of the period, from 1 to
// 5 ms, on one grid for the whole process) at or after its deadline: the ticks of many streams that
// fall due within a few milliseconds of one another wake together, read together and travel
// together, rather than one wake-up, one reading and one hand-off through the bus each. A tick is
// so taken less than a grain after its deadline (within 5 % of a period of 20 ms or more, within
// 1 ms of a shorter one, never 5 ms), and the schedule itself never moves.
//   parts.subscription_field(SubscriptionField::Meminfo,
//       "meminfo(interval_ms: Int! = 1000): Meminfo!",
//       interval_stream([](const graphql::ResolveContext& ctx) -> StepStart { ... }));

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "graphql/schema.hpp"

namespace zelkd::core::sys_graph {

// The longest period a subscription may ask for: one day.
inline constexpr std::uint64_t kMaxIntervalMs = 86'400'000;

namespace detail {
class TickHub;
struct TickWaiter;
}  // namespace detail

// A deadline schedule: start, start + period, start + 2 periods, ... Never drops a missed tick.
class IntervalTimer {
 public:
  IntervalTimer(const boost::asio::any_io_executor& executor, std::chrono::milliseconds period);
  IntervalTimer(const IntervalTimer&) = delete;
  IntervalTimer& operator=(const IntervalTimer&) = delete;
  ~IntervalTimer();
  // Completes when the next tick is taken (`wake_at`), after one turn through the executor when
  // that has passed; then moves the deadline one period on. One tick at a time.
  boost::asio::awaitable<void> tick();
  // The next deadline of the schedule.
  std::chrono::steady_clock::time_point due() const { return next_; }
  // When the next tick is taken, for a caller that waits for it itself: the first tick at its
  // deadline, a later one at the first moment of the grain at or after it.
  std::chrono::steady_clock::time_point wake_at() const { return taken_ ? on_grain(next_) : next_; }
  // Takes the tick whose deadline the caller has seen pass, after giving the executor its turn:
  // moves the deadline one period on without waiting or yielding again.
  void take_due() {
    next_ += period_;
    taken_ = true;
  }

  // The grain of a timer of `period`: a twentieth of it, from 1 to 5 ms.
  static std::chrono::milliseconds grain_of(std::chrono::milliseconds period);

 private:
  std::chrono::steady_clock::time_point on_grain(std::chrono::steady_clock::time_point at) const;

  std::shared_ptr<detail::TickHub> hub_;
  std::shared_ptr<detail::TickWaiter> waiter_;
  std::chrono::milliseconds period_;
  std::chrono::milliseconds grain_;
  std::chrono::steady_clock::time_point next_;
  bool taken_ = false;  // a tick has been taken: the next is no longer the first
};

// A wake-up from the tick hub of the executor's io_context, for one task that waits for the
// deadlines of many paced streams: it wakes with the interval timers woken at the same moment.
class TickAlarm {
 public:
  explicit TickAlarm(const boost::asio::any_io_executor& executor);
  TickAlarm(const TickAlarm&) = delete;
  TickAlarm& operator=(const TickAlarm&) = delete;
  ~TickAlarm();
  // Completes once the clock has passed `deadline` (none: only a `wake`), or earlier on a `wake`,
  // or spuriously; the caller looks at the clock again.
  boost::asio::awaitable<void> wait(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Ends the wait in progress, or the next one if none is in progress.
  void wake();

 private:
  std::shared_ptr<detail::TickHub> hub_;
  std::shared_ptr<detail::TickWaiter> waiter_;
};

// The period of `interval_ms` in a field's arguments (1000 when absent), or the error that refuses
// a period of 0 or above one day.
std::expected<std::chrono::milliseconds, std::string> interval_of(const graphql::Json& args);

// One tick's item: an object or list for the engine to resolve, or an error item.
using TickStep = std::function<boost::asio::awaitable<graphql::Resolved>()>;
// What a field's body makes at the stream's first poll: its step, nothing for a stream that ends at
// once without an event (a context cell without a value), or a creation error.
using StepStart = std::expected<std::optional<TickStep>, std::string>;
using StepFactory =
    std::function<boost::asio::awaitable<StepStart>(const graphql::ResolveContext&)>;

// The subscriber of an interval field: checks `interval_ms`, makes the step, then yields one item
// per tick for as long as it is pulled.
graphql::Subscriber interval_stream(StepFactory factory);

// For the common case of a step that needs only the schema's data.
graphql::Subscriber interval_stream(
    std::function<StepStart(const graphql::ResolveContext&)> factory);

}  // namespace zelkd::core::sys_graph
