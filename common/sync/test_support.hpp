#pragma once
// Helpers shared by the kit's tests: yielding to the executor, waiting for a condition with a
// bound, telling whether an awaitable answers at once, and a task deaf to aborts.

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>

#include "common/sync/select.hpp"
#include "common/sync/timer.hpp"

// ASSERT_TRUE for coroutines, which cannot use a plain `return`.
#define ZELK_CO_ASSERT_TRUE(condition)             \
  if (!(condition)) {                              \
    ADD_FAILURE() << "Expected true: " #condition; \
    co_return;                                     \
  }

namespace common::sync::testing {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Lets everything already queued on the executor run first. On a one-thread runtime, a few rounds
// of this leave every freshly spawned task parked at its first wait.
inline awaitable<void> settle(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }
}

// The default bound only ends a test that would otherwise hang: a loaded machine running every
// sanitizer test at once can hold a runtime thread off the CPU for seconds.
inline awaitable<bool> eventually(std::function<bool()> done, Duration limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep(1ms);
  }
  co_return true;
}

// True if `work` finishes without waiting for anything: it wins a biased select against a branch
// that is ready at once. Checks "answers at once" by the order of events, not by a clock.
template <typename T>
inline awaitable<bool> answers_at_once(awaitable<T> work) {
  auto result = co_await select_biased(std::move(work), []() -> awaitable<void> { co_return; }());
  co_return result.index() == 0;
}

// Spends `length` and takes no notice of aborts meanwhile: a stand-in for a task that does not end
// when it is told to (its cancellation state lets no abort in). Aborts sent meanwhile are lost;
// later ones reach the task again.
inline awaitable<void> deaf_to_aborts(Duration length) {
  co_await boost::asio::this_coro::reset_cancellation_state(
      [](boost::asio::cancellation_type_t) { return boost::asio::cancellation_type::none; });
  co_await sleep(length);
  co_await boost::asio::this_coro::reset_cancellation_state();
}

// Counts live instances, so a test can see that a coroutine frame was unwound.
class Tracked {
 public:
  explicit Tracked(std::atomic<int>& live) : live_(&live) { live_->fetch_add(1); }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { live_->fetch_sub(1); }

 private:
  std::atomic<int>* live_;
};

}  // namespace common::sync::testing
