#include "common/channel/priority_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/sync/join_set.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"

namespace common::channel {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// A message with a level, an id and a heap payload, so ASan sees a message lost, duplicated or
// destroyed twice.
class TestMessage {
 public:
  TestMessage(std::size_t level, int id) : level_(level), id_(std::make_unique<int>(id)) {}
  std::size_t level() const { return level_; }
  int id() const { return *id_; }
  std::string debug_string() const {
    return "TestMessage { level: " + std::to_string(level_) + ", id: " + std::to_string(*id_) +
           " }";
  }
  friend std::size_t priority(const TestMessage& m) { return m.level_; }

 private:
  std::size_t level_;
  std::unique_ptr<int> id_;
};

using Tx = Sender<TestMessage>;
using Rx = Receiver<TestMessage>;
using SendResult = std::expected<void, SendError<TestMessage>>;

class PriorityChannelTest : public ::testing::Test {
 protected:
  template <typename F>
  void run(F body) {
    runtime_.block_on(body());
  }

  static awaitable<boost::asio::any_io_executor> executor() {
    co_return co_await boost::asio::this_coro::executor;
  }

  static awaitable<SendResult> send(const Tx& tx, std::size_t level, int id) {
    co_return co_await tx.send(TestMessage(level, id));
  }

  // Whether `task` is still running after the others had ample time to move.
  template <typename T>
  static awaitable<bool> still_waiting(const common::sync::JoinHandle<T>& task) {
    co_await common::sync::sleep(50ms);
    co_return !task.is_finished();
  }

  common::sync::Runtime runtime_{common::sync::RuntimeOptions{.worker_threads = 4}};
};

TEST_F(PriorityChannelTest, LowestLevelFirstThenArrivalOrder) {
  run([&]() -> awaitable<void> {
    auto [tx, rx] = channel<TestMessage>(16);
    // Levels 2, 0, 3, 0, then a longer mix.
    const std::vector<std::pair<std::size_t, int>> sent = {{2, 1}, {0, 2}, {3, 3}, {0, 4}, {1, 5},
                                                           {3, 6}, {1, 7}, {2, 8}, {0, 9}, {3, 10}};
    for (auto [level, id] : sent) EXPECT_TRUE((co_await send(tx, level, id)).has_value());
    EXPECT_EQ(rx.len(), sent.size());
    std::vector<int> order;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto m = co_await rx.recv();
      EXPECT_TRUE(m.has_value());
      if (m) order.push_back(m->id());
    }
    EXPECT_EQ(order, (std::vector<int>{2, 4, 9, 5, 7, 1, 8, 3, 6, 10}));
    EXPECT_EQ(rx.len(), 0u);

    // A later message of a lower level overtakes what is still queued above it.
    co_await send(tx, 3, 11);
    co_await send(tx, 2, 12);
    auto first = co_await rx.recv();
    co_await send(tx, 0, 13);
    auto second = co_await rx.recv();
    auto third = co_await rx.recv();
    EXPECT_EQ(first->id(), 12);
    EXPECT_EQ(second->id(), 13);
    EXPECT_EQ(third->id(), 11);
  });
}

// A send that does not wait queues at its level while there is room and leaves the message with
// the caller otherwise.
TEST_F(PriorityChannelTest, TrySendQueuesOnlyWhileThereIsRoom) {
  run([&]() -> awaitable<void> {
    auto [tx, rx] = channel<TestMessage>(2);
    TestMessage a(3, 1), b(0, 2), c(1, 3), bad(kLevels, 4);
    EXPECT_TRUE(tx.try_send(a));
    EXPECT_FALSE(tx.try_send(bad));
    EXPECT_EQ(bad.id(), 4);
    EXPECT_TRUE(tx.try_send(b));
    EXPECT_FALSE(tx.try_send(c));  // full
    EXPECT_EQ(c.id(), 3);
    EXPECT_EQ((co_await rx.recv())->id(), 2);
    EXPECT_TRUE(tx.try_send(c));
    EXPECT_EQ((co_await rx.recv())->id(), 3);
    EXPECT_EQ((co_await rx.recv())->id(), 1);
    {
      auto [closed_tx, closed_rx] = channel<TestMessage>(2);
      {
        auto gone = std::move(closed_rx);
      }
      TestMessage d(0, 5);
      EXPECT_FALSE(closed_tx.try_send(d));
      EXPECT_EQ(d.id(), 5);
    }
  });
}

