#include "graphql/answer_budget.hpp"

#include <fmt/format.h>

#include "common/sync/timer.hpp"

namespace graphql {

std::string AnswerBudget::refusal() const {
  return fmt::format(
      "The responses being built would hold more than {} bytes together; try again later.", limit_);
}

boost::asio::awaitable<bool> AnswerBudget::grow_waiting(
    Share& share, std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
  const auto grown = [&] { return share.bytes() >= bytes || share.grow(bytes - share.bytes()); };
  if (grown()) co_return true;
  if (bytes > limit_) co_return false;
  bool younger_waits = false;
  {
    std::lock_guard lock(mutex_);
    // A younger share waiting now gives way to this one: woken, it finds itself not the oldest.
    younger_waits = !waiters_.empty() && *waiters_.begin() > share.age_;
    waiters_.insert(share.age_);
    waiting_.fetch_add(1, std::memory_order_acq_rel);
  }
  if (younger_waits) freed_.notify_waiters();
  struct Leave {
    AnswerBudget& budget;
    std::uint64_t age;
    ~Leave() {
      {
        std::lock_guard lock(budget.mutex_);
        budget.waiters_.erase(budget.waiters_.find(age));
        budget.waiting_.fetch_sub(1, std::memory_order_acq_rel);
      }
      // What this one would have taken may be there for the next oldest.
      budget.freed_.notify_one();
    }
  } leave{*this, share.age_};
  for (;;) {
    if (grown()) co_return true;
    {
      std::lock_guard lock(mutex_);
      if (*waiters_.begin() != share.age_) co_return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    // Bytes given back wake the oldest waiter, or leave a permit for it; the wait ends at the
    // deadline whatever comes.
    (void)co_await common::sync::timeout(deadline - now, freed_.notified());
  }
}

}  // namespace graphql
