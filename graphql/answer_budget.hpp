#pragma once
// The bytes that the answers being built on one schema hold in memory, all requests together,
// within a budget, and each answer's share of it. An answer takes its share as it grows (the
// executor counts what each value it places takes) and holds it for as long as the response lives,
// or for as long as what the response is turned into does (`Share::shrink_to`): a caller that
// writes the answer out for a peer keeps the share with the bytes it wrote until they have left.
//
// When the budget holds too few bytes, the oldest of the answers that asked for more (the first
// share taken) waits for others to give theirs back, until its deadline; every other one is refused
// at once, and one that waits gives way (is refused) as soon as an older one asks. So one answer at
// most waits, and it waits for nothing that waits for it: the others either end or are refused,
// and each gives its bytes back then. Those kept by what outlives its request (bytes waiting to
// leave on a link) are waited for no longer than the deadline.
//   auto budget = std::make_shared<AnswerBudget>(256 << 20);
//   AnswerBudget::Share share = budget->share();
//   if (!share.grow(64 << 10) && !co_await budget->grow_waiting(share, 64 << 10, deadline)) {
//     // refused: budget->refusal() names the budget
//   }
//   share.shrink_to(1000);        // the rest goes back

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "common/sync/notify.hpp"

namespace graphql {

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  // One answer's bytes of the budget, given back when the share goes. Used by one strand at a
  // time.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept
        : budget_(std::move(other.budget_)),
          bytes_(std::exchange(other.bytes_, 0)),
          age_(other.age_) {}
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        shrink_to(0);
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
        age_ = other.age_;
      }
      return *this;
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { shrink_to(0); }

    std::size_t bytes() const { return bytes_; }
    // Takes `more` bytes of the budget; false, taking nothing, when the budget holds too few.
    bool grow(std::size_t more) {
      if (!budget_ || !budget_->take(more)) return false;
      bytes_ += more;
      return true;
    }
    // Gives back what the share holds past `bytes`.
    void shrink_to(std::size_t bytes) {
      if (!budget_ || bytes >= bytes_) return;
      budget_->give_back(bytes_ - bytes);
      bytes_ = bytes;
    }

   private:
    friend class AnswerBudget;
    Share(std::shared_ptr<AnswerBudget> budget, std::uint64_t age)
        : budget_(std::move(budget)), age_(age) {}

    std::shared_ptr<AnswerBudget> budget_;
    std::size_t bytes_ = 0;
    // Lower is older.
    std::uint64_t age_ = 0;
  };

  explicit AnswerBudget(std::size_t limit) : limit_(limit) {}

  // An empty share of this budget, younger than every share taken before.
  Share share() { return Share(shared_from_this(), next_age_.fetch_add(1)); }

  // Grows `share` to `bytes` at least, waiting for room until `deadline` while it is the oldest
  // share that asked for more and found too few; false, having taken nothing, once it could not.
  // One strand at a time waits for a share. Its caller's cancellation ends the wait.
  boost::asio::awaitable<bool> grow_waiting(Share& share, std::size_t bytes,
                                            std::chrono::steady_clock::time_point deadline);

  std::size_t limit() const { return limit_; }
  // The bytes all shares hold now.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // The strands waiting for room now.
  std::size_t waiting() const { return waiting_.load(std::memory_order_acquire); }
  // The one error of a response that this budget could not take, naming its limit.
  std::string refusal() const;

 private:
  bool take(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_release);
    if (waiting_.load(std::memory_order_acquire) > 0) freed_.notify_one();
  }

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::uint64_t> next_age_{0};
  // The ages of the shares waiting for room now (one entry per waiting strand).
  std::mutex mutex_;
  std::multiset<std::uint64_t> waiters_;
  std::atomic<std::size_t> waiting_{0};
  common::sync::Notify freed_;
};

}  // namespace graphql
