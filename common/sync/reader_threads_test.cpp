// The reader threads on their own, with reads that wait on a pipe until the test lets them go, or
// that take a set time: a request ends at its one deadline however many reads it has, a held-up
// read holds its thread alone, requests are served in turn, reads that wait on the same thing
// never hold two threads, a caller that leaves lets go of what it had not read, the pool ends
// without waiting for a read that waits, and a run that finds no thread to be had while the
// threads there are held up is answered.

#include "common/sync/reader_threads.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/abort_wait.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"

namespace common::sync {
namespace {

using namespace std::chrono_literals;

// Long beside a read that does not wait on a loaded machine, so that only the held reads pass it.
constexpr std::chrono::milliseconds kDeadline{200};

// A request's deadline is both how long the reads a test does not hold may take and how long the
// held ones take to answer held up. Runs `body` with kDeadline, and, while its checks fail, again
// with longer deadlines, the failures of the shorter runs set aside: the last run, whose failures
// count, gives a read that does not wait 20 s. A fault fails every run; a loaded machine only the
// short ones.
void with_deadlines(const std::function<void(std::chrono::milliseconds)>& body) {
  const std::chrono::milliseconds ladder[] = {kDeadline, std::chrono::milliseconds(1000),
                                              std::chrono::milliseconds(5000)};
  for (const auto deadline : ladder) {
    ::testing::TestPartResultArray failures;
    {
      const ::testing::ScopedFakeTestPartResultReporter set_aside(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
      body(deadline);
    }
    if (failures.size() == 0) return;
    std::fprintf(stderr, "with a deadline of %lld ms: %s\n",
                 static_cast<long long>(deadline.count()), failures.GetTestPartResult(0).message());
  }
  body(std::chrono::milliseconds(20000));
}

// The text of a deadline in the errors: "200 ms".
std::string ms(std::chrono::milliseconds deadline) {
  return std::to_string(deadline.count()) + " ms";
}

// A pipe whose reads wait until `release`.
class HeldPipe {
 public:
  HeldPipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~HeldPipe() {
    release();
    ::close(fds_[0]);
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void release() {
    if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
  }

 private:
  int fds_[2] = {-1, -1};
};

// An item: its value, and a pipe to wait on first (-1: none), after saying so on another; what
// its read waits on is its own unless it names a thing. `takes` is how long its read lasts at
// least; `begun` counts the reads begun of the items that have one, and `seen`, when set, takes
// that count as this item's read begins.
struct Item {
  int value;
  int wait_on = -1;
  int say_started = -1;
  std::shared_ptr<int> held = std::make_shared<int>(0);  // what the item holds while it lives
  std::string waits_on = {};
  std::string owner = {};
  std::chrono::milliseconds takes{0};
  std::shared_ptr<std::atomic<int>> begun = nullptr;
  std::shared_ptr<std::atomic<int>> seen = nullptr;
};

using Value = std::expected<int, ReadError>;

auto key_of = [](const Item& item) {
  const std::string name = "item-" + std::to_string(item.value);
  return ReadKey{name, item.waits_on.empty() ? name : item.waits_on, item.owner};
};
auto read_item = [](const Item& item) -> Value {
  if (item.seen) *item.seen = item.begun ? item.begun->load() : 0;
  if (item.begun && !item.seen) ++*item.begun;
  if (item.say_started >= 0) (void)!::write(item.say_started, "s", 1);
  if (item.wait_on >= 0) {
    char c = 0;
    (void)!::read(item.wait_on, &c, 1);
  }
  if (item.takes.count() > 0) std::this_thread::sleep_for(item.takes);
  return item.value;
};

// Items `first` to `first + count - 1`, the one at `held_at` waiting on `fd`.
std::vector<Item> items(int count, int held_at, int fd, int first = 0) {
  std::vector<Item> out;
  for (int i = 0; i < count; ++i) out.push_back(Item{first + i, i == held_at ? fd : -1});
  return out;
}

// `count` items from `first` whose reads each last `takes`, counted in `begun`.
std::vector<Item> slow_items(int count, int first, std::chrono::milliseconds takes,
                             std::shared_ptr<std::atomic<int>> begun) {
  std::vector<Item> out;
  for (int i = 0; i < count; ++i) {
    Item item{first + i};
    item.takes = takes;
    item.begun = begun;
    out.push_back(std::move(item));
  }
  return out;
}

// Waits, bounded only so that a test that would hang fails, until `done`.
void wait_for(common::sync::Runtime& rt, std::function<bool()> done) {
  (void)rt.block_on(common::sync::testing::eventually(std::move(done), std::chrono::minutes(2)));
}

// Waits, on no budget of time the test checks, until `n` reads have returned.
void wait_returned(common::sync::Runtime& rt, const ReaderThreads& readers, std::size_t n) {
  wait_for(rt, [&] { return readers.counts().returned >= n; });
  ASSERT_EQ(readers.counts().returned, n);
}

// A read held up at its request's deadline answers its item alone: wherever it stands in its
// run, the items after it are read on the other thread meanwhile, each with its own answer. The
// thread is left alone in the read, the next request is read on the other, and once the read
// returns the thread takes reads again: no third thread.
TEST(ReaderThreads, AHeldUpReadHoldsItsOwnItemAndThreadAlone) {
  for (const int held_at : {0, 1, 4})
    with_deadlines([&](std::chrono::milliseconds deadline) {
      SCOPED_TRACE(held_at);
      HeldPipe pipe;
      common::sync::Runtime rt;
      ReaderThreads readers(2, deadline);
      const auto values = rt.block_on(readers.read_run(
          readers.request(), items(5, held_at, pipe.read_end()), key_of, read_item));
      ASSERT_EQ(values.size(), 5u);
      for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        if (i == held_at) {
          ASSERT_FALSE(values[i]);
          EXPECT_EQ(values[i].error().display(), "Read held up(item-" + std::to_string(i) +
                                                     "): no answer within " + ms(deadline));
        } else {
          ASSERT_TRUE(values[i]) << values[i].error().display();
          EXPECT_EQ(*values[i], i);
        }
      }
      auto counts = readers.counts();
      EXPECT_EQ(counts.reads, 5u);
      EXPECT_EQ(counts.held_up, 1u);
      EXPECT_EQ(counts.refused, 0u);
      EXPECT_LE(counts.threads, 2u);
      const auto next =
          rt.block_on(readers.read_run(readers.request(), items(3, -1, -1, 10), key_of, read_item));
      ASSERT_EQ(next.size(), 3u);
      EXPECT_TRUE(next[0] && next[1] && next[2]);
      EXPECT_EQ(readers.counts().threads, 2u);
      pipe.release();
      wait_returned(rt, readers, 8);
      const auto again =
          rt.block_on(readers.read_run(readers.request(), items(3, -1, -1, 20), key_of, read_item));
      ASSERT_EQ(again.size(), 3u);
      EXPECT_TRUE(again[0] && again[1] && again[2]);
      EXPECT_EQ(readers.counts().threads, 2u);
    });
}

// A run queued behind a read of what its first item waits on, with an idle thread there: its
// other items are read at once, and that item is answered as soon as the read it waits on turns
// held up, not at the run's own deadline (an hour here): the run ends within the other's.
TEST(ReaderThreads, AQueuedRunMovesOnOnceTheReadItWaitsOnIsHeldUp) {
  with_deadlines([](std::chrono::milliseconds deadline) {
    HeldPipe pipe;
    common::sync::Runtime rt;
    ReaderThreads readers(2, deadline);
    Item first{0, pipe.read_end()};
    first.waits_on = "one process";
    std::vector<Item> one;
    one.push_back(std::move(first));
    auto held = common::sync::spawn(
        rt.executor(), readers.read_run(readers.request(), std::move(one), key_of, read_item));
    wait_for(rt, [&] { return readers.counts().reads >= 1; });
    // A quick request starts the second thread, which then waits for work.
    const auto quick =
        rt.block_on(readers.read_run(readers.request(), items(1, -1, -1, 5), key_of, read_item));
    ASSERT_TRUE(quick[0]);
    EXPECT_EQ(readers.counts().threads, 2u);
    std::vector<Item> run = items(3, -1, -1, 10);
    run[0].waits_on = "one process";
    const auto values = rt.block_on(common::sync::timeout(
        20s, readers.read_run(std::make_shared<ReadRequest>(std::chrono::hours(1)), std::move(run),
                              key_of, read_item)));
    ASSERT_TRUE(values) << "the run waited for its own deadline";
    ASSERT_EQ(values->size(), 3u);
    ASSERT_FALSE((*values)[0]);
    EXPECT_EQ((*values)[0].error().display(),
              "Read held up(item-10): not read again: an earlier read has had no answer within " +
                  ms(deadline));
    for (int i = 1; i < 3; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE((*values)[i]) << (*values)[i].error().display();
      EXPECT_EQ(*(*values)[i], 10 + i);
    }
    (void)rt.block_on(held.join());
    EXPECT_EQ(readers.counts().reads, 4u);
    pipe.release();
    wait_returned(rt, readers, 4);
  });
}

// The reads of one owner take at most `per_owner` threads at once: an owner whose reads never
// answer holds that many threads, its other items answer held up once those reads have lasted the
// deadline, and another owner's item is read meanwhile. Threads are started in the place of the
// held-up ones, up to `most`: with every one of those held up, every item answers held up at
// once.
TEST(ReaderThreads, OneOwnersReadsThatNeverAnswerLeaveThreadsToTheOthers) {
  with_deadlines([](std::chrono::milliseconds deadline) {
    HeldPipe pipe;
    common::sync::Runtime rt;
    ReaderThreads readers(
        ReaderLimits{.threads = 4, .per_owner = 2, .most = 6, .deadline = deadline});
    // Three items of `owner`, each waiting on a thing of its own and all on the pipe, read for a
    // request that waits an hour.
    const auto hold = [&](const std::string& owner, int first) {
      std::vector<Item> run;
      for (int i = 0; i < 3; ++i) {
        Item item{first + i, pipe.read_end()};
        item.waits_on = owner + "-" + std::to_string(i);
        item.owner = owner;
        run.push_back(std::move(item));
      }
      return common::sync::spawn(
          rt.executor(), readers.read_run(std::make_shared<ReadRequest>(std::chrono::hours(1)),
                                          std::move(run), key_of, read_item));
    };
    const auto one_of = [&](const std::string& owner, int value) {
      Item item{value};
      item.owner = owner;
      std::vector<Item> run;
      run.push_back(std::move(item));
      return rt.block_on(readers.read_run(readers.request(), std::move(run), key_of, read_item));
    };
    std::vector<common::sync::JoinHandle<std::vector<Value>>> holders;
    const char* owners[] = {"user 1", "user 2"};
    for (std::size_t k = 0; k < std::size(owners); ++k) {
      SCOPED_TRACE(owners[k]);
      holders.push_back(hold(owners[k], 100 * static_cast<int>(k + 1)));
      wait_for(rt, [&] { return readers.counts().reads >= 2 * (k + 1); });
      // Two of the owner's reads under way: the third waits for one of them, and another owner's
      // item is read on a thread left free.
      const auto other = one_of("root", 7);
      ASSERT_TRUE(other[0]) << other[0].error().display();
      // Once the owner's reads have lasted the deadline, its third item answers unread.
      wait_for(rt, [&] { return readers.counts().refused >= 2 * k + 1; });
      EXPECT_EQ(readers.counts().reads, 3 * (k + 1));
      const auto again = one_of(owners[k], 9);
      ASSERT_FALSE(again[0]);
      EXPECT_EQ(again[0].error().display(), "Read held up(item-9): not read: 2 reads for " +
                                                std::string(owners[k]) +
                                                " have had no answer within " + ms(deadline));
    }
    // Four threads held up, two more to be had: a third owner's reads take those, and once they
    // are held up too, no thread is left to start.
    holders.push_back(hold("user 3", 300));
    wait_for(rt, [&] { return readers.counts().reads >= 8; });
    wait_for(rt, [&] { return readers.counts().refused >= 5; });
    const auto refused = one_of("root", 11);
    ASSERT_FALSE(refused[0]);
    EXPECT_EQ(refused[0].error().display(),
              "Read held up(item-11): not read: every reader thread waits on a read with no answer "
              "within " +
                  ms(deadline));
    EXPECT_EQ(readers.counts().threads, 6u);
    EXPECT_EQ(readers.counts().reads, 8u);
    pipe.release();
    for (auto& h : holders) {
      const auto values = rt.block_on(h.join());
      ASSERT_TRUE(values);
      ASSERT_EQ(values->size(), 3u);
      // The two read return with their values once let go; the third answered held up.
      EXPECT_TRUE((*values)[0] && (*values)[1]);
      ASSERT_FALSE((*values)[2]);
      EXPECT_NE((*values)[2].error().display().find("): not read: 2 reads for user "),
                std::string::npos)
          << (*values)[2].error().display();
    }
    wait_returned(rt, readers, 8);
  });
}

// Reads that each take most of the deadline, as many as a request may ask for, end at the one
// deadline of their request: in one run or in runs side by side, every item is read or answered
// held up, and no more reads are begun than fit in the deadline on the threads there.
TEST(ReaderThreads, SlowReadsEndAtTheirRequestsOneDeadline) {
  constexpr std::chrono::milliseconds kLong{1000};
  constexpr std::chrono::milliseconds kSlow{600};
  constexpr int kItems = 20;
  struct Case {
    const char* name;
    std::size_t threads;
    int runs;  // the items split evenly into runs, all submitted at once
  };
  for (const Case c : {Case{"one run", 1, 1}, Case{"runs side by side", 4, kItems}}) {
    SCOPED_TRACE(c.name);
    common::sync::Runtime rt;
    auto begun = std::make_shared<std::atomic<int>>(0);
    auto values = std::make_shared<std::vector<Value>>();
    {
      ReaderThreads readers(c.threads, kLong);
      const auto request = readers.request();
      rt.block_on([&]() -> boost::asio::awaitable<void> {
        const auto executor = co_await boost::asio::this_coro::executor;
        std::vector<common::sync::JoinHandle<std::vector<Value>>> runs;
        const int per_run = kItems / c.runs;
        for (int r = 0; r < c.runs; ++r) {
          runs.push_back(common::sync::spawn(
              executor, readers.read_run(request, slow_items(per_run, r * per_run, kSlow, begun),
                                         key_of, read_item)));
        }
        for (auto& run : runs) {
          auto joined = co_await run.join();
          if (!joined) continue;
          for (auto& v : *joined) values->push_back(std::move(v));
        }
      }());
      const auto counts = readers.counts();
      // Each thread begins a read only when its last has taken kSlow: two fit in the deadline.
      EXPECT_LE(counts.reads, 2 * c.threads);
      EXPECT_GE(counts.held_up, 1u);
      EXPECT_LE(counts.held_up, c.threads);
      EXPECT_EQ(counts.reads + counts.refused, static_cast<std::size_t>(kItems));
      wait_returned(rt, readers, counts.reads);
    }
    ASSERT_EQ(values->size(), static_cast<std::size_t>(kItems));
    std::size_t late = 0;
    for (const auto& v : *values) {
      if (v) continue;
      ++late;
      EXPECT_NE(v.error().display().find("): no answer within 1000 ms"), std::string::npos)
          << v.error().display();
    }
    EXPECT_GE(late, static_cast<std::size_t>(kItems) - 2 * c.threads);
  }
}

// Requests are served in turn, one item each: a request of one read that comes while larger
// ones hold every thread is read as soon as one of their reads returns, within its deadline,
// not once a whole run of theirs is done.
TEST(ReaderThreads, ASmallRequestIsReadBetweenTheReadsOfLargeOnes) {
  constexpr std::chrono::milliseconds kLong{1000};
  constexpr std::chrono::milliseconds kSlow{500};
  constexpr std::size_t kThreads = 2;
  common::sync::Runtime rt;
  ReaderThreads readers(kThreads, kLong);
  auto begun = std::make_shared<std::atomic<int>>(0);
  auto seen = std::make_shared<std::atomic<int>>(-1);
  std::vector<common::sync::JoinHandle<std::vector<Value>>> large;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    for (std::size_t r = 0; r < kThreads; ++r) {
      large.push_back(common::sync::spawn(
          executor, readers.read_run(readers.request(),
                                     slow_items(20, 100 * static_cast<int>(r + 1), kSlow, begun),
                                     key_of, read_item)));
    }
    co_return;
  }());
  wait_for(rt, [&] { return begun->load() >= static_cast<int>(kThreads); });
  const int before = begun->load();
  Item small{7};
  small.begun = begun;
  small.seen = seen;
  std::vector<Item> one;
  one.push_back(std::move(small));
  const auto values =
      rt.block_on(readers.read_run(readers.request(), std::move(one), key_of, read_item));
  for (auto& l : large) (void)rt.block_on(l.join());
  wait_returned(rt, readers, readers.counts().reads);
  ASSERT_EQ(values.size(), 1u);
  ASSERT_TRUE(values[0]) << values[0].error().display();
  EXPECT_EQ(*values[0], 7);
  // Between its coming and its read, each thread began at most one more of the large reads.
  EXPECT_LE(seen->load() - before, static_cast<int>(kThreads));
}

}  // namespace

