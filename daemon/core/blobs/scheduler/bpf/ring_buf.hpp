#pragma once
// A bound ring-buffer map's reader: the ring's pages mapped from a duplicate of the map's
// descriptor, read from the position the reader reached itself on a runtime thread. Records are
// decoded in the consume path
// into map events and collected in a bounded batch that is published (waiting while the bus is
// full) before more is consumed, so no task is spawned per record and memory stays bounded: under
// load the kernel ring fills and drops at reserve time. While records keep coming the task looks
// at the ring's fill (its positions, on the mapped pages) often enough that it cannot fill
// unnoticed at the highest rate it can reach, learned from the rates it has shown, and reads it in
// a round only once its records' latency budget is spent or their room runs short; a ring that
// slows down is waited for (the kernel's wake-up, with a time-out, since a program may submit
// without waking its reader: the runtime's looks, shared by all its rings, find such records). A
// record reserved and not yet committed at the consumer position makes the kernel report the ring
// readable until it is committed: the task waits for the wake-up of its commit all the same (the
// ring's wake-ups reach it edge-triggered), with a look on a timer that backs off as the guard
// against a commit that wakes no reader, and warns once such a hold has lasted a second.
//
// The reader keeps its own position (read_to_): a round reads from there, and stores the consumer
// position after each record it read. A consumer position other than the one it stored was
// written by someone else (another reader of a map pinned by name, a root process through the
// map's pages): the reader says so once and puts the consumer back where it had read to, when the
// records from there up to the producer are provably intact (the producer within a ring of it: the
// kernel overwrites a byte only once the producer is a ring past it); else it reads on from the
// producer, counting the bytes from its own position to there as lost. Records read in a round
// during which the consumer was moved, and which the producer may then have overwritten, are
// dropped the same way. The one position it takes over is the consumer's when it is made; one no
// ring can have there (not a multiple of 8, past the producer or more than a ring behind it, a
// header whose length reaches past the producer) is never read from either.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/objects/schema/sym_tab.hpp"
#include "common/protocol/outgoing_message.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/blobs/scheduler/bpf/dyn_obj/dyn_obj.hpp"
#include "daemon/core/blobs/scheduler/bpf/dyn_obj/event_encoder.hpp"
#include "daemon/core/blobs/scheduler/bpf/io_error.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/receiver.hpp"
#include "daemon/core/blobs/scheduler/bpf/ring_looks.hpp"

namespace zelkd::core::blobs::scheduler::bpf {

struct RingBufSwitches {
  bool dump_hex = false;
  bool dump_dyn_obj = false;
  bool dump_dyn_obj_json = false;
};

// What the drain loop reports, for the log, the tests and the benchmarks.
struct RingBufCounters {
  std::uint64_t consumed = 0;     // records taken off the ring
  std::uint64_t published = 0;    // events handed to the bus
  std::uint64_t undecodable = 0;  // records dropped: could not be decoded
  std::uint64_t unpublished = 0;  // events dropped: no event form, or the publisher was detached
  std::uint64_t after_stop = 0;   // records dropped because the receiver had stopped
  std::uint64_t wakeups = 0;  // times the task was woken to look at the ring (kernel, timer, look)
  std::uint64_t kernel_wakeups = 0;  // of them, by the ring's own wake-up for its records
  std::uint64_t rounds = 0;          // consume rounds, whether or not they read a record
  std::uint64_t shared_looks = 0;    // looks the runtime's shared timer took while the task waited
  std::uint64_t foreign = 0;     // times the consumer position was found written by someone else
  std::uint64_t skips = 0;       // times the reader read on from the producer, skipping records
  std::uint64_t lost_bytes = 0;  // bytes skipped unread then
  std::uint64_t held = 0;        // records held at the head for kHeldWarn or longer
};

class BpfRingBufTaskHandle {
 public:
  // Events collected per consume round before they are published.
  static constexpr std::size_t kBatch = 64;
  // Records taken per consume round whether or not they became events (after the receiver
  // stopped, none does), so that a ring that keeps filling never holds the thread for long.
  static constexpr std::uint32_t kRoundRecords = 256;

