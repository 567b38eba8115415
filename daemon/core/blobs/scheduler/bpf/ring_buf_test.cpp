// The ring-buffer task's looks; and its wake-ups, rounds and records under bursts, held
// reservations, stops, a reactor that refuses its wait, positions another reader wrote and many
// idle rings, driven by a program that writes records on demand into a small ring.

#include "daemon/core/blobs/scheduler/bpf/ring_buf.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/blobs/scheduler/bpf/bind/bind.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/receiver.hpp"
#include "daemon/core/blobs/scheduler/bpf/ring_looks.hpp"

namespace zelkd::core::blobs::scheduler::bpf {

struct BpfRingBufTaskHandleTestPeer {
  static int epoll_fd(const BpfRingBufTaskHandle& handle) { return handle.epoll_fd_; }
  static void set_poll_interval(BpfRingBufTaskHandle& handle, common::sync::Duration interval) {
    handle.poll_interval_ = interval;
  }
  static boost::asio::awaitable<int> drain_once(BpfRingBufTaskHandle& handle) {
    return handle.drain_once();
  }
  // Runs `act` once a round has read its records, before it stores its position.
  static void after_read(BpfRingBufTaskHandle& handle, std::function<void()> act) {
    handle.after_read_ = std::move(act);
  }
  // A lower highest rate lets windows grow past what a small ring holds at the real one.
  static void set_max_rate(BpfRingBufTaskHandle& handle, double records_a_second) {
    handle.highest_rate_ = records_a_second;
  }
  using Room = BpfRingBufTaskHandle::Room;
  static common::sync::Duration look_every(const Room& room) {
    return BpfRingBufTaskHandle::look_every(room);
  }
  static bool room_short(const Room& room, std::uint64_t pending, common::sync::Duration every) {
    return BpfRingBufTaskHandle::room_short(room, pending, every);
  }
  using RateBound = BpfRingBufTaskHandle::RateBound;
};

}  // namespace zelkd::core::blobs::scheduler::bpf

namespace {

namespace bpf = zelkd::core::blobs::scheduler::bpf;
using Peer = bpf::BpfRingBufTaskHandleTestPeer;
using common::protocol::MessageEnvelopeBuilder;
using namespace std::chrono_literals;

// The ring `events` of a loaded object, its records bound to the struct `record`, read by a task
// handle whose events the started receiver of the BLOB `blob_id` publishes on `bus`. The BLOB
// records the ring as its map 1.
void read_ring(bpf_object* obj, const char* record, const std::string& blob_id,
               std::shared_ptr<bpf::receiver::EventBus> bus,
               std::unique_ptr<bpf::receiver::BpfReceiver>& receiver,
               std::unique_ptr<bpf::BpfRingBufTaskHandle>& handle,
               std::shared_ptr<bpf::LockedBlob>* blob_out = nullptr) {
  common::objects::blob::Binding binding{"events", common::objects::blob::BindingKind::RingBuf,
                                         toml::parse(std::string("btf_struct = '") + record + "'")};
  auto tab = bpf::bind::ring_buf_sym_tab(bpf_object__btf(obj), "events", binding);
  ASSERT_TRUE(tab);
  auto blob = std::make_shared<bpf::LockedBlob>(common::objects::blob::Blob{});
  blob->blob.id = blob_id;
  blob->blob.maps[1] = common::objects::bpf::Map{.id = 1, .name = "events"};
  if (blob_out != nullptr) *blob_out = blob;
  receiver = std::make_unique<bpf::receiver::BpfReceiver>(blob, std::move(bus));
  receiver->start();
  auto made = bpf::BpfRingBufTaskHandle::try_new(
      bpf_object__find_map_fd_by_name(obj, "events"),
      std::make_shared<const common::objects::schema::SymTab>(std::move(*tab)),
      receiver->new_endpoint(blob_id, "events", 1, 1024), {});
  ASSERT_TRUE(made);
  handle = std::move(*made);
}

// Nothing ends the time between two looks early (the kernel wakes the reader only for the first
// record after it caught up), so a burst that begins just after a look has the ring to itself until
// the next. A burst at the highest rate the daemon must carry, beginning at any moment, is followed
// look by look, each as late as the margin for lateness allows (as late again as the time between
// two looks while none was measured): at every look the fill it finds must be what the ring holds,
// and a round empties the ring wherever the look calls for one. An empty ring never calls for a
// round, nor a ring a quarter full while the margin is small, and where room allows, looks are far
// enough apart to be worth their timer: exec records in a 256 KiB ring.
TEST(RingBufLooks, KeepRoomForTheHighestRateUntilTheNextLook) {
  using Handle = bpf::BpfRingBufTaskHandle;
  using Seconds = std::chrono::duration<double>;
  const std::optional<common::sync::Duration> margins[] = {std::nullopt, 100us, 1ms, 5ms};
  for (const std::size_t kib : {16, 64, 256}) {
    const std::size_t ring = kib * 1024;
    for (const std::size_t record : {28, 64, 320}) {
      // A record in the ring: its header and itself, to 8 bytes.
      const std::size_t in_ring = (record + 8 + 7) / 8 * 8;
      const double bytes_a_second = static_cast<double>(in_ring) * Handle::kMaxRate;
      for (const auto& margin : margins) {
        SCOPED_TRACE(
            testing::Message()
            << kib << " KiB ring, " << record << "-byte records, margin "
            << (margin ? std::chrono::duration_cast<std::chrono::microseconds>(*margin).count()
                       : -1)
            << " us");
        const Peer::Room room{.ring_size = ring, .record_bytes = record, .margin = margin};
        const auto every = Peer::look_every(room);
        if (every == common::sync::Duration::zero()) continue;  // the kernel's wake-up serves
        EXPECT_GE(every, Handle::kMinLook);
        const double late = Seconds(margin ? *margin : every).count();
        std::size_t rounds = 0;
        // The burst begins this far into the time between the first two looks.
        for (const double begins : {0.0, 0.25, 0.5, 0.99}) {
          double look = 0;
          double read_to = begins * Seconds(every).count();  // the ring was last empty then
          for (int n = 0; n < 50; ++n) {
            look += Seconds(every).count() + late;
            const double filled = bytes_a_second * (look - read_to);
            ASSERT_LE(filled, static_cast<double>(ring) * (1 + 1e-9))
                << "look " << n << " finds the ring overrun, the burst begun " << begins * 100
                << " % into the first interval";
            if (Peer::room_short(room, static_cast<std::uint64_t>(filled), every)) {
              read_to = look;
              ++rounds;
            }
          }
        }
        EXPECT_GT(rounds, 0u);
        EXPECT_FALSE(Peer::room_short(room, 0, every));
        if (margin && *margin * 4 < Seconds(static_cast<double>(ring) / bytes_a_second))
          EXPECT_FALSE(Peer::room_short(room, ring / 4, every));
      }
    }
  }
  EXPECT_GE(Peer::look_every({.ring_size = 256 * 1024, .record_bytes = 28, .margin = 200us}), 3ms);
}

// The learned rate keeps up with a producer whose rate jumps, looked at on its own schedule alone
// (the task also reads a burst at its wake-ups; here only the looks count): at every look the
// ring must hold what was written since the last round, and a round empties it wherever the look
// calls for one. 64-byte records at the highest rate, 1,000,000 a second; the least the bound
// falls to, 250,000 a second, covers any rate up to about twice itself, so the jumps here go past
// that. While records keep coming, the rate rises 40-fold and then 16-fold: the first look after
// each jump measures the new rate and raises the bound before the ring can fill (a bound that
// stayed at the first rate's, the floor, would look 7.3 ms apart in 256 KiB, while 640,000 records
// a second fill it in 5.7 ms). After an idle spell, the ring's wake-up begins a burst at 900,000
// a second: the peak measured before, decayed, says nothing of it, and until a measure over the
// burst's own records the looks keep room for the highest rate.
TEST(RingBufLooks, TheLearnedRateRisesBeforeAJumpFillsTheRing) {
  using Handle = bpf::BpfRingBufTaskHandle;
  using Clock = Peer::RateBound::Clock;
  using Seconds = std::chrono::duration<double>;
  constexpr std::size_t kRecord = 64;
  constexpr std::size_t kInRing = (kRecord + 8 + 7) / 8 * 8;
  struct Phase {
    double seconds;
    double records_a_second;  // none: the ring idles, and the task waits for its wake-up
  };
  struct Case {
    const char* name;
    std::vector<Phase> phases;
  };
  const Case cases[] = {
      {"while records keep coming", {{1, 1'000}, {1, 40'000}, {0.5, 640'000}}},
      {"after an idle spell", {{1, 1'000}, {3, 0}, {0.2, 900'000}}},
  };
  for (const std::size_t kib : {64, 256}) {
    const std::size_t ring = kib * 1024;
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << kib << " KiB ring, " << c.name);
      // Bytes the producer has reserved `at` seconds in, and the phase it is in then.
      const auto produced = [&](double at) {
        double bytes = 0;
        for (const auto& phase : c.phases) {
          const double in = std::clamp(at, 0.0, phase.seconds);
          bytes += in * phase.records_a_second * kInRing;
          at -= phase.seconds;
        }
        return static_cast<unsigned long>(bytes);
      };
      const auto phase_at = [&](double at) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < c.phases.size(); at -= c.phases[i].seconds, ++i)
          if (at < c.phases[i].seconds) return i;
        return std::nullopt;
      };
      const Clock::time_point start = Clock::time_point{} + std::chrono::hours(1);
      const auto time_at = [&](double at) {
        return start + std::chrono::duration_cast<Clock::duration>(Seconds(at));
      };
      Peer::RateBound bound(Handle::kMaxRate, start, 0);
      unsigned long consumer = 0;
      std::size_t looks = 0;
      double at = 0;
      while (const auto phase = phase_at(at)) {
        const unsigned long producer = produced(at);
        ASSERT_LE(producer - consumer, ring)
            << "look " << looks << ", " << at << " s in, finds the ring overrun";
        if (c.phases[*phase].records_a_second == 0) {
          // Idle: the task reads what is left and waits; the first record after it wakes the task.
          consumer = producer;
          at = 0;
          for (std::size_t i = 0; i <= *phase; ++i) at += c.phases[i].seconds;
          bound.woken_from_empty(time_at(at), produced(at));
          continue;
        }
        const Peer::Room room{.ring_size = ring,
                              .record_bytes = kRecord,
                              .max_rate = bound.learn(time_at(at), producer, kInRing),
                              .margin = Handle::kMinLook};
        const auto every = Peer::look_every(room);
        ASSERT_GT(every, common::sync::Duration::zero());
        if (Peer::room_short(room, producer - consumer, every)) consumer = producer;
        at += Seconds(every).count();
        ++looks;
      }
      EXPECT_GT(looks, 100u);
    }
  }
}

// One event of the burst program's records, as the publisher got it.
struct BurstEvent {
  std::uint64_t seq = 0;
  std::int64_t commit_tai_ns = 0;
  std::int64_t stamped_ns = 0;  // the event's timestamp, system clock
  std::uint64_t payload0 = 0;   // the first word of the record's payload
};

// Keeps the burst records' events. Can hold every round until its task is aborted, and calls
// `on_round` (under no lock of its own) when a round comes.
class BurstPublisher final : public bpf::receiver::EventPublisher {
 public:
  const std::string& id() const override { return id_; }
  boost::asio::awaitable<std::expected<void, std::string>> publish(
      MessageEnvelopeBuilder event) override {
    keep({std::move(event)});
    co_return std::expected<void, std::string>{};
  }
  bool try_publish(MessageEnvelopeBuilder& event) override {
    keep({std::move(event)});
    return true;
  }
  boost::asio::awaitable<void> publish_round(std::vector<MessageEnvelopeBuilder> round,
                                             RoundResult& sent) override {
    if (on_round) on_round();
    // Room that never comes: only an abort ends this wait.
    if (hold) co_await never_.notified();
    sent.published += round.size();
    keep(std::move(round));
  }

