#include "daemon/core/sys_graph/streams/interval_stream.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace zelkd::core::sys_graph {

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

 private:
  IntervalTimer timer_;
  TickStep step_;
};

class EmptyEvents : public graphql::EventStream {
 public:
  awaitable<std::optional<graphql::Resolved>> next() override { co_return std::nullopt; }
};

}  // namespace

IntervalTimer::IntervalTimer(const boost::asio::any_io_executor& executor,
                             std::chrono::milliseconds period)
    : timer_(executor), period_(period), next_(std::chrono::steady_clock::now()) {}

awaitable<void> IntervalTimer::tick() {
  if (std::chrono::steady_clock::now() < next_) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
  }
  next_ += period_;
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
  return interval_stream(
      StepFactory([factory = std::move(factory)](
                      const graphql::ResolveContext& ctx) -> awaitable<StepStart> {
        co_return factory(ctx);
      }));
}

}  // namespace zelkd::core::sys_graph
