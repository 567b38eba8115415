// The descriptor budget: how the open-file limit is shared out, takes that wait a bounded time at
// the bound, a take of more than a pool (refused when what the process holds open cannot be
// counted), the inner pool that a holder of the outer one can still draw on, and the streams' share
// that is never waited for.

#include "daemon/core/sys_graph/descriptor_budget.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "tests/support/open_files.hpp"

namespace zelkd::core::sys_graph {
namespace {

using boost::asio::awaitable;
using common::sync::select_biased;

// The take's outcome if it came without waiting for anything (see answers_at_once), else nothing.
awaitable<std::optional<DescriptorTake>> taken_at_once(awaitable<DescriptorTake> take) {
  auto result = co_await select_biased(std::move(take), []() -> awaitable<void> { co_return; }());
  if (result.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(result));
}

// The local API's connections, the reserve and the budget fit under the limit together.
TEST(DescriptorShares, FitUnderTheLimit) {
  for (const std::size_t limit : {128u, 1000u, 1024u, 2048u, 20'000u, 1u << 20}) {
    SCOPED_TRACE(limit);
    const auto shares = DescriptorShares::of(limit);
    EXPECT_LE(shares.user_connections + shares.root_connections + shares.reserve + shares.budget,
              limit);
    EXPECT_GE(shares.reserve, 64u);
    // From 512 files on, at least a quarter of them for the requests.
    if (limit >= 512) EXPECT_GE(shares.budget, limit / 4);
  }
  // Below what the reserve needs, requests still go one at a time.
  EXPECT_EQ(DescriptorShares::of(16).budget, 1u);
}

TEST(DescriptorBudget, TakesWaitABoundedTimeAndNeverPastTheirPool) {
  common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 1});
  const auto budget = std::make_shared<const DescriptorBudget>(16, std::chrono::milliseconds(50));
  ASSERT_EQ(budget->outer_size(), 10u);
  ASSERT_EQ(budget->inner_size(), 4u);
  ASSERT_EQ(budget->stream_size(), 2u);
  rt.block_on([&]() -> awaitable<void> {
    auto part = co_await budget->take(6);
    EXPECT_EQ(part ? part->count() : 0, 6u);
    // More than is free waits, and past the wait limit fails having taken nothing.
    EXPECT_FALSE(co_await taken_at_once(budget->take(5)));
    auto late = co_await budget->take(5);
    EXPECT_EQ(late ? "taken" : late.error().display(),
              "No descriptor came free for the answer within 50 ms.");
    auto rest = co_await taken_at_once(budget->take(4));
    EXPECT_TRUE(rest && *rest && (*rest)->count() == 4u);
    // More than the whole pool fails at once, whatever is free.
    part = DescriptorTake();
    *rest = DescriptorTake();
    auto whole = co_await taken_at_once(budget->take(11));
    EXPECT_EQ(!whole   ? "waits"
              : *whole ? "taken"
                       : whole->error().display(),
              "The answer needs 11 descriptors held at once, more than the 10 it may hold.");
    // Work that holds the whole outer pool still gets its nested descriptors.
    auto outer = co_await budget->take(10);
    auto nested = co_await taken_at_once(budget->take_nested(4));
    EXPECT_TRUE(nested && *nested);
    EXPECT_FALSE(co_await taken_at_once(budget->take_nested(1)));
    auto nested_whole = co_await taken_at_once(budget->take_nested(5));
    EXPECT_TRUE(nested_whole && !*nested_whole);
    // Nothing to hold, nothing to wait for.
    auto none = co_await taken_at_once(budget->take(0));
    EXPECT_TRUE(none && *none && (*none)->count() == 0u);
  }());
}

// A take of more than the whole pool opens the rest beyond it only when what the process holds
// open is known and leaves room under the ceiling. With no descriptor left, the count itself cannot
// be made: that is exactly when nothing more may be opened, so the take is refused, never let
// through as if nothing were open.
TEST(DescriptorBudget, ATakeBeyondItsPoolNeedsACountOfWhatIsOpen) {
  constexpr std::size_t kRoomy = std::size_t{1} << 20;
  struct Case {
    const char* name;
    std::optional<int> room;  // descriptors the process may still open; none: no lower limit
    std::size_t ceiling;
    bool taken;
  };
  const Case cases[] = {
      {"counted, under the ceiling", std::nullopt, kRoomy, true},
      {"counted, over the ceiling", std::nullopt, 1, false},
      {"no descriptor left to count with", 0, kRoomy, false},
  };
  common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto budget =
        std::make_shared<const DescriptorBudget>(16, std::chrono::seconds(60), c.ceiling);
    ASSERT_EQ(budget->outer_size(), 10u);
    const auto take = [&] { return rt.block_on(budget->take(11)); };
    auto taken = c.room ? zelk::test::with_room(*c.room, take) : std::optional(take());
    ASSERT_TRUE(taken);
    if (c.taken) {
      EXPECT_EQ(*taken ? (*taken)->count() : 0u, 10u);
    } else {
      EXPECT_EQ(*taken ? "taken" : taken->error().display(),
                "The answer needs 11 descriptors held at once, more than the 10 it may hold.");
    }
  }
}

// A take waiting at the bound gets its descriptors once they are given back.
TEST(DescriptorBudget, AWaitingTakeIsServedWhenDescriptorsComeBack) {
  common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 1});
  const auto budget = std::make_shared<const DescriptorBudget>(16, std::chrono::seconds(60));
  rt.block_on([&]() -> awaitable<void> {
    auto all = co_await budget->take(10);
    auto waiting = common::sync::spawn(co_await boost::asio::this_coro::executor, budget->take(3));
    EXPECT_FALSE(waiting.is_finished());
    all = DescriptorTake();
    auto served = co_await waiting.join();
    EXPECT_TRUE(served && *served && (**served).count() == 3u);
  }());
}

// The streams' share is taken without waiting: a stream that finds it empty fails at once, and the
// streams never hold what the other pools serve.
TEST(DescriptorBudget, StreamsTakeTheirOwnShareAndNeverWait) {
  common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 1});
  const auto budget = std::make_shared<const DescriptorBudget>(16, std::chrono::seconds(60));
  auto first = budget->take_stream(1);
  auto second = budget->take_stream(1);
  ASSERT_TRUE(first && second);
  auto third = budget->take_stream(1);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().display(),
            "Every descriptor that streams may hold (2) is held by another stream.");
  rt.block_on([&]() -> awaitable<void> {
    auto outer = co_await taken_at_once(budget->take(10));
    EXPECT_TRUE(outer && *outer);
  }());
  first = DescriptorTake();
  EXPECT_TRUE(budget->take_stream(1));
  auto wide = budget->take_stream(3);
  EXPECT_EQ(wide ? "taken" : wide.error().display(),
            "The answer needs 3 descriptors held at once, more than the 2 it may hold.");
}

}  // namespace
}  // namespace zelkd::core::sys_graph