  std::vector<BurstEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The number of events in each round, in the order the rounds came.
  std::vector<std::size_t> rounds() {
    std::lock_guard lock(mutex_);
    return rounds_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  // Set before the task runs.
  bool hold = false;
  std::function<void()> on_round;

 private:
  void keep(std::vector<MessageEnvelopeBuilder> round) {
    std::vector<BurstEvent> got;
    for (auto& event : round) {
      const auto envelope = std::move(event).build();
      const auto& map_event = envelope.zelk_map_event();
      const auto& record = map_event.dyn_obj().fields().at("burst_record").struct_value().fields();
      BurstEvent e;
      e.seq = static_cast<std::uint64_t>(record.at("seq").number_value());
      // Unsigned: a record read from where no record lies carries any value.
      e.commit_tai_ns = static_cast<std::int64_t>(
          static_cast<std::uint64_t>(record.at("commit_sec").number_value()) * 1'000'000'000 +
          static_cast<std::uint64_t>(record.at("commit_nsec").number_value()));
      e.stamped_ns =
          map_event.timestamp().seconds() * 1'000'000'000 + map_event.timestamp().nanos();
      e.payload0 =
          static_cast<std::uint64_t>(record.at("payload").list_value().values(0).number_value());
      got.push_back(e);
    }
    std::lock_guard lock(mutex_);
    events_.insert(events_.end(), got.begin(), got.end());
    rounds_.push_back(got.size());
  }

  std::string id_ = "burst";
  common::sync::Notify never_;
  std::mutex mutex_;
  std::vector<BurstEvent> events_;
  std::vector<std::size_t> rounds_;
};

// The task's body once `go` is notified, so that a test holds its abort handle before it runs.
boost::asio::awaitable<void> run_when(common::sync::Notify& go, bpf::BpfRingBufTaskHandle& handle) {
  co_await go.notified();
  co_await handle.run();
}

class BurstBus final : public bpf::receiver::EventBus {
 public:
  std::shared_ptr<bpf::receiver::EventPublisher> attach_publisher(std::string,
                                                                  std::size_t) override {
    return publisher;
  }
  void detach_publisher(std::string_view) override {}
  std::shared_ptr<BurstPublisher> publisher = std::make_shared<BurstPublisher>();
};

// The bound of a wait for an event that must come: it only ends a test that would otherwise hang.
// A loaded machine can hold the task off the CPU for seconds; a fault leaves the event for good.
constexpr auto kNever = std::chrono::minutes(2);

// The runtime's own timers as a yardstick: a task on the runtime that sleeps `period` at a time,
// counting its wake-ups and keeping how late the latest of them came. A machine that holds the
// runtime's threads off the CPU holds these wake-ups back with the task's under test, so looks
// counted over a number of them, or how long a look left a record in the ring beyond how late
// they came, are figures of the code, not of the machine's load.
class RuntimeYardstick {
 public:
  RuntimeYardstick(common::sync::Runtime& runtime, common::sync::Duration period)
      : state_(std::make_shared<State>()),
        task_(common::sync::spawn(runtime.executor(), measure(state_, period))) {}
  RuntimeYardstick(const RuntimeYardstick&) = delete;
  RuntimeYardstick& operator=(const RuntimeYardstick&) = delete;
  ~RuntimeYardstick() { task_.abort(); }

  std::uint64_t ticks() const { return state_->ticks.load(); }
  // The most any wake-up so far came after its time.
  std::chrono::nanoseconds most_late() const {
    return std::chrono::nanoseconds(state_->most_late.load());
  }
  // Waits until the yardstick has woken `n` times more than `from`.
  bool wait_ticks(std::uint64_t from, std::uint64_t n) const {
    const auto until = std::chrono::steady_clock::now() + kNever;
    while (ticks() < from + n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  struct State {
    std::atomic<std::uint64_t> ticks = 0;
    std::atomic<std::int64_t> most_late = 0;
  };
  static boost::asio::awaitable<void> measure(std::shared_ptr<State> state,
                                              common::sync::Duration period) {
    for (;;) {
      const auto due = std::chrono::steady_clock::now() + period;
      co_await common::sync::sleep(period);
      const std::int64_t late = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - due)
                                    .count();
      std::int64_t most = state->most_late.load();
      while (late > most && !state->most_late.compare_exchange_weak(most, late)) {
      }
      state->ticks.fetch_add(1);
    }
  }

  std::shared_ptr<State> state_;
  common::sync::JoinHandle<void> task_;
};

// The burst program over a ring of the size a test asks for, read by a ring-buffer task handle
// whose events go to a BurstPublisher.
// How often a case whose records the ring refused is run before it fails, for the tests whose
// refusals depend on how late the test's and the task's timers come. A task that looks too seldom
// refuses records on every run; on a machine whose timers come hundreds of milliseconds late (the
// whole suite side by side on every core) any schedule does so now and then.
constexpr int kLoadAttempts = 3;

class RingBufBursts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
  }

  // `program` is the producer that `produce` runs: see tests/bpf/ring_burst.bpf.c.
  void open(std::uint32_t ring_bytes, const char* program = "produce") {
    obj_ = bpf_object__open_file(ZELK_SCHED_RING_BURST_BPF, nullptr);
    ASSERT_NE(obj_, nullptr);
    ASSERT_EQ(bpf_map__set_max_entries(bpf_object__find_map_by_name(obj_, "events"), ring_bytes),
              0);
    ASSERT_EQ(bpf_object__load(obj_), 0);
    prog_fd_ = bpf_program__fd(bpf_object__find_program_by_name(obj_, program));
    waking_fd_ = bpf_program__fd(bpf_object__find_program_by_name(obj_, "produce"));
    held_fd_ = bpf_program__fd(bpf_object__find_program_by_name(obj_, "produce_held"));
    struct bpf_map* m = nullptr;
    bpf_object__for_each_map(m, obj_) {
      if (std::string(bpf_map__name(m)).ends_with(".bss")) bss_fd_ = bpf_map__fd(m);
    }
    ASSERT_GE(prog_fd_, 0);
    ASSERT_GE(waking_fd_, 0);
    ASSERT_GE(held_fd_, 0);
    ASSERT_GE(bss_fd_, 0);
    ASSERT_NO_FATAL_FAILURE(
        read_ring(obj_, "burst_record", "bursts", bus_, receiver_, handle_, &blob_));
  }

  void TearDown() override {
    runtime_.reset();
    handle_.reset();
    receiver_.reset();
    if (obj_ != nullptr) bpf_object__close(std::exchange(obj_, nullptr));
  }

  // A case of a table gets a fresh runtime, bus and object.
  void restart() {
    TearDown();
    by_round_.clear();
    round_times_.clear();
    runtime_ = std::make_unique<common::sync::Runtime>(common::sync::RuntimeOptions{2, 2, 5000ms});
    bus_ = std::make_shared<BurstBus>();
  }

  // Runs the producer once: `count` records, or as many as the ring takes. `waking`: the producer
  // that wakes the reader as the kernel does by default, whichever the ring was opened with.
  void produce(std::uint32_t count, bool waking = false) const {
    struct {
      std::uint32_t count;
    } args{count};
    LIBBPF_OPTS(bpf_test_run_opts, opts, .ctx_in = &args, .ctx_size_in = sizeof args);
    ASSERT_EQ(bpf_prog_test_run_opts(waking ? waking_fd_ : prog_fd_, &opts), 0);
  }
  // A new reader of the ring, as the daemon makes one when a BLOB starts: it takes over the
  // consumer position it finds.
  void reopen_reader() {
    handle_.reset();
    receiver_.reset();
    ASSERT_NO_FATAL_FAILURE(
        read_ring(obj_, "burst_record", "bursts", bus_, receiver_, handle_, &blob_));
  }
  // Drains the ring with the task's rounds, without its waits: until a round reads it to its end
  // (a bounded number of rounds).
  void drain() {
    for (int round = 0; round < 100; ++round) {
      if (runtime_->block_on(Peer::drain_once(*handle_)) == 0) return;
    }
    FAIL() << "the ring was not read to its end in 100 rounds";
  }
  // Runs the producer `steps` times, `per_step` records each, `pause` apart.
  void produce_paced(std::uint32_t steps, std::uint32_t per_step,
                     std::chrono::milliseconds pause) const {
    for (std::uint32_t i = 0; i < steps; ++i) {
      ASSERT_NO_FATAL_FAILURE(produce(per_step));
      std::this_thread::sleep_for(pause);
    }
  }
  // Runs the held producer once: `before` records, then one whose reservation is held while its
  // copy from the user address `addr` waits.
  void produce_held(std::uint32_t before, std::uint64_t addr) const {
    struct {
      std::uint32_t before;
      std::uint32_t pad;
      std::uint64_t addr;
    } args{before, 0, addr};
    LIBBPF_OPTS(bpf_test_run_opts, opts, .ctx_in = &args, .ctx_size_in = sizeof args);
    ASSERT_EQ(bpf_prog_test_run_opts(held_fd_, &opts), 0);
  }
  // Keeps the task's counters as each round hands its events over, in the order of the rounds
  // (read on the task's own path, between its steps). Set before the task runs.
  void keep_counters_by_round() {
    bus_->publisher->on_round = [this] {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(by_round_mutex_);
      by_round_.push_back(handle_->counters());
      round_times_.push_back(now);
    };
  }
  std::vector<bpf::RingBufCounters> counters_by_round() {
    std::lock_guard lock(by_round_mutex_);
    return by_round_;
  }
  // The index of the round that handed over the `n`th event (from 1), once it has.
  std::optional<std::size_t> round_at_event(std::size_t n) {
    const auto rounds = bus_->publisher->rounds();
    const auto kept = counters_by_round().size();
    std::size_t events = 0;
    for (std::size_t i = 0; i < rounds.size() && i < kept; ++i) {
      events += rounds[i];
      if (events >= n) return i;
    }
    return std::nullopt;
  }
  // The counters of the round that handed over the `n`th event (from 1), once it has.
  std::optional<bpf::RingBufCounters> counters_at_event(std::size_t n) {
    const auto at = round_at_event(n);
    if (!at) return std::nullopt;
    return counters_by_round()[*at];
  }
  // When the round that handed over the `n`th event (from 1) did.
  std::optional<std::chrono::steady_clock::time_point> time_at_event(std::size_t n) {
    const auto at = round_at_event(n);
    if (!at) return std::nullopt;
    std::lock_guard lock(by_round_mutex_);
    return round_times_[*at];
  }
  // Records the program has written so far, and those the full ring refused.
  std::pair<std::uint64_t, std::uint64_t> produced_and_dropped() const {
    std::uint64_t v[2] = {0, 0};
    const std::uint32_t key = 0;
    bpf_map_lookup_elem(bss_fd_, &key, v);
    return {v[0], v[1]};
  }

