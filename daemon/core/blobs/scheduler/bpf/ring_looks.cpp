#include "daemon/core/blobs/scheduler/bpf/ring_looks.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <utility>

namespace zelkd::core::blobs::scheduler::bpf {

boost::asio::execution_context::id RingLooks::id;

RingLooks::RingLooks(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

RingLooks::~RingLooks() = default;

RingLooks& RingLooks::of(const boost::asio::any_io_executor& executor) {
  auto& looks = boost::asio::use_service<RingLooks>(
      boost::asio::query(executor, boost::asio::execution::context));
  looks.adopt(executor);
  return looks;
}

void RingLooks::adopt(const boost::asio::any_io_executor& executor) {
  std::lock_guard lock(mutex_);
  if (!timer_) timer_.emplace(executor);
}

void RingLooks::shutdown() {
  std::lock_guard lock(mutex_);
  ++generation_;
  if (timer_) timer_->cancel();
}

void RingLooks::add(Entry* entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
}

void RingLooks::remove(Entry* entry) {
  std::lock_guard lock(mutex_);
  std::erase(entries_, entry);
}

void RingLooks::hurry(common::sync::Duration every) {
  std::lock_guard lock(mutex_);
  if (!timer_) return;
  const auto at = Clock::now() + every;
  // A tick that is running (due in the past) takes the new ask into its next arming.
  if (!ticking_.load(std::memory_order_seq_cst)) {
    ticking_.store(true, std::memory_order_seq_cst);
    arm_at(at);
  } else if (due_ > at) {
    arm_at(at);
  }
}

void RingLooks::arm_at(Clock::time_point at) {
  due_ = at;
  timer_->expires_at(at);
  timer_->async_wait([this, generation = ++generation_](const boost::system::error_code& error) {
    if (!error) tick(generation);
  });
}

void RingLooks::tick(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // An arming replaced by a sooner one, whose firing was already on its way.
  if (generation != generation_) return;
  ticks_.fetch_add(1, std::memory_order_relaxed);
  const auto now = Clock::now();
  auto next = kLongest;
  bool asked_for = false;
  const auto keep = [&](const Entry& entry) {
    asked_for = true;
    next = std::min(next, common::sync::Duration(entry.every.load(std::memory_order_relaxed)));
  };
  for (Entry* entry : entries_) {
    std::uint64_t asked = entry->asked.load(std::memory_order_seq_cst);
    if (asked == 0) continue;
    entry->looks.fetch_add(1, std::memory_order_relaxed);
    // Any difference counts: records, a record reserved and not yet committed, or positions no
    // ring can have, all of which the task reads or mends.
    if (ring__producer_pos(entry->ring) != ring__consumer_pos(entry->ring) &&
        entry->asked.compare_exchange_strong(asked, 0, std::memory_order_seq_cst)) {
      entry->found(asked);
      continue;
    }
    keep(*entry);
  }
  if (!asked_for) {
    // Stops; an ask stored before the flag was cleared may have seen it still set and left the
    // start to this tick (both are sequentially consistent: one of the two sees the other).
    ticking_.store(false, std::memory_order_seq_cst);
    for (Entry* entry : entries_) {
      if (entry->asked.load(std::memory_order_seq_cst) != 0) keep(*entry);
    }
    if (!asked_for) return;
    ticking_.store(true, std::memory_order_seq_cst);
  }
  arm_at(now + next);
}

RingLooks::Registration::Registration(RingLooks& looks, const struct ring* ring,
                                      std::function<void(std::uint64_t)> found)
    : looks_(looks), entry_(std::make_unique<Entry>()) {
  entry_->ring = ring;
  entry_->found = std::move(found);
  looks_.add(entry_.get());
}

RingLooks::Registration::~Registration() { looks_.remove(entry_.get()); }

void RingLooks::Registration::want(std::uint64_t asked, common::sync::Duration every) {
  every = std::min(every, kLongest);
  entry_->every.store(every.count(), std::memory_order_relaxed);
  entry_->asked.store(asked, std::memory_order_seq_cst);
  if (every < kLongest || !looks_.ticking_.load(std::memory_order_seq_cst)) looks_.hurry(every);
}

void RingLooks::Registration::drop() { entry_->asked.store(0, std::memory_order_relaxed); }

std::uint64_t RingLooks::Registration::looks() const {
  return entry_->looks.load(std::memory_order_relaxed);
}

}  // namespace zelkd::core::blobs::scheduler::bpf
