#pragma once
// The root-field streams of the subscriptions running on one schema, all requests together, held
// within `SchemaOptions::max_subscription_streams`. Internal to the engine.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace graphql::internal {

class StreamCount : public std::enable_shared_from_this<StreamCount> {
 public:
  // A request's share of the count, given back when the lease goes.
  class Lease {
   public:
    Lease(std::shared_ptr<StreamCount> count, std::size_t streams)
        : count_(std::move(count)), streams_(streams) {}
    Lease(Lease&& other) noexcept
        : count_(std::move(other.count_)), streams_(std::exchange(other.streams_, 0)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease() {
      if (count_) count_->live_.fetch_sub(streams_, std::memory_order_relaxed);
    }

   private:
    std::shared_ptr<StreamCount> count_;
    std::size_t streams_;
  };

  // `streams` more, when the count stays within `max` with them; nothing otherwise.
  std::optional<Lease> take(std::size_t streams, std::size_t max) {
    std::size_t live = live_.load(std::memory_order_relaxed);
    do {
      if (streams > max || live > max - streams) return std::nullopt;
    } while (!live_.compare_exchange_weak(live, live + streams, std::memory_order_relaxed));
    return Lease(shared_from_this(), streams);
  }

  std::size_t live() const { return live_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> live_{0};
};

}  // namespace graphql::internal