  // Waits (bounded) until `n` events have been published.
  bool published(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kNever;
    while (bus_->publisher->count() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Waits until the task sits in its wait for an empty ring: the runtime's looks, which are that
  // wait's time-out and which no other ring of the runtime asks for, have ticked twice since.
  void wait_until_the_task_waits() const {
    auto& looks = bpf::RingLooks::of(runtime_->executor());
    const std::uint64_t from = looks.ticks();
    for (const auto until = std::chrono::steady_clock::now() + kNever;
         looks.ticks() < from + 2 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    ASSERT_GE(looks.ticks(), from + 2) << "the task never waited for its ring";
  }

  static void join(common::sync::JoinHandle<void>& task) {
    const auto until = std::chrono::steady_clock::now() + kNever;
    while (!task.is_finished() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(task.is_finished()) << "the aborted task did not end";
  }

  std::unique_ptr<common::sync::Runtime> runtime_ =
      std::make_unique<common::sync::Runtime>(common::sync::RuntimeOptions{2, 2, 5000ms});
  std::shared_ptr<BurstBus> bus_ = std::make_shared<BurstBus>();
  bpf_object* obj_ = nullptr;
  int prog_fd_ = -1;
  int waking_fd_ = -1;
  int held_fd_ = -1;
  int bss_fd_ = -1;
  std::mutex by_round_mutex_;
  std::vector<bpf::RingBufCounters> by_round_;
  std::vector<std::chrono::steady_clock::time_point> round_times_;
  std::shared_ptr<bpf::LockedBlob> blob_;
  std::unique_ptr<bpf::receiver::BpfReceiver> receiver_;
  std::unique_ptr<bpf::BpfRingBufTaskHandle> handle_;
};

// TAI runs ahead of the system clock by whole seconds (often none): what to take off a record's
// commit time to compare it with an event's stamp.
std::int64_t tai_ahead_ns() {
  timespec tai{};
  timespec real{};
  clock_gettime(CLOCK_TAI, &tai);
  clock_gettime(CLOCK_REALTIME, &real);
  return static_cast<std::int64_t>(
             std::llround(static_cast<double>(tai.tv_sec - real.tv_sec) +
                          static_cast<double>(tai.tv_nsec - real.tv_nsec) / 1e9)) *
         1'000'000'000;
}

// How long after its commit a record was read: the event's stamp, taken as the record is read,
// less the commit time the program wrote into the record. `tai_ahead` from tai_ahead_ns().
std::chrono::nanoseconds read_after_commit(const BurstEvent& e, std::int64_t tai_ahead) {
  return std::chrono::nanoseconds(e.stamped_ns - (e.commit_tai_ns - tai_ahead));
}

// The longest a record that wakes no reader may wait in the ring after its commit, beyond how late
// the runtime's timers came meanwhile (RuntimeYardstick::most_late): the time-out of a wait
// (50 ms) finds it, with room to spare; a time-out that backed off to a second would leave it far
// longer. A record that wakes its reader is read at that wake-up, which the task counts
// (RingBufCounters::kernel_wakeups), whenever it comes.
constexpr auto kPromptRead = 300ms;

// Wake-ups and rounds a task may take over `spell` at most, beside `few`: one each wait's
// time-out, twice over. A spell a loaded machine stretches only raises the bound with the time-outs
// it lets pass; a task that spins takes thousands.
std::uint64_t time_outs_in(std::chrono::steady_clock::duration spell, std::uint64_t few) {
  return few + 2 * static_cast<std::uint64_t>(spell / bpf::BpfRingBufTaskHandle::kWaitLimit);
}

// Bursts into a 64 KiB ring (910 records), each after the ring has been idle, more than the ring
// holds each: nothing may be refused at reserve time. The highest rate the task must carry is
// lowered to 20,000 records a second (the ring fills in 45 ms at it) so that looks come far apart
// here, and the bursts keep below an eighth of it, where looks take over from the wake-ups: 2,000
// records a second. The kernel's wake-ups pace the rounds after the idle gap until their rate
// shows that looks pay; the looks then keep room for the highest rate, and a round comes once a
// full one waits (the budget, 400 ms here, would leave the ring to fill). The idle gap ends either
// after a look that found the ring empty, or with the task waiting, for many of its wait's
// time-outs, after a lone record.
TEST_F(RingBufBursts, BurstsAfterAnIdleRingLoseNothing) {
  struct Case {
    const char* name;
    bool lone_record;  // a single record after the last look, then a long wait
  };
  const Case cases[] = {
      {"the gap ends after a look", false},
      {"the gap ends with the task waiting after a lone record", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_NO_FATAL_FAILURE(open(64 * 1024));
    handle_->set_gather(400ms);
    Peer::set_max_rate(*handle_, 20'000);
    auto task = common::sync::spawn(runtime_->executor(), handle_->run());
    std::uint64_t total = 0;
    for (int burst = 0; burst < 2; ++burst) {
      std::this_thread::sleep_for(300ms);  // idle: the task has found the ring empty and waits
      if (c.lone_record) {
        ASSERT_NO_FATAL_FAILURE(produce(1));
        ++total;
        // The task reads it at once and waits again, longer than the budget.
        std::this_thread::sleep_for(700ms);
      }
      for (int step = 0; step < 300; ++step) {
        ASSERT_NO_FATAL_FAILURE(produce(4));
        std::this_thread::sleep_for(2ms);
      }
      total += 300 * 4;
      EXPECT_EQ(produced_and_dropped().second, 0u)
          << "refused at reserve in the burst ending at " << total;
    }
    ASSERT_TRUE(published(total));
    const auto events = bus_->publisher->events();
    ASSERT_EQ(events.size(), total);
    for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].seq, i);
    EXPECT_FALSE(task.is_finished());
    task.abort();
  }
}

// Records that come a little apart share rounds instead of each waking the task (and the whole
// path behind it) on its own. After the ring was idle, the first record is read at once and the
// next one's wake-up measures the rate; the rest share the window that rate allows. The records
// are the burst program's, which nothing else on the machine writes: ten of them 20 ms apart come
// in three rounds at most. The second and the third are each written once the one before was
// read: a busy machine that runs the task late could otherwise have it read a record just as the
// next is committed, two records that to the task came together, as a burst's do.
TEST_F(RingBufBursts, RecordsCloseTogetherShareOneRound) {
  ASSERT_NO_FATAL_FAILURE(open(512 * 1024));
  handle_->set_gather(3s);
  // Looks take over from wake-ups below an eighth of this rate, 1,250 records a second, far above
  // the 50 these come at; the ring (7,281 records) is looked at every 0.36 s at it, so windows
  // reach the 3 s budget.
  Peer::set_max_rate(*handle_, 10'000);
  auto task = common::sync::spawn(runtime_->executor(), handle_->run());
  // Idle for longer than the looks' interval: the first record's round finds too low a rate for
  // looks to pay, and the task waits for the second.
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 10; ++i) {
    ASSERT_NO_FATAL_FAILURE(produce(1));
    if (i < 2) ASSERT_TRUE(published(i + 1));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(published(10));
  const auto rounds = bus_->publisher->rounds();
  std::string sizes;
  for (const std::size_t size : rounds) sizes += " " + std::to_string(size);
  EXPECT_LE(rounds.size(), 3u) << "ten records 20 ms apart came in rounds of" << sizes;
  task.abort();
}

// Records that keep coming at a low rate are gathered for their whole budget, and the ring is
// looked at about once a budget meanwhile, not as often as a burst at the highest rate would need:
// the rate the ring has shown, with its headroom, takes that long to fill it. Here some 2,000
// records a second (4 every 2 ms): at 1,000,000 a second a 256 KiB ring would fill in 3.6 ms and be
// looked at about seven times a budget. Counted over the rounds of a second and a half, once the
// task has seen the rate: its looks (the wake-ups its timer brought) stay within twice the budgets
// that passed, and so do its rounds beside those the ring's own wake-ups began (a late machine
// only stretches the time, and with it the bound; one whose timers come later than a 256 KiB
// ring's room allows has the task wait for the ring's wake-ups instead, one per write of the
// producer at most, which is the bare consumer's cost and not the fault). In a 4 MiB ring the
// learned rate's looks leave room for timers hundreds of milliseconds late, so there every round
// counts, the ring's wake-ups too: a task that reads each write at its wake-up, gathering nothing,
// takes some six rounds a budget. Nothing is refused or lost.
TEST_F(RingBufBursts, RecordsAtALowRateAreLookedAtAboutOnceABudget) {
  struct Case {
    const char* name;
    std::uint32_t ring_bytes;
    bool wakeup_rounds_count;  // the rounds the ring's wake-ups began count against the bound
  };
  const Case cases[] = {
      {"256 KiB: the looks", 256 * 1024, false},
      {"4 MiB: every round", 4 * 1024 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_NO_FATAL_FAILURE(open(c.ring_bytes));
    keep_counters_by_round();
    auto task = common::sync::spawn(runtime_->executor(), handle_->run());
    std::this_thread::sleep_for(100ms);
    constexpr std::uint32_t kSteps = 1000;
    constexpr std::uint32_t kPerStep = 4;
    ASSERT_NO_FATAL_FAILURE(produce_paced(kSteps, kPerStep, 2ms));
    constexpr std::size_t kRecords = kSteps * kPerStep;
    ASSERT_TRUE(published(kRecords));
    task.abort();
    ASSERT_NO_FATAL_FAILURE(join(task));
    EXPECT_EQ(produced_and_dropped().second, 0u);
    const auto events = bus_->publisher->events();
    ASSERT_EQ(events.size(), kRecords);
    for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].seq, i);
    // From a fifth of the records on (the rate seen) to the round before the last.
    const auto from = counters_at_event(kRecords / 5);
    const auto to = counters_at_event(kRecords - 2 * kPerStep);
    const auto from_at = time_at_event(kRecords / 5);
    const auto to_at = time_at_event(kRecords - 2 * kPerStep);
    ASSERT_TRUE(from && to && from_at && to_at);
    const double budgets =
        std::chrono::duration<double>(*to_at - *from_at).count() /
        std::chrono::duration<double>(bpf::BpfRingBufTaskHandle::kGather).count();
    ASSERT_GT(budgets, 10) << "the rounds counted over span too little time";
    const double woken = static_cast<double>(to->kernel_wakeups - from->kernel_wakeups);
    const double looks = static_cast<double>(to->wakeups - from->wakeups) - woken;
    const double rounds = static_cast<double>(to->rounds - from->rounds);
    const auto counted = [&] {
      return std::to_string(looks) + " looks, " + std::to_string(woken) +
             " wake-ups by the ring, " + std::to_string(rounds) + " rounds in " +
             std::to_string(budgets) + " budgets";
    };
    EXPECT_LE(looks, 2 * budgets + 10) << counted();
    EXPECT_LE(c.wakeup_rounds_count ? rounds : rounds - woken, 2 * budgets + 10) << counted();
  }
}

// A ring whose records have come slowly is looked at far apart, and a rate that jumps is read all
// the same, by the whole task on a real ring. The highest rate is lowered to 20,000 records a
// second (256 KiB of these records, 3,640, fill in 182 ms at it, and in 0.73 s at the least the
// bound falls to, 5,000 a second) and the budget raised to 3 s, so that the learned rate alone
// spaces the looks; records come at 50 a second first, and the looks 364 ms apart. Then either the
// rate jumps 40-fold, and again 4-fold: the first look after a jump raises the bound at once, and
// the looks close in before the second can fill the ring (at 8,000 a second it fills in 0.45 s).
// Or, once its records are read, the ring idles for longer than the looks' interval, so that the
// task waits, and a burst at 8,000 a second wakes it. Nothing is refused. The rates stay where a
// test build reads faster than they come, and where the floor's looks would keep up with them too:
// a rate past what the floor covers comes so close to the highest that a busy machine's late
// timers lose records whatever the bound. The looks' part in a jump past the floor is followed
// look by look in TheLearnedRateRisesBeforeAJumpFillsTheRing.
TEST_F(RingBufBursts, ARateThatJumpsIsReadAsItRises) {
  struct Phase {
    int steps;
    std::uint32_t per_step;  // none: the ring idles
    std::chrono::milliseconds step;
  };
  struct Case {
    const char* name;
    std::vector<Phase> phases;
  };
  const Case cases[] = {
      {"while records keep coming", {{25, 1, 20ms}, {400, 10, 5ms}, {300, 40, 5ms}}},
      {"after an idle spell", {{25, 1, 20ms}, {100, 0, 20ms}, {300, 40, 5ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string refused;
    for (int attempt = 1; attempt <= kLoadAttempts; ++attempt) {
      refused.clear();
      restart();
      ASSERT_NO_FATAL_FAILURE(open(256 * 1024));
      handle_->set_gather(3s);
      Peer::set_max_rate(*handle_, 20'000);
      auto task = common::sync::spawn(runtime_->executor(), handle_->run());
      std::this_thread::sleep_for(100ms);
      std::uint64_t total = 0;
      for (const auto& [steps, per_step, step] : c.phases) {
        // An idle spell begins once a round has read the ring to its end: records left to gather
        // in it would keep the ring from waking the task.
        if (per_step == 0) ASSERT_TRUE(published(total));
        for (int i = 0; i < steps; ++i) {
          if (per_step != 0) ASSERT_NO_FATAL_FAILURE(produce(per_step));
          total += per_step;
          std::this_thread::sleep_for(step);
        }
        const auto dropped = produced_and_dropped().second;
        if (dropped != 0 && refused.empty()) {
          refused = std::to_string(dropped) + " refused at reserve by the phase of " +
                    std::to_string(per_step) + " records every " + std::to_string(step.count()) +
                    " ms";
        }
      }
      ASSERT_TRUE(published(total - produced_and_dropped().second));
      const auto events = bus_->publisher->events();
      for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].seq, i);
      EXPECT_FALSE(task.is_finished());
      task.abort();
      if (refused.empty()) break;
      std::fprintf(stderr, "attempt %d of %d: %s\n", attempt, kLoadAttempts, refused.c_str());
    }
    EXPECT_EQ(refused, "") << "in each of " << kLoadAttempts << " attempts";
  }
}

// Whatever a stop interrupts, every record taken off the ring is either published or counted as
// dropped, and the drop is logged as a failed publish.
TEST_F(RingBufBursts, StoppingNeverLosesConsumedRecords) {
  struct Case {
    const char* name;
    std::uint32_t records;
    bool hold;         // the round waits for room on the bus when the abort comes
    bool logs_a_drop;  // the line of a handling that failed to publish
  };
  const Case cases[] = {
      {"abort while the round waits for room", 10, true, true},
      {"abort while the task yields between full rounds", 200, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_NO_FATAL_FAILURE(open(64 * 1024));
    common::log::CaptureSink log;
    ASSERT_NO_FATAL_FAILURE(produce(c.records));
    auto& publisher = *bus_->publisher;
    publisher.hold = c.hold;
    common::sync::Notify go;
    auto task = common::sync::spawn(runtime_->executor(), run_when(go, *handle_));
    std::atomic<bool> entered = false;
    publisher.on_round = [&, abort = task.abort_handle()] {
      // The first round: the abort lands while the round waits, or at the task's next turn.
      if (!entered.exchange(true) && !c.hold) abort.abort();
    };
    go.notify_one();
    for (const auto until = std::chrono::steady_clock::now() + kNever;
         !entered && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(entered);
    if (c.hold) task.abort();
    ASSERT_NO_FATAL_FAILURE(join(task));
    const auto& counters = handle_->counters();
    EXPECT_GT(counters.consumed, 0u);
    EXPECT_EQ(counters.consumed, counters.published + counters.unpublished + counters.undecodable +
                                     counters.after_stop);
    EXPECT_EQ(counters.published, publisher.count());
    EXPECT_EQ(log.contains("BPF receiver endpoint handler: events failed for BLOB: bursts. "
                           "Received error: Failed to publish a BPF receiver event to the message "
                           "bus: "),
              c.logs_a_drop);
  }
}

// Records committed while a round is being read get a time no earlier than their commit: the
// program writes its TAI clock into each record just before committing it, and a producer keeps
// committing while the task reads.
TEST_F(RingBufBursts, NoEventIsStampedBeforeItsRecordWasCommitted) {
  ASSERT_NO_FATAL_FAILURE(open(64 * 1024));
  const std::int64_t ahead = tai_ahead_ns();
  auto task = common::sync::spawn(runtime_->executor(), handle_->run());
  for (int i = 0; i < 1000; ++i) {
    ASSERT_NO_FATAL_FAILURE(produce(1 + static_cast<std::uint32_t>(i % 4)));
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // Every record the ring took (the count leaves out those it refused when full).
  const std::uint64_t written = produced_and_dropped().first;
  ASSERT_TRUE(published(written));
  std::size_t early = 0;
  for (const auto& e : bus_->publisher->events())
    if (read_after_commit(e, ahead) < 0ns) ++early;
  EXPECT_EQ(early, 0u) << "of " << written << " events, stamped before their record's commit";
  task.abort();
}

// After the ring has run dry and the task waits, a record wakes it: the ring's own wake-up ends
// the wait, not its time-out, for each of a series of lone records written once the one before was
// read. A task that gave up the wait, or registered it too late to be woken, would read them only
// at its time-outs. Every other record comes 2 ms after the last was read, about when the task
// registers its wait; the rest once the task is seen waiting: the runtime's looks, which are its
// wait's time-out, have ticked twice since its round. The wait's time-out is only a guard against
// records that wake no reader: two idle seconds cost one each 50 ms (a program that has woken the
// task so far may submit its next records without a wake-up), not a quiet ring's looks, nor waits
// that end at once.
TEST_F(RingBufBursts, ARecordAfterTheRingRanDryWakesTheTask) {
  ASSERT_NO_FATAL_FAILURE(open(64 * 1024));
  handle_->set_gather(0ms);
  keep_counters_by_round();
  auto task = common::sync::spawn(runtime_->executor(), handle_->run());
  constexpr std::size_t kRecords = 20;
  for (std::size_t i = 0; i < kRecords; ++i) {
    if (i % 2 == 0) {
      std::this_thread::sleep_for(2ms);
    } else {
      ASSERT_NO_FATAL_FAILURE(wait_until_the_task_waits()) << "after record " << i - 1;
    }
    ASSERT_NO_FATAL_FAILURE(produce(1));
    ASSERT_TRUE(published(i + 1)) << "record " << i;
  }
  const auto last = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  task.abort();
  ASSERT_NO_FATAL_FAILURE(join(task));
  const auto idle = std::chrono::steady_clock::now() - last;
  const auto last_read = counters_at_event(kRecords);
  ASSERT_TRUE(last_read);
  EXPECT_LE(handle_->counters().wakeups - last_read->wakeups,
            static_cast<std::uint64_t>(idle / bpf::BpfRingBufTaskHandle::kWaitLimit) + 10)
      << "wake-ups in two idle seconds after the last record";
  // A record may be found by the look just before a wait (the task was late to wait), never by
  // the wait's time-out alone: every record written once the task waited woke it.
  EXPECT_GE(handle_->counters().kernel_wakeups, kRecords / 2)
      << "of " << kRecords << " lone records, so few woke the task";
}

// A page of this process that a userfaultfd serves only `delay` after it is first touched, with
// `marker` in its first word: a copy from it, the kernel's too, waits that long.
class HeldPage {
 public:
  HeldPage(std::chrono::milliseconds delay, std::uint64_t marker)
      : delay_(delay), marker_(marker) {}
  HeldPage(const HeldPage&) = delete;
  HeldPage& operator=(const HeldPage&) = delete;
  ~HeldPage() {
    if (server_.joinable()) server_.join();
    if (page_ != MAP_FAILED) munmap(page_, bytes_);
    if (uffd_ >= 0) close(uffd_);
  }

  // Empty once the page is registered and served, else what failed.
  std::string open() {
    bytes_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Without UFFD_USER_MODE_ONLY: a fault taken in the kernel, as a program's copy takes it, is
    // served too.
    uffd_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC));
    if (uffd_ < 0) return std::string("userfaultfd: ") + std::strerror(errno);
    uffdio_api api{.api = UFFD_API, .features = 0, .ioctls = 0};
    if (ioctl(uffd_, UFFDIO_API, &api) != 0)
      return std::string("UFFDIO_API: ") + std::strerror(errno);
    page_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page_ == MAP_FAILED) return std::string("mmap: ") + std::strerror(errno);
    uffdio_register reg{};
    reg.range.start = address();
    reg.range.len = bytes_;
    reg.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (ioctl(uffd_, UFFDIO_REGISTER, &reg) != 0)
      return std::string("UFFDIO_REGISTER: ") + std::strerror(errno);
    server_ = std::thread([this] { serve(); });
    return {};
  }
  std::uint64_t address() const { return reinterpret_cast<std::uintptr_t>(page_); }
  bool faulted() const { return faulted_; }

 private:
  void serve() {
    pollfd ready{.fd = uffd_, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, 20'000) != 1) return;
    uffd_msg msg{};
    if (read(uffd_, &msg, sizeof msg) != static_cast<ssize_t>(sizeof msg) ||
        msg.event != UFFD_EVENT_PAGEFAULT)
      return;
    faulted_ = true;
    std::this_thread::sleep_for(delay_);
    std::vector<std::uint64_t> source(bytes_ / sizeof(std::uint64_t), 0);
    source[0] = marker_;
    uffdio_copy copy{};
    copy.dst = address();
    copy.src = reinterpret_cast<std::uintptr_t>(source.data());
    copy.len = bytes_;
    ioctl(uffd_, UFFDIO_COPY, &copy);
  }

  std::chrono::milliseconds delay_;
  std::uint64_t marker_;
  std::size_t bytes_ = 0;
  int uffd_ = -1;
  void* page_ = MAP_FAILED;
  std::atomic<bool> faulted_ = false;
  std::thread server_;
};

// A program that sleeps between reserve and submit (here: its copy from a user page waits 500 ms
// for a userfaultfd to serve it) leaves its record reserved and not yet committed at the head of
// what the task has not read, and the ring's poll reports it readable all that time. The task
// neither goes round nor ends its waits at once meanwhile (its wake-ups and rounds until the held
// record is read stay within its waits' time-outs), and it keeps listening for the ring's wake-up:
// the round that reads the record is one the commit's wake-up began, counted as such, in a small
// ring as in a large one (a look whose back-off followed the ring's size would read it instead,
// hundreds of milliseconds late in 16 MiB). Whether the hold begins while the task waits for an
// empty ring or just after a record woke it, the ring wakes its reader and is not taken for one
// that does not: the idle second after the hold costs its wait's time-outs, not a quiet ring's
// looks (some 200).
TEST_F(RingBufBursts, AHeldReservationIsReadAtItsCommitWithoutASpin) {
  struct Case {
    const char* name;
    std::uint32_t ring_bytes;
    std::uint32_t before;  // records committed just before the held one
  };
  const Case cases[] = {
      {"256 KiB, held while the task waits", 256 * 1024, 0},
      {"256 KiB, held behind a record that woke the task", 256 * 1024, 1},
      {"16 MiB, held while the task waits", 16 * 1024 * 1024, 0},
      {"16 MiB, held behind a record that woke the task", 16 * 1024 * 1024, 1},
  };
  constexpr std::uint64_t kMarker = 0x5a5a5a;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_NO_FATAL_FAILURE(open(c.ring_bytes));
    keep_counters_by_round();
    common::log::CaptureSink log;
    const auto started = std::chrono::steady_clock::now();
    auto task = common::sync::spawn(runtime_->executor(), handle_->run());
    // The task finds the ring empty and waits: the hold comes while it does, or just after a
    // record woke it.
    ASSERT_NO_FATAL_FAILURE(wait_until_the_task_waits());
    HeldPage page(500ms, kMarker);
    ASSERT_EQ(page.open(), "");
    std::thread producer([&] { produce_held(c.before, page.address()); });
    producer.join();
    ASSERT_TRUE(page.faulted()) << "the program's copy did not wait for the page";
    const std::size_t records = c.before + 1;
    ASSERT_TRUE(published(records)) << bus_->publisher->count() << " of " << records;
    const auto read = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    task.abort();
    ASSERT_NO_FATAL_FAILURE(join(task));
    const auto idle = std::chrono::steady_clock::now() - read;

    const auto events = bus_->publisher->events();
    ASSERT_EQ(events.size(), records);
    for (std::size_t i = 0; i < records; ++i) EXPECT_EQ(events[i].seq, i);
    EXPECT_EQ(events.back().payload0, kMarker);
    EXPECT_EQ(produced_and_dropped().second, 0u);
    const auto held_read = counters_at_event(records);
    ASSERT_TRUE(held_read);
    // The ring's wake-ups before the hold: those of the rounds that read the records before it.
    std::uint64_t woken_before = 0;
    if (c.before != 0) {
      const auto before_read = counters_at_event(c.before);
      ASSERT_TRUE(before_read);
      woken_before = before_read->kernel_wakeups;
    }
    EXPECT_GT(held_read->kernel_wakeups, woken_before)
        << "the held record was read by a look, not at its commit's wake-up";
    EXPECT_LT(held_read->wakeups + held_read->rounds, time_outs_in(read - started, 25))
        << held_read->wakeups << " wake-ups and " << held_read->rounds
        << " rounds until the held record was read";
    const auto& total = handle_->counters();
    EXPECT_LT(total.wakeups - held_read->wakeups, time_outs_in(idle, 10))
        << "wake-ups in the idle second after";
    EXPECT_FALSE(log.contains("events is not woken by its ring buffer's records"));
  }
}

// A record held reserved at the head of what the task has not read keeps every record behind it
// unread and, once the ring fills, the kernel refuses every reserve. A hold longer than about a
// second is warned about once for the ring (which ring, which BLOB, since when), and each such
// hold is counted in the map's statistics, which the BLOB's status shows; a shorter one is
// neither. The task looks at the held record on its backed-off timer meanwhile, not spinning (a
// few dozen wake-ups and rounds a hold, its waits' time-outs), and reads it at its commit's
// wake-up.
TEST_F(RingBufBursts, ARecordHeldOverASecondIsWarnedAboutAndCounted) {
  struct Case {
    const char* name;
    std::chrono::milliseconds hold;
    int holds;
    std::uint64_t counted;
  };
  const Case cases[] = {
      {"held 300 ms", 300ms, 1, 0},
      {"held 1.5 s", 1500ms, 1, 1},
      {"held 1.5 s, twice", 1500ms, 2, 2},
  };
  constexpr std::string_view kWarning =
      "events on BLOB: bursts has had a record reserved and not committed at the head of its ring "
      "buffer since ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_NO_FATAL_FAILURE(open(256 * 1024));
    keep_counters_by_round();
    common::log::CaptureSink log;
    const auto started = std::chrono::steady_clock::now();
    auto task = common::sync::spawn(runtime_->executor(), handle_->run());
    std::uint64_t woken_before = 0;
    for (int hold = 0; hold < c.holds; ++hold) {
      ASSERT_NO_FATAL_FAILURE(wait_until_the_task_waits());
      HeldPage page(c.hold, 0x5a5a5a);
      ASSERT_EQ(page.open(), "");
      ASSERT_NO_FATAL_FAILURE(produce_held(0, page.address()));
      ASSERT_TRUE(page.faulted()) << "the program's copy did not wait for the page";
      const std::size_t records = static_cast<std::size_t>(hold) + 1;
      ASSERT_TRUE(published(records));
      const auto held_read = counters_at_event(records);
      ASSERT_TRUE(held_read);
      EXPECT_GT(held_read->kernel_wakeups, woken_before)
          << "hold " << hold << " was read by a look, not at its commit's wake-up";
      woken_before = held_read->kernel_wakeups;
    }
    task.abort();
    ASSERT_NO_FATAL_FAILURE(join(task));
    const auto ran = std::chrono::steady_clock::now() - started;
    std::vector<std::string> warned;
    for (const auto& line : log.lines())
      if (line.message.find(kWarning) != std::string::npos) warned.push_back(line.message);
    EXPECT_EQ(warned.size(), c.counted == 0 ? 0u : 1u);
    const auto& counters = handle_->counters();
    EXPECT_EQ(counters.held, c.counted);
    EXPECT_LT(counters.wakeups + counters.rounds,
              time_outs_in(ran, 30 * static_cast<std::uint64_t>(c.holds)))
        << counters.wakeups << " wake-ups and " << counters.rounds << " rounds";
    const auto blob = runtime_->block_on(blob_->snapshot());
    const auto& stats = blob.maps.at(1).stats;
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->held_records, c.counted);
  }
}

// A program may submit its records without waking the ring's reader, or wake it only past a fill
// level of its own: then no record wakes the task, and once one sits unread no later one would
// either. A trickle of such records is read all the same, each before the next is written and
// within the wait's time-out of its commit (kPromptRead beyond how late the runtime's timers came),
// with no record that
// wakes the reader to help; the task has found that the ring wakes no reader, and looks for its
// records. Records that wake the reader are read after them, and the first that ends a wait makes
// the ring one that wakes its reader again. The program may go back to records that wake no
// reader at any time: after two idle seconds one such record is read as promptly (a time-out
// that backed off while the ring idled would leave it for most of a second).
TEST_F(RingBufBursts, RecordsThatWakeNoReaderAreReadWithoutAWakeUp) {
  struct Case {
    const char* name;
    const char* program;
  };
  const Case cases[] = {
      {"submitted without a wake-up", "produce_quiet"},
      {"a wake-up forced only past half the ring", "produce_past_half"},
  };
  const std::int64_t ahead = tai_ahead_ns();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_NO_FATAL_FAILURE(open(256 * 1024, c.program));
    keep_counters_by_round();
    common::log::CaptureSink log;
    const RuntimeYardstick yardstick(*runtime_, 5ms);
    auto task = common::sync::spawn(runtime_->executor(), handle_->run());
    constexpr std::uint32_t kTrickle = 20;
    for (std::uint32_t i = 0; i < kTrickle; ++i) {
      std::this_thread::sleep_for(5ms);
      ASSERT_NO_FATAL_FAILURE(produce(1));
      ASSERT_TRUE(published(i + 1)) << "record " << i << " was left in the ring";
    }
    EXPECT_TRUE(log.contains("events is not woken by its ring buffer's records"));
    const auto trickled = counters_at_event(kTrickle);
    ASSERT_TRUE(trickled);
    EXPECT_EQ(trickled->kernel_wakeups, 0u);
    // Records that wake the reader make it one that does again, once one comes while the task
    // waits for the ring (not while it looks).
    constexpr std::string_view kWokenAgain = "events is woken by its ring buffer's records again";
    std::size_t waking = 0;
    for (; waking < 10 && !log.contains(kWokenAgain); ++waking) {
      std::this_thread::sleep_for(20ms);
      ASSERT_NO_FATAL_FAILURE(produce(1, true));
      ASSERT_TRUE(published(kTrickle + waking + 1));
    }
    EXPECT_TRUE(log.contains(kWokenAgain)) << "after " << waking << " records that wake the reader";
    std::this_thread::sleep_for(2s);
    ASSERT_NO_FATAL_FAILURE(produce(1));
    const std::size_t records = kTrickle + waking + 1;
    ASSERT_TRUE(published(records)) << "the record after the idle spell was left in the ring";
    const auto events = bus_->publisher->events();
    ASSERT_EQ(events.size(), records);
    const auto allowed = kPromptRead + yardstick.most_late();
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].seq, i);
      const auto late = read_after_commit(events[i], ahead);
      EXPECT_LE(late, allowed)
          << "record " << i << " was read "
          << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
          << " ms after its commit, the runtime's timers at most "
          << std::chrono::duration_cast<std::chrono::milliseconds>(yardstick.most_late()).count()
          << " ms late";
    }
    EXPECT_EQ(produced_and_dropped().second, 0u);
    task.abort();
  }
}

