#include "common/sync/select.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/sync/blocking.hpp"
#include "common/sync/mutex.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/oneshot.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/semaphore.hpp"
#include "common/sync/sync_test_peer.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"

namespace common::sync {
namespace {

using namespace testing;

awaitable<int> ready(int value) { co_return value; }

awaitable<std::string> ready_text(std::string value) { co_return value; }

// Holds the lock and a tracker until cancelled.
awaitable<void> hold_until_cancelled(Mutex& mutex, std::atomic<int>& live) {
  Tracked tracked(live);
  auto guard = co_await mutex.lock();
  Notify never;
  co_await never.notified();
}

TEST(Select, EachBranchWinsSometimesWhenBothAreReady) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    int wins[2] = {0, 0};
    for (int i = 0; i < 200; ++i) {
      auto result = co_await select(ready(1), ready_text("two"));
      ++wins[result.index()];
      if (result.index() == 0) {
        EXPECT_EQ(std::get<0>(result), 1);
      } else {
        EXPECT_EQ(std::get<1>(result), "two");
      }
    }
    EXPECT_GT(wins[0], 10);
    EXPECT_GT(wins[1], 10);
  }());
}

// The losers are cancelled and awaited before select answers: their frames are gone, their locks
// free.
TEST(Select, LosersAreCancelledAndAwaited) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  Mutex mutex;
  std::atomic<int> live = 0;
  rt.block_on([&]() -> awaitable<void> {
    auto result = co_await select(hold_until_cancelled(mutex, live), []() -> awaitable<int> {
      co_await sleep(20ms);
      co_return 5;
    }());
    EXPECT_EQ(result.index(), 1u);
    EXPECT_EQ(live.load(), 0);
    EXPECT_TRUE(SyncTestPeer::try_lock(mutex).has_value());
  }());
}

TEST(Select, FirstBranchToFinishWithAnExceptionRethrowsIt) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  Mutex mutex;
  std::atomic<int> live = 0;
  EXPECT_THROW(rt.block_on([&]() -> awaitable<void> {
    co_await select(hold_until_cancelled(mutex, live), []() -> awaitable<void> {
      co_await sleep(5ms);
      throw std::runtime_error("branch failed");
    }());
  }()),
               std::runtime_error);
  EXPECT_EQ(live.load(), 0);
}

// A branch that fails at its start decides the race in that step, as one that returns does: a
// branch launched after it that is ready at once does not take its place, and the failure is not
// lost.
TEST(Select, ABranchThatFailsAtItsStartWinsOverTheNext) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  for (int round = 0; round < 20; ++round) {
    EXPECT_THROW(rt.block_on([&]() -> awaitable<void> {
      co_await select_biased(
          []() -> awaitable<void> {
            throw std::runtime_error("branch failed");
            co_return;
          }(),
          ready(2));
    }()),
                 std::runtime_error)
        << round;
  }
}

// A task aborted inside select cancels every branch and waits for them.
TEST(Select, AbortOfTheSelectingTaskReachesEveryBranch) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  Mutex first;
  Mutex second;
  std::atomic<int> live = 0;
  rt.block_on([&]() -> awaitable<void> {
    auto task =
        spawn(rt.executor(), [](Mutex& a, Mutex& b, std::atomic<int>& live) -> awaitable<void> {
          co_await select(hold_until_cancelled(a, live), hold_until_cancelled(b, live));
        }(first, second, live));
    EXPECT_TRUE(co_await eventually([&] { return live.load() == 2; }));
    task.abort();
    auto joined = co_await timeout(30s, task.join());
    ZELK_CO_ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(!*joined && joined->error().is_cancelled());
    EXPECT_EQ(live.load(), 0);
    EXPECT_TRUE(SyncTestPeer::try_lock(first) && SyncTestPeer::try_lock(second));
  }());
}