  // The callback's state; stays at one address while the ring buffer exists.
  struct Ctx {
    std::shared_ptr<const common::objects::schema::SymTab> sym_tab;
    std::shared_ptr<const dyn_obj::DynObjPlan> plan;
    // Writes a record's event directly; null when the map's records have no object form. The
    // tree is still built when a dump needs it.
    std::shared_ptr<const dyn_obj::MapEventEncoder> encoder;
    std::shared_ptr<receiver::BpfReceiverEndpoint> endpoint;
    RingBufSwitches switches;
    std::vector<common::protocol::MessageEnvelopeBuilder> batch;
    std::uint64_t handled = 0;  // records that reached the event step, for the map's statistics
    RingBufCounters counters;
    std::uint32_t round_records = 0;
    std::size_t largest_record = 0;  // bytes of the largest record read, for the looks' bound
    bool round_full = false;         // the round stopped at kBatch events or kRoundRecords records

    // Adds an event to the batch; kBatchFull (ending the consume round) once it is full.
    int push(common::protocol::MessageEnvelopeBuilder event);
  };

  // Fails with AlreadyExists, naming the ring and the BLOB that reads it, while another handle
  // reads the same kernel ring (the map's kernel id: a map pinned by name reaches it from any
  // number of objects): a ring has one reader.
  static std::expected<std::unique_ptr<BpfRingBufTaskHandle>, IoError> try_new(
      int map_fd, std::shared_ptr<const common::objects::schema::SymTab> sym_tab,
      std::shared_ptr<receiver::BpfReceiverEndpoint> endpoint, RingBufSwitches switches);
  BpfRingBufTaskHandle(const BpfRingBufTaskHandle&) = delete;
  BpfRingBufTaskHandle& operator=(const BpfRingBufTaskHandle&) = delete;
  ~BpfRingBufTaskHandle();

  // Decodes and publishes until the task is aborted. Never returns otherwise, except when called
  // while another call is still draining. Once an aborted call has ended, the handle can be
  // drained again. A round that waits for room on the bus when the abort comes is counted as
  // dropped and logged as a failed publish.
  boost::asio::awaitable<void> run();

  const RingBufCounters& counters() const { return ctx_->counters; }
  // The kernel's id of the ring's map.
  std::uint32_t kernel_map_id() const { return kernel_map_id_; }

