#pragma once
// The looks at waiting rings, shared by every ring of a runtime. A ring's task that waits for the
// kernel's wake-up cannot trust it alone (a program may submit its records without waking the
// reader), so its ring must be looked at every so often; with a timer of its own, each idle ring
// would cost its own wake-ups, however few records it carries. Here one timer looks at every ring
// whose task asked for it: three loads of the ring's positions from the mapped pages, no system
// call. Only the tasks whose ring holds something past where the task read to (or a consumer
// position someone else wrote) are woken; the rest sleep on. A look asked for is taken once: the
// task asks again when it waits again.
//
// The rings asking for a look within kLongest share one schedule: the timer looks at all of them
// every kLongest while any asks. A ring that asks for sooner (one known to wake no reader is
// looked at every few milliseconds while it idles) is kept on a schedule of its own, by when its
// look is due, and the timer's ticks for it look at it alone: a quiet ring costs its own looks
// however many idle rings share the runtime. The timer stops once none asks. Asking within kLongest
// is an atomic store, and takes the lock only to start the shared schedule; asking for sooner
// takes the lock to place the ring on its own.
//
//   auto& looks = RingLooks::of(executor);
//   RingLooks::Registration reg(looks, {producer, consumer, &read_to}, [](std::uint64_t asked) {});
//   reg.want(++arm, RingLooks::kLongest);  // ... found(arm) once the ring holds something
//   reg.drop();                            // no longer wanted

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
#include <set>
#include <utility>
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
  // Looks due this soon after a tick are taken by it: one wake-up serves rings whose looks fall
  // due together.
  static constexpr common::sync::Duration kSlack = std::chrono::milliseconds(1);

  // Where a look reads a ring: its producer and consumer positions on the mapped pages, and the
  // position its task has read to.
  struct Positions {
    const unsigned long* producer = nullptr;
    const unsigned long* consumer = nullptr;
    const std::atomic<unsigned long>* read_to = nullptr;
  };

  explicit RingLooks(boost::asio::execution_context& context);
  ~RingLooks() override;
  RingLooks(const RingLooks&) = delete;
  RingLooks& operator=(const RingLooks&) = delete;

  // The looks of the execution context that runs `executor`, made on first use; its timer runs on
  // the executor first given.
  static RingLooks& of(const boost::asio::any_io_executor& executor);

  // One ring in the looks, for as long as it lives. `found` is called with the number a look was
  // asked with, on the timer's thread under the looks' lock (it must not come back here), once a
  // look finds the ring's producer or consumer position apart from where its task read to.
  class Registration {
   public:
    Registration(RingLooks& looks, Positions ring, std::function<void(std::uint64_t)> found);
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
  // Looks taken at all rings together, over the context's life.
  std::uint64_t looks() const { return looks_.load(std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Positions ring;
    std::function<void(std::uint64_t)> found;
    std::atomic<std::uint64_t> asked = 0;  // 0: no look wanted
    std::atomic<common::sync::Duration::rep> every = kLongest.count();
    std::atomic<std::uint64_t> looks = 0;
    // Under mutex_: where it stands on the schedule of its own, if it is on it.
    std::optional<Clock::time_point> due;
  };

  void shutdown() override;
  void adopt(const boost::asio::any_io_executor& executor);
  void add(Entry* entry);
  void remove(Entry* entry);
  // An entry asked for a look within kLongest while the shared schedule was stopped: starts it.
  void share();
  // An entry asked for a look within `every`, sooner than kLongest: puts it on its own schedule.
  void hurry(Entry* entry, common::sync::Duration every);
  void tick(std::uint64_t generation);
  // Under mutex_: one look at the entry, answered `asked`; whether it found something.
  bool look(Entry& entry, std::uint64_t asked);
  // Under mutex_: arms the timer for `at` unless it is armed sooner.
  void arm_by(Clock::time_point at);
  void arm_at(Clock::time_point at);

  std::mutex mutex_;
  std::optional<boost::asio::steady_timer> timer_;
  std::vector<Entry*> entries_;
  // The rings looked at on schedules of their own, by when their look is due.
  std::set<std::pair<Clock::time_point, Entry*>> soon_;
  // The shared schedule runs (a ring asks within kLongest), its next look due at `shared_due_`.
  std::atomic<bool> sharing_ = false;
  Clock::time_point shared_due_{};
  // The timer is armed (or its tick is running), due at `due_`; each arming has its number, and a
  // tick of an arming that was replaced does nothing.
  bool ticking_ = false;
  Clock::time_point due_{};
  std::uint64_t generation_ = 0;
  std::atomic<std::uint64_t> ticks_ = 0;
  std::atomic<std::uint64_t> looks_ = 0;
};

}  // namespace zelkd::core::blobs::scheduler::bpf