// Both branches are ready when select starts: only the winner may take what it waits for. The
// branch that did not win must leave its value, notification or result where it was.
TEST(Select, BranchThatDidNotWinConsumesNothing) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    int wins[2] = {0, 0};
    for (int i = 0; i < 100; ++i) {
      auto [tx, rx] = oneshot::channel<int>();
      ZELK_CO_ASSERT_TRUE(tx.send(i));
      Notify notify;
      notify.notify_one();
      auto result = co_await select(rx.receive(), notify.notified());
      ++wins[result.index()];
      if (result.index() == 0) {
        EXPECT_TRUE(std::get<0>(result) && *std::get<0>(result) == i);
        EXPECT_TRUE((co_await timeout(30s, notify.notified())).has_value())
            << "the notification was taken by the branch that lost, round " << i;
      } else {
        auto kept = co_await rx.receive();
        EXPECT_TRUE(kept && *kept == i)
            << "the value was taken by the branch that lost, round " << i;
      }
    }
    EXPECT_GT(wins[0], 5);
    EXPECT_GT(wins[1], 5);
  }());
}

// The same with two finished tasks: the result of the one not chosen can still be joined.
TEST(Select, JoinOfAFinishedTaskThatDidNotWinKeepsItsResult) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      auto first = spawn(rt.executor(), ready_text("one"));
      auto second = spawn(rt.executor(), ready_text("two"));
      EXPECT_TRUE(co_await eventually([&] { return first.is_finished() && second.is_finished(); }));
      auto result = co_await select(first.join(), second.join());
      auto& loser = result.index() == 0 ? second : first;
      auto kept = co_await loser.join();
      EXPECT_TRUE(kept && *kept == (result.index() == 0 ? "two" : "one")) << "round " << i;
    }
  }());
}

// A branch that was handed a wake-up, but had not resumed yet when another finished, gives it back.
// Here the winner itself wakes the other branch's Notify and then takes a value.
awaitable<int> wake_then_take(Notify& notify, oneshot::Receiver<int>& rx) {
  notify.notify_one();
  auto value = co_await rx.receive();
  co_return value ? *value : -1;
}

TEST(Select, WakeUpHandedToABranchThatLostIsGivenBack) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  rt.block_on([&]() -> awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      Notify notify;
      auto [tx, rx] = oneshot::channel<int>();
      ZELK_CO_ASSERT_TRUE(tx.send(i));
      auto result = co_await select(notify.notified(), wake_then_take(notify, rx));
      if (result.index() == 1) {
        EXPECT_EQ(std::get<1>(result), i);
        EXPECT_TRUE((co_await timeout(30s, notify.notified())).has_value())
            << "the wake-up was lost, round " << i;
      } else {
        auto kept = co_await rx.receive();
        EXPECT_TRUE(kept && *kept == i)
            << "the value was taken by the branch that lost, round " << i;
      }
    }
  }());
}

// select_biased starts the branches in the order written: the first branch that is ready wins,
// every round, and a ready branch after it keeps what it would have taken.
TEST(Select, BiasedTakesTheFirstReadyBranchInTheOrderWritten) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  struct Case {
    const char* name;
    // Runs one biased select over fresh primitives; true if the expected branch won and the ready
    // loser kept what it waits for.
    std::function<awaitable<bool>()> run;
  };
  const Case cases[] = {
      {"stored notification before a sent value",
       []() -> awaitable<bool> {
         Notify notify;
         notify.notify_one();
         auto [tx, rx] = oneshot::channel<int>();
         (void)tx.send(7);
         auto won = co_await select_biased(notify.notified(), rx.receive());
         auto kept = co_await rx.receive();
         co_return won.index() == 0 && kept && *kept == 7;
       }},
      {"sent value before a stored notification",
       []() -> awaitable<bool> {
         Notify notify;
         notify.notify_one();
         auto [tx, rx] = oneshot::channel<int>();
         (void)tx.send(7);
         auto won = co_await select_biased(rx.receive(), notify.notified());
         auto kept = co_await select_biased(notify.notified(), ready(0));
         co_return won.index() == 0 && std::get<0>(won) && *std::get<0>(won) == 7 &&
             kept.index() == 0;
       }},
      {"free permit before a free lock",
       []() -> awaitable<bool> {
         Semaphore permits(1);
         Mutex mutex;
         auto won = co_await select_biased(permits.acquire(1), mutex.lock());
         co_return won.index() == 0 && SyncTestPeer::try_lock(mutex).has_value();
       }},
      {"a wait that is not ready yields to the next",
       []() -> awaitable<bool> {
         Notify never;
         auto won = co_await select_biased(never.notified(), ready(3));
         co_return won.index() == 1 && std::get<1>(won) == 3;
       }},
  };
  rt.block_on([&]() -> awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      for (const auto& c : cases) EXPECT_TRUE(co_await c.run()) << c.name << ", round " << i;
    }
  }());
}