// A receive that does not wait takes the same message `recv` would, and gives its room back.
TEST_F(PriorityChannelTest, TryRecvTakesLowestLevelFirstAndFreesRoom) {
  run([&]() -> awaitable<void> {
    auto ex = co_await executor();
    auto [tx, rx] = channel<TestMessage>(2);
    EXPECT_FALSE(rx.try_recv().has_value());
    co_await send(tx, 3, 1);
    co_await send(tx, 1, 2);
    auto waiting = common::sync::spawn(ex, send(tx, 0, 3));
    EXPECT_TRUE(co_await still_waiting(waiting));
    auto first = rx.try_recv();
    ZELK_CO_ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->id(), 2);
    auto joined = co_await waiting.join();
    EXPECT_TRUE(joined.has_value() && joined->has_value());
    std::vector<int> rest;
    while (auto m = rx.try_recv()) rest.push_back(m->id());
    EXPECT_EQ(rest, (std::vector<int>{3, 1}));
    EXPECT_EQ(rx.len(), 0u);
  });
}

TEST_F(PriorityChannelTest, CapacityIsSharedByAllLevelsAndAReceiveLetsOneWaiterIn) {
  run([&]() -> awaitable<void> {
    auto ex = co_await executor();
    auto [tx, rx] = channel<TestMessage>(3);
    co_await send(tx, 3, 1);
    co_await send(tx, 2, 2);
    co_await send(tx, 1, 3);
    // Full over all levels: even a level-0 message has to wait.
    auto a = common::sync::spawn(ex, send(tx, 0, 4));
    auto b = common::sync::spawn(ex, send(tx, 0, 5));
    EXPECT_TRUE(co_await still_waiting(a));
    EXPECT_TRUE(co_await still_waiting(b));
    EXPECT_EQ(rx.len(), 3u);

    auto m = co_await rx.recv();
    EXPECT_EQ(m->id(), 3);
    EXPECT_TRUE(co_await common::sync::testing::eventually(
        [&] { return a.is_finished() || b.is_finished(); }));
    co_await common::sync::sleep(50ms);
    // Exactly one of the two waiting senders got the room; the other had time to take it too.
    EXPECT_EQ(int(a.is_finished()) + int(b.is_finished()), 1);
    EXPECT_EQ(rx.len(), 3u);

    m = co_await rx.recv();
    EXPECT_EQ(m->level(), 0u);
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    EXPECT_TRUE(ra.has_value() && ra->has_value());
    EXPECT_TRUE(rb.has_value() && rb->has_value());
    std::vector<int> rest;
    for (int i = 0; i < 3; ++i) rest.push_back((co_await rx.recv())->id());
    EXPECT_EQ(rest[2], 1);  // the level-3 message is last of all
    EXPECT_EQ(rx.len(), 0u);
  });
}

// A batch of `n` units: takes room for each.
class Batch {
 public:
  Batch(int id, std::size_t units) : id_(std::make_unique<int>(id)), units_(units) {}
  int id() const { return *id_; }
  friend std::size_t priority(const Batch&) { return 3; }
  friend std::size_t weight(const Batch& b) { return b.units_; }

 private:
  std::unique_ptr<int> id_;
  std::size_t units_;
};