// A hook the reader threads run each time they tell runs that they have ended, with the pool's
// lock let go.
struct ReaderThreadsTestPeer {
  static void on_telling_ended(ReaderThreads& readers, std::function<void()> hook) {
    detail::set_ended_hook(*readers.pool_, std::move(hook));
  }
};

namespace {

// Set once the frame of `run`'s caller has gone: it answered, or was dropped when aborted.
boost::asio::awaitable<std::vector<Value>> marking_its_end(
    boost::asio::awaitable<std::vector<Value>> run, std::shared_ptr<std::atomic<bool>> ended) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> ended;
    ~Mark() { ended->store(true); }
  } mark{std::move(ended)};
  co_return co_await std::move(run);
}

// An item that a thread has taken is read only while its run still wants it. A thread that takes
// an item and, before reading it, lets go of the pool's lock to tell another run that it has ended
// (answered at its deadline on the way) may find the item answered meanwhile, its input let go:
// its request's deadline came and its caller looked, or its caller left. The item is then never
// read, and the read counts as returned at once.
TEST(ReaderThreads, AnItemAnsweredBeforeItsThreadReadsItIsNeverRead) {
  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;  // of the item's request
    bool leaves;                         // its caller is aborted once the item is taken
  };
  for (const Case c :
       {Case{"its deadline came", 1500ms, false}, Case{"its caller left", 10s, true}}) {
    SCOPED_TRACE(c.name);
    HeldPipe pipe;
    common::sync::Runtime rt;
    // Where the run that is answered on the way waits: it never looks at its run itself, so the
    // thread finds it past its deadline.
    common::sync::Runtime frozen(common::sync::RuntimeOptions{.worker_threads = 1});
    ReaderThreads readers(ReaderLimits{.threads = 1, .per_owner = 1, .most = 1, .deadline = 10s});
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto reads = std::make_shared<std::atomic<int>>(0);
    std::atomic<bool> waited{false};
    std::mutex caller_mu;  // the caller's handle is made here and read on the reader thread
    common::sync::AbortHandle caller;
    ReaderThreadsTestPeer::on_telling_ended(readers, [&] {
      // Once the item has been taken (the first read is the one on the pipe), and only once.
      if (readers.counts().reads < 2 || waited.exchange(true)) return;
      if (c.leaves) {
        std::lock_guard lock(caller_mu);
        caller.abort();
      }
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (!ended->load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
    });
    // The one thread waits on the pipe, on a request of its own that does not end meanwhile.
    auto first = common::sync::spawn(
        rt.executor(), readers.read_run(std::make_shared<ReadRequest>(10s),
                                        items(1, 0, pipe.read_end()), key_of, read_item));
    wait_for(rt, [&] { return readers.counts().reads == 1; });
    auto passed = common::sync::spawn(frozen.executor(),
                                      readers.read_run(std::make_shared<ReadRequest>(200ms),
                                                       items(1, 0, -1, 10), key_of, read_item));
    wait_for(rt, [&] { return readers.counts().queued == 2; });
    std::promise<void> thaw;
    boost::asio::post(frozen.executor(), [go = thaw.get_future().share()] { go.wait(); });
    std::vector<Item> one;
    one.push_back(Item{20});
    auto taken = common::sync::spawn(
        rt.executor(), marking_its_end(readers.read_run(std::make_shared<ReadRequest>(c.deadline),
                                                        std::move(one), key_of,
                                                        [reads](const Item&) -> Value {
                                                          // Never looks at its item: one that was
                                                          // let go is not there.
                                                          ++*reads;
                                                          return 20;
                                                        }),
                                       ended));
    {
      std::lock_guard lock(caller_mu);
      caller = taken.abort_handle();
    }
    std::this_thread::sleep_for(400ms);  // past the deadline of the run on the frozen runtime
    pipe.release();
    wait_for(rt, [&] { return ended->load(); });
    thaw.set_value();
    const auto answered = rt.block_on(taken.join());
    (void)rt.block_on(first.join());
    (void)rt.block_on(passed.join());
    wait_returned(rt, readers, readers.counts().reads);
    EXPECT_TRUE(waited.load());  // the thread was told of the item's answer while it held it
    EXPECT_EQ(reads->load(), 0);
    EXPECT_EQ(readers.counts().reads, 2u);
    if (c.leaves) {
      EXPECT_FALSE(answered);
    } else {
      ASSERT_TRUE(answered);
      ASSERT_EQ(answered->size(), 1u);
      ASSERT_FALSE((*answered)[0]);
      EXPECT_EQ((*answered)[0].error().display(),
                "Read held up(item-20): no answer within 1500 ms");
    }
  }
}

