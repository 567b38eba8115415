#include "common/sync/timer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "common/sync/detail/quiet_wait.hpp"
#include "common/traits/error_table.hpp"

namespace common::sync {

namespace asio = boost::asio;

constexpr common::traits::ErrorRow<TimeoutError> kTimeoutErrorRows[] = {
    {TimeoutError::Elapsed, "Elapsed", "deadline has elapsed"},
};
static_assert(common::traits::plain_error_table_ok(kTimeoutErrorRows));
std::span<const common::traits::ErrorRow<TimeoutError>> error_rows(TimeoutError) {
  return kTimeoutErrorRows;
}

std::string_view to_string(TimeoutError error) { return common::traits::error_text(error); }

namespace {

// A cancelled wait does not come back: its coroutine is dropped (detail/quiet_wait.hpp).
auto wait_on(asio::steady_timer& timer) {
  return detail::wait_unless_cancelled(
      [&timer](auto handler) { timer.async_wait(std::move(handler)); });
}

}  // namespace

asio::awaitable<void> sleep(Duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  if (auto ec = co_await wait_on(timer)) throw boost::system::system_error(ec);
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
  // Fired, but cancelled before this resumed (a select another branch won meanwhile): this frame is
  // dropped there, so the tick is not taken and stays due for the next call.
  if (auto ec = co_await wait_on(impl.timer)) throw boost::system::system_error(ec);
  impl.next = *impl.next + impl.period;
}

}  // namespace common::sync