TEST_F(PriorityChannelTest, BatchesTakeRoomForEveryUnit) {
  run([&]() -> awaitable<void> {
    auto ex = co_await executor();
    auto [tx, rx] = channel<Batch>(8);
    struct Step {
      int id;
      std::size_t units;
      bool fits;
      std::size_t len_after;
    };
    const Step steps[] = {
        {1, 5, true, 5},
        {2, 4, false, 5},  // 9 units would pass the bound
        {3, 3, true, 8},
        {4, 1, false, 8},
    };
    for (const auto& step : steps) {
      Batch b(step.id, step.units);
      EXPECT_EQ(tx.try_send(b), step.fits) << step.id;
      EXPECT_EQ(rx.len(), step.len_after) << step.id;
    }
    // A sender of 4 units waits until the first batch's 5 are given back.
    auto waiting = common::sync::spawn(
        ex, [&tx]() -> awaitable<bool> { co_return (co_await tx.send(Batch(5, 4))).has_value(); });
    EXPECT_TRUE(co_await still_waiting(waiting));
    EXPECT_EQ(rx.try_recv()->id(), 1);
    auto joined = co_await waiting.join();
    EXPECT_TRUE(joined.has_value() && *joined);
    EXPECT_EQ(rx.len(), 7u);
    EXPECT_EQ(rx.try_recv()->id(), 3);
    EXPECT_EQ(rx.try_recv()->id(), 5);
    EXPECT_EQ(rx.len(), 0u);

    // Heavier than the whole channel: only into an empty one, and then alone.
    Batch small(6, 1), huge(7, 20), after(8, 1);
    EXPECT_TRUE(tx.try_send(small));
    EXPECT_FALSE(tx.try_send(huge));
    EXPECT_EQ(rx.try_recv()->id(), 6);
    EXPECT_TRUE(tx.try_send(huge));
    EXPECT_EQ(rx.len(), 20u);
    EXPECT_FALSE(tx.try_send(after));
    EXPECT_EQ(rx.try_recv()->id(), 7);
    EXPECT_TRUE(tx.try_send(after));
    EXPECT_EQ(rx.try_recv()->id(), 8);
  });
}

TEST_F(PriorityChannelTest, WaitingSenderGetsItsMessageBackWhenTheReceiverIsDropped) {
  run([&]() -> awaitable<void> {
    auto ex = co_await executor();
    auto [tx, rx] = channel<TestMessage>(1);
    co_await send(tx, 1, 1);
    auto waiting = common::sync::spawn(ex, send(tx, 2, 42));
    EXPECT_TRUE(co_await still_waiting(waiting));
    {
      Rx dropped = std::move(rx);
    }
    auto joined = co_await common::sync::timeout(30s, waiting.join());
    EXPECT_TRUE(joined.has_value()) << "sender not woken by the close";
    if (!joined) co_return;
    auto& result = **joined;
    EXPECT_FALSE(result.has_value());
    if (result) co_return;
    EXPECT_EQ(result.error().message().id(), 42);
    EXPECT_EQ(result.error().display(), "channel closed");
    EXPECT_EQ(result.error().debug(), "SendError(TestMessage { level: 2, id: 42 })");
    EXPECT_TRUE(tx.is_closed());
  });
}

TEST_F(PriorityChannelTest, SendsIntoAClosedChannelFailEvenWithRoomLeft) {
  run([&]() -> awaitable<void> {
    auto [tx, rx] = channel<TestMessage>(8);
    {
      Rx dropped = std::move(rx);
    }
    auto r = co_await send(tx, 0, 7);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(std::move(r.error()).into_message().id(), 7);
    }
  });
}

TEST_F(PriorityChannelTest, LevelOutOfRangeIsRefusedAtOnce) {
  run([&]() -> awaitable<void> {
    auto [tx, rx] = channel<TestMessage>(8);
    auto r = co_await send(tx, 4, 9);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(rx.len(), 0u);
    // A callable can supply the level instead of priority().
    auto [tx2, rx2] = channel<TestMessage>(8, [](const TestMessage& m) { return 3 - m.level(); });
    TestMessage low(3, 1), high(0, 2);
    co_await tx2.send(std::move(high));
    co_await tx2.send(std::move(low));
    EXPECT_EQ((co_await rx2.recv())->id(), 1);
  });
}

TEST_F(PriorityChannelTest, ZeroCapacityMakesEverySendWaitUntilTheClose) {
  run([&]() -> awaitable<void> {
    auto ex = co_await executor();
    auto [tx, rx] = channel<TestMessage>(0);
    auto waiting = common::sync::spawn(ex, send(tx, 0, 1));
    EXPECT_TRUE(co_await still_waiting(waiting));
    EXPECT_EQ(rx.len(), 0u);
    {
      Rx dropped = std::move(rx);
    }
    auto joined = co_await common::sync::timeout(30s, waiting.join());
    EXPECT_TRUE(joined.has_value());
    if (joined) {
      EXPECT_FALSE(joined->value().has_value());
    }
  });
}

