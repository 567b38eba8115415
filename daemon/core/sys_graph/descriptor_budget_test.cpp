// The descriptor budget: how the open-file limit is shared out, takes that wait at the bound, a
// take of more than a pool, and the inner pool that a holder of the outer one can still draw on.

#include "daemon/core/sys_graph/descriptor_budget.hpp"

#include <gtest/gtest.h>

#include "common/sync/runtime.hpp"
#include "common/sync/test_support.hpp"

namespace zelkd::core::sys_graph {
namespace {

using boost::asio::awaitable;
using common::sync::testing::answers_at_once;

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

TEST(DescriptorBudget, TakesWaitAtTheBoundAndNestedOnesDrawOnTheirOwnPool) {
  common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 1});
  const auto budget = std::make_shared<const DescriptorBudget>(8);
  ASSERT_EQ(budget->outer_size(), 6u);
  ASSERT_EQ(budget->inner_size(), 2u);
  rt.block_on([&]() -> awaitable<void> {
    auto part = co_await budget->take(4);
    EXPECT_EQ(part.count(), 4u);
    EXPECT_TRUE(co_await answers_at_once(budget->take(2)));
    EXPECT_FALSE(co_await answers_at_once(budget->take(3)));
    part = {};
    // More than the pool: all of it, once all of it is free, and nothing else meanwhile.
    auto whole = co_await budget->take(100);
    EXPECT_EQ(whole.count(), 6u);
    EXPECT_FALSE(co_await answers_at_once(budget->take(1)));
    // Work that holds the whole outer pool still gets its nested descriptors.
    auto nested = co_await budget->take_nested(5);
    EXPECT_EQ(nested.count(), 2u);
    EXPECT_FALSE(co_await answers_at_once(budget->take_nested(1)));
    nested = {};
    whole = {};
    EXPECT_TRUE(co_await answers_at_once(budget->take(6)));
    EXPECT_TRUE(co_await answers_at_once(budget->take_nested(2)));
    // Nothing to hold, nothing to wait for.
    auto again = co_await budget->take(6);
    EXPECT_TRUE(co_await answers_at_once(budget->take(0)));
  }());
}

}  // namespace
}  // namespace zelkd::core::sys_graph