  // The records' latency budget: while records keep coming, the longest one waits in the ring
  // before a round reads it. A round costs about as much again as the records it carries at a
  // couple of thousand a second (its hand-offs down the bus and the link, its socket send), so
  // fewer rounds are what lowers the cost per record; looks between them cost a timer's wake-up.
  static constexpr common::sync::Duration kGather = std::chrono::milliseconds(12);
  // The highest rate of records, a second, that the daemon must carry from one ring. Nothing ends
  // the time between two looks early (the kernel wakes the ring's reader only for the first record
  // after it caught up), so a burst may begin at any moment: looks come every half the time the
  // ring takes to fill at the highest rate it can reach, with records as large as the largest seen
  // (sooner when the lateness the task measures of its own timers leaves less), and a look whose
  // fill would leave too little room until the next runs a round. That rate is learned from what
  // the ring has shown (kRateHeadroom times its peak, kMinRate at least), and never more than this.
  // A burst at this rate is read as it comes, whatever the ring has shown (kBurstSpin), and whether
  // records come often enough for looks to pay is judged at this rate: a ring woken out of idle is
  // read at the kernel's wake-ups until its records come that often.
  static constexpr double kMaxRate = 1'000'000;
  // How far above its peak rate a ring's records may rise before the looks could miss it: with a
  // look every half the fill time at this many times the peak, a rate that grows up to twice as
  // much (32-fold) between two looks leaves the ring room until the next, whose fill raises the
  // bound at once. Exec records at a couple of thousand a second then keep a 256 KiB ring's looks
  // further apart than the records' budget: one look a round.
  static constexpr double kRateHeadroom = 16;
  // The least the learned rate falls to: a peak from a few records, or one decayed over a long
  // idle, says little of the next burst. At this floor the exec ring (28-byte records in 256 KiB)
  // is still looked at once a budget, so it costs exec rings nothing, while a ring that streams
  // slowly is looked at often enough that a burst at the highest rate loses little before a look.
  static constexpr double kMinRate = kMaxRate / 4;
  // The peak rate halves for each of these since it was seen: the bursts of one busy spell (a
  // build, a deploy) come seconds apart and the bound must outlast the gaps between them, while a
  // ring back at its usual rate should not pay for a burst's looks much longer than a minute (a
  // bound raised 64-fold is back in six half-lives).
  static constexpr common::sync::Duration kRateHalfLife = std::chrono::seconds(10);
  // The shortest time the rate is measured over, from the producer's position at a round's end or
  // a look: over less, records that came together (a shell script's execs) would read as a rate
  // the ring never sustains.
  static constexpr common::sync::Duration kRateSpan = std::chrono::milliseconds(5);
  // A look sooner than this is not worth a timer: the kernel's wake-up comes about as soon, and
  // costs no more.
  static constexpr common::sync::Duration kMinLook = std::chrono::microseconds(100);
  // The longest a wait for the kernel's wake-up goes without a look at the ring: a program may
  // submit its records without waking the reader (or wake it only past a fill level of its own),
  // and one that has woken it so far may stop at any time, so this holds however long the ring
  // has idled. The looks at waiting rings are the runtime's (RingLooks), one timer for all its
  // rings, and wake the task only when its ring holds something. A ring whose committed records
  // such a look found, with no wake-up for them within kWakeGrace after, is looked at on a timer
  // from then on, until a wake-up of its own brings records again. A record only reserved does not
  // count: its commit wakes the reader.
  static constexpr common::sync::Duration kWaitLimit = RingLooks::kLongest;
  // How long a wake-up may still be on its way for records that a timed-out wait found (one
  // committed just as the wait timed out).
  static constexpr common::sync::Duration kWakeGrace = std::chrono::milliseconds(2);
  // While records come faster than an eighth of the highest rate, a round that read the ring to
  // its end is followed by looks without a pause, this long at most, before the task waits: the
  // burst's next record is due within microseconds, and on a busy machine a wake-up can come
  // milliseconds late, longer than a small ring takes to fill (16 KiB fills in under 1 ms at
  // 250,000 records a second).
  static constexpr common::sync::Duration kBurstSpin = std::chrono::microseconds(100);
  // The longest time between two looks at an idle ring that wakes no reader: nothing tells the task
  // that a burst has begun, and a burst at the highest rate fills a 256 KiB ring of 64-byte records
  // in 3.6 ms. Once its looks have backed off this far, they are the runtime's shared ones: 200 a
  // second for all such rings together.
  static constexpr common::sync::Duration kQuietLook = std::chrono::milliseconds(5);
  // While the record at the consumer position is reserved and not yet committed, the task waits
  // for the wake-up of its commit, and looks on a timer besides, for a commit that wakes no
  // reader: the first look this soon and each next twice as late, up to the time-out of a wait
  // (for a ring read on its looks alone, up to the time between two looks), until the consumer
  // position moves. A program holds a reservation for microseconds, or, if it sleeps
  // between reserve and submit, for as long as it sleeps.
  static constexpr common::sync::Duration kHeldLook = kMinLook;
  // A record held this long at the consumer position is warned about (once for the task's handle:
  // which ring, which BLOB, since when) and counted in the map's statistics: nothing behind it is
  // read meanwhile, and once the ring fills the kernel refuses every reserve.
  static constexpr common::sync::Duration kHeldWarn = std::chrono::seconds(1);
  // How often the ring is looked at, at most, while its wake-up cannot be registered with the
  // reactor and the looks find it empty.
  static constexpr common::sync::Duration kPollInterval = std::chrono::milliseconds(100);
  // The longest the registration of the wait is left untried while the reactor keeps refusing
  // it: the retries start one poll interval apart and come twice as far apart each time.
  static constexpr common::sync::Duration kRetryLimit = std::chrono::seconds(10);

