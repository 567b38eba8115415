#include "common/sync/timer.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace common::sync {

namespace asio = boost::asio;

std::string_view to_string(TimeoutError error) {
  switch (error) {
    case TimeoutError::Elapsed:
      return "deadline has elapsed";
  }
  return "unknown timeout error";
}

asio::awaitable<void> sleep(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Interval::Impl {
  Impl(const asio::any_io_executor& executor, Duration period) : timer(executor), period(period) {}

  asio::steady_timer timer;
  Duration period;
  std::optional<std::chrono::steady_clock::time_point> next;
};

Interval::Interval(const asio::any_io_executor& executor, Duration period)
    : impl_(std::make_unique<Impl>(executor, period)) {}
Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;
Interval::~Interval() = default;

Duration Interval::period() const { return impl_->period; }

asio::awaitable<void> Interval::tick() {
  Impl& impl = *impl_;
  const auto now = std::chrono::steady_clock::now();
  if (!impl.next) {
    impl.next = now + impl.period;
    co_return;
  }
  if (*impl.next <= now) {
    impl.next = now + impl.period;
    co_return;
  }
  impl.timer.expires_at(*impl.next);
  co_await impl.timer.async_wait(asio::use_awaitable);
  // Fired, but cancelled before this resumed (a select another branch won meanwhile): the tick was
  // not taken and stays due for the next call.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  impl.next = *impl.next + impl.period;
}

}  // namespace common::sync