// select, timeout and TaskManager::wait called from coroutines that are not on a strand (a plain
// co_spawn on the runtime's executor, several of them at once on four workers) while another
// coroutine keeps notifying: every round ends, and nothing is freed early (ASan) or raced (TSan).
TEST(Select, CorrectFromAPlainCoroutineOffAnyStrand) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  struct Case {
    const char* name;
    std::function<awaitable<void>(Notify&)> round;
  };
  const Case cases[] = {
      {"timeout over a notification",
       [](Notify& n) -> awaitable<void> { (void)co_await timeout(50us, n.notified()); }},
      {"select of a notification and a sleep",
       [](Notify& n) -> awaitable<void> { (void)co_await select(n.notified(), sleep(0ms)); }},
      {"biased select of a notification and a sleep",
       [](Notify& n) -> awaitable<void> {
         (void)co_await select_biased(n.notified(), sleep(0ms));
       }},
      {"TaskManager::wait that times out",
       [](Notify& n) -> awaitable<void> {
         TaskManager manager(co_await boost::asio::this_coro::executor, 50us);
         auto handle = manager.handle();
         n.notify_one();
         (void)co_await manager.wait();
       }},
  };
  constexpr int kLoops = 4;
  constexpr int kRounds = 300;
  for (const auto& c : cases) {
    Notify notify;
    std::atomic<int> ended = 0;
    std::atomic<int> failed = 0;
    std::atomic<bool> stop = false;
    auto on_end = [&](std::exception_ptr error) {
      if (error) failed.fetch_add(1);
      ended.fetch_add(1);
    };
    boost::asio::co_spawn(
        rt.executor(),
        [](Notify& n, std::atomic<bool>& stop) -> awaitable<void> {
          while (!stop.load()) {
            n.notify_one();
            co_await sleep(0ms);
          }
        }(notify, stop),
        on_end);
    for (int i = 0; i < kLoops; ++i) {
      boost::asio::co_spawn(
          rt.executor(),
          [](const Case& c, Notify& n) -> awaitable<void> {
            for (int round = 0; round < kRounds; ++round) co_await c.round(n);
          }(c, notify),
          on_end);
    }
    // Bounded only so that a round that never ends fails the test.
    const bool loops_ended =
        rt.block_on(eventually([&] { return ended.load() >= kLoops; }, std::chrono::minutes(2)));
    stop = true;
    rt.block_on(eventually([&] { return ended.load() == kLoops + 1; }, std::chrono::minutes(2)));
    EXPECT_TRUE(loops_ended) << c.name;
    EXPECT_EQ(failed.load(), 0) << c.name;
  }
}

// ---- how a cancelled wait ends ----

// Counts the frames it was in as they go, and whether an exception was in flight then.
class UnwindProbe {
 public:
  UnwindProbe(std::atomic<int>& ended, std::atomic<int>& by_exception)
      : ended_(ended), by_exception_(by_exception) {}
  UnwindProbe(const UnwindProbe&) = delete;
  UnwindProbe& operator=(const UnwindProbe&) = delete;
  ~UnwindProbe() {
    if (std::uncaught_exceptions() > 0) by_exception_.fetch_add(1);
    ended_.fetch_add(1);
  }

