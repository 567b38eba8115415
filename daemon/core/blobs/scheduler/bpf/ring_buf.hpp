#pragma once
// A bound ring-buffer map's reader: libbpf's ring buffer over a duplicate of the map's descriptor,
// drained with ring_buffer__consume on a runtime thread. Records are decoded in the consume path
// into map events and collected in a bounded batch that is published (waiting while the bus is
// full) before more is consumed, so no task is spawned per record and memory stays bounded: under
// load the kernel ring fills and drops at reserve time. While records keep coming the ring is read
// once per gathering window, which shrinks as the ring fills faster, down to reading it whenever
// the kernel wakes its reader.

#include <bpf/libbpf.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/objects/schema/sym_tab.hpp"
#include "common/protocol/outgoing_message.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/blobs/scheduler/bpf/dyn_obj/dyn_obj.hpp"
#include "daemon/core/blobs/scheduler/bpf/dyn_obj/event_encoder.hpp"
#include "daemon/core/blobs/scheduler/bpf/io_error.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/receiver.hpp"

namespace zelkd::core::blobs::scheduler::bpf {

struct RingBufSwitches {
  bool dump_hex = false;
  bool dump_dyn_obj = false;
  bool dump_dyn_obj_json = false;
};

// What the drain loop reports, for the log and for tests.
struct RingBufCounters {
  std::uint64_t consumed = 0;     // records taken off the ring
  std::uint64_t published = 0;    // events handed to the bus
  std::uint64_t undecodable = 0;  // records dropped: could not be decoded
  std::uint64_t unpublished = 0;  // events dropped: no event form, or the publisher was detached
  std::uint64_t after_stop = 0;   // records dropped because the receiver had stopped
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
    std::size_t largest_record = 0;  // bytes of the largest record read, for the windows' bound
    bool round_full = false;         // the round stopped at kBatch events or kRoundRecords records

    // Adds an event to the batch; kBatchFull (ending the consume round) once it is full.
    int push(common::protocol::MessageEnvelopeBuilder event);
  };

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

  struct ring_buffer* ring_buffer() const { return rb_; }
  const RingBufCounters& counters() const { return ctx_->counters; }

  // The longest a run() that read records waits before it reads the ring again, so that records
  // close together share a round. A round costs about as much again as the records it carries at
  // a couple of thousand a second (its wake-up, its hand-offs down the bus and the link, its
  // socket send), so fewer rounds are what lowers the cost per record; the window is also what a
  // record waits at most before it is read. The window is shorter when the rate at which the last
  // rounds found the ring filling would fill an eighth of it sooner, and never longer than the
  // ring takes to fill halfway at kMaxRate.
  static constexpr common::sync::Duration kGather = std::chrono::milliseconds(12);
  // The highest rate of records, a second, that the daemon must carry from one ring. Nothing ends
  // a window early (the kernel wakes the ring's reader for the first record after it caught up,
  // and a window begins caught up), so a burst may begin at any moment of one: a window lasts at
  // most as long as half the ring takes to fill at this rate, with records as large as the
  // largest seen, and the other half takes the lateness of the timer and of the round.
  static constexpr double kMaxRate = 1'000'000;
  // A window shorter than this is not waited: the kernel's wake-up comes about as soon, and costs
  // no more.
  static constexpr common::sync::Duration kMinWindow = std::chrono::microseconds(100);
  // How often the ring is looked at while its wake-up cannot be registered with the reactor and
  // the last look found it empty.
  static constexpr common::sync::Duration kPollInterval = std::chrono::milliseconds(100);
  // The longest the registration of the wait is left untried while the reactor keeps refusing
  // it: the retries start one poll interval apart and come twice as far apart each time.
  static constexpr common::sync::Duration kRetryLimit = std::chrono::seconds(10);

  void set_gather(common::sync::Duration gather) { gather_ = gather; }

 private:
  friend struct BpfRingBufTaskHandleTestPeer;

  // One consume round and the publishing of its batch: answers 1 when the round stopped at a full
  // batch with more records waiting, 0 when it read the ring to its end, else the consume's error.
  boost::asio::awaitable<int> drain_once();
  static int c_ring_buf_callback(void* ctx, void* data, std::size_t size);
  static int handle_record(Ctx& ctx, void* data, std::size_t size);

  BpfRingBufTaskHandle(std::unique_ptr<Ctx> ctx, struct ring_buffer* rb, int fd, int epoll_fd)
      : ctx_(std::move(ctx)),
        rb_(rb),
        ring_(ring_buffer__ring(rb, 0)),
        ring_size_(ring__size(ring_)),
        fd_(fd),
        epoll_fd_(epoll_fd) {}
  boost::asio::awaitable<void> publish_batch();
  // Counts a round handed to the publisher as published or dropped, and logs a failure.
  void settle_round(std::size_t events, const receiver::EventPublisher::RoundResult& sent);
  void report_drops(const std::string& failure);
  // What the window after a round that read the ring to its end and found records is made from.
  struct Pace {
    std::size_t ring_size = 0;
    std::size_t record_bytes = 0;  // the largest record seen (the ring adds a header, rounds to 8)
    double max_rate = kMaxRate;    // records a second
    std::uint64_t bytes = 0;       // ring bytes read since the ring was last read to its end
    common::sync::Duration elapsed{};  // since it was
    common::sync::Duration longest{};  // the most the window may last: kGather, or twice the last
    // The round came after an idle ring: no rate to go by (a wake-up paces the next round).
    bool idle = false;
    // The wait cannot be registered: no wake-up will end a wait, so there is always a window,
    // and it is not held to the ring's fill time, since a look that finds the ring empty is
    // followed by a longer one.
    bool polling = false;
  };
  // The window to wait; zero when the kernel's wake-up should end the wait instead.
  static common::sync::Duration window_after(const Pace& pace);

  std::unique_ptr<Ctx> ctx_;
  struct ring_buffer* rb_;
  struct ring* ring_;  // the one ring of rb_: its positions and size
  std::size_t ring_size_;
  int fd_;
  // A duplicate of libbpf's epoll descriptor, made with the handle so that running out of
  // descriptors fails the set-up; each run() watches it, and the handle closes it.
  int epoll_fd_;
  std::atomic<bool> draining_ = false;
  RingBufCounters logged_;
  common::sync::Duration gather_ = kGather;
  common::sync::Duration poll_interval_ = kPollInterval;
  double max_rate_ = kMaxRate;  // records a second, for the windows' bound
};

}  // namespace zelkd::core::blobs::scheduler::bpf
