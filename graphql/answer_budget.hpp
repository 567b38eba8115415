#pragma once
// The bytes that the answers being built on one schema hold in memory, all requests together,
// within a budget, and each answer's share of it. An answer takes its share as it grows (the
// executor counts what each value it places takes) and holds it for as long as the response lives,
// or for as long as what the response is turned into does (`Share::shrink_to`): a caller that
// writes the answer out for a peer keeps the share with the bytes it wrote until they have left.
//   auto budget = std::make_shared<AnswerBudget>(256 << 20);
//   AnswerBudget::Share share = budget->share();
//   if (!share.grow(64 << 10)) { /* the budget is spent: refuse */ }
//   share.shrink_to(1000);        // the rest goes back

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace graphql {

class AnswerBudget : public std::enable_shared_from_this<AnswerBudget> {
 public:
  // One answer's bytes of the budget, given back when the share goes.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept
        : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        shrink_to(0);
        budget_ = std::move(other.budget_);
        bytes_ = std::exchange(other.bytes_, 0);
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
    explicit Share(std::shared_ptr<AnswerBudget> budget) : budget_(std::move(budget)) {}

    std::shared_ptr<AnswerBudget> budget_;
    std::size_t bytes_ = 0;
  };

  explicit AnswerBudget(std::size_t limit) : limit_(limit) {}

  // An empty share of this budget.
  Share share() { return Share(shared_from_this()); }

  std::size_t limit() const { return limit_; }
  // The one error of a response that this budget could not take, naming its limit.
  std::string refusal() const;
  // The bytes all shares hold now.
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  bool take(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ || held > limit_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace graphql