// Reads that wait on the same thing never hold two threads: in one run, in runs side by side of
// one request, or in the requests that come later, only one of them is ever begun while the
// first waits; the others answer at their request's deadline, or at once once that read is held
// up.
TEST(ReaderThreads, ReadsThatWaitOnTheSameThingHoldOneThread) {
  struct Case {
    const char* name;
    int runs;  // three items split into this many runs of one request
  };
  for (const Case c : {Case{"one run", 1}, Case{"runs side by side", 3}}) {
    SCOPED_TRACE(c.name);
    HeldPipe pipe;
    common::sync::Runtime rt;
    ReaderThreads readers(4, kDeadline);
    // Every read would wait, whichever comes first.
    std::vector<Item> all = items(3, 0, pipe.read_end());
    for (auto& item : all) {
      item.waits_on = "one process";
      item.wait_on = pipe.read_end();
    }
    std::vector<Value> values;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
      const auto executor = co_await boost::asio::this_coro::executor;
      const auto request = readers.request();
      std::vector<common::sync::JoinHandle<std::vector<Value>>> runs;
      const std::size_t per_run = all.size() / static_cast<std::size_t>(c.runs);
      for (std::size_t at = 0; at < all.size(); at += per_run) {
        std::vector<Item> part(std::make_move_iterator(all.begin() + at),
                               std::make_move_iterator(all.begin() + at + per_run));
        runs.push_back(common::sync::spawn(
            executor, readers.read_run(request, std::move(part), key_of, read_item)));
      }
      for (auto& run : runs) {
        auto joined = co_await run.join();
        if (!joined) continue;
        for (auto& v : *joined) values.push_back(std::move(v));
      }
    }());
    ASSERT_EQ(values.size(), 3u);
    for (const auto& v : values) {
      ASSERT_FALSE(v);
      EXPECT_NE(v.error().display().find("): no answer within 200 ms"), std::string::npos)
          << v.error().display();
    }
    EXPECT_EQ(readers.counts().reads, 1u);
    EXPECT_EQ(readers.counts().held_up, 1u);
    // Later requests' items that wait on the same thing answer unread: the first one's at its
    // deadline at the latest, and once the read under way has lasted a deadline, at once.
    for (int later = 0; later < 2; ++later) {
      SCOPED_TRACE(later);
      Item item{9 + later};
      item.waits_on = "one process";
      std::vector<Item> one;
      one.push_back(std::move(item));
      const auto again =
          rt.block_on(readers.read_run(readers.request(), std::move(one), key_of, read_item));
      ASSERT_FALSE(again[0]);
      if (later == 1) {
        EXPECT_EQ(again[0].error().display(),
                  "Read held up(item-10): not read again: an earlier read has had no answer "
                  "within 200 ms");
      }
    }
    EXPECT_EQ(readers.counts().reads, 1u);
    pipe.release();
    wait_returned(rt, readers, 1);
  }
}

