#pragma once
// The looks at waiting rings, shared by every ring of a runtime. A ring's task that waits for the
// kernel's wake-up cannot trust it alone (a program may submit its records without waking the
// reader), so its ring must be looked at every so often; with a timer of its own, each idle ring
// would cost its own wake-ups, however few records it carries. Here one timer looks at every ring
// whose task asked for it: two loads of the ring's positions from the mapped pages, no system
// call. Only the tasks whose ring holds something unread (or positions that differ at all) are
// woken; the rest sleep on. A look asked for is taken once: the task asks again when it waits
// again.
//
// The timer ticks every kLongest while any task asks for a look, sooner while one asks for sooner
// (a ring known to wake no reader is looked at every few milliseconds while it idles), and stops
// once none asks. Asking is an atomic store, and takes the lock only to start the timer or bring
// it forward.
//
//   auto& looks = RingLooks::of(executor);
//   RingLooks::Registration reg(looks, ring, [](std::uint64_t asked) { ... });
//   reg.want(++arm, RingLooks::kLongest);  // ... found(arm) once the ring holds something
//   reg.drop();                            // no longer wanted

#include <bpf/libbpf.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/sync/timer.hpp"

namespace zelkd::core::blobs::scheduler::bpf {

class RingLooks final : public boost::asio::execution_context::service {
  struct Entry;

 public:
  using key_type = RingLooks;
  static boost::asio::execution_context::id id;

  // The longest time between two looks at a ring whose task asked for one.
  static constexpr common::sync::Duration kLongest = std::chrono::milliseconds(50);

  explicit RingLooks(boost::asio::execution_context& context);
  ~RingLooks() override;
  RingLooks(const RingLooks&) = delete;
  RingLooks& operator=(const RingLooks&) = delete;

  // The looks of the execution context that runs `executor`, made on first use; its timer runs on
  // the executor first given.
  static RingLooks& of(const boost::asio::any_io_executor& executor);

  // One ring in the looks, for as long as it lives. `found` is called with the number a look was
  // asked with, on the timer's thread under the looks' lock (it must not come back here), once a
  // look finds the ring's producer position apart from its consumer position.
  class Registration {
   public:
    Registration(RingLooks& looks, const struct ring* ring,
                 std::function<void(std::uint64_t)> found);
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

    // Asks for a look within `every` (kLongest at most), answered by found(`asked`), which is not
    // 0. Replaces a look asked for before and not yet answered.
    void want(std::uint64_t asked, common::sync::Duration every = kLongest);
    // Takes back the look asked for, if any.
    void drop();
    // Looks taken at this ring so far.
    std::uint64_t looks() const;

   private:
    RingLooks& looks_;
    std::unique_ptr<Entry> entry_;
  };

  // Times the timer has fired to look, over the context's life: the wake-ups the looks cost.
  std::uint64_t ticks() const { return ticks_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    const struct ring* ring = nullptr;
    std::function<void(std::uint64_t)> found;
    std::atomic<std::uint64_t> asked = 0;  // 0: no look wanted
    std::atomic<common::sync::Duration::rep> every = kLongest.count();
    std::atomic<std::uint64_t> looks = 0;
  };
  using Clock = std::chrono::steady_clock;

  void shutdown() override;
  void adopt(const boost::asio::any_io_executor& executor);
  void add(Entry* entry);
  void remove(Entry* entry);
  // An entry asked for a look within `every`: starts the timer, or brings it forward.
  void hurry(common::sync::Duration every);
  void tick(std::uint64_t generation);
  // Under mutex_.
  void arm_at(Clock::time_point at);

  std::mutex mutex_;
  std::optional<boost::asio::steady_timer> timer_;
  std::vector<Entry*> entries_;
  // The timer is armed (or its tick is running), due at `due_`; each arming has its number, and a
  // tick of an arming that was replaced does nothing.
  std::atomic<bool> ticking_ = false;
  Clock::time_point due_{};
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> ticks_ = 0;
};

}  // namespace zelkd::core::blobs::scheduler::bpf