// A program that mixes its records' flags: a ring whose records have woken the task so far, then
// idled, gets a burst of records that wake no reader, 5,000 a second for a second, more than the
// ring holds (128 KiB: 1,820 records, filled in 364 ms). The burst is heard at its first record,
// as a wait's time-out finds it (within kPromptRead beyond how late the runtime's timers came),
// and the ring keeps room: at most 2 % of the
// records refused, for a busy machine that stalls the task. A time-out that backed off over the
// idle seconds before would leave the burst to fill the ring.
TEST_F(RingBufBursts, ABurstThatWakesNoReaderAfterAnIdleSpellIsReadFromItsFirstRecord) {
  ASSERT_NO_FATAL_FAILURE(open(128 * 1024, "produce_quiet"));
  const std::int64_t ahead = tai_ahead_ns();
  const RuntimeYardstick yardstick(*runtime_, 5ms);
  auto task = common::sync::spawn(runtime_->executor(), handle_->run());
  constexpr std::uint32_t kWaking = 20;
  for (std::uint32_t i = 0; i < kWaking; ++i) {
    std::this_thread::sleep_for(20ms);
    ASSERT_NO_FATAL_FAILURE(produce(1, true));
    ASSERT_TRUE(published(i + 1)) << "record " << i;
  }
  std::this_thread::sleep_for(2s);
  constexpr std::uint32_t kSteps = 200;
  constexpr std::uint32_t kPerStep = 25;
  constexpr std::uint32_t kBurst = kSteps * kPerStep;
  ASSERT_NO_FATAL_FAILURE(produce_paced(kSteps, kPerStep, 5ms));
  EXPECT_LE(produced_and_dropped().second, kBurst / 50)
      << "of " << kBurst << " records that wake no reader, refused at reserve";
  const std::size_t records = kWaking + kBurst - produced_and_dropped().second;
  ASSERT_TRUE(published(records));
  const auto events = bus_->publisher->events();
  ASSERT_EQ(events.size(), records);
  for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].seq, i);
  const auto late = read_after_commit(events[kWaking], ahead);
  EXPECT_LE(late, kPromptRead + yardstick.most_late())
      << "the burst's first record was read "
      << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
      << " ms after its commit, the runtime's timers at most "
      << std::chrono::duration_cast<std::chrono::milliseconds>(yardstick.most_late()).count()
      << " ms late";
  EXPECT_FALSE(task.is_finished());
  task.abort();
}