// Items read side by side wait only for what they share: one held up answers at the deadline
// with the items that wait on the same thing, and every other item is read meanwhile, before the
// held read returns (in one run, the items behind it would answer unread).
TEST(ReaderThreads, ItemsReadSideBySideWaitOnlyForWhatTheyShare) {
  struct Case {
    const char* name;
    // What each item's read waits on; the one marked '*' waits on the held pipe.
    std::vector<std::string> waits;
    std::vector<bool> answered;
    std::size_t reads;
  };
  const Case cases[] = {
      {"the held item first", {"a*", "b", "a", "c"}, {false, true, false, true}, 3},
      {"the held item last", {"b", "a", "c", "a*"}, {true, true, true, false}, 4},
      {"every item on the held thing", {"a*", "a", "a"}, {false, false, false}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldPipe pipe;
    common::sync::Runtime rt;
    ReaderThreads readers(4, kDeadline);
    std::vector<Item> all;
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      Item item{static_cast<int>(i)};
      item.waits_on = c.waits[i].substr(0, 1);
      if (c.waits[i].ends_with('*')) item.wait_on = pipe.read_end();
      all.push_back(std::move(item));
    }
    const auto values =
        rt.block_on(readers.read_each(readers.request(), std::move(all), key_of, read_item));
    ASSERT_EQ(values.size(), c.waits.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.answered[i]) {
        ASSERT_TRUE(values[i]) << values[i].error().display();
        EXPECT_EQ(*values[i], static_cast<int>(i));
      } else {
        ASSERT_FALSE(values[i]);
        EXPECT_TRUE(values[i].error().is_held_up()) << values[i].error().display();
      }
    }
    // Every read but the held one has returned while it still waits.
    EXPECT_EQ(readers.counts().reads, c.reads);
    EXPECT_EQ(readers.counts().returned, c.reads - 1);
    EXPECT_EQ(readers.counts().held_up, 1u);
    pipe.release();
    wait_returned(rt, readers, c.reads);
  }
}