// Once every Sender is gone (copies included, and a send still waiting for room holds one of its
// own), the receiver takes every message left and then gets std::nullopt; while one copy is left,
// it keeps waiting.
TEST_F(PriorityChannelTest, DroppingEverySenderEndsTheReceiveOnceNothingIsLeft) {
  struct Case {
    const char* name;
    int copies;         // Senders in all, each dropped in turn
    int queued;         // messages sent before the drops; also the capacity (at least 1)
    bool send_waiting;  // one more send waits for room while its Sender is dropped
  };
  const Case cases[] = {
      {"lone sender, nothing sent", 1, 0, false},
      {"three copies, nothing sent", 3, 0, false},
      {"messages left in the channel", 2, 3, false},
      {"a send waiting for room outlives its Sender", 1, 2, true},
  };
  for (const auto& c : cases) {
    run([&]() -> awaitable<void> {
      auto ex = co_await executor();
      auto [tx, rx] = channel<TestMessage>(static_cast<std::size_t>(std::max(c.queued, 1)));
      std::vector<Tx> senders(static_cast<std::size_t>(c.copies - 1), tx);
      senders.push_back(std::move(tx));
      for (int id = 0; id < c.queued; ++id) {
        EXPECT_TRUE(co_await send(senders.front(), 0, id)) << c.name;
      }
      std::optional<common::sync::JoinHandle<SendResult>> waiting;
      if (c.send_waiting)
        waiting.emplace(common::sync::spawn(ex, senders.front().send(TestMessage(0, c.queued))));
      auto receive = common::sync::spawn(
          ex,
          [](Rx rx) -> awaitable<std::vector<int>> {
            std::vector<int> ids;
            while (auto m = co_await rx.recv()) ids.push_back(m->id());
            co_return ids;
          },
          std::move(rx));
      while (senders.size() > 1) {
        senders.pop_back();
        EXPECT_TRUE(co_await still_waiting(receive)) << c.name << ": a copy is left";
      }
      senders.clear();
      auto ids = co_await common::sync::timeout(2min, receive.join());
      ZELK_CO_ASSERT_TRUE(ids.has_value() && ids->has_value());
      std::vector<int> expected;
      for (int id = 0; id < c.queued + (c.send_waiting ? 1 : 0); ++id) expected.push_back(id);
      EXPECT_EQ(**ids, expected) << c.name;
      if (waiting) {
        auto sent = co_await waiting->join();
        EXPECT_TRUE(sent && sent->has_value()) << c.name;
      }
    });
  }
}

TEST_F(PriorityChannelTest, DroppingTheReceiverFailsEveryWaitingSenderWithItsOwnMessage) {
  constexpr int kWaiting = 6;
  run([&]() -> awaitable<void> {
    auto ex = co_await executor();
    auto [tx, rx] = channel<TestMessage>(1);
    co_await send(tx, 0, 0);
    std::vector<common::sync::JoinHandle<SendResult>> waiting;
    for (int id = 1; id <= kWaiting; ++id) {
      waiting.push_back(common::sync::spawn(ex, send(tx, std::size_t(id % 4), id)));
    }
    EXPECT_TRUE(co_await still_waiting(waiting.front()));
    for (const auto& w : waiting) EXPECT_FALSE(w.is_finished());
    {
      Rx dropped = std::move(rx);
    }
    for (int id = 1; id <= kWaiting; ++id) {
      auto joined = co_await common::sync::timeout(30s, waiting[id - 1].join());
      EXPECT_TRUE(joined.has_value()) << "sender " << id << " not woken by the close";
      if (!joined || !*joined) continue;
      const auto& result = **joined;
      EXPECT_FALSE(result.has_value());
      if (!result) {
        EXPECT_EQ(result.error().message().id(), id);
      }
    }
  });
}