 private:
  std::atomic<int>& ended_;
  std::atomic<int>& by_exception_;
};

// A cancelled wait of the kit ends its coroutine's stack by destroying it, not by unwinding an
// exception through it: a select's losers and an aborted task each go without one, whatever they
// wait in, and what they hold is released.
TEST(Cancellation, EndsTheWaitingStackWithoutAnException) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  using Wait = std::function<awaitable<void>()>;
  struct Case {
    const char* name;
    Wait wait;  // never finishes by itself
  };
  Notify never;
  Mutex held;
  auto held_guard = rt.block_on(held.lock());
  const Case cases[] = {
      {"a notification", [&]() -> awaitable<void> { co_await never.notified(); }},
      {"a lock", [&]() -> awaitable<void> { (void)co_await held.lock(); }},
      {"a sleep", []() -> awaitable<void> { co_await sleep(std::chrono::hours(1)); }},
      {"an interval's tick",
       []() -> awaitable<void> {
         Interval interval(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
         co_await interval.tick();
         co_await interval.tick();
       }},
      {"a blocking call",
       []() -> awaitable<void> {
         co_await blocking([] { std::this_thread::sleep_for(200ms); });
         Notify forever;
         co_await forever.notified();
       }},
      {"a nested select",
       [&]() -> awaitable<void> {
         co_await select(never.notified(), sleep(std::chrono::hours(1)));
       }},
      {"a timeout",
       [&]() -> awaitable<void> {
         (void)co_await timeout(std::chrono::hours(1), never.notified());
       }},
      {"the join of a task",
       [&]() -> awaitable<void> {
         auto other =
             spawn(co_await boost::asio::this_coro::executor, sleep(std::chrono::hours(1)));
         (void)co_await other.join();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> started = 0;
    std::atomic<int> ended = 0;
    std::atomic<int> by_exception = 0;
    auto probed = [&]() -> awaitable<void> {
      UnwindProbe probe(ended, by_exception);
      // Nothing suspends between here and the wait, so once this is seen the abort (a turn of
      // the task's strand) finds the task waiting.
      started.fetch_add(1);
      co_await c.wait();
    };
    // As the loser of a select.
    auto result = rt.block_on(select(probed(), sleep(1ms)));
    EXPECT_EQ(result.index(), 1u);
    EXPECT_EQ(ended.load(), 1) << "the losing branch's frame is gone when select answers";
    // As an aborted task.
    auto task = spawn(rt.executor(), probed());
    ASSERT_TRUE(rt.block_on(eventually([&] { return started.load() == 2; })));
    task.abort();
    auto joined = rt.block_on(timeout(30s, task.join()));
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(!*joined && joined->error().is_cancelled());
    EXPECT_EQ(ended.load(), 2);
    EXPECT_EQ(by_exception.load(), 0);
  }
}

// ---- timers ----

TEST(Timeout, AnswersTheValueOrElapsedAndCancelsLateWork) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  Mutex mutex;
  std::atomic<int> live = 0;
  rt.block_on([&]() -> awaitable<void> {
    auto quick = co_await timeout(30s, ready(9));
    EXPECT_TRUE(quick && *quick == 9);

    const auto start = std::chrono::steady_clock::now();
    auto slow = co_await timeout(30ms, hold_until_cancelled(mutex, live));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    ZELK_CO_ASSERT_TRUE(!slow);
    EXPECT_EQ(slow.error(), TimeoutError::Elapsed);
    EXPECT_EQ(to_string(slow.error()), "deadline has elapsed");
    EXPECT_EQ(live.load(), 0);
    EXPECT_TRUE(SyncTestPeer::try_lock(mutex).has_value());
  }());
}

// "At once" is checked by the order of events (answers_at_once); only lower bounds use the clock.
TEST(Interval, FirstTickAtOnceThenOnePerPeriod) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  rt.block_on([&]() -> awaitable<void> {
    Interval interval(co_await boost::asio::this_coro::executor, 20ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await answers_at_once(interval.tick())) << "the first tick waited";
    for (int i = 0; i < 4; ++i) co_await interval.tick();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
    // A late tick comes at once, and the next one a full period after it (no burst).
    co_await sleep(50ms);
    const auto late = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await answers_at_once(interval.tick())) << "the late tick waited";
    co_await interval.tick();
    EXPECT_GE(std::chrono::steady_clock::now() - late, 20ms);
  }());
}