// A caller that leaves (its task aborted) lets go of the items not yet read at once; the one
// under way is let go when its read returns, on its thread.
TEST(ReaderThreads, ACallerThatLeavesLetsGoOfWhatItHadNotRead) {
  HeldPipe pipe;
  HeldPipe started;
  common::sync::Runtime rt;
  ReaderThreads readers(2, std::chrono::hours(1));
  // All of them wait on one process, so that none is read while the first waits.
  auto run = items(4, 0, pipe.read_end());
  for (auto& item : run) item.waits_on = "one process";
  run[0].say_started = started.write_end();
  std::vector<std::weak_ptr<int>> held;
  for (const auto& item : run) held.push_back(item.held);
  auto task =
      rt.block_on([&]() -> boost::asio::awaitable<common::sync::JoinHandle<std::vector<Value>>> {
        co_return common::sync::spawn(
            co_await boost::asio::this_coro::executor,
            readers.read_run(readers.request(), std::move(run), key_of, read_item));
      }());
  char c = 0;
  ASSERT_EQ(::read(started.read_end(), &c, 1), 1);
  ASSERT_TRUE(rt.block_on(common::sync::abort_and_wait(task.abort_handle(), 20s)));
  EXPECT_FALSE(held[0].expired());
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_TRUE(held[i].expired()) << i;
  pipe.release();
  wait_returned(rt, readers, 1);
  wait_for(rt, [&] { return held[0].expired(); });
  EXPECT_TRUE(held[0].expired());
  EXPECT_EQ(readers.counts().reads, 1u);
}