// An aborted sender leaves the wait behind: the room a receive makes goes to a live sender, and
// the aborted one's message is neither queued nor kept.
TEST_F(PriorityChannelTest, AnAbortedWaitingSenderDoesNotTakeTheNextRoom) {
  run([&]() -> awaitable<void> {
    auto ex = co_await executor();
    auto [tx, rx] = channel<TestMessage>(1);
    co_await send(tx, 0, 0);
    auto aborted = common::sync::spawn(ex, send(tx, 0, 1));
    EXPECT_TRUE(co_await still_waiting(aborted));
    auto live = common::sync::spawn(ex, send(tx, 0, 2));
    EXPECT_TRUE(co_await still_waiting(live));
    aborted.abort();
    auto gone = co_await aborted.join();
    EXPECT_FALSE(gone.has_value());
    if (!gone) {
      EXPECT_TRUE(gone.error().is_cancelled());
    }
    EXPECT_EQ(rx.len(), 1u);

    EXPECT_EQ((co_await rx.recv())->id(), 0);
    auto sent = co_await common::sync::timeout(30s, live.join());
    EXPECT_TRUE(sent.has_value()) << "the receive's room went to the aborted sender";
    if (!sent) co_return;
    EXPECT_TRUE(*sent && sent->value().has_value());
    EXPECT_EQ(rx.len(), 1u);
    EXPECT_EQ((co_await rx.recv())->id(), 2);
    EXPECT_EQ(rx.len(), 0u);
  });
}

// Reserves room by the gate's own steps, but holds every sender that finds the channel full in the
// gap between that answer and the start of its wait until the test lets them go, so that a close or
// receives land in exactly that gap. A held sender blocks its thread, so each runs on a one-thread
// runtime of its own: work queued behind it on a shared worker would stall with it.
class Gap {
 public:
  int held() const { return held_.load(); }
  void let_go() {
    open_.store(true);
    open_.notify_all();
  }

  awaitable<bool> reserve(detail::ChannelGate& gate) {
    using Room = detail::ChannelGate::Room;
    for (bool woken = false;; woken = true) {
      switch (gate.try_reserve(woken)) {
        case Room::Reserved:
          co_return true;
        case Room::Closed:
          co_return false;
        case Room::Full:
          break;
      }
      hold();
      co_await gate.wait_for_room();
    }
  }

 private:
  void hold() {
    if (open_.load()) return;
    held_.fetch_add(1);
    open_.wait(false);
  }

  std::atomic<int> held_{0};
  std::atomic<bool> open_{false};
};

// A wake-up that arrives before a sender has started to wait must not be lost. The close stores a
// permit for a sender in the gap, and each sender that wakes to a close passes one on, since one
// permit is all a notification keeps; two receives likewise leave one permit for two senders.
TEST_F(PriorityChannelTest, WakeUpsBeforeASendersWaitAreNotLost) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int senders;  // all held in the gap at once
    bool close;   // in the gap: the channel closes, or else `capacity` messages are taken
  };
  const Case cases[] = {
      {"close, one sender in the gap", 1, 1, true},
      {"close, three senders in the gap", 1, 3, true},
      {"close, capacity 0", 0, 2, true},
      {"two receives, two senders in the gap", 2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<common::sync::Runtime>> own_threads;
    for (int s = 0; s < c.senders; ++s) {
      own_threads.push_back(std::make_unique<common::sync::Runtime>(
          common::sync::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}));
    }
    run([&]() -> awaitable<void> {
      detail::ChannelGate gate(c.capacity);
      Gap gap;
      for (std::size_t i = 0; i < c.capacity; ++i) EXPECT_TRUE(co_await gate.reserve());
      std::vector<common::sync::JoinHandle<bool>> senders;
      for (auto& own : own_threads) {
        senders.push_back(common::sync::spawn(own->executor(), gap.reserve(gate)));
      }
      const bool all_held =
          co_await common::sync::testing::eventually([&] { return gap.held() == c.senders; });
      EXPECT_TRUE(all_held);
      if (c.close) {
        gate.close();
      } else {
        for (std::size_t i = 0; i < c.capacity; ++i) gate.taken();
      }
      gap.let_go();
      for (auto& sender : senders) {
        auto joined = co_await common::sync::timeout(30s, sender.join());
        EXPECT_TRUE(joined.has_value()) << "a sender lost its wake-up and is still waiting";
        if (!joined) {
          sender.abort();  // the gate must outlive its waiters
          continue;
        }
        EXPECT_TRUE(joined->has_value());
        if (*joined) {
          EXPECT_EQ(**joined, !c.close);
        }
      }
      // Aborted senders leave the gate's queue before it goes.
      for (auto& sender : senders) {
        if (!sender.is_finished()) co_await sender.join();
      }
      EXPECT_EQ(gate.len(), c.capacity);
    });
  }
}