  void set_gather(common::sync::Duration gather) { gather_ = gather; }

 private:
  friend struct BpfRingBufTaskHandleTestPeer;

  // One consume round and the publishing of its batch: answers 1 when the round stopped at a full
  // batch with more records waiting, 0 when it read the ring to its end, 2 when it read on from
  // the producer instead (positions no ring can have, or records the producer may have
  // overwritten), else the consume's error.
  boost::asio::awaitable<int> drain_once();
  // Reads the committed records from read_to_ on, up to the producer, a record not yet committed,
  // a full batch or kRoundRecords records: answers 0, kBatchFull, kMoved (the consumer position
  // was not the one it stored last: it stopped there), kOutOfRing (a header whose record would
  // reach past the producer: no record starts there) or the decoding's error, the position it
  // read to, and the consumer position it stored last (after each record it read).
  struct Consumed {
    int result;
    unsigned long to;
    unsigned long stored;
  };
  Consumed consume();
  static int handle_record(Ctx& ctx, const void* data, std::size_t size);
  // The one reader of a kernel ring: claimed by try_new, given back by the handle's end.
  static std::expected<void, IoError> claim_ring(std::uint32_t kernel_map_id,
                                                 const std::string& blob_id,
                                                 const std::string& map_name);
  static void release_ring(std::uint32_t kernel_map_id);

  BpfRingBufTaskHandle(std::unique_ptr<Ctx> ctx, int fd, std::uint32_t kernel_map_id,
                       std::size_t ring_size, int epoll_fd, void* data_map,
                       std::size_t data_map_bytes, void* consumer_page, std::size_t page);

  unsigned long producer() const { return __atomic_load_n(producer_, __ATOMIC_ACQUIRE); }
  unsigned long consumer() const { return __atomic_load_n(consumer_, __ATOMIC_ACQUIRE); }
  unsigned long own() const { return read_to_.load(std::memory_order_relaxed); }
  // What the ring holds at the reader's own position: nothing, a record reserved and not yet
  // committed, or one committed (or discarded) that a round reads; or an own position no ring can
  // have, which only the consumer found when the reader was made can be: not a multiple of 8,
  // past the producer or more than a ring behind it, or a reserved record's header whose length
  // reaches past the producer (a committed one's is checked where the round reads it).
  enum class Head { Empty, Busy, Ready, Corrupt };
  Head head() const;
  // The consumer position was found at `seen` where the reader had stored `from`: someone else
  // wrote it. Says so, the first time as a warning, and counts it.
  void note_foreign(unsigned long seen, unsigned long from);
  // The consumer position was found at `seen` as the reader stored where it had read to: someone
  // else wrote it. Says so (note_foreign), and answers whether the records
  // from `from`, the reader's position before, are intact up to the producer; if not, reads on
  // from the producer (skip_to_producer).
  bool settle_foreign(unsigned long seen, unsigned long from);
  // Sets the consumer position and the reader's own to the producer's, counting what lay between
  // `from` and the producer as lost. Warns the first time.
  void skip_to_producer(unsigned long from);
  // Takes back the events of the round that has just read: what it read cannot be trusted.
  void drop_round();
  // Counts a record held at the head for kHeldWarn, seen held since `since`; warns the first time.
  void report_held(std::chrono::system_clock::time_point since);
  boost::asio::awaitable<void> publish_batch();
  // Counts a round handed to the publisher as published or dropped, and logs a failure.
  void settle_round(std::size_t events, const receiver::EventPublisher::RoundResult& sent);
  void report_drops(const std::string& failure);
  // What the looks' schedule is made from.
  struct Room {
    std::size_t ring_size = 0;
    std::size_t record_bytes = 0;  // the largest record seen (the ring adds a header, rounds to 8)
    double max_rate = kMaxRate;    // records a second
    // The lateness the task measured of its looks; none yet: as long again as the time between
    // two looks.
    std::optional<common::sync::Duration> margin;
  };
  // The time between two looks: half what the ring takes to fill at max_rate, and no more than
  // that time less the margin; zero when under kMinLook (no looks: the kernel's wake-up serves).
  static common::sync::Duration look_every(const Room& room);
  // Whether `pending` unread bytes leave too little room for records at max_rate until the next
  // look, `every` later, and its margin: a round must run now.
  static bool room_short(const Room& room, std::uint64_t pending, common::sync::Duration every);
  // The rate the looks keep room for, records a second: the highest the ring has shown, measured
  // from the producer's position at a round's end or a look at least kRateSpan after the last
  // measure (reserved bytes: a record refused by a full ring adds none), with kRateHeadroom,
  // within `highest` and its share kMinRate / kMaxRate. The peak is the highest measure, halving
  // for each kRateHalfLife since it was taken; a higher one replaces it at once. Before a first
  // measure the bound is `highest`, and so it is again from a wake-up that ends a wait begun with
  // the ring empty until a measure over the records since: the rate measured over the idle time
  // says nothing of a burst that may have woken the task, and a look at the learned bound's
  // schedule could come long after such a burst had filled the ring.
  class RateBound {
   public:
    using Clock = std::chrono::steady_clock;
    RateBound(double highest, Clock::time_point now, unsigned long producer)
        : highest_(highest),
          lowest_(highest * (kMinRate / kMaxRate)),
          measured_at_(now),
          measured_pos_(producer) {}
    // The bound at `now`, the producer at `producer`, for records of `record_bytes` in the ring
    // (header included).
    double learn(Clock::time_point now, unsigned long producer, std::size_t record_bytes);
    // The ring's wake-up ended a wait begun with it empty, at `at`, the producer then at
    // `producer`.
    void woken_from_empty(Clock::time_point at, unsigned long producer);

