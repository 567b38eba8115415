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

#include <algorithm>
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
    // The budget the share draws from (null for an empty share made without one).
    const std::shared_ptr<AnswerBudget>& budget() const { return budget_; }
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
  // A part: gives its parent's bytes back.
  ~AnswerBudget();
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // An empty share of this budget, younger than every share taken before.
  Share share() { return Share(shared_from_this(), next_age_.fetch_add(1)); }

  // Sets aside `count` floors of `floor` bytes for the parts of this budget: at most
  // `count * floor` bytes, the rest being what any part may take past its floor. Called before any
  // share or part is taken.
  void set_floors(std::size_t count, std::size_t floor);
  // A part of this budget for one of its users (a subscription, whose answers and events are its
  // own): up to its floor it takes from what is set aside for it, whatever the others hold, and
  // past it from what the budget has beyond the floors. So a user that asks for more than its floor
  // while the others hold that is the one refused, never one within its floor. Once every floor is
  // taken by a part alive, a new part has none. Its shares are counted as this budget's too, and it
  // is refused with this budget's text. Kept by its shares.
  std::shared_ptr<AnswerBudget> part();

  // Grows `share` to `bytes` at least, waiting for room until `deadline` while it is the oldest
  // share that asked for more and found too few; false, having taken nothing, once it could not.
  // One strand at a time waits for a share. Its caller's cancellation ends the wait.
  boost::asio::awaitable<bool> grow_waiting(Share& share, std::size_t bytes,
                                            std::chrono::steady_clock::time_point deadline);

  std::size_t limit() const { return limit_; }
  // The bytes all shares hold now (of a budget with parts, theirs included).
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  // The parts alive that have a floor.
  std::size_t floored_parts() const { return floored_.load(std::memory_order_relaxed); }
  // The strands waiting for room now.
  std::size_t waiting() const { return waiting_.load(std::memory_order_acquire); }
  // The one error of a response that this budget could not take, naming its limit.
  std::string refusal() const;

 private:
  explicit AnswerBudget(std::shared_ptr<AnswerBudget> parent);

  bool take(std::size_t bytes) {
    if (parent_) return take_as_part(bytes);
    if (!take_past_floors(bytes)) return false;
    held_.fetch_add(bytes, std::memory_order_relaxed);
    return true;
  }
  void give_back(std::size_t bytes) {
    if (parent_) return give_back_as_part(bytes);
    past_floors_.fetch_sub(bytes, std::memory_order_release);
    held_.fetch_sub(bytes, std::memory_order_release);
    if (waiting_.load(std::memory_order_acquire) > 0) freed_.notify_one();
  }
  // Of a budget with parts: takes `bytes` of what every part's floor leaves.
  bool take_past_floors(std::size_t bytes) {
    const std::size_t room = limit_ - floors_ * floor_;
    std::size_t past = past_floors_.load(std::memory_order_relaxed);
    do {
      if (bytes > room || past > room - bytes) return false;
    } while (!past_floors_.compare_exchange_weak(past, past + bytes, std::memory_order_relaxed));
    return true;
  }
  bool take_as_part(std::size_t bytes);
  void give_back_as_part(std::size_t bytes);

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  // Of a budget with parts: what its own shares hold and what its parts hold past their floors,
  // never past what the floors leave; its floors, and the parts alive that have one.
  std::atomic<std::size_t> past_floors_{0};
  std::size_t floors_ = 0;
  std::atomic<std::size_t> floored_{0};
  // Of a part: the budget it is part of. Of both: the floor (of a part, 0 when it has none).
  const std::shared_ptr<AnswerBudget> parent_;
  std::size_t floor_ = 0;
  std::mutex part_mutex_;  // a part's takes and give-backs, one at a time
  std::atomic<std::uint64_t> next_age_{0};
  // The ages of the shares waiting for room now (one entry per waiting strand).
  std::mutex mutex_;
  std::multiset<std::uint64_t> waiters_;
  std::atomic<std::size_t> waiting_{0};
  common::sync::Notify freed_;
};

}  // namespace graphql
