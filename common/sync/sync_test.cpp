/*
 * Smoke test that locks a mutex in a coroutine on a two-worker runtime and expects an owning
 * guard.
 */
#include "common/sync/mutex.hpp"
#include "common/sync/runtime.hpp"

#include <gtest/gtest.h>

namespace common::sync {
namespace {

TEST(Smoke, LockUnlock) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  Mutex m;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    auto g = co_await m.lock();
    EXPECT_TRUE(g.owns_lock());
  }());
}

}  // namespace
}  // namespace common::sync