// The pool ends at once while a read waits; the read's thread ends on its own once let go.
TEST(ReaderThreads, EndsWithoutWaitingForAReadThatWaits) {
  HeldPipe pipe;
  common::sync::Runtime rt;
  std::weak_ptr<int> item_held;
  {
    ReaderThreads readers(1, kDeadline);
    auto run = items(2, 0, pipe.read_end());
    item_held = run[0].held;
    const auto values =
        rt.block_on(readers.read_run(readers.request(), std::move(run), key_of, read_item));
    ASSERT_EQ(values.size(), 2u);
    ASSERT_FALSE(values[0]);
    // The deadline passed: the rest was answered, unread.
    ASSERT_FALSE(values[1]);
    EXPECT_EQ(values[1].error().display(), "Read held up(item-1): no answer within 200 ms");
    // The only thread is held up: the next request is answered at once, unread.
    const auto next =
        rt.block_on(readers.read_run(readers.request(), items(1, -1, -1, 5), key_of, read_item));
    ASSERT_FALSE(next[0]);
    EXPECT_EQ(next[0].error().display(),
              "Read held up(item-5): not read: every reader thread waits on a read with no answer "
              "within 200 ms");
    EXPECT_EQ(readers.counts().reads, 1u);
  }
  EXPECT_FALSE(item_held.expired());
  pipe.release();
  wait_for(rt, [&] { return item_held.expired(); });
  EXPECT_TRUE(item_held.expired());
}

