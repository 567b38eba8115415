#include "daemon/core/sys_graph/streams/interval_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <vector>

#include "common/sync/notify.hpp"

namespace zelkd::core::sys_graph {

namespace detail {

using Clock = std::chrono::steady_clock;

// One interval timer's place in the hub. The timer, the hub's queue and a waiting tick each hold
// it, so its Notify outlives every wait on it.
struct TickWaiter {
  common::sync::Notify due;
  // Under the hub's mutex: where the waiter is queued, while it is.
  std::optional<std::multimap<Clock::time_point, std::shared_ptr<TickWaiter>>::iterator> queued;
};

// The deadlines of every interval timer on one io_context, kept by one Asio timer armed for the
// earliest. Deadlines are rounded up to the millisecond (the timers put theirs on their grain
// first), so the ticks due at one moment are woken by one expiry (their reads can then share a
// moment, and the runtime's threads wake once for all of them).
class TickHub : public std::enable_shared_from_this<TickHub> {
 public:
  explicit TickHub(const boost::asio::any_io_executor& executor) { timer_.emplace(executor); }

  // Queues the waiter to be notified once the clock has passed `deadline`; a place it held
  // already is given up.
  void queue(Clock::time_point deadline, const std::shared_ptr<TickWaiter>& waiter) {
    const Clock::time_point key = std::chrono::ceil<std::chrono::milliseconds>(deadline);
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (waiter->queued) waiter_queue_.erase(*waiter->queued);
    waiter->queued = waiter_queue_.emplace(key, waiter);
    if (!armed_ || key < *armed_) arm_locked(key);
  }

  // Takes the waiter out of the queue (its timer is going away).
  void withdraw(TickWaiter& waiter) {
    std::lock_guard lock(mutex_);
    if (!waiter.queued) return;
    waiter_queue_.erase(*waiter.queued);
    waiter.queued.reset();
  }

  // The io_context is going away: nothing is queued or armed from now on.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [_, waiter] : waiter_queue_) waiter->queued.reset();
    waiter_queue_.clear();
    // Destroyed here, while the io_context's services are still there to take it.
    timer_.reset();
    armed_.reset();
  }

 private:
  void arm_locked(Clock::time_point at) {
    armed_ = at;
    // Moving the expiry cancels the wait in progress; its handler sees operation_aborted.
    timer_->expires_at(at);
    timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec == boost::asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->fire();
    });
  }

  void fire() {
    std::vector<std::shared_ptr<TickWaiter>> due;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      armed_.reset();
      // Everything due by now, whichever expiry this is: a wait that an earlier deadline replaced
      // may complete after the replacement was armed.
      const auto end = waiter_queue_.upper_bound(Clock::now());
      for (auto it = waiter_queue_.begin(); it != end; ++it) {
        it->second->queued.reset();
        due.push_back(std::move(it->second));
      }
      waiter_queue_.erase(waiter_queue_.begin(), end);
      if (!waiter_queue_.empty()) arm_locked(waiter_queue_.begin()->first);
    }
    for (const auto& waiter : due) waiter->due.notify_one();
  }

  std::mutex mutex_;
  std::multimap<Clock::time_point, std::shared_ptr<TickWaiter>> waiter_queue_;
  std::optional<boost::asio::steady_timer> timer_;  // until the io_context shuts down
  std::optional<Clock::time_point> armed_;
  bool closed_ = false;
};

namespace {

// The hub of one io_context, made with its first interval timer and closed when the io_context
// shuts down.
class TickHubService : public boost::asio::execution_context::service {
 public:
  using key_type = TickHubService;
  static inline boost::asio::execution_context::id id;

  explicit TickHubService(boost::asio::execution_context& context) : service(context) {}

  std::shared_ptr<TickHub> hub(const boost::asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    if (!hub_) {
      // On the executor under the strand of the task that came first, not on that strand.
      using Strand = boost::asio::strand<boost::asio::any_io_executor>;
      const auto* strand = executor.target<Strand>();
      hub_ = std::make_shared<TickHub>(strand != nullptr ? strand->get_inner_executor() : executor);
    }
    return hub_;
  }

 private:
  void shutdown() override {
    std::shared_ptr<TickHub> hub;
    {
      std::lock_guard lock(mutex_);
      hub = hub_;
    }
    if (hub) hub->close();
  }

  std::mutex mutex_;
  std::shared_ptr<TickHub> hub_;
};

}  // namespace

}  // namespace detail

namespace {

using boost::asio::awaitable;

class IntervalEvents : public graphql::EventStream {
 public:
  IntervalEvents(const boost::asio::any_io_executor& executor, std::chrono::milliseconds period,
                 TickStep step)
      : timer_(executor, period), step_(std::move(step)) {}

  awaitable<std::optional<graphql::Resolved>> next() override {
    co_await timer_.tick();
    co_return co_await step_();
  }

  std::optional<std::chrono::steady_clock::time_point> due() const override {
    return timer_.wake_at();
  }

