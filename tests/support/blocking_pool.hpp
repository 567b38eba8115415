#pragma once
// Waits until every job queued on the runtime's blocking pool before the call has ended: jobs
// start in the order they were queued, so once `pool_threads` jobs run at the same time (one per
// pool thread), every earlier job has ended. For tests whose runtime has a pool of known size.

#include <latch>
#include <memory>
#include <vector>

#include "common/sync/blocking.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"

namespace zelk::test {

// True when every holding job ran and joined.
inline bool wait_for_earlier_blocking_jobs(common::sync::Runtime& runtime,
                                           std::ptrdiff_t pool_threads) {
  auto all_free = std::make_shared<std::latch>(pool_threads);
  std::vector<common::sync::JoinHandle<void>> holds;
  for (std::ptrdiff_t i = 0; i < pool_threads; ++i) {
    holds.push_back(common::sync::spawn(
        runtime.executor(), common::sync::blocking([all_free] { all_free->arrive_and_wait(); })));
  }
  bool all = true;
  for (auto& h : holds) all = runtime.block_on(h.join()).has_value() && all;
  return all;
}

}  // namespace zelk::test