// The calling thread as the user nobody (real and effective; root kept as its saved user, which
// the end puts back), so that the kernel holds the threads it starts to the process's
// RLIMIT_NPROC, which root passes whatever the limit. Raw system calls: the C library's would
// change every thread's user, and the user of a thread is its own.
class AsNobody {
 public:
  static constexpr uid_t kNobody = 65534;
  AsNobody() { ok_ = ::syscall(SYS_setresuid, kNobody, kNobody, 0) == 0; }
  ~AsNobody() {
    if (ok_) (void)::syscall(SYS_setresuid, 0, 0, 0);
  }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The process's RLIMIT_NPROC at one (no thread to be had for a thread of a user other than root)
// until `lift`.
class NoThreadsToBeHad {
 public:
  NoThreadsToBeHad() {
    ok_ = ::getrlimit(RLIMIT_NPROC, &saved_) == 0;
    rlimit one = saved_;
    one.rlim_cur = 1;
    ok_ = ok_ && ::setrlimit(RLIMIT_NPROC, &one) == 0;
  }
  ~NoThreadsToBeHad() { lift(); }
  NoThreadsToBeHad(const NoThreadsToBeHad&) = delete;
  NoThreadsToBeHad& operator=(const NoThreadsToBeHad&) = delete;
  bool ok() const { return ok_; }
  void lift() {
    if (std::exchange(ok_, false)) (void)::setrlimit(RLIMIT_NPROC, &saved_);
  }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// One thread of two is held up in a read; the next run finds no idle thread and cannot start the
// second (the run's thread is the user nobody's, under an RLIMIT_NPROC of one). It is answered at
// its deadline while still no thread can be had, and read by a thread started once one can be,
// before then; it does not wait on the held-up read, which may never return.
TEST(ReaderThreads, ARunThatFindsNoThreadToBeHadDoesNotWaitOnAHeldUpRead) {
  struct Case {
    const char* name;
    bool lift;  // a thread can be had again before the run's deadline
  };
  for (const Case c : {Case{"no thread to be had", false}, Case{"a thread again", true}}) {
    SCOPED_TRACE(c.name);
    HeldPipe pipe;
    common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 1});
    // Long beside the steps between the held read's start and the lift.
    ReaderThreads readers(2, 5 * kDeadline);
    auto held = common::sync::spawn(
        rt.executor(),
        readers.read_run(readers.request(), items(1, 0, pipe.read_end()), key_of, read_item));
    wait_for(rt, [&] { return readers.counts().reads >= 1; });
    ASSERT_EQ(readers.counts().reads, 1u);
    NoThreadsToBeHad limit;
    ASSERT_TRUE(limit.ok());
    std::atomic<bool> as_nobody = false;
    // On the runtime's one worker thread, where the run is submitted and looked at. (The lambda
    // outlives the task: its frame refers to the captures.)
    const auto submit = [&]() -> boost::asio::awaitable<std::optional<std::vector<Value>>> {
      AsNobody nobody;
      as_nobody = nobody.ok();
      if (!nobody.ok()) co_return std::nullopt;
      // Bounded only so that a run that waits on the held-up read fails the test.
      auto values = co_await common::sync::timeout(
          20s, readers.read_run(readers.request(), std::vector<Item>{Item{10}, Item{11}}, key_of,
                                read_item));
      if (!values) co_return std::nullopt;
      co_return std::move(*values);
    };
    auto next = common::sync::spawn(rt.executor(), submit());
    if (c.lift) {
      wait_for(rt, [&] { return readers.counts().queued >= 2; });
      EXPECT_EQ(readers.counts().threads, 1u);
      limit.lift();
    }
    const auto values = rt.block_on(next.join());
    limit.lift();
    ASSERT_TRUE(values.has_value());
    ASSERT_TRUE(as_nobody.load());
    ASSERT_TRUE(values->has_value()) << "the run waited on the held-up read";
    ASSERT_EQ((*values)->size(), 2u);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const auto& value = (**values)[i];
      if (c.lift) {
        ASSERT_TRUE(value) << value.error().display();
        EXPECT_EQ(*value, 10 + i);
      } else {
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().display(), "Read held up(item-" + std::to_string(10 + i) +
                                               "): not read: no reader thread could be started");
      }
    }
    EXPECT_EQ(readers.counts().threads, c.lift ? 2u : 1u);
    // The held read's request ends at its deadline, the read left in the kernel.
    (void)rt.block_on(held.join());
    EXPECT_EQ(readers.counts().held_up, 1u);
    pipe.release();
    // The held-up read has returned before its pipe is closed under it.
    wait_returned(rt, readers, readers.counts().reads);
  }
}

}  // namespace
}  // namespace common::sync