  awaitable<std::optional<graphql::Resolved>> next_due() override {
    timer_.take_due();
    co_return co_await step_();
  }

 private:
  IntervalTimer timer_;
  TickStep step_;
};

class EmptyEvents : public graphql::EventStream {
 public:
  awaitable<std::optional<graphql::Resolved>> next() override { co_return std::nullopt; }
};

}  // namespace

namespace {

std::shared_ptr<detail::TickHub> hub_of(const boost::asio::any_io_executor& executor) {
  return boost::asio::use_service<detail::TickHubService>(
             boost::asio::query(executor, boost::asio::execution::context))
      .hub(executor);
}

}  // namespace

TickAlarm::TickAlarm(const boost::asio::any_io_executor& executor)
    : hub_(hub_of(executor)), waiter_(std::make_shared<detail::TickWaiter>()) {}

TickAlarm::~TickAlarm() { hub_->withdraw(*waiter_); }

awaitable<void> TickAlarm::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Held by this frame too: the Notify outlives the wait even if the alarm goes first.
  const std::shared_ptr<detail::TickWaiter> waiter = waiter_;
  if (deadline) hub_->queue(*deadline, waiter);
  co_await waiter->due.notified();
}

void TickAlarm::wake() { waiter_->due.notify_one(); }

IntervalTimer::IntervalTimer(const boost::asio::any_io_executor& executor,
                             std::chrono::milliseconds period)
    : hub_(hub_of(executor)),
      waiter_(std::make_shared<detail::TickWaiter>()),
      period_(period),
      grain_(grain_of(period)),
      next_(std::chrono::steady_clock::now()) {}

std::chrono::milliseconds IntervalTimer::grain_of(std::chrono::milliseconds period) {
  return std::clamp(period / 20, std::chrono::milliseconds(1), std::chrono::milliseconds(5));
}

std::chrono::steady_clock::time_point IntervalTimer::on_grain(
    std::chrono::steady_clock::time_point at) const {
  // Rounded up on a grid that starts at the clock's epoch, so that timers of one grain made at
  // different moments share its points.
  const auto grain = std::chrono::duration_cast<std::chrono::steady_clock::duration>(grain_);
  const auto since = at.time_since_epoch();
  const auto rest = since % grain;
  return rest == rest.zero() ? at : at + (grain - rest);
}

IntervalTimer::~IntervalTimer() { hub_->withdraw(*waiter_); }

awaitable<void> IntervalTimer::tick() {
  // Held by this frame too: the Notify outlives the wait even if the timer goes first.
  const std::shared_ptr<detail::TickWaiter> waiter = waiter_;
  const auto at = wake_at();
  if (std::chrono::steady_clock::now() >= at) {
    // Due already (the first tick, or a stream behind its schedule): the tick still takes a turn
    // through the executor. A stream catching up on missed ticks would otherwise step, publish
    // and tick again without ever giving its thread back: what shares its strand (a lifetime's
    // timer, a cancellation) would never run, and a few such streams on a loaded machine hold
    // every runtime thread, so the bus that carries their events never runs either.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }
  // A wake-up left over from a wait that was abandoned (its tick cancelled) only costs one more
  // pass: the clock, not the notification, says whether the deadline has come.
  while (std::chrono::steady_clock::now() < at) {
    hub_->queue(at, waiter);
    co_await waiter->due.notified();
  }
  take_due();
}

std::expected<std::chrono::milliseconds, std::string> interval_of(const graphql::Json& args) {
  std::uint64_t ms = 1000;
  if (auto it = args.find("interval_ms"); it != args.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      ms = it->get<std::uint64_t>();
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      ms = static_cast<std::uint64_t>(it->get<std::int64_t>());
    } else {
      return std::unexpected("interval_ms must be a non-negative integer.");
    }
  }
  if (ms == 0 || ms > kMaxIntervalMs) {
    return std::unexpected(fmt::format(
        "interval_ms must be from 1 to {} milliseconds (one day); got {}.", kMaxIntervalMs, ms));
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

graphql::Subscriber interval_stream(StepFactory factory) {
  return [factory = std::move(factory)](const graphql::ResolveContext& ctx)
             -> awaitable<std::expected<std::unique_ptr<graphql::EventStream>, std::string>> {
    auto period = interval_of(ctx.args);
    if (!period) co_return std::unexpected(std::move(period.error()));
    auto step = co_await factory(ctx);
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (!*step) co_return std::make_unique<EmptyEvents>();
    const auto executor = co_await boost::asio::this_coro::executor;
    co_return std::make_unique<IntervalEvents>(executor, *period, std::move(**step));
  };
}

graphql::Subscriber interval_stream(
    std::function<StepStart(const graphql::ResolveContext&)> factory) {
  return interval_stream(StepFactory(
      [factory = std::move(factory)](const graphql::ResolveContext& ctx) -> awaitable<StepStart> {
        co_return factory(ctx);
      }));
}

}  // namespace zelkd::core::sys_graph
