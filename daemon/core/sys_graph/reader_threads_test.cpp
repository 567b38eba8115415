// The reader threads on their own, with reads that wait on a pipe until the test lets them go:
// the rest of a run goes on past a read held up, a caller that leaves lets go of what it had not
// read, and the pool ends without waiting for a read that waits.

#include "daemon/core/sys_graph/reader_threads.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "common/sync/abort_wait.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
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

// Waits, on no budget of time the test checks, until `n` reads have returned.
void wait_returned(const ReaderThreads& readers, std::size_t n) {
  for (int round = 0; round < 2000 && readers.counts().returned < n; ++round) {
    std::this_thread::sleep_for(10ms);
  }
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
  wait_returned(readers, 5);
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
  wait_returned(readers, 1);
  for (int round = 0; round < 2000 && !held[0].expired(); ++round) {
    std::this_thread::sleep_for(10ms);
  }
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
  for (int round = 0; round < 2000 && !item_held.expired(); ++round) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(item_held.expired());
}

}  // namespace
}  // namespace zelkd::core::sys_graph