// Nothing tells the task that a burst into an idle ring that wakes no reader has begun, so the
// looks at it stay a few milliseconds apart however long it idles, and long records' budgets (here
// 2 s) do not stretch them: a second of idling after the ring was known for one takes over 50
// looks. Once they have backed off, they are the runtime's shared looks, which wake the task only
// for records: the idle second wakes it a few times at most. The second is counted on a yardstick
// on the same runtime (50 wake-ups 20 ms apart), which a loaded machine holds back with the looks.
TEST_F(RingBufBursts, AnIdleRingThatWakesNoReaderIsLookedAtOften) {
  ASSERT_NO_FATAL_FAILURE(open(256 * 1024, "produce_quiet"));
  handle_->set_gather(2s);
  common::log::CaptureSink log;
  const RuntimeYardstick yardstick(*runtime_, 20ms);
  auto task = common::sync::spawn(runtime_->executor(), handle_->run());
  // A record that comes while the task waits is found by the wait's time-out, with no wake-up
  // after it: the ring is known to wake no reader (a few wake-ups before the idle second). One
  // that is there before the task looks is read by that look.
  constexpr std::string_view kKnown = "events is not woken by its ring buffer's records";
  for (std::size_t record = 1; record <= 5 && !log.contains(kKnown); ++record) {
    std::this_thread::sleep_for(20ms);
    ASSERT_NO_FATAL_FAILURE(produce(1));
    ASSERT_TRUE(published(record));
  }
  ASSERT_TRUE(log.contains(kKnown));
  ASSERT_TRUE(yardstick.wait_ticks(yardstick.ticks(), 50));
  task.abort();
  ASSERT_NO_FATAL_FAILURE(join(task));
  const auto& counters = handle_->counters();
  EXPECT_GE(counters.wakeups + counters.shared_looks, 50u) << "looks in a run that idled for 1 s";
  EXPECT_LT(counters.wakeups, 50u) << "wake-ups of a run that idled for 1 s";
  EXPECT_EQ(produced_and_dropped().second, 0u);
}

