/*
 * Accounts for the bytes of answers under construction against one limit, part of which can be set
 * aside as floors for parts. A part's take is split: what fits under its floor needs no common
 * room, the rest is claimed from the parent's `past_floors_`, and the parent's `held_` counts
 * both. A share that cannot grow at once may queue by age in `grow_waiting`, and bytes given back
 * signal `freed_`.
 */
#include "graphql/answer_budget.hpp"

#include <fmt/format.h>

#include "common/sync/timer.hpp"

namespace graphql {

// With a limit of 100, four floors of 30 become 25 each, so `limit_ - floors_ * floor_` in
// `take_past_floors` cannot go below zero.
void AnswerBudget::set_floors(std::size_t count, std::size_t floor) {
  // Never more than the budget holds.
  floor_ = count == 0 ? 0 : std::min(floor, limit_ / count);
  floors_ = count;
}

AnswerBudget::AnswerBudget(std::shared_ptr<AnswerBudget> parent)
    : limit_(parent->limit_), parent_(std::move(parent)) {
  std::size_t floored = parent_->floored_.load(std::memory_order_relaxed);
  // A failed exchange reloads `floored`, and the check runs again, so two parts made at once
  // cannot both claim the last floor. Returning here leaves `floor_` at 0.
  do {
    if (floored >= parent_->floors_) return;
  } while (
      !parent_->floored_.compare_exchange_weak(floored, floored + 1, std::memory_order_relaxed));
  floor_ = parent_->floor_;
}

AnswerBudget::~AnswerBudget() {
  if (parent_ && floor_ > 0) parent_->floored_.fetch_sub(1, std::memory_order_relaxed);
}

std::shared_ptr<AnswerBudget> AnswerBudget::part() {
  return std::shared_ptr<AnswerBudget>(new AnswerBudget(shared_from_this()));
}

bool AnswerBudget::take_as_part(std::size_t bytes) {
  std::lock_guard lock(part_mutex_);
  const std::size_t held = held_.load(std::memory_order_relaxed);
  // With a floor of 100 and 80 held, a take of 50 finds 20 within the floor and asks the parent
  // for 30. A refusal comes before either count changes.
  const std::size_t within = floor_ > held ? floor_ - held : 0;
  if (bytes > within && !parent_->take_past_floors(bytes - within)) return false;
  held_.store(held + bytes, std::memory_order_relaxed);
  parent_->held_.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

void AnswerBudget::give_back_as_part(std::size_t bytes) {
  {
    std::lock_guard lock(part_mutex_);
    const std::size_t held = held_.load(std::memory_order_relaxed);
    const auto past = [&](std::size_t h) { return h > floor_ ? h - floor_ : 0; };
    held_.store(held - bytes, std::memory_order_relaxed);
    // Only the part above the floor returns to the common room: with a floor of 100, going from
    // 130 held to 80 gives back 30 there, though `held_` drops by 50.
    parent_->past_floors_.fetch_sub(past(held) - past(held - bytes), std::memory_order_release);
    parent_->held_.fetch_sub(bytes, std::memory_order_release);
  }
  if (parent_->waiting_.load(std::memory_order_acquire) > 0) parent_->freed_.notify_one();
}

std::string AnswerBudget::refusal() const {
  if (parent_) return parent_->refusal();
  return fmt::format(
      "The responses being built would hold more than {} bytes together; try again later.", limit_);
}

boost::asio::awaitable<bool> AnswerBudget::grow_waiting(
    Share& share, std::size_t bytes, std::chrono::steady_clock::time_point deadline) {
  const auto grown = [&] { return share.bytes() >= bytes || share.grow(bytes - share.bytes()); };
  if (grown()) co_return true;
  // More than the whole limit can never fit, so waiting would be pointless.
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
        // Erases one entry by iterator; erasing by value would drop every waiter of that age.
        budget.waiters_.erase(budget.waiters_.find(age));
        budget.waiting_.fetch_sub(1, std::memory_order_acq_rel);
      }
      // What this one would have taken may be there for the next oldest.
      budget.freed_.notify_one();
    }
  } leave{*this, share.age_};
  for (;;) {
    // Tried again once registered: bytes given back before `waiting_` rose sent no wake-up.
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
