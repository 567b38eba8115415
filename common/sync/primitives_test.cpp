/*
 * Exercises Notify, Mutex, RwLock, Semaphore and the oneshot channel, mostly through tasks spawned
 * on a Runtime. Tests on one worker thread line waiters up with settle() and check the exact order
 * of hand-over. Tests on eight threads race wake-ups, releases and aborts over many rounds and
 * accept either winner, as long as nothing handed out is lost. The primitives are locals that
 * tasks use by reference, so the tasks are joined before the primitive leaves its scope.
 * SyncTestPeer gives access to operations the primitives keep out of their public interface, such
 * as try_lock on a Mutex.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "common/sync/mutex.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/oneshot.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/sync/semaphore.hpp"
#include "common/sync/sync_test_peer.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"

namespace common::sync {
namespace {

using namespace testing;

// One worker thread: spawned tasks run in the order they were queued, so a test can line waiters
// up.
RuntimeOptions one_thread() { return RuntimeOptions{.worker_threads = 1}; }
// Handlers spread over the workers as in Asio's default: these tests race threads on purpose.
RuntimeOptions many_threads() {
  return RuntimeOptions{.worker_threads = 8, .spread_handlers = true};
}

// True only if the task ended within the limit and without a JoinError. A value the task returned
// is not looked at, so a JoinHandle<bool> whose task returned false still counts as joined. The
// limit turns a lost wake-up into a failed expectation instead of a test that hangs.
template <typename T>
awaitable<bool> joins_in_time(JoinHandle<T>& handle, Duration limit = 2min) {
  // Two layers come back: the outer one is empty when the limit ran out, the inner one holds the
  // task's value or its JoinError.
  auto result = co_await timeout(limit, handle.join());
  co_return result.has_value() && result->has_value();
}

// ---- Notify ----

TEST(Notify, OnePermitIsStoredWhenNobodyWaits) {
  Runtime rt(many_threads());
  Notify notify;
  rt.block_on([&]() -> awaitable<void> {
    notify.notify_one();
    notify.notify_one();  // permits do not pile up
    EXPECT_TRUE((co_await timeout(2min, notify.notified())).has_value());
    // Two notifies ran before any wait, yet the first wait used up the only permit, so this one
    // has to run into its limit.
    EXPECT_FALSE((co_await timeout(20ms, notify.notified())).has_value());
    // The waiter that timed out left the queue: this permit is stored, not handed to it.
    notify.notify_one();
    EXPECT_TRUE((co_await timeout(2min, notify.notified())).has_value());
  }());
}

TEST(Notify, NotifyWaitersWakesOnlyCurrentWaitersAndStoresNothing) {
  Runtime rt(one_thread());
  Notify notify;
  rt.block_on([&]() -> awaitable<void> {
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 4; ++i) {
      // The lambda captures nothing and takes the Notify as a parameter. Parameters live in the
      // coroutine frame, while captures would live in the lambda object, which is gone once this
      // statement ends.
      waiters.push_back(spawn(rt.executor(),
                              [](Notify& n) -> awaitable<void> { co_await n.notified(); }(notify)));
    }
    // Lets all four tasks reach their wait first. notify_waiters wakes only those already queued,
    // so a task that arrived later would sit there until its join timed out.
    co_await settle();
    notify.notify_waiters();
    for (auto& waiter : waiters) EXPECT_TRUE(co_await joins_in_time(waiter));
    EXPECT_FALSE((co_await timeout(20ms, notify.notified())).has_value());
  }());
}

// Each side waits for the other before it notifies again, so at most one notification per Notify
// is outstanding and the single stored permit is enough. One lost wake-up would leave both tasks
// waiting for good, and the joins below would fail.
TEST(Notify, PingPongAcrossThreadsLosesNoWakeUp) {
  constexpr int kRounds = 3000;
  Runtime rt(many_threads());
  Notify ping;
  Notify pong;
  rt.block_on([&]() -> awaitable<void> {
    auto a = spawn(rt.executor(), [](Notify& ping, Notify& pong) -> awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        ping.notify_one();
        co_await pong.notified();
      }
    }(ping, pong));
    auto b = spawn(rt.executor(), [](Notify& ping, Notify& pong) -> awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        co_await ping.notified();
        pong.notify_one();
      }
    }(ping, pong));
    EXPECT_TRUE(co_await joins_in_time(a, 30s));
    EXPECT_TRUE(co_await joins_in_time(b, 30s));
  }());
}

// A notify_one racing the waiter's abort: either the waiter got it, or it is still there for the
// next.
TEST(Notify, WakeUpRacingAbortIsNeverLost) {
  Runtime rt(many_threads());
  rt.block_on([&]() -> awaitable<void> {
    int cancelled = 0;
    for (int i = 0; i < 200; ++i) {
      Notify notify;
      auto waiter =
          spawn(rt.executor(), [](Notify& n) -> awaitable<void> { co_await n.notified(); }(notify));
      // The argument cycles through 0, 1, 2, so that over the rounds the notify and the abort meet
      // the waiter at different stages: not yet started, about to wait, or already queued.
      co_await settle(i % 3);
      auto notifier = spawn(rt.executor(), [](Notify& n) -> awaitable<void> {
        n.notify_one();
        co_return;
      }(notify));
      waiter.abort();
      auto result = co_await waiter.join();
      // Joining the notifier makes sure that notify_one has run before the check below, and that
      // no task still refers to this round's Notify when it is destroyed.
      EXPECT_TRUE(co_await joins_in_time(notifier));
      // A waiter that finished normally has consumed the notification, so nothing is left to
      // check. Only a cancelled one must have left it behind for the next wait.
      if (!result) {
        ++cancelled;
        EXPECT_TRUE((co_await timeout(2min, notify.notified())).has_value()) << "round " << i;
      }
    }
    // Only recorded, not asserted: how many rounds end in a cancellation depends on thread timing.
    RecordProperty("cancelled_rounds", cancelled);
  }());
}

// ---- Mutex ----

TEST(Mutex, ExcludesAcrossThreadsWhileHeldOverSuspension) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 300;
  Runtime rt(many_threads());
  Mutex mutex;
  int counter = 0;  // plain int: the lock alone must order the accesses
  rt.block_on([&]() -> awaitable<void> {
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(spawn(rt.executor(), [](Mutex& m, int& counter) -> awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
          auto guard = co_await m.lock();
          // The read and the write are split by a suspension on purpose. If two tasks held the
          // lock at once, both could read 5 and both write 6, and the final count would fall short
          // of 8 * 300 = 2400.
          const int seen = counter;
          co_await settle(1);
          // Written while the guard is still alive; it unlocks at the end of each iteration, so
          // the next holder sees the new value.
          counter = seen + 1;
        }
      }(mutex, counter)));
    }
    for (auto& task : tasks) EXPECT_TRUE(co_await joins_in_time(task, 60s));
  }());
  EXPECT_EQ(counter, kTasks * kRounds);
}

// With FIFO hand-over a task that releases and asks again queues behind the others, so under
// contention the tasks take turns. A lock that served the latest arrival, or let the releaser take
// it straight back, would let some tasks run far ahead. One worker thread: across threads, the OS
// preempting a thread between its release and its next request would blur the turns.
constexpr int kTasks = 4;
// These two belong to the test below. The tests above that use the same names declare their own
// local constants.
constexpr int kRounds = 300;

TEST(Mutex, TasksTakeTurnsUnderContention) {
  Runtime rt(one_thread());
  Mutex mutex;
  std::array<std::atomic<int>, kTasks> done{};
  std::array<int, kTasks> when_first_finished{};
  std::atomic<bool> someone_finished = false;
  rt.block_on([&]() -> awaitable<void> {
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(spawn(rt.executor(),
                            [](Mutex& m, std::array<std::atomic<int>, kTasks>& done,
                               std::array<int, kTasks>& snapshot, std::atomic<bool>& finished,
                               int me) -> awaitable<void> {
                              for (int i = 0; i < kRounds; ++i) {
                                auto guard = co_await m.lock();
                                done[me].fetch_add(1);
                                // exchange returns false to one task only, so just the first to
                                // complete its last round takes the snapshot. It still holds the
                                // lock, and the counters change only under the lock, so the copy
                                // is consistent.
                                if (i + 1 == kRounds && !finished.exchange(true)) {
                                  for (int t = 0; t < kTasks; ++t) snapshot[t] = done[t].load();
                                }
                                // Suspends while holding the lock, which gives the other tasks the
                                // chance to queue up. Without waiters there would be no turns to
                                // take.
                                co_await settle(1);
                              }
                            }(mutex, done, when_first_finished, someone_finished, t)));
    }
    for (auto& task : tasks) EXPECT_TRUE(co_await joins_in_time(task, 60s));
  }());
  // With strict turns every task is near 300 rounds when the first one finishes. Half of that,
  // 150, leaves room for tasks that started late but still catches one that was passed over again
  // and again.
  for (int t = 0; t < kTasks; ++t)
    EXPECT_GE(when_first_finished[t], kRounds / 2) << "task " << t << " starved";
}

// Notes the moment the lock is obtained, then keeps it over a suspension so that the waiters
// behind stay queued. The guard unlocks when the coroutine ends.
awaitable<void> lock_and_record(Mutex& m, std::vector<int>& order, int id) {
  auto guard = co_await m.lock();
  order.push_back(id);
  co_await settle(2);
}

TEST(Mutex, HandsOverInArrivalOrderWithoutBarging) {
  Runtime rt(one_thread());
  Mutex mutex;
  std::vector<int> order;
  rt.block_on([&]() -> awaitable<void> {
    auto held = co_await mutex.lock();
    std::vector<JoinHandle<void>> waiters;
    for (int id = 0; id < 4; ++id) {
      waiters.push_back(spawn(rt.executor(), lock_and_record(mutex, order, id)));
      // Settling after each spawn puts this waiter in the queue before the next one exists, which
      // fixes the arrival order as 0, 1, 2, 3.
      co_await settle();
    }
    held.unlock();
    // unlock passes the lock straight to waiter 0, so the attempt fails whether or not that waiter
    // has resumed yet.
    EXPECT_FALSE(SyncTestPeer::try_lock(mutex))
        << "the releaser took the lock back past queued waiters";
    // Queues as the fifth in line, hence 99 comes last. By the time it gets the lock the four
    // waiters have released it, so joining them while holding it cannot block.
    auto again = co_await mutex.lock();
    order.push_back(99);
    for (auto& waiter : waiters) EXPECT_TRUE(co_await joins_in_time(waiter));
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 99}));
}

TEST(Mutex, AbortedWaiterLeavesTheQueue) {
  Runtime rt(one_thread());
  Mutex mutex;
  std::vector<int> order;
  rt.block_on([&]() -> awaitable<void> {
    auto held = co_await mutex.lock();
    auto first = spawn(rt.executor(), lock_and_record(mutex, order, 1));
    co_await settle();
    auto second = spawn(rt.executor(), lock_and_record(mutex, order, 2));
    co_await settle();
    first.abort();
    // Waits until the aborted task is really gone, so the unlock below finds only the second
    // waiter in the queue. The first never reached its push_back, which is why the order is just
    // 2.
    auto aborted = co_await first.join();
    EXPECT_TRUE(!aborted && aborted.error().is_cancelled());
    held.unlock();
    EXPECT_TRUE(co_await joins_in_time(second));
    EXPECT_TRUE(SyncTestPeer::try_lock(mutex).has_value());
  }());
  EXPECT_EQ(order, (std::vector<int>{2}));
}

// The release hands the lock to a waiter that is being aborted at the same moment: whichever wins,
// the lock must end up free.
TEST(Mutex, AbortRacingHandOverNeverLeavesLockHeld) {
  Runtime rt(many_threads());
  rt.block_on([&]() -> awaitable<void> {
    for (int i = 0; i < 300; ++i) {
      Mutex mutex;
      auto held = co_await mutex.lock();
      auto waiter = spawn(rt.executor(),
                          [](Mutex& m) -> awaitable<void> { auto g = co_await m.lock(); }(mutex));
      co_await settle(i % 3);
      // The guard moves into the task, so the unlock may run on another thread while this one
      // aborts the waiter.
      auto releaser = spawn(rt.executor(), [](MutexGuard g) -> awaitable<void> {
        g.unlock();
        co_return;
      }(std::move(held)));
      waiter.abort();
      (void)co_await waiter.join();
      EXPECT_TRUE(co_await joins_in_time(releaser));
      EXPECT_TRUE(SyncTestPeer::try_lock(mutex).has_value()) << "round " << i;
    }
  }());
}

// ---- RwLock ----

TEST(RwLock, ReadersShareAndWriterExcludes) {
  // No Runtime is needed, because the try_ calls answer at once and never suspend.
  RwLock lock;
  auto r1 = SyncTestPeer::try_read(lock);
  auto r2 = SyncTestPeer::try_read(lock);
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(SyncTestPeer::try_write(lock));
  // Both readers must let go before a writer fits in; releasing just one would leave the lock
  // shared.
  r1->unlock();
  r2->unlock();
  auto w = SyncTestPeer::try_write(lock);
  ASSERT_TRUE(w);
  EXPECT_FALSE(SyncTestPeer::try_read(lock));
  EXPECT_FALSE(SyncTestPeer::try_write(lock));
  w->unlock();
  EXPECT_TRUE(SyncTestPeer::try_read(lock));
}

TEST(RwLock, WaitingWriterHoldsBackLaterReaders) {
  Runtime rt(one_thread());
  RwLock lock;
  std::vector<std::string> order;
  rt.block_on([&]() -> awaitable<void> {
    auto first_reader = co_await lock.read();
    auto writer =
        spawn(rt.executor(), [](RwLock& l, std::vector<std::string>& order) -> awaitable<void> {
          auto g = co_await l.write();
          order.push_back("writer");
          co_await settle(2);
        }(lock, order));
    co_await settle();
    // Only a reader holds the lock, so another could share it. It is refused because a writer is
    // already queued; otherwise a steady flow of readers could keep the writer out forever.
    EXPECT_FALSE(SyncTestPeer::try_read(lock)) << "a reader passed a queued writer";
    auto reader =
        spawn(rt.executor(), [](RwLock& l, std::vector<std::string>& order) -> awaitable<void> {
          auto g = co_await l.read();
          order.push_back("reader");
        }(lock, order));
    co_await settle();
    // Both tasks are still queued: the writer behind the first reader, the second reader behind
    // the writer.
    EXPECT_TRUE(order.empty());
    first_reader.unlock();
    EXPECT_TRUE(co_await joins_in_time(writer));
    EXPECT_TRUE(co_await joins_in_time(reader));
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(RwLock, NoReaderEverSeesAWriterUnderContention) {
  Runtime rt(many_threads());
  RwLock lock;
  std::atomic<int> readers = 0;
  std::atomic<int> writers = 0;
  std::atomic<int> violations = 0;
  rt.block_on([&]() -> awaitable<void> {
    std::vector<JoinHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) {
      // Tasks 0 and 4 write, the other six read.
      const bool writer = t % 4 == 0;
      tasks.push_back(spawn(rt.executor(),
                            [](RwLock& l, std::atomic<int>& readers, std::atomic<int>& writers,
                               std::atomic<int>& violations, bool writer) -> awaitable<void> {
                              for (int i = 0; i < 150; ++i) {
                                if (writer) {
                                  auto g = co_await l.write();
                                  // A writer must find itself alone: no other writer counted
                                  // before it and no reader inside. Violations are counted rather
                                  // than asserted on the spot, and checked once at the end.
                                  if (writers.fetch_add(1) != 0 || readers.load() != 0)
                                    violations.fetch_add(1);
                                  co_await settle(1);
                                  // Counted out before the guard is destroyed at the end of this
                                  // block. The other way round, the next holder could enter
                                  // legitimately and still see the old count.
                                  writers.fetch_sub(1);
                                } else {
                                  auto g = co_await l.read();
                                  readers.fetch_add(1);
                                  // The reader adds itself first and then looks for writers, while
                                  // a writer adds itself and then looks for readers. With the
                                  // default sequentially consistent atomics, at least one of two
                                  // overlapping holders must see the other.
                                  if (writers.load() != 0) violations.fetch_add(1);
                                  co_await settle(1);
                                  readers.fetch_sub(1);
                                }
                              }
                            }(lock, readers, writers, violations, writer)));
    }
    for (auto& task : tasks) EXPECT_TRUE(co_await joins_in_time(task, 60s));
  }());
  EXPECT_EQ(violations.load(), 0);
}

// ---- Semaphore ----

awaitable<void> acquire_and_record(Semaphore& s, std::size_t n, std::vector<std::string>& order,
                                   std::string id) {
  // A failed acquire is a value, not an exception, so the task still ends normally and the failure
  // shows up in the list, for example as "waiter:semaphore closed". Any permits obtained go back
  // when the coroutine ends.
  auto permit = co_await s.acquire(n);
  order.push_back(permit ? id : id + ":" + std::string(to_string(permit.error())));
}

TEST(Semaphore, LargeRequestAtTheHeadIsNotPassedBySmallerOnes) {
  Runtime rt(one_thread());
  Semaphore sem(2);
  std::vector<std::string> order;
  rt.block_on([&]() -> awaitable<void> {
    auto a = sem.try_acquire(1);
    auto b = sem.try_acquire(1);
    auto big = spawn(rt.executor(), acquire_and_record(sem, 2, order, "big"));
    co_await settle();
    auto small = spawn(rt.executor(), acquire_and_record(sem, 1, order, "small"));
    co_await settle();
    // One permit is now free. It would satisfy the small request but not the big one at the head,
    // so neither may run.
    a->release();
    co_await settle();
    EXPECT_TRUE(order.empty()) << "a smaller request passed the one ahead of it";
    // The free permit stays counted as available; it is not set aside for the waiting head.
    EXPECT_EQ(SyncTestPeer::available_permits(sem), 1u);
    b->release();
    EXPECT_TRUE(co_await joins_in_time(big));
    // The big request takes both permits, so the small one gets its turn only after the big task
    // has given them back.
    EXPECT_TRUE(co_await joins_in_time(small));
    EXPECT_EQ(SyncTestPeer::available_permits(sem), 2u);
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"big", "small"}));
}

TEST(Semaphore, AbortedHeadLetsTheWaitersBehindThrough) {
  Runtime rt(one_thread());
  Semaphore sem(1);
  std::vector<std::string> order;
  rt.block_on([&]() -> awaitable<void> {
    // Asks for 2 where only 1 exists, so it can never be served and blocks the queue until it is
    // aborted.
    auto big = spawn(rt.executor(), acquire_and_record(sem, 2, order, "big"));
    co_await settle();
    auto small = spawn(rt.executor(), acquire_and_record(sem, 1, order, "small"));
    co_await settle();
    EXPECT_TRUE(order.empty());
    big.abort();
    // Nothing releases a permit here. The small request can only get through if the head's
    // departure itself makes the semaphore look at the queue again.
    EXPECT_TRUE(co_await joins_in_time(small));
    auto aborted = co_await big.join();
    EXPECT_TRUE(!aborted && aborted.error().is_cancelled());
    EXPECT_EQ(SyncTestPeer::available_permits(sem), 1u);
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"small"}));
}

TEST(Semaphore, CloseFailsCurrentAndLaterAcquires) {
  Runtime rt(one_thread());
  Semaphore sem(0);
  std::vector<std::string> order;
  rt.block_on([&]() -> awaitable<void> {
    auto waiter = spawn(rt.executor(), acquire_and_record(sem, 1, order, "waiter"));
    co_await settle();
    // While open, an empty semaphore reports NoPermits; after close the same call must report
    // Closed, even once permits were added.
    EXPECT_EQ(sem.try_acquire().error(), SemaphoreError::NoPermits);
    sem.close();
    // The closed waiter ends normally with an error value, so its join counts as a success.
    EXPECT_TRUE(co_await joins_in_time(waiter));
    EXPECT_TRUE(sem.is_closed());
    EXPECT_EQ((co_await sem.acquire()).error(), SemaphoreError::Closed);
    SyncTestPeer::add_permits(sem, 3);
    EXPECT_EQ(sem.try_acquire().error(), SemaphoreError::Closed);
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"waiter:semaphore closed"}));
}

TEST(Semaphore, AddPermitsServesWaitersAndPermitsComeBack) {
  Runtime rt(one_thread());
  Semaphore sem(0);
  std::vector<std::string> order;
  rt.block_on([&]() -> awaitable<void> {
    auto first = spawn(rt.executor(), acquire_and_record(sem, 2, order, "first"));
    co_await settle();
    auto second = spawn(rt.executor(), acquire_and_record(sem, 1, order, "second"));
    co_await settle();
    // Three permits cover both requests at once, 2 + 1, so the second waiter does not depend on
    // the first giving its permits back.
    SyncTestPeer::add_permits(sem, 3);
    EXPECT_TRUE(co_await joins_in_time(first));
    EXPECT_TRUE(co_await joins_in_time(second));
    EXPECT_EQ(SyncTestPeer::available_permits(sem), 3u);
    auto all = sem.try_acquire(3);
    // The plain gtest ASSERT_TRUE contains a return statement, which a coroutine may not have.
    ZELK_CO_ASSERT_TRUE(all);
    EXPECT_EQ(all->count(), 3u);
    EXPECT_EQ(SyncTestPeer::available_permits(sem), 0u);
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  // The three permits held inside the coroutine came back when its local went out of scope.
  EXPECT_EQ(SyncTestPeer::available_permits(sem), 3u);
  // More than the semaphore can ever hold is a caller's error and throws, instead of failing like
  // a shortage of permits.
  EXPECT_THROW(sem.try_acquire(Semaphore::kMaxPermits + 1), std::invalid_argument);
  // Three permits are already there, so the sum would be kMaxPermits + 3; the count stops at the
  // maximum instead.
  SyncTestPeer::add_permits(sem, Semaphore::kMaxPermits);
  EXPECT_EQ(SyncTestPeer::available_permits(sem), Semaphore::kMaxPermits);
}

TEST(Semaphore, AbortRacingReleaseNeverLosesPermits) {
  Runtime rt(many_threads());
  rt.block_on([&]() -> awaitable<void> {
    for (int i = 0; i < 300; ++i) {
      Semaphore sem(3);
      auto held = sem.try_acquire(3);
      auto waiter = spawn(rt.executor(), [](Semaphore& s) -> awaitable<void> {
        // Needs 2 of the 3 permits, all of them held at the start. If the release wins, the waiter
        // may obtain 2 and must return them; if the abort wins, it takes none. Both ways end at 3.
        auto p = co_await s.acquire(2);
      }(sem));
      co_await settle(i % 3);
      auto releaser = spawn(rt.executor(), [](SemaphorePermit p) -> awaitable<void> {
        p.release();
        co_return;
      }(std::move(*held)));
      waiter.abort();
      (void)co_await waiter.join();
      EXPECT_TRUE(co_await joins_in_time(releaser));
      EXPECT_EQ(SyncTestPeer::available_permits(sem), 3u) << "round " << i;
    }
  }());
}

// ---- cancellation after a wake-up ----

// The abort is queued on the waiter's strand first, then the wake-up hands it the lock, permits or
// notification: the abort runs before the waiter resumes, so what it was handed must be passed on.
TEST(CancelAfterWakeUp, WhatTheWaiterWasHandedIsGivenBack) {
  Runtime rt(one_thread());
  // No SCOPED_TRACE in here: its record is per thread, and the coroutine may resume on another.
  rt.block_on([&]() -> awaitable<void> {
    {
      Mutex mutex;
      auto held = co_await mutex.lock();
      auto waiter = spawn(rt.executor(),
                          [](Mutex& m) -> awaitable<void> { auto g = co_await m.lock(); }(mutex));
      co_await settle();
      waiter.abort();
      // No co_await stands between the abort and the unlock, so this coroutine issues both before
      // it suspends at the join.
      held.unlock();
      auto joined = co_await waiter.join();
      EXPECT_TRUE(!joined && joined.error().is_cancelled()) << "Mutex";
      EXPECT_TRUE(SyncTestPeer::try_lock(mutex).has_value()) << "Mutex";
    }
    {
      Semaphore sem(0);
      auto waiter = spawn(rt.executor(), [](Semaphore& s) -> awaitable<void> {
        auto p = co_await s.acquire(2);
      }(sem));
      co_await settle();
      waiter.abort();
      SyncTestPeer::add_permits(sem, 2);
      auto joined = co_await waiter.join();
      EXPECT_TRUE(!joined && joined.error().is_cancelled()) << "Semaphore";
      // Both added permits went to the only waiter, so a count of 2 proves that its cancellation
      // returned them.
      EXPECT_EQ(SyncTestPeer::available_permits(sem), 2u) << "Semaphore";
    }
    {
      Notify notify;
      auto waiter =
          spawn(rt.executor(), [](Notify& n) -> awaitable<void> { co_await n.notified(); }(notify));
      co_await settle();
      waiter.abort();
      notify.notify_one();
      auto joined = co_await waiter.join();
      EXPECT_TRUE(!joined && joined.error().is_cancelled()) << "Notify";
      // With no other waiter left, the returned wake-up became the stored permit, which this wait
      // takes.
      EXPECT_TRUE((co_await timeout(2min, notify.notified())).has_value())
          << "Notify: the notification was lost";
    }
  }());
}

// ---- oneshot ----

TEST(Oneshot, ValueSentBeforeTheWaitIsKept) {
  Runtime rt(one_thread());
  auto [tx, rx] = oneshot::channel<std::string>();
  EXPECT_FALSE(SyncTestPeer::is_closed(tx));
  EXPECT_TRUE(tx.send("hello"));
  // The receiver is alive and has not taken the first value, yet a second send fails: a channel
  // carries one value in its lifetime.
  EXPECT_EQ(tx.send("again").error(), oneshot::SendError::Closed);
  auto got = rt.block_on(rx.receive());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "hello");
}

TEST(Oneshot, ReceiverWaitsForASendFromAnotherThread) {
  Runtime rt(many_threads());
  auto [tx, rx] = oneshot::channel<int>();
  rt.block_on([&]() -> awaitable<void> {
    auto sender = spawn(rt.executor(), [](oneshot::Sender<int> tx) -> awaitable<bool> {
      // Gives the receiver time to start waiting first, so the send has to wake it from another
      // task.
      co_await sleep(5ms);
      co_return tx.send(7).has_value();
    }(std::move(tx)));
    auto got = co_await timeout(30s, rx.receive());
    // The outer layer tells whether the time limit held, the inner one whether a value arrived;
    // hence the double dereference below.
    ZELK_CO_ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 7);
    auto sent = co_await sender.join();
    EXPECT_TRUE(sent && *sent);
  }());
}

TEST(Oneshot, DroppedEndsFailTheOtherSide) {
  Runtime rt(one_thread());
  rt.block_on([&]() -> awaitable<void> {
    {
      // Sender dropped while the receiver waits.
      auto [tx, rx] = oneshot::channel<int>();
      auto receiver = spawn(rt.executor(), [](oneshot::Receiver<int> rx) -> awaitable<bool> {
        auto got = co_await rx.receive();
        co_return !got && got.error() == oneshot::RecvError::Closed;
      }(std::move(rx)));
      // Lets the receiver reach its wait, so that the drop below has to wake it.
      co_await settle();
      {
        // The local takes over the channel's state and its destructor runs at the closing brace,
        // which drops the sender. The moved-from tx is left empty, so its own destructor does
        // nothing later.
        auto drop = std::move(tx);
      }
      auto saw_closed = co_await receiver.join();
      EXPECT_TRUE(saw_closed && *saw_closed);
    }
    {
      // Sender dropped before the receiver waits.
      auto [tx, rx] = oneshot::channel<int>();
      {
        auto drop = std::move(tx);
      }
      // The drop has already set the event, so the wait returns at once, finds no value and
      // reports Closed.
      auto got = co_await rx.receive();
      EXPECT_EQ(got.error(), oneshot::RecvError::Closed);
      EXPECT_EQ(oneshot::to_string(got.error()), "channel closed");
    }
    {
      // Receiver gone: send fails.
      auto [tx, rx] = oneshot::channel<int>();
      {
        auto drop = std::move(rx);
      }
      // Dropping the receiver marks it as gone in the shared state, so send refuses the value
      // instead of storing it for nobody.
      EXPECT_TRUE(SyncTestPeer::is_closed(tx));
      EXPECT_EQ(tx.send(1).error(), oneshot::SendError::Closed);
    }
  }());
}

// Pins the exact wording, so changing a text in an error table has to be matched here. The
// semaphore's closed text is also part of an expected list in the close test above.
TEST(SyncErrorText, EveryVariant) {
  EXPECT_EQ(to_string(SemaphoreError::Closed), "semaphore closed");
  EXPECT_EQ(to_string(SemaphoreError::NoPermits), "no permits available");
  EXPECT_EQ(oneshot::to_string(oneshot::SendError::Closed), "channel closed");
  EXPECT_EQ(oneshot::to_string(oneshot::RecvError::Closed), "channel closed");
  EXPECT_EQ(to_string(TimeoutError::Elapsed), "deadline has elapsed");
}

}  // namespace
}  // namespace common::sync
