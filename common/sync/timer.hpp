#pragma once
// Time on the runtime: `sleep`, a periodic `Interval`, and `timeout`, which bounds an awaitable and
// cancels it (and waits for it to unwind) when the time is up. All honour cancellation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/sync/select.hpp"

namespace common::sync {

using Duration = std::chrono::steady_clock::duration;

enum class TimeoutError {
  Elapsed,  // the time ran out before the work finished
};

std::string_view to_string(TimeoutError error);

boost::asio::awaitable<void> sleep(Duration duration);

// Ticks every `period`. The first tick completes at once. A tick that comes late (the owner was
// busy) completes at once and the next one is due a full period later, so missed ticks never come
// in a burst.
class Interval {
 public:
  Interval(const boost::asio::any_io_executor& executor, Duration period);
  Interval(const Interval&) = delete;
  Interval& operator=(const Interval&) = delete;
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;
  ~Interval();

  boost::asio::awaitable<void> tick();
  Duration period() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <typename T>
boost::asio::awaitable<std::expected<T, TimeoutError>> timeout(Duration duration,
                                                               boost::asio::awaitable<T> work) {
  std::optional<detail::ValueOf<T>> out;
  std::vector<boost::asio::awaitable<void>> branches;
  branches.push_back(detail::store_into<T>(out, std::move(work)));
  branches.push_back(sleep(duration));
  // Work first: when both are ready, finished work is not thrown away.
  if (co_await detail::first_of(std::move(branches), false) != 0)
    co_return std::unexpected(TimeoutError::Elapsed);
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimeoutError>{};
  } else {
    co_return std::move(*out);
  }
}

}  // namespace common::sync