   private:
    double highest_;
    double lowest_;
    bool seen_ = false;  // a measure was taken
    double peak_ = 0;    // bytes a second
    Clock::time_point peak_at_{};
    Clock::time_point measured_at_;
    unsigned long measured_pos_;
    bool fresh_ = false;
  };

  std::unique_ptr<Ctx> ctx_;
  int fd_;
  std::uint32_t kernel_map_id_;
  std::size_t ring_size_;
  // An epoll descriptor of the handle's own, watching the ring's map descriptor edge-triggered,
  // made with the handle so that running out of descriptors fails the set-up; each run() watches
  // it, and the handle closes it. Edge-triggered, a wake-up the task has taken (an epoll_wait on
  // it) no longer reports the ring readable to the reactor, while a level-triggered
  // descriptor would for as long as a held record keeps the ring from being read to its end.
  int epoll_fd_;
  // A read-only mapping of the ring's producer page and its data pages twice over, as the kernel
  // lays them out, so that a record that wraps around the ring's end reads as one.
  void* data_map_;
  std::size_t data_map_bytes_;
  const unsigned long* producer_;
  const char* data_;  // the data pages in it
  // A writable mapping of the ring's consumer page, where the reader stores its position.
  void* consumer_page_;
  std::size_t page_;
  unsigned long* consumer_;
  // Where the rounds read the ring to: the reader's own position, which only it moves (the
  // runtime's looks read it).
  std::atomic<unsigned long> read_to_;
  // Called once a round has read its records and before it stores its position (tests move the
  // consumer there, as another reader would meanwhile).
  std::function<void()> after_read_;
  bool corrupt_warned_ = false;
  bool foreign_warned_ = false;
  bool held_warned_ = false;
  std::atomic<bool> draining_ = false;
  RingBufCounters logged_;
  common::sync::Duration gather_ = kGather;
  common::sync::Duration poll_interval_ = kPollInterval;
  // The highest rate the ring must be read at, records a second: the learned one is kept between
  // it and its share kMinRate / kMaxRate of it (a test lowers it to stretch the looks).
  double highest_rate_ = kMaxRate;
  double max_rate_ = kMaxRate;  // records a second, for the looks' bound: learned while running
};

}  // namespace zelkd::core::blobs::scheduler::bpf
