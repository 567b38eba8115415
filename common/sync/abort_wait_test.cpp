#include "common/sync/abort_wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <string>
#include <vector>

#include "common/sync/notify.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/test_support.hpp"

namespace common::sync {
namespace {

using namespace std::chrono_literals;
using namespace testing;

awaitable<void> wait_forever(std::atomic<int>& live) {
  Tracked tracked(live);
  Notify never;
  co_await never.notified();
}

// Shrugs off its abort and ends only when released: its cancellation state lets no abort in.
awaitable<void> stubborn(std::atomic<int>& live, Notify& release) {
  co_await boost::asio::this_coro::reset_cancellation_state(
      [](boost::asio::cancellation_type_t) { return boost::asio::cancellation_type::none; });
  Tracked tracked(live);
  co_await release.notified();
}

TEST(AbortAndWait, AnswersWhetherTheTaskEndedWithinTheLimit) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  struct Case {
    std::string name;
    // Starts the task; answers its handle.
    std::function<AbortHandle(std::atomic<int>& live, Notify& release)> start;
    Duration limit;
    bool ended;
  };
  const std::vector<Case> cases = {
      {"a task waiting on nothing ends at its abort",
       [&](std::atomic<int>& live, Notify&) {
         return spawn(rt.executor(), wait_forever(live)).abort_handle();
       },
       30s, true},
      {"a task that has already ended",
       [&](std::atomic<int>&, Notify&) {
         auto task = spawn(rt.executor(), []() -> awaitable<void> { co_return; }());
         (void)rt.block_on(task.join());
         return task.abort_handle();
       },
       30s, true},
      {"no task at all", [](std::atomic<int>&, Notify&) { return AbortHandle(); }, 30s, true},
      {"a task that does not end in time",
       [&](std::atomic<int>& live, Notify& release) {
         return spawn(rt.executor(), stubborn(live, release)).abort_handle();
       },
       50ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> live{0};
    Notify release;
    AbortHandle task = c.start(live, release);
    // Started and suspended (or ended) before the abort comes.
    ASSERT_TRUE(rt.block_on(eventually([&] { return live.load() == 1 || task.is_finished(); })));
    EXPECT_EQ(rt.block_on(abort_and_wait(task, c.limit)), c.ended);
    if (c.ended) {
      // Ended means unwound: what the task held is released by then.
      EXPECT_EQ(live.load(), 0);
      EXPECT_TRUE(task.is_finished());
    } else {
      EXPECT_FALSE(task.is_finished());
      release.notify_one();
      // Once it does end, a second wait sees it.
      EXPECT_TRUE(rt.block_on(abort_and_wait(task, 30s)));
      EXPECT_EQ(live.load(), 0);
    }
  }
}

}  // namespace
}  // namespace common::sync
