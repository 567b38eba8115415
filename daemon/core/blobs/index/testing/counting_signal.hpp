#pragma once
// A launch signal for tests whose loader stands in for the BPF scheduler: it counts the
// completions it is given, and a waiter polls, which is all a test needs.

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/sync/timer.hpp"
#include "daemon/core/blobs/index/schedule.hpp"

namespace zelkd::core::blobs::index::testing {

class CountingSignal final : public LaunchSignal {
 public:
  std::uint64_t signals() const override { return count_.load(); }
  boost::asio::awaitable<void> wait_past(std::uint64_t seen) override {
    while (count_.load() <= seen) co_await common::sync::sleep(std::chrono::milliseconds(1));
  }
  void signal() { count_.fetch_add(1); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace zelkd::core::blobs::index::testing
