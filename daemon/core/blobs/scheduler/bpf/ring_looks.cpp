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
  // Gone while every service of the context still is: the timer's own service may have been made
  // after this one, and go before it.
  timer_.reset();
}

void RingLooks::add(Entry* entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(entry);
}

void RingLooks::remove(Entry* entry) {
  std::lock_guard lock(mutex_);
  if (entry->due) soon_.erase({*entry->due, entry});
  std::erase(entries_, entry);
}

void RingLooks::share() {
  std::lock_guard lock(mutex_);
  if (!timer_ || sharing_.load(std::memory_order_seq_cst)) return;
  sharing_.store(true, std::memory_order_seq_cst);
  shared_due_ = Clock::now() + kLongest;
  arm_by(shared_due_);
}

void RingLooks::hurry(Entry* entry, common::sync::Duration every) {
  std::lock_guard lock(mutex_);
  if (!timer_) return;
  const auto at = Clock::now() + every;
  if (entry->due) soon_.erase({*entry->due, entry});
  entry->due = at;
  soon_.emplace(at, entry);
  arm_by(at);
}

void RingLooks::arm_by(Clock::time_point at) {
  // A tick that is running (due in the past) takes the new ask into its next arming.
  if (!ticking_) {
    ticking_ = true;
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

bool RingLooks::look(Entry& entry, std::uint64_t asked) {
  entry.looks.fetch_add(1, std::memory_order_relaxed);
  looks_.fetch_add(1, std::memory_order_relaxed);
  // Any difference counts: records, a record reserved and not yet committed, or a consumer
  // position someone else wrote, all of which the task reads or mends.
  const unsigned long read_to = entry.ring.read_to->load(std::memory_order_relaxed);
  if ((__atomic_load_n(entry.ring.producer, __ATOMIC_ACQUIRE) != read_to ||
       __atomic_load_n(entry.ring.consumer, __ATOMIC_ACQUIRE) != read_to) &&
      entry.asked.compare_exchange_strong(asked, 0, std::memory_order_seq_cst)) {
    entry.found(asked);
    return true;
  }
  return false;
}

void RingLooks::tick(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // An arming replaced by a sooner one, whose firing was already on its way.
  if (generation != generation_) return;
  ticks_.fetch_add(1, std::memory_order_relaxed);
  const auto now = Clock::now();
  const auto on_own = [](const Entry& entry) {
    return common::sync::Duration(entry.every.load(std::memory_order_relaxed)) < kLongest;
  };
  if (sharing_.load(std::memory_order_seq_cst) && shared_due_ <= now + kSlack) {
    // The shared schedule's look, at every ring that asks within kLongest.
    const auto sweep = [&](bool take) {
      bool asked_for = false;
      for (Entry* entry : entries_) {
        const std::uint64_t asked = entry->asked.load(std::memory_order_seq_cst);
        if (asked == 0 || on_own(*entry)) continue;
        if (!take || !look(*entry, asked)) asked_for = true;
      }
      return asked_for;
    };
    if (!sweep(true)) {
      // Stops; an ask stored before the flag was cleared may have seen it still set and left the
      // start to this tick (both are sequentially consistent: one of the two sees the other).
      sharing_.store(false, std::memory_order_seq_cst);
      if (sweep(false)) sharing_.store(true, std::memory_order_seq_cst);
    }
    shared_due_ = now + kLongest;
  }
  // The rings on schedules of their own whose looks are due.
  while (!soon_.empty() && soon_.begin()->first <= now + kSlack) {
    Entry* entry = soon_.begin()->second;
    soon_.erase(soon_.begin());
    entry->due.reset();
    const std::uint64_t asked = entry->asked.load(std::memory_order_seq_cst);
    // Taken back, or asking within kLongest again: the shared schedule has it.
    if (asked == 0 || !on_own(*entry)) continue;
    if (look(*entry, asked)) continue;
    const auto at = now + common::sync::Duration(entry->every.load(std::memory_order_relaxed));
    entry->due = at;
    soon_.emplace(at, entry);
  }
  auto next = Clock::time_point::max();
  if (sharing_.load(std::memory_order_seq_cst)) next = shared_due_;
  if (!soon_.empty()) next = std::min(next, soon_.begin()->first);
  if (next == Clock::time_point::max()) {
    ticking_ = false;
    return;
  }
  arm_at(next);
}

RingLooks::Registration::Registration(RingLooks& looks, Positions ring,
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
  if (every < kLongest) {
    looks_.hurry(entry_.get(), every);
  } else if (!looks_.sharing_.load(std::memory_order_seq_cst)) {
    looks_.share();
  }
}

void RingLooks::Registration::drop() { entry_->asked.store(0, std::memory_order_relaxed); }

std::uint64_t RingLooks::Registration::looks() const {
  return entry_->looks.load(std::memory_order_relaxed);
}

}  // namespace zelkd::core::blobs::scheduler::bpf