// The runtime's looks visit only the rings whose look is due: idle rings are looked at once every
// kLongest together, and a quiet ring that asks for a look every few milliseconds is looked at
// that often alone, so that its looks cost the same beside 1,000 idle rings as beside 100 (each
// look at a ring reads its mapped pages). Rings whose positions differ are found at their look.
// The spell is as long as a yardstick on the same runtime takes to wake kSpell / kQuiet times, one
// kQuiet apart: the looks a loaded machine holds back, it holds back with the yardstick, so each
// ring is counted over as many of its own periods. The most the looks may come is counted over
// the spell's time, which a loaded machine only stretches.
TEST(RingBufIdle, AQuietRingsLooksCostThatRingAlone) {
  using Looks = bpf::RingLooks;
  struct Case {
    std::size_t idle;
    bool quiet;
  };
  constexpr auto kQuiet = std::chrono::milliseconds(5);
  constexpr auto kSpell = std::chrono::milliseconds(500);
  for (const Case c : {Case{100, false}, Case{100, true}, Case{1000, false}, Case{1000, true}}) {
    SCOPED_TRACE(testing::Message()
                 << c.idle << " idle rings" << (c.quiet ? " and a quiet one" : ""));
    common::sync::Runtime runtime(common::sync::RuntimeOptions{2, 2, 5000ms});
    const RuntimeYardstick yardstick(runtime, kQuiet);
    auto& looks = Looks::of(runtime.executor());
    // Every ring at rest: its producer and consumer where its task read to.
    struct Ring {
      unsigned long producer = 4096;
      unsigned long consumer = 4096;
      std::atomic<unsigned long> read_to = 4096;
      std::atomic<std::uint64_t> found = 0;
      std::unique_ptr<Looks::Registration> registration;
    };
    std::vector<Ring> rings(c.idle + 1);
    for (auto& ring : rings) {
      ring.registration = std::make_unique<Looks::Registration>(
          looks, Looks::Positions{&ring.producer, &ring.consumer, &ring.read_to},
          [&ring](std::uint64_t) { ring.found.fetch_add(1); });
    }
    Ring& quiet = rings.back();
    const std::uint64_t ticks_before = looks.ticks();
    const auto spell_from = std::chrono::steady_clock::now();
    const std::uint64_t yardstick_from = yardstick.ticks();
    for (std::size_t i = 0; i < c.idle; ++i) rings[i].registration->want(1);
    if (c.quiet) quiet.registration->want(1, kQuiet);
    ASSERT_TRUE(yardstick.wait_ticks(yardstick_from, kSpell / kQuiet));
    const std::uint64_t ticks = looks.ticks() - ticks_before;
    std::uint64_t idle_looks = 0;
    for (std::size_t i = 0; i < c.idle; ++i) idle_looks += rings[i].registration->looks();
    const std::uint64_t quiet_looks = quiet.registration->looks();
    const auto spell = std::chrono::steady_clock::now() - spell_from;
    // kSpell / kLongest on a machine that keeps the timers on time.
    const std::uint64_t per_spell = kSpell / Looks::kLongest;
    const auto periods_in = [&](common::sync::Duration period) {
      return static_cast<std::uint64_t>(spell / period);
    };
    EXPECT_LE(idle_looks, c.idle * (periods_in(Looks::kLongest) + 2)) << "looks at the idle rings";
    EXPECT_GE(idle_looks, c.idle * (per_spell / 2)) << "looks at the idle rings";
    if (c.quiet) {
      EXPECT_GE(quiet_looks, kSpell / kQuiet / 2) << "looks at the quiet ring";
      EXPECT_LE(ticks, periods_in(kQuiet) + periods_in(Looks::kLongest) + 5)
          << "the timer's wake-ups";
    } else {
      EXPECT_EQ(quiet_looks, 0u);
      EXPECT_LE(ticks, periods_in(Looks::kLongest) + 3) << "the timer's wake-ups";
    }
    // A record in one idle ring, a consumer someone else wrote in another: each is found at its
    // next look, and no other ring is.
    rings[0].producer += 64;
    rings[1].consumer += 8;
    for (auto waited = 0ms; (rings[0].found == 0 || rings[1].found == 0) && waited < kNever;
         waited += 5ms)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(rings[0].found.load(), 1u);
    EXPECT_EQ(rings[1].found.load(), 1u);
    for (std::size_t i = 2; i < rings.size(); ++i) ASSERT_EQ(rings[i].found.load(), 0u) << i;
    for (auto& ring : rings) ring.registration.reset();
  }
}

// Rings that idle cost what their records need, not their number: their tasks wait for their
// kernel's wake-up, and the looks for records that wake no reader are shared, so an idle second
// wakes no ring's task, and one timer looks at all of them, 1 s / 50 ms times at most, whether
// there is one ring or 32 (a timer of each ring's own would cost each 20 wake-ups a second); with
// no ring left, it stops. A record that wakes no reader, committed to one of them after the idle
// second, is still read promptly, and wakes its ring's task alone.
TEST(RingBufIdle, IdleRingsCostTheirRecordsNotTheirNumber) {
  if (geteuid() != 0) GTEST_SKIP() << "loading BPF programs needs root";
  const std::int64_t ahead = tai_ahead_ns();
  for (const std::size_t count : {1, 32}) {
    SCOPED_TRACE(testing::Message() << count << " rings");
    struct Ring {
      bpf_object* obj = nullptr;
      std::unique_ptr<bpf::receiver::BpfReceiver> receiver;
      std::unique_ptr<bpf::BpfRingBufTaskHandle> handle;
      common::sync::JoinHandle<void> task;
    };
    std::vector<Ring> rings(count);
    auto bus = std::make_shared<BurstBus>();
    auto runtime =
        std::make_unique<common::sync::Runtime>(common::sync::RuntimeOptions{2, 2, 5000ms});
    struct Close {
      std::vector<Ring>& rings;
      std::unique_ptr<common::sync::Runtime>& runtime;
      ~Close() {
        runtime.reset();
        for (auto& ring : rings) {
          ring.handle.reset();
          ring.receiver.reset();
          if (ring.obj != nullptr) bpf_object__close(ring.obj);
        }
      }
    } close{rings, runtime};
    for (auto& ring : rings) {
      ring.obj = bpf_object__open_file(ZELK_SCHED_RING_BURST_BPF, nullptr);
      ASSERT_NE(ring.obj, nullptr);
      ASSERT_EQ(bpf_object__load(ring.obj), 0);
      ASSERT_NO_FATAL_FAILURE(
          read_ring(ring.obj, "burst_record", "idle", bus, ring.receiver, ring.handle));
    }
    const auto run_all = [&] {
      for (auto& ring : rings)
        ring.task = common::sync::spawn(runtime->executor(), ring.handle->run());
    };
    const auto stop_all = [&] {
      for (auto& ring : rings) ring.task.abort();
      for (auto& ring : rings) {
        for (auto waited = 0ms; !ring.task.is_finished() && waited < kNever; waited += 5ms)
          std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(ring.task.is_finished()) << "an aborted task did not end";
      }
    };
    const auto wakeups = [&](const Ring* leave_out) {
      std::uint64_t sum = 0;
      for (const auto& ring : rings)
        if (&ring != leave_out) sum += ring.handle->counters().wakeups;
      return sum;
    };

    run_all();
    std::this_thread::sleep_for(200ms);  // every task waits for its ring
    auto& looks = bpf::RingLooks::of(runtime->executor());
    const std::uint64_t ticks_before = looks.ticks();
    const auto idle_from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const std::uint64_t ticks = looks.ticks() - ticks_before;
    const auto idle = std::chrono::steady_clock::now() - idle_from;
    ASSERT_NO_FATAL_FAILURE(stop_all());
    EXPECT_EQ(wakeups(nullptr), 0u) << "wake-ups of the tasks over 1.2 idle seconds";
    EXPECT_LE(ticks, static_cast<std::uint64_t>(idle / bpf::RingLooks::kLongest) + 5)
        << "looks in an idle second";
    // With no ring waiting, the timer stops.
    const std::uint64_t stopped = looks.ticks();
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(looks.ticks() - stopped, 1u) << "looks with no ring to look at";

    const RuntimeYardstick yardstick(*runtime, 5ms);
    // The ring the record goes to has its task waiting first: the looks, which only that task asks
    // for yet, have ticked twice since it started. The others start after.
    Ring& last = rings.back();
    const std::uint64_t before_last = looks.ticks();
    last.task = common::sync::spawn(runtime->executor(), last.handle->run());
    for (const auto until = std::chrono::steady_clock::now() + kNever;
         looks.ticks() < before_last + 2 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    ASSERT_GE(looks.ticks(), before_last + 2) << "the task never waited for its ring";
    for (auto& ring : rings)
      if (&ring != &last) ring.task = common::sync::spawn(runtime->executor(), ring.handle->run());
    struct {
      std::uint32_t count;
    } args{1};
    LIBBPF_OPTS(bpf_test_run_opts, opts, .ctx_in = &args, .ctx_size_in = sizeof args);
    ASSERT_EQ(
        bpf_prog_test_run_opts(
            bpf_program__fd(bpf_object__find_program_by_name(last.obj, "produce_quiet")), &opts),
        0);
    for (auto waited = 0ms; bus->publisher->count() == 0 && waited < kNever; waited += 5ms)
      std::this_thread::sleep_for(5ms);
    const auto events = bus->publisher->events();
    ASSERT_EQ(events.size(), 1u) << "the record that wakes no reader was left in the ring";
    const auto late = read_after_commit(events[0], ahead);
    EXPECT_LE(late, kPromptRead + yardstick.most_late())
        << "the record was read "
        << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
        << " ms after its commit, the runtime's timers at most "
        << std::chrono::duration_cast<std::chrono::milliseconds>(yardstick.most_late()).count()
        << " ms late";
    ASSERT_NO_FATAL_FAILURE(stop_all());
    EXPECT_EQ(wakeups(&last), 0u) << "wake-ups of the tasks of the rings that stayed idle";
    EXPECT_GE(last.handle->counters().wakeups, 1u);
  }
}

// A launch holds the BLOB's lock for its whole length, while its rings are read already: counting
// a round's events never waits for that lock, so records written meanwhile, over three times what
// the ring holds, are all read while it is held, and the BLOB's statistics count them once it is
// let go. They come a third of the ring at a time, each once the last has been read: a task that
// stopped reading until the lock was let go never reads the first.
TEST_F(RingBufBursts, RecordsAreReadWhileTheBlobIsLocked) {
  ASSERT_NO_FATAL_FAILURE(open(64 * 1024));  // 910 records
  auto task = common::sync::spawn(runtime_->executor(), handle_->run());
  auto guard = runtime_->block_on(blob_->lock.write());
  constexpr std::uint32_t kRecords = 3000;
  constexpr std::uint32_t kStep = 300;
  for (std::uint32_t written = kStep; written <= kRecords; written += kStep) {
    ASSERT_NO_FATAL_FAILURE(produce(kStep));
    ASSERT_TRUE(published(written))
        << bus_->publisher->count() << " of " << written << " read while the BLOB was locked";
  }
  EXPECT_EQ(produced_and_dropped().second, 0u) << "of " << kRecords << ", refused at reserve";
  guard.unlock();
  std::uint64_t counted = 0;
  for (auto waited = 0ms; counted < kRecords && waited < kNever; waited += 5ms) {
    std::this_thread::sleep_for(5ms);
    const auto blob = runtime_->block_on(blob_->snapshot());
    const auto& stats = blob.maps.at(1).stats;
    counted = stats ? stats->event_count : 0;
  }
  EXPECT_EQ(counted, kRecords) << "the map's statistics count every event";
  task.abort();
}

// Holds a handle's descriptor in the reactor, so that epoll refuses it when the task registers its
// wait; gives it back without closing it.
struct Taken {
  boost::asio::posix::stream_descriptor descriptor;
  ~Taken() {
    if (descriptor.is_open()) descriptor.release();
  }
};

// While the reactor cannot take the ring's descriptor (here: it holds it already, so epoll refuses
// it again), the task looks at the ring every poll interval instead of ending, and tries the
// registration again further and further apart: each refused one keeps its state in the reactor.
// Once the reactor takes it, the task waits for the ring's wake-up again.
TEST_F(RingBufBursts, TheRingIsPolledWhileItsWaitCannotBeRegistered) {
  ASSERT_NO_FATAL_FAILURE(open(4096));
  Peer::set_poll_interval(*handle_, 20ms);
  common::log::CaptureSink log;
  const auto lines_with = [&log](std::string_view fragment) {
    std::vector<std::string> with;
    for (const auto& line : log.lines())
      if (line.message.find(fragment) != std::string::npos) with.push_back(line.message);
    return with;
  };
  constexpr std::string_view kPolls =
      "events cannot wait for its ring buffer and polls it every 20 ms instead";
  constexpr std::string_view kWaitsAgain = "events waits for its ring buffer again";
  Taken taken{boost::asio::posix::stream_descriptor(runtime_->executor())};
  taken.descriptor.assign(Peer::epoll_fd(*handle_));
  const auto refused_from = std::chrono::steady_clock::now();
  auto task = common::sync::spawn(runtime_->executor(), handle_->run());
  std::size_t expected = 0;
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(60ms);
    ASSERT_NO_FATAL_FAILURE(produce(1));
    ASSERT_TRUE(published(++expected)) << "record " << i << " while the wait is refused";
  }
  EXPECT_EQ(lines_with(kPolls).size(), 1u);
  // A second of refusals: retried every poll interval, that would be some fifty registrations.
  std::this_thread::sleep_until(refused_from + 1s);
  EXPECT_TRUE(lines_with(kWaitsAgain).empty()) << "the wait was registered while refused";
  taken.descriptor.release();
  const auto refusing = std::chrono::steady_clock::now() - refused_from;

  std::vector<std::string> again;
  for (auto waited = 0ms; again.empty() && waited < kNever; waited += 5ms) {
    std::this_thread::sleep_for(5ms);
    again = lines_with(kWaitsAgain);
  }
  ASSERT_EQ(again.size(), 1u) << "the wait was not registered again";
  unsigned long long refused = 0;
  const auto at = again[0].find("after ");
  ASSERT_NE(at, std::string::npos) << again[0];
  ASSERT_EQ(std::sscanf(again[0].c_str() + at, "after %llu registrations", &refused), 1)
      << again[0];
  // Retried one poll interval after the first refusal, then twice as far apart each time: about
  // six in the first second, and one more each time a loaded machine doubled the time the
  // descriptor was held.
  unsigned long long most = 9;
  for (common::sync::Duration span = 1s; span < refusing; span *= 2) ++most;
  EXPECT_GE(refused, 3u) << again[0];
  EXPECT_LE(refused, most) << again[0];
  // The handle's descriptor is in the reactor again: the wait is registered, not polled for.
  boost::system::error_code in_use;
  taken.descriptor.assign(Peer::epoll_fd(*handle_), in_use);
  EXPECT_TRUE(in_use) << "the reactor took the descriptor the task should be waiting on";
  if (!in_use) taken.descriptor.release();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(60ms);
    ASSERT_NO_FATAL_FAILURE(produce(1));
    ASSERT_TRUE(published(++expected)) << "record " << i << " once the wait is registered again";
  }
  EXPECT_EQ(lines_with(kPolls).size(), 1u);
  EXPECT_FALSE(task.is_finished());
  task.abort();
}