// The tick fires while another branch of the select holds the strand and then wins: the tick was
// not taken, so it is still due on the next pass rather than a period later. The biased select
// starts the tick first, so its timer is armed before the other branch holds the strand past the
// tick's deadline. A machine that holds the test past the period between the first tick and the
// select makes the tick due at its start, where it rightly wins at once: such a pass shows nothing,
// and a fresh interval is tried, up to a number of passes only a stalled machine runs out of.
TEST(Interval, TickThatLostASelectStaysDue) {
  static constexpr auto kPeriod = 1000ms;
  constexpr int kPasses = 20;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    int shown = 0;
    for (int pass = 0; pass < kPasses && shown == 0; ++pass) {
      Interval interval(rt.executor(), kPeriod);
      co_await interval.tick();
      auto busy_then_done = []() -> awaitable<int> {
        // Holds the strand past the tick's deadline (test only: real code never blocks here).
        std::this_thread::sleep_for(kPeriod + 200ms);
        co_return 1;
      };
      auto result = co_await select_biased(interval.tick(), busy_then_done());
      if (result.index() == 0) continue;
      ++shown;
      EXPECT_TRUE(co_await answers_at_once(interval.tick())) << "the due tick was lost";
    }
    EXPECT_EQ(shown, 1) << "the tick won every one of " << kPasses << " selects";
  }());
}

TEST(Sleep, IsCancelledByAbort) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> awaitable<void> {
    auto task = spawn(rt.executor(), sleep(std::chrono::hours(1)));
    co_await sleep(5ms);
    task.abort();
    auto joined = co_await timeout(30s, task.join());
    EXPECT_TRUE(joined && !*joined && (*joined).error().is_cancelled());
  }());
}

// Work waited for on another strand: its answer comes back, it ran on that strand, and an abort of
// the caller that races the work's end leaves both ended. Asio's own `co_await co_spawn(strand,
// ...)` forwarding reached freed memory in that race, which AddressSanitizer reports.
TEST(RunOn, AnswersTheWorkOnItsStrandAndSurvivesAnAbortRacingItsEnd) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  const Strand strand = boost::asio::make_strand(rt.executor());
  auto on_strand = [](Strand strand) -> awaitable<int> {
    co_await boost::asio::post(strand, boost::asio::use_awaitable);
    co_return strand.running_in_this_thread() ? 7 : -1;
  };
  EXPECT_EQ(rt.block_on(run_on(strand, on_strand(strand))), 7);

  int answered = 0;
  int cancelled = 0;
  rt.block_on([&]() -> awaitable<void> {
    for (int i = 0; i < 3000; ++i) {
      auto task = spawn(
          rt.executor(),
          [&on_strand](Strand strand) -> awaitable<int> {
            co_return co_await run_on(strand, on_strand(strand));
          },
          strand);
      // Spread the abort over the work's whole life.
      for (int spin = 0; spin < i % 4; ++spin)
        co_await boost::asio::post(boost::asio::use_awaitable);
      task.abort();
      auto joined = co_await timeout(30s, task.join());
      ZELK_CO_ASSERT_TRUE(joined.has_value());
      if (*joined) {
        EXPECT_EQ(**joined, 7);
        ++answered;
      } else {
        EXPECT_TRUE(joined->error().is_cancelled());
        ++cancelled;
      }
    }
  }());
  EXPECT_GT(cancelled, 0);
  EXPECT_EQ(answered + cancelled, 3000);
}

}  // namespace
}  // namespace common::sync
