// The reader threads on their own, with reads that wait on a pipe until the test lets them go:
// the rest of a run goes on past a read held up, a caller that leaves lets go of what it had not
// read, the pool ends without waiting for a read that waits, and a run that finds no thread to be
// had while the threads there are held up is answered.

#include "daemon/core/sys_graph/reader_threads.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/sync/abort_wait.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"

namespace zelkd::core::sys_graph {
namespace {

using namespace std::chrono_literals;

// Long beside a read that does not wait on a loaded machine, so that only the held reads pass it.
constexpr std::chrono::milliseconds kDeadline{200};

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

// An item: its value, and a pipe to wait on first (-1: none), after saying so on another.
struct Item {
  int value;
  int wait_on = -1;
  int say_started = -1;
  std::shared_ptr<int> held = std::make_shared<int>(0);  // what the item holds while it lives
};

using Value = std::expected<int, ProcfsError>;

auto key_of = [](const Item& item) { return "item-" + std::to_string(item.value); };
auto read_item = [](const Item& item) -> Value {
  if (item.say_started >= 0) (void)!::write(item.say_started, "s", 1);
  if (item.wait_on >= 0) {
    char c = 0;
    (void)!::read(item.wait_on, &c, 1);
  }
  return item.value;
};

std::vector<Item> items(int count, int held_at, int fd) {
  std::vector<Item> out;
  for (int i = 0; i < count; ++i) out.push_back(Item{i, i == held_at ? fd : -1});
  return out;
}

// Waits, bounded only so that a test that would hang fails, until `done`.
void wait_for(common::sync::Runtime& rt, std::function<bool()> done) {
  (void)rt.block_on(common::sync::testing::eventually(std::move(done), 20s));
}

// Waits, on no budget of time the test checks, until `n` reads have returned.
void wait_returned(common::sync::Runtime& rt, const ReaderThreads& readers, std::size_t n) {
  wait_for(rt, [&] { return readers.counts().returned >= n; });
  ASSERT_EQ(readers.counts().returned, n);
}

TEST(ReaderThreads, ARunGoesOnPastAReadHeldUp) {
  HeldPipe pipe;
  common::sync::Runtime rt;
  ReaderThreads readers(2, kDeadline);
  const auto values =
      rt.block_on(readers.read_run(items(5, 1, pipe.read_end()), key_of, read_item));
  ASSERT_EQ(values.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    if (i == 1) {
      ASSERT_FALSE(values[i]);
      EXPECT_EQ(values[i].error().display(), "Read held up(item-1): no answer within 200 ms");
    } else {
      ASSERT_TRUE(values[i]);
      EXPECT_EQ(*values[i], i);
    }
  }
  auto counts = readers.counts();
  EXPECT_EQ(counts.threads, 2u);
  EXPECT_EQ(counts.reads, 5u);
  EXPECT_EQ(counts.held_up, 1u);
  // Let go, the thread left behind takes reads again: no third thread.
  pipe.release();
  wait_returned(rt, readers, 5);
  const auto again = rt.block_on(readers.read_run(items(3, -1, -1), key_of, read_item));
  ASSERT_EQ(again.size(), 3u);
  EXPECT_TRUE(again[0] && again[1] && again[2]);
  EXPECT_EQ(readers.counts().threads, 2u);
}

// A caller that leaves (its task aborted) lets go of the items not yet read at once; the one
// under way is let go when its read returns, on its thread.
TEST(ReaderThreads, ACallerThatLeavesLetsGoOfWhatItHadNotRead) {
  HeldPipe pipe;
  HeldPipe started;
  common::sync::Runtime rt;
  ReaderThreads readers(2, std::chrono::hours(1));
  auto run = items(4, 0, pipe.read_end());
  run[0].say_started = started.write_end();
  std::vector<std::weak_ptr<int>> held;
  for (const auto& item : run) held.push_back(item.held);
  auto task =
      rt.block_on([&]() -> boost::asio::awaitable<common::sync::JoinHandle<std::vector<Value>>> {
        co_return common::sync::spawn(co_await boost::asio::this_coro::executor,
                                      readers.read_run(std::move(run), key_of, read_item));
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
    const auto values = rt.block_on(readers.read_run(std::move(run), key_of, read_item));
    ASSERT_EQ(values.size(), 2u);
    ASSERT_FALSE(values[0]);
    // The only thread is held up: the rest was answered at once, unread.
    ASSERT_FALSE(values[1]);
    EXPECT_EQ(values[1].error().display(),
              "Read held up(item-1): not read: every reader thread waits on a read with no answer "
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
// second (the run's thread is the user nobody's, under an RLIMIT_NPROC of one). At its
// deadline it is answered at once while still no thread can be had, and read by a thread started
// then once one can; it does not wait on the held-up read, which may never return.
TEST(ReaderThreads, ARunThatFindsNoThreadToBeHadDoesNotWaitOnAHeldUpRead) {
  struct Case {
    const char* name;
    bool lift;  // a thread can be had again before the run's deadline
  };
  for (const Case c : {Case{"no thread to be had", false}, Case{"a thread again", true}}) {
    SCOPED_TRACE(c.name);
    HeldPipe pipe;
    common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 1});
    ReaderThreads readers(2, kDeadline);
    auto held = common::sync::spawn(
        rt.executor(), readers.read_run(items(1, 0, pipe.read_end()), key_of, read_item));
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
          20s, readers.read_run(std::vector<Item>{Item{10}, Item{11}}, key_of, read_item));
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
    EXPECT_EQ(readers.counts().held_up, 1u);
    pipe.release();
    (void)rt.block_on(held.join());
    // The held-up read has returned before its pipe is closed under it.
    wait_returned(rt, readers, readers.counts().reads);
  }
}

}  // namespace
}  // namespace zelkd::core::sys_graph