// Senders racing into their wait while the receiver is dropped: none may be left waiting. The
// receiver keeps taking messages until it drops, so woken senders keep re-checking and re-entering
// their wait around the close.
TEST_F(PriorityChannelTest, CloseRacingWithSendersLeavesNoneWaiting) {
  constexpr int kSenders = 24;
  for (int round = 0; round < 30; ++round) {
    run([&]() -> awaitable<void> {
      auto ex = co_await executor();
      auto [tx, rx] = channel<TestMessage>(1);
      common::sync::JoinSet<int> senders;
      for (int s = 0; s < kSenders; ++s) {
        senders.spawn(ex, [](Tx tx, int s) -> awaitable<int> {
          // Sends until the channel refuses; answers how many got in.
          for (int sent = 0;; ++sent) {
            TestMessage m(std::size_t(s % 4), s);
            if (!(co_await tx.send(std::move(m)))) co_return sent;
          }
        }(tx, s));
      }
      int received = 0;
      for (int i = 0; i < 200 + round * 7; ++i) {
        if (co_await rx.recv()) ++received;
      }
      {
        Rx dropped = std::move(rx);
      }
      int got_in = 0;
      for (int finished = 0; finished < kSenders; ++finished) {
        auto next = co_await common::sync::timeout(30s, senders.join_next());
        EXPECT_TRUE(next.has_value()) << "a sender was left waiting after the close";
        if (!next || !*next) break;
        auto& joined = **next;
        EXPECT_TRUE(joined.has_value());
        if (joined) got_in += *joined;
      }
      // Every message received was sent; at most the capacity more were queued when it closed.
      EXPECT_GE(got_in, received);
      EXPECT_LE(got_in, received + 1);
    });
  }
}

TEST_F(PriorityChannelTest, ManySendersOneReceiverStayBoundedAndOrdered) {
  constexpr int kSenders = 8;
  constexpr int kPerSender = 500;
  constexpr std::size_t kCapacity = 8;
  run([&]() -> awaitable<void> {
    auto ex = co_await executor();
    auto [tx, rx] = channel<TestMessage>(kCapacity);
    common::sync::JoinSet<int> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.spawn(ex, [](Tx tx, int s) -> awaitable<int> {
        int failures = 0;
        for (int i = 0; i < kPerSender; ++i) {
          TestMessage m(std::size_t(i % 4), s * kPerSender + i);
          if (!(co_await tx.send(std::move(m)))) ++failures;
        }
        co_return failures;
      }(tx, s));
    }
    // Within one level, one sender's messages must come out in the order it sent them.
    std::map<std::pair<int, std::size_t>, int> last_seen;
    int received = 0;
    while (received < kSenders * kPerSender) {
      EXPECT_LE(rx.len(), kCapacity);
      auto m = co_await common::sync::timeout(30s, rx.recv());
      EXPECT_TRUE(m.has_value()) << "receiver starved after " << received;
      if (!m) break;
      EXPECT_TRUE(m->has_value());
      const int id = (*m)->id();
      const auto key = std::make_pair(id / kPerSender, (*m)->level());
      auto it = last_seen.find(key);
      if (it != last_seen.end()) {
        EXPECT_LT(it->second, id);
      }
      last_seen[key] = id;
      ++received;
    }
    EXPECT_EQ(received, kSenders * kPerSender);
    while (auto done = co_await senders.join_next()) {
      EXPECT_TRUE(done->has_value());
      if (*done) {
        EXPECT_EQ(**done, 0);
      }
    }
    EXPECT_EQ(rx.len(), 0u);
  });
}

}  // namespace
}  // namespace common::channel