// While the wait cannot be registered, a look that finds records is followed by a window their
// rate sizes, and only a look that finds the ring empty by a longer wait, up to the poll interval:
// records that come steadily, a poll interval's worth of them several times what the ring holds,
// are all read. They start at a rate whose poll interval's worth the ring holds, as a first
// look may come a whole interval after the first record.
TEST_F(RingBufBursts, APolledRingIsReadAsOftenAsItsRecordsNeed) {
  std::uint64_t dropped = 0;
  std::uint64_t total = 0;
  for (int attempt = 1; attempt <= kLoadAttempts; ++attempt) {
    restart();
    ASSERT_NO_FATAL_FAILURE(open(256 * 1024));  // 3,640 records
    Peer::set_poll_interval(*handle_, 1s);
    Taken taken{boost::asio::posix::stream_descriptor(runtime_->executor())};
    taken.descriptor.assign(Peer::epoll_fd(*handle_));
    auto task = common::sync::spawn(runtime_->executor(), handle_->run());
    std::this_thread::sleep_for(20ms);  // the task has been refused and polls
    total = 0;
    struct Phase {
      int steps;
      std::uint32_t per_step;
      std::chrono::milliseconds step;
    };
    // At most 250 a second for 1.2 s (250 records a poll interval), then at most 10,000 a second
    // for a second (10,000).
    for (const auto [steps, per_step, step] : {Phase{300, 1, 4ms}, Phase{500, 20, 2ms}}) {
      for (int i = 0; i < steps; ++i) {
        ASSERT_NO_FATAL_FAILURE(produce(per_step));
        total += per_step;
        std::this_thread::sleep_for(step);
      }
    }
    dropped = produced_and_dropped().second;
    ASSERT_TRUE(published(total - dropped));
    EXPECT_FALSE(task.is_finished());
    task.abort();
    if (dropped == 0) break;
    std::fprintf(stderr, "attempt %d of %d: %llu of %llu records refused at reserve\n", attempt,
                 kLoadAttempts, static_cast<unsigned long long>(dropped),
                 static_cast<unsigned long long>(total));
  }
  EXPECT_EQ(dropped, 0u) << "of " << total << " records, refused at reserve in each of "
                         << kLoadAttempts << " attempts";
}

// The ring's positions as a second reader of the map sees them: its consumer page, which a reader
// may write, and the producer's page.
class RingPositions {
 public:
  explicit RingPositions(int map_fd) : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    consumer_ = mmap(nullptr, page_, PROT_READ | PROT_WRITE, MAP_SHARED, map_fd, 0);
    producer_ = mmap(nullptr, page_, PROT_READ, MAP_SHARED, map_fd, static_cast<off_t>(page_));
  }
  RingPositions(const RingPositions&) = delete;
  RingPositions& operator=(const RingPositions&) = delete;
  ~RingPositions() {
    if (consumer_ != MAP_FAILED) munmap(consumer_, page_);
    if (producer_ != MAP_FAILED) munmap(producer_, page_);
  }
  bool mapped() const { return consumer_ != MAP_FAILED && producer_ != MAP_FAILED; }
  unsigned long producer() const {
    return __atomic_load_n(static_cast<const unsigned long*>(producer_), __ATOMIC_ACQUIRE);
  }
  unsigned long consumer() const {
    return __atomic_load_n(static_cast<const unsigned long*>(consumer_), __ATOMIC_ACQUIRE);
  }
  void set_consumer(unsigned long pos) {
    __atomic_store_n(static_cast<unsigned long*>(consumer_), pos, __ATOMIC_RELEASE);
  }

 private:
  std::size_t page_;
  void* consumer_ = MAP_FAILED;
  void* producer_ = MAP_FAILED;
};

// Another reader of the map (a second consumer of a map pinned by name, a root process through the
// map's pages) may write the consumer position anywhere: past the producer or more than a ring
// behind it (the kernel then refuses every reserve), back over records read already, or inside a
// record, onto a word that reads as a header, busy or not. The task never reads from it: it says
// so once for all such spells and puts the consumer back where it had read to, and every record is
// published once, in order, none lost, none refused after. The spells come while the task waits
// for an idle ring, or while it is stopped with records it has not read yet.
TEST_F(RingBufBursts, AConsumerPositionSomeoneElseWroteIsPutBack) {
  constexpr std::uint32_t kRing = 16 * 1024;  // 227 records
  constexpr std::uint64_t kInRing = 72;       // a record and its header
  // The first word of the held record's payload: a header's length word with the busy bit, of a
  // record that would end before the producer.
  constexpr std::uint64_t kBusyWord = 0x80000000u | 256;
  constexpr std::uint64_t kPayloadAt = 32;  // the payload's offset in a record, header included
  struct Case {
    const char* name;
    // The consumer position to write, from where the task read to and the producer's.
    unsigned long (*consumer)(unsigned long read_to, unsigned long producer);
    std::uint32_t unread;  // records committed and not read when the consumer is written
    bool busy_word;        // the first unread record's payload begins with kBusyWord
  };
  const Case cases[] = {
      {"idle, the consumer past the producer",
       [](unsigned long, unsigned long p) { return p + 4096; }, 0, false},
      {"idle, the consumer two rings back",
       [](unsigned long, unsigned long p) { return p - 2 * kRing; }, 0, false},
      {"idle, the consumer not a multiple of 8",
       [](unsigned long, unsigned long p) { return p - 4; }, 0, false},
      {"idle, the consumer inside the last record",
       [](unsigned long, unsigned long p) { return p - 16; }, 0, false},
      {"the consumer set back two records, records unread",
       [](unsigned long r, unsigned long) { return r - 2 * kInRing; }, 10, false},
      {"the consumer 8 bytes into an unread record",
       [](unsigned long r, unsigned long) { return r + 8; }, 10, false},
      {"the consumer on an unread word with the busy bit",
       [](unsigned long r, unsigned long) { return r + kPayloadAt; }, 10, true},
      {"the consumer past the producer, records unread",
       [](unsigned long, unsigned long p) { return p + 4096; }, 10, false},
  };
  constexpr std::string_view kWarning = "another reader of the map wrote it";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_NO_FATAL_FAILURE(open(kRing));
    RingPositions positions(bpf_object__find_map_fd_by_name(obj_, "events"));
    ASSERT_TRUE(positions.mapped());
    common::log::CaptureSink log;
    const auto warnings = [&] {
      std::size_t n = 0;
      for (const auto& line : log.lines())
        if (line.level == spdlog::level::warn && line.message.find(kWarning) != std::string::npos)
          ++n;
      return n;
    };
    // More than two rings' worth read first, so that a position two rings back is one the ring
    // once had.
    auto task = common::sync::spawn(runtime_->executor(), handle_->run());
    std::size_t written = 0;
    for (int i = 0; i < 3; ++i) {
      ASSERT_NO_FATAL_FAILURE(produce(200));
      ASSERT_TRUE(published(written += 200));
    }
    std::this_thread::sleep_for(100ms);  // the task waits for the idle ring
    const unsigned long read_to = positions.consumer();
    ASSERT_EQ(read_to, positions.producer());
    if (c.unread != 0) {
      task.abort();
      ASSERT_NO_FATAL_FAILURE(join(task));
      if (c.busy_word) {
        HeldPage page(1ms, kBusyWord);
        ASSERT_EQ(page.open(), "");
        ASSERT_NO_FATAL_FAILURE(produce_held(0, page.address()));
        ASSERT_NO_FATAL_FAILURE(produce(c.unread - 1));
      } else {
        ASSERT_NO_FATAL_FAILURE(produce(c.unread));
      }
      written += c.unread;
    }
    positions.set_consumer(c.consumer(read_to, positions.producer()));
    if (c.unread != 0) task = common::sync::spawn(runtime_->executor(), handle_->run());
    ASSERT_TRUE(published(written)) << bus_->publisher->count() << " of " << written;
    // The consumer is put back before the warning is written.
    for (auto waited = 0ms;
         (positions.consumer() != positions.producer() || warnings() == 0) && waited < kNever;
         waited += 5ms)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(positions.consumer(), positions.producer()) << "the consumer was not put back";
    EXPECT_EQ(warnings(), 1u) << "the consumer someone else wrote was not said once";

    ASSERT_NO_FATAL_FAILURE(produce(10));
    written += 10;
    EXPECT_TRUE(published(written)) << "the records after the consumer was put back";
    EXPECT_EQ(produced_and_dropped().second, 0u) << "records refused";

    // A second spell: put back again, without a second warning.
    const unsigned long later = positions.producer();
    positions.set_consumer(later + 4096);
    for (auto waited = 0ms; positions.consumer() != later && waited < kNever; waited += 5ms)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(positions.consumer(), later) << "the second spell was not mended";
    task.abort();
    ASSERT_NO_FATAL_FAILURE(join(task));
    EXPECT_EQ(warnings(), 1u);
    const auto events = bus_->publisher->events();
    ASSERT_EQ(events.size(), written) << "records published twice, or none written";
    for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].seq, i) << "event " << i;
    const auto& counters = handle_->counters();
    EXPECT_EQ(counters.undecodable, 0u);
    EXPECT_EQ(counters.foreign, 2u);
    EXPECT_EQ(counters.skips, 0u);
    EXPECT_EQ(counters.lost_bytes, 0u);
    EXPECT_LT(counters.rounds, 100u);
  }
}

// Each of the reader's checks of a position, and the case that only it catches. The reader reads
// from the position it reached itself, and takes over only the consumer it finds when it is made;
// the cases drive its rounds one by one on a 16 KiB ring it has read 600 records of. What it
// finds:
// - a consumer someone else moved while a round read, and the producer, let on by it, more than a
//   ring past where the round began: what the round read may have been overwritten as it read,
//   so none of it is published, and it reads on from the producer;
// - the same, moved back instead: what the round read stands, and the move is said;
// - the producer more than a ring past its own position (someone moved the consumer meanwhile):
//   what lies there was overwritten, and it reads on from the producer; a ring's worth exactly is
//   intact and read;
// - when it is made, a consumer not a multiple of 8, past the producer, or more than a ring
//   behind it; a header there with the busy bit whose record would reach past the producer (it
//   would be waited on for good); one without it, whose record or a later one would (kOutOfRing):
//   none of these is read from, and it reads on from the producer.
// Wherever it reads on from the producer, the bytes from its position to there are counted lost
// (in the map's statistics too), nothing it read from there is published, and the records after
// are read, none refused.
TEST_F(RingBufBursts, EachPositionCheckCatchesItsCase) {
  constexpr std::uint32_t kRing = 16 * 1024;  // 227 records
  constexpr unsigned long kInRing = 72;       // a record and its header
  constexpr std::uint32_t kRead = 600;        // records read before each case
  constexpr unsigned long kReadTo = kRead * kInRing;
  RingPositions* positions = nullptr;
  struct Case {
    const char* name;
    // Writes records and positions.
    std::function<void()> arrange;
    bool reopen;              // a new reader takes over the consumer then
    std::uint64_t published;  // events published of the records written by `arrange`
    std::uint64_t lost;       // bytes counted lost
    std::uint64_t foreign;    // consumer positions someone else wrote, said
    bool skipped;             // it read on from the producer
  };
  const Case cases[] = {
      {"moved ahead while a round read, the producer a ring past the round's start then",
       [&] {
         produce(200);
         Peer::after_read(*handle_, [&, done = false]() mutable {
           if (std::exchange(done, true)) return;
           positions->set_consumer(kReadTo + 200 * kInRing);
           produce(200);
         });
       },
       false, 0, 400 * kInRing, 1, true},
      {"moved back while a round read, its records intact",
       [&] {
         produce(200);
         Peer::after_read(*handle_, [&, done = false]() mutable {
           if (!std::exchange(done, true)) positions->set_consumer(kReadTo - 2 * kInRing);
         });
       },
       false, 200, 0, 1, false},
      {"the producer a ring's worth past its position (227 records), the consumer moved",
       [&] {
         produce(227);
         positions->set_consumer(kReadTo + kInRing);
       },
       false, 227, 0, 1, false},
      {"the producer one record more than a ring past its position, the consumer moved",
       [&] {
         produce(227);
         positions->set_consumer(kReadTo + kInRing);
         produce(1);
       },
       false, 0, 228 * kInRing, 1, true},
      {"made at a consumer not a multiple of 8",
       [&] {
         produce(10);
         positions->set_consumer(kReadTo - 4);
       },
       true, 0, 10 * kInRing + 4, 0, true},
      {"made at a consumer past the producer", [&] { positions->set_consumer(kReadTo + 4096); },
       true, 0, 0, 0, true},
      {"made at a consumer more than a ring behind the producer",
       [&] {
         produce(227);
         positions->set_consumer(kReadTo + kInRing);
         produce(1);
         positions->set_consumer(kReadTo);
       },
       true, 0, 228 * kInRing, 0, true},
      {"made at a busy header whose record would reach past the producer",
       [&] {
         // The held record's payload begins with a header's length word: busy, 4 KiB.
         HeldPage page(1ms, 0x80000000u | 4096);
         ASSERT_EQ(page.open(), "");
         produce_held(0, page.address());
         produce(9);
         positions->set_consumer(kReadTo + 32);
       },
       true, 0, 10 * kInRing - 32, 0, true},
      {"made at a header whose record, and a later one, reach past the producer",
       [&] {
         // The first unread record's sequence number (600) reads as a length that fits; the record
         // it ends at has a word (1216, twice record 608's number) that does not.
         produce(10);
         positions->set_consumer(kReadTo + 8);
       },
       true, 0, 10 * kInRing - 8, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_NO_FATAL_FAILURE(open(kRing));
    RingPositions mapped(bpf_object__find_map_fd_by_name(obj_, "events"));
    ASSERT_TRUE(mapped.mapped());
    positions = &mapped;
    for (int i = 0; i < 3; ++i) {
      ASSERT_NO_FATAL_FAILURE(produce(kRead / 3));
      ASSERT_NO_FATAL_FAILURE(drain());
    }
    ASSERT_EQ(bus_->publisher->count(), kRead);
    ASSERT_EQ(mapped.consumer(), kReadTo);
    ASSERT_NO_FATAL_FAILURE(c.arrange());
    if (c.reopen) ASSERT_NO_FATAL_FAILURE(reopen_reader());
    ASSERT_NO_FATAL_FAILURE(drain());
    Peer::after_read(*handle_, {});
    const std::uint64_t written = produced_and_dropped().first - kRead;
    const auto after = bus_->publisher->events();
    ASSERT_EQ(after.size(), kRead + c.published);
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].seq, i) << "event " << i;
    EXPECT_EQ(mapped.consumer(), mapped.producer());
    ASSERT_NO_FATAL_FAILURE(produce(10));
    ASSERT_NO_FATAL_FAILURE(drain());
    const auto events = bus_->publisher->events();
    ASSERT_EQ(events.size(), kRead + c.published + 10) << "the records after";
    for (std::size_t i = 0; i < 10; ++i)
      EXPECT_EQ(events[kRead + c.published + i].seq, kRead + written + i);
    EXPECT_EQ(produced_and_dropped().second, 0u) << "records refused";
    const auto& counters = handle_->counters();
    EXPECT_EQ(counters.undecodable, 0u);
    EXPECT_EQ(counters.lost_bytes, c.lost);
    EXPECT_EQ(counters.skips, c.skipped ? 1u : 0u);
    EXPECT_EQ(counters.foreign, c.foreign);
    const auto blob = runtime_->block_on(blob_->snapshot());
    const auto& stats = blob.maps.at(1).stats;
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->lost_bytes, c.lost);
  }
}

// A kernel ring has one reader, whichever descriptor reaches it (a map pinned by name is reached
// by every object that declares it, and by its pin): a second handle on it is refused, naming the
// ring and the BLOB that reads it, and once the reader is gone a new one may read it.
TEST_F(RingBufBursts, AKernelRingHasOneReader) {
  ASSERT_NO_FATAL_FAILURE(open(16 * 1024));
  const int map_fd = bpf_object__find_map_fd_by_name(obj_, "events");
  bpf_map_info info{};
  std::uint32_t size = sizeof info;
  ASSERT_EQ(bpf_map_get_info_by_fd(map_fd, &info, &size), 0);
  // The same map through a descriptor of its own, as another object or the pin gives it.
  const int other_fd = bpf_map_get_fd_by_id(info.id);
  ASSERT_GE(other_fd, 0);
  struct Close {
    int fd;
    ~Close() { close(fd); }
  } close_other{other_fd};
  auto tab = bpf::bind::ring_buf_sym_tab(bpf_object__btf(obj_), "events",
                                         {"events", common::objects::blob::BindingKind::RingBuf,
                                          toml::parse("btf_struct = 'burst_record'")});
  ASSERT_TRUE(tab);
  const auto sym_tab = std::make_shared<const common::objects::schema::SymTab>(std::move(*tab));
  auto blob = std::make_shared<bpf::LockedBlob>(common::objects::blob::Blob{});
  blob->blob.id = "second";
  bpf::receiver::BpfReceiver second(blob, bus_);
  second.start();
  for (const int fd : {map_fd, other_fd}) {
    auto refused = bpf::BpfRingBufTaskHandle::try_new(
        fd, sym_tab, second.new_endpoint("second", "events", 1, 1024), {});
    ASSERT_FALSE(refused) << "a second reader of the ring through descriptor " << fd;
    EXPECT_EQ(refused.error().display(),
              "the ring buffer of map: events (kernel map id " + std::to_string(info.id) +
                  ") is already read by BLOB: bursts (its map: events); a ring has one reader");
  }
  EXPECT_EQ(handle_->kernel_map_id(), info.id);
  handle_.reset();
  auto next = bpf::BpfRingBufTaskHandle::try_new(
      other_fd, sym_tab, second.new_endpoint("second", "events", 1, 1024), {});
  ASSERT_TRUE(next) << "the ring was not given back: " << next.error().display();
}

// A consume round ends after a bounded number of records, also when none of them becomes an event
// (after the receiver stopped), so that the task gives the thread back between rounds however
// fast the ring fills.
TEST_F(RingBufBursts, ARoundTakesABoundedNumberOfRecords) {
  struct Case {
    const char* name;
    bool receiver_stopped;
    std::uint64_t per_round;
  };
  const Case cases[] = {
      {"records that become events", false, bpf::BpfRingBufTaskHandle::kBatch},
      {"records after the receiver stopped", true, bpf::BpfRingBufTaskHandle::kRoundRecords},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    ASSERT_NO_FATAL_FAILURE(open(128 * 1024));
    ASSERT_NO_FATAL_FAILURE(produce(1000));
    if (c.receiver_stopped) receiver_->stop();
    const int n = runtime_->block_on(Peer::drain_once(*handle_));
    EXPECT_EQ(n, 1) << "a full round answers that more is waiting";
    EXPECT_EQ(handle_->counters().consumed, c.per_round);
  }
}

}  // namespace
