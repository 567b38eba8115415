#include "daemon/core/blobs/scheduler/bpf/ring_buf.hpp"

#include <bpf/bpf.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/log/logger.hpp"
#include "common/sync/notify.hpp"
#include "daemon/core/blobs/scheduler/bpf/dump/dump.hpp"

namespace zelkd::core::blobs::scheduler::bpf {

namespace {

constexpr std::string_view kRingBufTarget =
    "zelkd::core::blobs::scheduler::bpf::resource::task::maps::ring_buf::handle";
// The task's own lines: its waits, looks and the ring's state.
constexpr std::string_view kRingBufTaskTarget =
    "zelkd::core::blobs::scheduler::bpf::resource::task::maps::ring_buf";

// Set when the round is full: stops the consume round after the record that filled it.
constexpr int kBatchFull = -EAGAIN;
// Set for a record that reaches past the producer or the ring: stops the round unread.
constexpr int kOutOfRing = -ERANGE;
// Set when the consumer position is not the one the round stored: stops the round.
constexpr int kMoved = -EBUSY;
// drain_once: the round stopped at a full batch and more records wait in the ring.
constexpr int kMore = 1;
// drain_once: the positions were ones no ring can have, and were set right instead of read.
constexpr int kSkipped = 2;

// Bytes a record of `length` (its header's length word, flags included) takes in the ring: its
// header and itself, to a multiple of 8.
unsigned long ring_record_span(std::uint64_t length) {
  length &= ~static_cast<std::uint64_t>(BPF_RINGBUF_BUSY_BIT | BPF_RINGBUF_DISCARD_BIT);
  return (length + BPF_RINGBUF_HDR_SZ + 7) / 8 * 8;
}

// The rings being read, by the kernel's id of their map, and who reads each: a ring has one
// reader. Two would each take records the other then never publishes, and store consumer
// positions the other finds written by someone else.
struct RingReaders {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, std::pair<std::string, std::string>> readers;
};
RingReaders& ring_readers() {
  static RingReaders readers;
  return readers;
}

}  // namespace

std::expected<void, IoError> BpfRingBufTaskHandle::claim_ring(std::uint32_t kernel_map_id,
                                                              const std::string& blob_id,
                                                              const std::string& map_name) {
  auto& all = ring_readers();
  std::lock_guard lock(all.mutex);
  const auto [at, claimed] = all.readers.try_emplace(kernel_map_id, blob_id, map_name);
  if (claimed) return {};
  return std::unexpected(
      IoError(IoErrorKind::AlreadyExists,
              "the ring buffer of map: " + map_name + " (kernel map id " +
                  std::to_string(kernel_map_id) + ") is already read by BLOB: " + at->second.first +
                  " (its map: " + at->second.second + "); a ring has one reader"));
}

void BpfRingBufTaskHandle::release_ring(std::uint32_t kernel_map_id) {
  auto& all = ring_readers();
  std::lock_guard lock(all.mutex);
  all.readers.erase(kernel_map_id);
}

std::expected<std::unique_ptr<BpfRingBufTaskHandle>, IoError> BpfRingBufTaskHandle::try_new(
    int map_fd, std::shared_ptr<const common::objects::schema::SymTab> sym_tab,
    std::shared_ptr<receiver::BpfReceiverEndpoint> endpoint, RingBufSwitches switches) {
  bpf_map_info info{};
  std::uint32_t info_len = sizeof info;
  if (bpf_map_get_info_by_fd(map_fd, &info, &info_len) != 0)
    return std::unexpected(IoError::from_errno(errno));
  if (info.type != BPF_MAP_TYPE_RINGBUF) return std::unexpected(IoError::from_errno(EINVAL));
  // Claimed first, and given back below on every failure: the handle gives it back once made.
  if (auto claimed = claim_ring(info.id, endpoint->info().blob_id, endpoint->info().map_name);
      !claimed)
    return std::unexpected(claimed.error());
  struct Unclaim {
    std::uint32_t id;
    bool keep = false;
    ~Unclaim() {
      if (!keep) release_ring(id);
    }
  } unclaim{info.id};
  const int fd = fcntl(map_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto ctx = std::make_unique<Ctx>();
  ctx->plan = dyn_obj::DynObjPlan::prepare(*sym_tab);
  if (ctx->plan && !switches.dump_dyn_obj && !switches.dump_dyn_obj_json) {
    ctx->encoder = dyn_obj::MapEventEncoder::prepare(*ctx->plan, endpoint->info().blob_id,
                                                     endpoint->info().map_id);
  }
  ctx->sym_tab = std::move(sym_tab);
  ctx->endpoint = std::move(endpoint);
  ctx->switches = switches;
  ctx->batch.reserve(kBatch);
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event watched{};
  watched.events = EPOLLIN | EPOLLET;
  if (epoll_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &watched) != 0) {
    const int err = errno;
    if (epoll_fd >= 0) close(epoll_fd);
    close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  // The producer page and the data pages twice, read-only, as the kernel allows those pages to be
  // mapped: a record that wraps around the ring's end reads as one.
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t ring_size = info.max_entries;
  const std::size_t data_map_bytes = page + 2 * ring_size;
  void* data_map =
      mmap(nullptr, data_map_bytes, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(page));
  // The consumer page, writable, as the kernel allows it to a reader: where the reader stores its
  // position.
  void* consumer_page = data_map == MAP_FAILED
                            ? MAP_FAILED
                            : mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (consumer_page == MAP_FAILED) {
    const int err = errno;
    if (data_map != MAP_FAILED) munmap(data_map, data_map_bytes);
    close(epoll_fd);
    close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  unclaim.keep = true;
  return std::unique_ptr<BpfRingBufTaskHandle>(
      new BpfRingBufTaskHandle(std::move(ctx), fd, info.id, ring_size, epoll_fd, data_map,
                               data_map_bytes, consumer_page, page));
}

BpfRingBufTaskHandle::BpfRingBufTaskHandle(std::unique_ptr<Ctx> ctx, int fd,
                                           std::uint32_t kernel_map_id, std::size_t ring_size,
                                           int epoll_fd, void* data_map, std::size_t data_map_bytes,
                                           void* consumer_page, std::size_t page)
    : ctx_(std::move(ctx)),
      fd_(fd),
      kernel_map_id_(kernel_map_id),
      ring_size_(ring_size),
      epoll_fd_(epoll_fd),
      data_map_(data_map),
      data_map_bytes_(data_map_bytes),
      producer_(static_cast<const unsigned long*>(data_map)),
      data_(static_cast<const char*>(data_map) + page),
      consumer_page_(consumer_page),
      page_(page),
      consumer_(static_cast<unsigned long*>(consumer_page)),
      // The one position taken over: head() checks it before anything is read from it.
      read_to_(__atomic_load_n(consumer_, __ATOMIC_ACQUIRE)) {}

BpfRingBufTaskHandle::~BpfRingBufTaskHandle() {
  release_ring(kernel_map_id_);
  munmap(consumer_page_, page_);
  munmap(data_map_, data_map_bytes_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
  close(fd_);
}

BpfRingBufTaskHandle::Consumed BpfRingBufTaskHandle::consume() {
  auto& ctx = *ctx_;
  unsigned long pos = own();
  unsigned long stored = pos;
  unsigned long last = producer();
  int result = 0;
  while (result == 0) {
    if (pos == last) {
      // Read to the producer as last loaded: once more, for the records committed meanwhile.
      const unsigned long now = producer();
      // More than a ring past: the consumer was moved meanwhile, and what lies here may be
      // overwritten; the round's end finds out.
      if (now == last || now - pos > ring_size_) break;
      last = now;
    }
    const char* header = data_ + (pos & (ring_size_ - 1));
    // An acquire load: the record's contents are written before its header loses the busy bit.
    const std::uint32_t word =
        __atomic_load_n(reinterpret_cast<const std::uint32_t*>(header), __ATOMIC_ACQUIRE);
    if ((word & BPF_RINGBUF_BUSY_BIT) != 0) break;
    const unsigned long span = ring_record_span(word);
    // A committed record lies wholly before the producer position that was loaded past its
    // header: a length that reaches further is no record's.
    if (span > last - pos) {
      result = kOutOfRing;
      break;
    }
    pos += span;
    if ((word & BPF_RINGBUF_DISCARD_BIT) == 0) {
      const std::size_t size = word & ~(BPF_RINGBUF_BUSY_BIT | BPF_RINGBUF_DISCARD_BIT);
      ++ctx.counters.consumed;
      ctx.largest_record = std::max(ctx.largest_record, size);
      result = handle_record(ctx, header + BPF_RINGBUF_HDR_SZ, size);
      if (result == 0 && ++ctx.round_records >= kRoundRecords) {
        ctx.round_full = true;
        result = kBatchFull;
      }
    }
    // Each record's room goes back to the kernel once it is read, as a burst fills the ring
    // meanwhile; the round stops at a consumer position it did not store (the round's end settles
    // it).
    if (__atomic_load_n(consumer_, __ATOMIC_RELAXED) != stored) {
      if (result == 0) result = kMoved;
      break;
    }
    __atomic_store_n(consumer_, pos, __ATOMIC_RELEASE);
    stored = pos;
  }
  return {result, pos, stored};
}

int BpfRingBufTaskHandle::handle_record(Ctx& ctx, const void* data, std::size_t size) {
  if (!ctx.endpoint->active()) {
    ++ctx.counters.after_stop;
    return 0;
  }
  // Read for each record, after the round found it committed, so that no event is stamped earlier
  // than its record was written.
  const auto now = std::chrono::system_clock::now();
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), size);
  if (ctx.switches.dump_hex) dump::hex(bytes);
  if (ctx.encoder) {
    if (auto encoded = ctx.encoder->encode(bytes, now)) {
      ++ctx.handled;
      common::protocol::MessageEnvelopeBuilder event;
      event.set_encoded<messages::v1::ZelkMapEvent>(std::move(*encoded));
      return ctx.push(std::move(event));
    }
  }
  common::objects::schema::DataFrame frame(data, size);
  auto decoded = ctx.sym_tab->flatten_to_index_map(frame);
  if (!decoded) {
    ++ctx.counters.undecodable;
    common::log::get(kRingBufTarget)
        ->error(
            "RingBufTaskHandle failed to flatten its consumed data frame into an IndexMap. "
            "Received "
            "error: {}",
            common::objects::schema::to_string(decoded.error()));
    return -EINVAL;
  }
  std::optional<dyn_obj::DynObj> obj;
  if (ctx.plan) {
    obj.emplace(ctx.plan->build(*decoded));
  } else {
    auto built = dyn_obj::DynObj::try_from(*decoded);
    if (!built) {
      ++ctx.counters.undecodable;
      common::log::get(kRingBufTarget)
          ->error(
              "RingBufTaskHandle failed to construct a DynObj from its consumed data frame. "
              "Received "
              "error: {}",
              built.error().display());
      return -EINVAL;
    }
    obj.emplace(std::move(*built));
  }
  if (ctx.switches.dump_dyn_obj) dump::dyn_obj_tree(*obj);
  if (ctx.switches.dump_dyn_obj_json) dump::dyn_obj_json(*obj);
  ++ctx.handled;
  auto event = ctx.endpoint->make_event(std::move(*obj), now);
  if (!event) {
    ++ctx.counters.unpublished;
    ctx.endpoint->log_failure(event.error().display());
    return 0;
  }
  return ctx.push(std::move(*event));
}

int BpfRingBufTaskHandle::Ctx::push(common::protocol::MessageEnvelopeBuilder event) {
  batch.push_back(std::move(event));
  if (batch.size() >= kBatch) {
    round_full = true;
    return kBatchFull;
  }
  return 0;
}

void BpfRingBufTaskHandle::settle_round(std::size_t events,
                                        const receiver::EventPublisher::RoundResult& sent) {
  const std::size_t published = std::min(sent.published, events);
  ctx_->counters.published += published;
  ctx_->counters.unpublished += events - published;
  report_drops(sent.failure.empty()
                   ? std::string()
                   : "Failed to publish a BPF receiver event to the message bus: " + sent.failure);
}

void BpfRingBufTaskHandle::report_drops(const std::string& failure) {
  const auto& c = ctx_->counters;
  const std::uint64_t dropped = c.undecodable + c.unpublished + c.after_stop;
  const std::uint64_t before = logged_.undecodable + logged_.unpublished + logged_.after_stop;
  if (dropped == before) return;
  if (!failure.empty()) ctx_->endpoint->log_failure(failure);
  common::log::get(kRingBufTarget)
      ->warn(
          "Ring buffer of map: {} on BLOB: {} dropped {} records so far ({} undecodable, {} not "
          "published, {} after the receiver stopped).",
          ctx_->endpoint->info().map_name, ctx_->endpoint->info().blob_id, dropped, c.undecodable,
          c.unpublished, c.after_stop);
  logged_ = c;
}

boost::asio::awaitable<void> BpfRingBufTaskHandle::publish_batch() {
  auto batch = std::move(ctx_->batch);
  ctx_->batch.clear();
  ctx_->batch.reserve(kBatch);
  if (const std::size_t events = batch.size(); events != 0) {
    receiver::EventPublisher::RoundResult sent;
    // An abort while the round waits for room on the bus ends the task here, with the round
    // dropped: it is counted and logged as a failed publish, as a detached publisher's would be.
    struct Abandoned {
      BpfRingBufTaskHandle& handle;
      std::size_t events;
      receiver::EventPublisher::RoundResult& sent;
      bool settled = false;
      ~Abandoned() {
        if (settled) return;
        if (sent.failure.empty())
          sent.failure = "the map's task was stopped while it waited for room on the bus";
        handle.settle_round(events, sent);
      }
    } abandoned{*this, events, sent};
    co_await ctx_->endpoint->publisher().publish_round(std::move(batch), sent);
    abandoned.settled = true;
    settle_round(events, sent);
  } else {
    report_drops({});
  }
  ctx_->endpoint->count_events(std::exchange(ctx_->handled, 0));
}

BpfRingBufTaskHandle::Head BpfRingBufTaskHandle::head() const {
  const unsigned long at = own();
  // An acquire load: the header of a record is written before the producer position passes it.
  const unsigned long last = producer();
  if (last == at) return Head::Empty;
  // The kernel reserves no record that would put the producer more than the ring ahead of the
  // consumer, and rounds every record to 8 bytes: a header at a multiple of 8 lies within the
  // ring.
  if (at % 8 != 0 || last - at > ring_size_) return Head::Corrupt;
  const auto* len = reinterpret_cast<const std::uint32_t*>(data_ + (at & (ring_size_ - 1)));
  const std::uint32_t word = __atomic_load_n(len, __ATOMIC_ACQUIRE);
  if ((word & BPF_RINGBUF_BUSY_BIT) == 0) return Head::Ready;
  // A reserved record's header holds its length too: one that reaches past the producer is no
  // reservation's, and would be waited on for good.
  return ring_record_span(word) > last - at ? Head::Corrupt : Head::Busy;
}

void BpfRingBufTaskHandle::note_foreign(unsigned long seen, unsigned long from) {
  ++ctx_->counters.foreign;
  const auto& info = ctx_->endpoint->info();
  const auto log = common::log::get(kRingBufTaskTarget);
  if (!std::exchange(foreign_warned_, true)) {
    log->warn(
        "BPF ring buffer handle: {} on BLOB: {} finds its ring buffer's consumer position at {}, "
        "where it had read to {}: another reader of the map wrote it. It puts it back and reads "
        "on from its own position while the records from there are intact.",
        info.map_name, info.blob_id, seen, from);
  } else {
    log->debug(
        "BPF ring buffer handle: {} finds its consumer position written again (at {}, where it "
        "had read to {}).",
        info.map_name, seen, from);
  }
}

bool BpfRingBufTaskHandle::settle_foreign(unsigned long seen, unsigned long from) {
  note_foreign(seen, from);
  // The reader's position is stored: from here the kernel reserves no record a ring past it.
  // Before, the other position let it: the records from `from` are intact while the producer has
  // not passed them by a ring.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (producer() - from <= ring_size_) return true;
  skip_to_producer(from);
  return false;
}

void BpfRingBufTaskHandle::skip_to_producer(unsigned long from) {
  const unsigned long consumer_was = consumer();
  const unsigned long last = producer();
  __atomic_store_n(consumer_, last, __ATOMIC_SEQ_CST);
  const std::uint64_t lost = last > from ? last - from : 0;
  read_to_.store(last, std::memory_order_relaxed);
  auto& counters = ctx_->counters;
  ++counters.skips;
  counters.lost_bytes += lost;
  ctx_->endpoint->count_lost(lost);
  const auto log = common::log::get(kRingBufTaskTarget);
  if (!std::exchange(corrupt_warned_, true)) {
    log->warn(
        "BPF ring buffer handle: {} finds its ring buffer's positions corrupt (read to {}, "
        "consumer at {}, producer at {}, in a ring of {} bytes): another reader may be moving "
        "them. It reads on from the producer's position; {} bytes it had not read are lost.",
        ctx_->endpoint->info().map_name, from, consumer_was, last, ring_size_, lost);
  } else {
    log->debug(
        "BPF ring buffer handle: {} finds its ring buffer's positions corrupt again (read to {}, "
        "consumer at {}, producer at {}); {} bytes it had not read are lost.",
        ctx_->endpoint->info().map_name, from, consumer_was, last, lost);
  }
}

void BpfRingBufTaskHandle::drop_round() {
  ctx_->batch.clear();
  ctx_->handled = 0;
}

void BpfRingBufTaskHandle::report_held(std::chrono::system_clock::time_point since) {
  ++ctx_->counters.held;
  ctx_->endpoint->count_held();
  if (std::exchange(held_warned_, true)) return;
  const auto seconds = std::chrono::system_clock::to_time_t(since);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          since.time_since_epoch() % std::chrono::seconds(1))
                          .count();
  const auto& info = ctx_->endpoint->info();
  common::log::get(kRingBufTaskTarget)
      ->warn(
          "BPF ring buffer handle: {} on BLOB: {} has had a record reserved and not committed at "
          "the head of its ring buffer since {:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z: no record "
          "behind it is read until its program commits or discards it, and once the ring is full "
          "every new record is refused. Records held this long are counted in the map's "
          "statistics.",
          info.map_name, info.blob_id, parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
          parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
}

boost::asio::awaitable<int> BpfRingBufTaskHandle::drain_once() {
  ++ctx_->counters.rounds;
  ctx_->round_full = false;
  ctx_->round_records = 0;
  int n = kSkipped;
  // Nothing is read from positions no ring can have. The round reads from the task's own
  // position, whatever the consumer's is: one someone else wrote is found where the round stores
  // its own.
  if (head() == Head::Corrupt) {
    // The producer more than a ring past the task's own position says someone moved the consumer.
    if (const unsigned long seen = consumer(); seen != own()) note_foreign(seen, own());
    skip_to_producer(own());
  } else {
    const unsigned long from = own();
    const auto [read, to, stored] = consume();
    n = read;
    if (after_read_) after_read_();
    if (n == kOutOfRing) {
      // No record starts where the round began: none it read is one.
      drop_round();
      skip_to_producer(from);
      n = kSkipped;
    } else if (const unsigned long seen = __atomic_exchange_n(consumer_, to, __ATOMIC_SEQ_CST);
               seen == stored || settle_foreign(seen, from)) {
      read_to_.store(to, std::memory_order_relaxed);
    } else {
      // The consumer was moved while the round read, and the producer has since passed what it
      // read by a ring: that may have been overwritten as it was read.
      drop_round();
      n = kSkipped;
    }
  }
  if (!ctx_->batch.empty() || ctx_->handled != 0 ||
      ctx_->counters.undecodable != logged_.undecodable ||
      ctx_->counters.after_stop != logged_.after_stop)
    co_await publish_batch();
  if (n == kSkipped) co_return kSkipped;
  if ((n == kBatchFull && ctx_->round_full) || n == kMoved) co_return kMore;
  co_return n;
}

namespace {

// Bytes a second that records of `record_bytes` fill a ring with at `max_rate` records a second.
double ring_fill_rate(std::size_t record_bytes, double max_rate) {
  const std::size_t record =
      (std::max<std::size_t>(record_bytes, 1) + BPF_RINGBUF_HDR_SZ + 7) / 8 * 8;
  return static_cast<double>(record) * max_rate;
}

}  // namespace

common::sync::Duration BpfRingBufTaskHandle::look_every(const Room& room) {
  using Seconds = std::chrono::duration<double>;
  const double fill =
      static_cast<double>(room.ring_size) / ring_fill_rate(room.record_bytes, room.max_rate);
  // Half of it: what the ring keeps free at a look is the reserve against a look later than any
  // measured.
  double seconds = fill / 2;
  if (room.margin) seconds = std::min(seconds, fill - Seconds(*room.margin).count());
  if (seconds <= 0) return {};
  const auto every = std::chrono::duration_cast<common::sync::Duration>(Seconds(seconds));
  return every >= kMinLook ? every : common::sync::Duration::zero();
}

bool BpfRingBufTaskHandle::room_short(const Room& room, std::uint64_t pending,
                                      common::sync::Duration every) {
  using Seconds = std::chrono::duration<double>;
  const auto until = Seconds(every) + Seconds(room.margin.value_or(every));
  return static_cast<double>(pending) +
             ring_fill_rate(room.record_bytes, room.max_rate) * until.count() >
         static_cast<double>(room.ring_size);
}

namespace {

using RingClock = std::chrono::steady_clock;

// How late the task's timed looks come, as a margin for the next: the latest lateness seen,
// halving for each second since it was seen, and never under a look's shortest time. Half the
// ring is kept free at a look besides (see look_every), so a look may come later than this by
// up to half the ring's fill time.
class RingLookLateness {
 public:
  void add(common::sync::Duration late, RingClock::time_point now) {
    late = std::max(late, common::sync::Duration::zero());
    if (!seen_ || late >= decayed(now)) {
      peak_ = late;
      at_ = now;
      seen_ = true;
    }
  }
  // None before the first look was timed.
  std::optional<common::sync::Duration> margin(RingClock::time_point now) const {
    if (!seen_) return std::nullopt;
    return std::max(decayed(now), BpfRingBufTaskHandle::kMinLook);
  }

 private:
  common::sync::Duration decayed(RingClock::time_point now) const {
    const double halvings = std::chrono::duration<double>(now - at_).count();
    return std::chrono::duration_cast<common::sync::Duration>(std::chrono::duration<double>(
        std::chrono::duration<double>(peak_).count() * std::exp2(-halvings)));
  }

  bool seen_ = false;
  common::sync::Duration peak_{};
  RingClock::time_point at_{};
};

}  // namespace

double BpfRingBufTaskHandle::RateBound::learn(Clock::time_point now, unsigned long producer,
                                              std::size_t record_bytes) {
  using Seconds = std::chrono::duration<double>;
  const auto decayed = [&] {
    return peak_ * std::exp2(-Seconds(now - peak_at_).count() / Seconds(kRateHalfLife).count());
  };
  if (now - measured_at_ >= kRateSpan) {
    const double measure =
        static_cast<double>(producer - measured_pos_) / Seconds(now - measured_at_).count();
    if (!seen_ || measure >= decayed()) {
      peak_ = measure;
      peak_at_ = now;
      seen_ = true;
    }
    measured_at_ = now;
    measured_pos_ = producer;
    fresh_ = false;
  }
  if (fresh_ || !seen_) return highest_;
  return std::clamp(kRateHeadroom * decayed() / static_cast<double>(record_bytes), lowest_,
                    highest_);
}

void BpfRingBufTaskHandle::RateBound::woken_from_empty(Clock::time_point at,
                                                       unsigned long producer) {
  measured_at_ = at;
  measured_pos_ = producer;
  fresh_ = true;
}

namespace {

// What woke the task: the ring's wake-up through the reactor, its timer, or the runtime's shared
// look finding the ring holding something. Each completion carries the number of the arming it
// answers, so that one that comes after its wait was given up (and the next armed) leaves nothing
// behind.
struct RingWake {
  static constexpr unsigned kKernel = 1;
  static constexpr unsigned kTimer = 2;
  static constexpr unsigned kLook = 4;
  common::sync::Notify notify;
  std::atomic<unsigned> fired = 0;
  std::atomic<std::uint64_t> kernel_arm = 0;
  std::atomic<std::uint64_t> timer_arm = 0;
  std::atomic<std::uint64_t> look_arm = 0;
  boost::system::error_code error;  // set before kKernel when the wait itself failed

  void fire(unsigned what) {
    fired.fetch_or(what, std::memory_order_acq_rel);
    notify.notify_one();
  }
};

// A pause in a loop that waits for another CPU's store.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

boost::asio::awaitable<unsigned> ring_wake_fired(RingWake& wake) {
  unsigned fired = 0;
  while ((fired = wake.fired.exchange(0, std::memory_order_acq_rel)) == 0)
    co_await wake.notify.notified();
  co_return fired;
}

}  // namespace

boost::asio::awaitable<void> BpfRingBufTaskHandle::run() {
  auto executor = co_await boost::asio::this_coro::executor;
  if (draining_.exchange(true)) {
    common::log::get(kRingBufTarget)
        ->warn("BPF ring buffer handle: {} is already being drained.",
               ctx_->endpoint->info().map_name);
    co_return;
  }
  // The handle's epoll file, in the reactor only while the task waits for the ring (and between
  // waits that follow one another): the kernel wakes the ring's readers for the first record after
  // a round has read it to its end, and while the task looks at the ring on its timer that wake-up
  // would only wake a runtime thread for nothing, once per round.
  boost::asio::posix::stream_descriptor watch(executor);
  boost::asio::steady_timer timer(executor);
  auto wake = std::make_shared<RingWake>();
  // While the task waits for the ring's wake-up, the runtime's looks, one timer for all its rings,
  // look at the ring for records that wake no reader, and wake the task only when it holds
  // something.
  RingLooks::Registration looked(RingLooks::of(executor), {producer_, consumer_, &read_to_},
                                 [wake](std::uint64_t asked) {
                                   if (wake->look_arm.load(std::memory_order_acquire) == asked)
                                     wake->fire(RingWake::kLook);
                                 });
  // The descriptor stays the handle's: leaving only takes it out of the reactor, so that a later
  // run() can watch it again.
  struct Deregister {
    boost::asio::posix::stream_descriptor& watch;
    std::atomic<bool>& draining;
    const RingLooks::Registration& looked;
    RingBufCounters& counters;
    ~Deregister() {
      if (watch.is_open()) watch.release();
      counters.shared_looks += looked.looks();
      draining = false;
    }
  } deregister{watch, draining_, looked, ctx_->counters};
  // Until the ring has shown a rate, its looks keep room for the highest.
  max_rate_ = highest_rate_;
  // Looked up once: the loop runs once per consume round.
  const auto log = common::log::get(kRingBufTaskTarget);
  const auto& map_name = ctx_->endpoint->info().map_name;

  enum class Step { Round, Look, Wait };
  // An async_wait on the descriptor has not completed yet.
  bool waiting = false;
  // The pending wait was registered while the ring held nothing (the look just after its
  // registration found the producer where the task had read to): whatever ends it is the ring's
  // wake-up, not the reactor's poll of a ring that already held records.
  bool waited_empty = false;
  // The timer is armed and its firing not taken yet, due then.
  bool timer_armed = false;
  auto timer_due = RingClock::time_point::min();
  // The ring wakes no reader (its program submits without a wake-up, or wakes it only past a fill
  // level of its own): looked at on the timer, while records come, and waited for with the time-out
  // of a look while they do not. A wait that timed out with committed records in the ring, and no
  // wake-up for them within kWakeGrace (`confirming`), tells it; a wake-up that brings records
  // undoes it.
  bool quiet = false;
  bool confirming = false;
  // The wait could not be registered, or failed: the ring is looked at on the timer instead, and
  // the wait is tried again when a look finds the ring empty and its retry is due. A registration
  // the reactor refused keeps the state it made for the descriptor until the reactor ends, so a
  // refusal that lasts must not be retried every poll interval: the retries come further apart,
  // each twice the last up to kRetryLimit. The interval goes back to its start only once a wait
  // has ended with the ring's wake-up: a registration that succeeds while the wait then fails
  // proves nothing.
  bool polling = false;
  std::uint64_t refused = 0;
  common::sync::Duration retry_after = poll_interval_;
  auto retry_at = RingClock::time_point::min();
  RingLookLateness lateness;
  // The ring was last known to hold nothing unread then: its records' budget runs from there.
  auto empty_since = RingClock::now();
  // When a round last read the ring to its end, the bytes taken off it since, and the rate in
  // bytes a second that the rounds found between the last two such rounds.
  auto caught_up = empty_since;
  std::uint64_t arrived = 0;
  double rate = 0;
  // The last time between looks that found the ring empty (while it is looked at on the timer).
  common::sync::Duration idle_look{};
  // Records read since the task last gave the executor a turn, a round that read none counting as
  // one (a round may step over discarded records only). A wait whose wake-up had already come, and
  // a publish with room, do not suspend: rounds that follow one another could go on without a turn
  // for the other tasks.
  std::uint64_t since_turn = 0;

  const auto record_bytes = [&] {
    return (std::max<std::size_t>(ctx_->largest_record, 1) + BPF_RINGBUF_HDR_SZ + 7) / 8 * 8;
  };
  // The consumer position whose record is reserved and not yet committed: nothing can be read
  // past it until its producer commits or discards it. The kernel's poll reports such a ring
  // readable, and each wait registered on it re-polls the handle's epoll descriptor, which reports
  // the ring readable while the ring's last wake-up is still to be taken: the task takes it first
  // (`take_wakeup`), so that the wait ends at the next one, the commit's, and looks on a timer
  // besides (`held_look`, backing off) until the consumer position moves.
  std::optional<unsigned long> uncommitted;
  common::sync::Duration held_look{};
  // The position of the record last seen held, since when (on both clocks), and whether its hold
  // has been reported: one held kHeldWarn is warned about and counted, once.
  std::optional<unsigned long> held_at;
  auto held_since = RingClock::time_point::min();
  std::chrono::system_clock::time_point held_since_wall{};
  bool held_reported = false;
  // A shared look was asked for the wait and not yet answered or taken back.
  bool looking = false;
  // Bytes reserved past what the task has read: a load from the mapped pages.
  const auto unread = [&]() -> std::uint64_t {
    const unsigned long at = own();
    if (uncommitted == at) return 0;
    return producer() - at;
  };
  // The consumer position is not the one the task stored: a round puts it back.
  const auto foreign = [&] { return consumer() != own(); };
  // Whether the record at the task's own position is reserved and not yet committed, from a
  // second read of its header after a fence: the fence orders the consumer position the last
  // round stored (a round that stepped over a discarded record read the next header before its
  // store) before the header's load. Then either
  // the load sees the commit, or the producer, which reads the consumer position after its
  // commit, sees the ring read up to its record and wakes the reader.
  const auto held_at_head = [&] {
    if (head() != Head::Busy) return false;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (head() != Head::Busy) return false;
    uncommitted = own();
    return true;
  };
  // Looks at the ring without a pause until it holds records or `longest` has passed: whether it
  // does.
  const auto records_within = [&](common::sync::Duration longest) {
    const auto until = RingClock::now() + longest;
    while (unread() == 0) {
      if (RingClock::now() >= until) return false;
      cpu_relax();
    }
    return true;
  };
  // The rate the looks keep room for.
  RateBound bound(highest_rate_, RingClock::now(), producer());
  const auto learn = [&](RingClock::time_point now) {
    max_rate_ = bound.learn(now, producer(), record_bytes());
  };
  // The ring's wake-up ended a wait that began with it empty, at `at`: its records are measured
  // from where the wait found the producer (the consumer has not moved since).
  const auto woken_from_empty = [&](RingClock::time_point at) {
    bound.woken_from_empty(at, own());
    max_rate_ = highest_rate_;
  };
  const auto room = [&](RingClock::time_point now) -> Room {
    return {.ring_size = ring_size_,
            .record_bytes = ctx_->largest_record,
            .max_rate = max_rate_,
            .margin = lateness.margin(now)};
  };
  // A round now: the records' budget is spent, a round of its own full size waits (it costs no
  // more now than later), or their room would run short before another look.
  const auto round_due = [&](std::uint64_t pending, RingClock::time_point now) {
    if (pending == 0) return false;
    if (now >= empty_since + gather_ || pending >= kBatch * record_bytes()) return true;
    const Room r = room(now);
    const auto every = look_every(r);
    return every == common::sync::Duration::zero() || room_short(r, pending, every);
  };
  const auto arm_timer = [&](RingClock::time_point at) {
    // A firing of an earlier arming that was already on its way is dropped by its number.
    timer.expires_at(at);
    wake->fired.fetch_and(~RingWake::kTimer, std::memory_order_acq_rel);
    timer.async_wait([wake, arm = ++wake->timer_arm](const boost::system::error_code& ec) {
      if (!ec && wake->timer_arm.load(std::memory_order_acquire) == arm)
        wake->fire(RingWake::kTimer);
    });
    timer_armed = true;
    timer_due = at;
  };
  const auto unwatch = [&] {
    if (!watch.is_open()) return;
    ++wake->kernel_arm;
    watch.release();
    waiting = false;
  };
  // Asks the runtime's looks for a look within `every` while the task waits: it wakes the task
  // (kLook) once the ring holds something.
  const auto want_look = [&](common::sync::Duration every) {
    wake->fired.fetch_and(~RingWake::kLook, std::memory_order_acq_rel);
    looked.want(wake->look_arm.fetch_add(1, std::memory_order_acq_rel) + 1, every);
    looking = true;
  };
  const auto drop_look = [&] {
    if (std::exchange(looking, false)) looked.drop();
  };
  const auto take_wakeup = [&] {
    epoll_event taken{};
    epoll_wait(epoll_fd_, &taken, 1, 0);
  };
  // The longest a quiet ring is left between two looks while it holds nothing to read.
  const auto quiet_look = [&] { return std::max(std::min(gather_, kQuietLook), kMinLook); };
  // The next look while records keep coming: on the looks' schedule, spread evenly up to the
  // moment their budget is spent.
  const auto look_after_records = [&](std::uint64_t pending, RingClock::time_point now) {
    auto every = std::max(look_every(room(now)), kMinLook);
    const auto due = (pending != 0 ? empty_since : now) + gather_;
    if (due > now) {
      const auto left = due - now;
      every = left / std::max<std::int64_t>(1, (left + every - common::sync::Duration(1)) / every);
    }
    idle_look = {};
    arm_timer(now + every);
  };
  // The next look after one that found the ring empty, while the ring is looked at on the timer:
  // twice the last, from the records' bound up to the longest a look waits (for a quiet ring the
  // budget, and kQuietLook at most; the poll interval while the wait cannot be registered). Once
  // they have backed off all the way, a quiet ring's looks while its task waits (`shared`) are the
  // runtime's, which wake the task only when the ring holds something.
  const auto look_when_idle = [&](RingClock::time_point now, bool shared) {
    const auto longest = quiet ? quiet_look() : poll_interval_;
    idle_look = std::min(longest, std::max({2 * idle_look, look_every(room(now)), kMinLook}));
    if (shared && idle_look == longest) {
      want_look(idle_look);
    } else {
      arm_timer(now + idle_look);
    }
  };
  // The record at the consumer position is held: the task waits for its commit's wake-up, and
  // looks on the timer besides, twice as late as the last while it stays held, up to the time-out
  // of a wait (the commit of a program that submits without a wake-up waits no longer than any
  // other of its records). While the wait cannot be registered and its retry is not due, it only
  // looks. A ring that wakes no reader, or whose wait cannot be registered, is read on its looks
  // alone: those come no further apart than the time between two looks at its learned rate,
  // without the margin for the timers' lateness (no look can make room while the record is held).
  const auto wait_while_held = [&](RingClock::time_point now) {
    confirming = false;
    // The runtime's looks would find the held record and end the wait at each of them: the
    // task's own timer looks at it instead.
    drop_look();
    if (held_at != uncommitted) {
      held_at = uncommitted;
      held_since = now;
      held_since_wall = std::chrono::system_clock::now();
      held_reported = false;
    } else if (!held_reported && now - held_since >= kHeldWarn) {
      held_reported = true;
      report_held(held_since_wall);
    }
    auto longest = kWaitLimit;
    if (quiet || polling) {
      Room unhurried = room(now);
      unhurried.margin.reset();
      longest = std::min(std::max(look_every(unhurried), kMinLook),
                         quiet ? quiet_look() : poll_interval_);
    }
    held_look =
        std::min(longest, held_look == common::sync::Duration::zero() ? kHeldLook : 2 * held_look);
    idle_look = {};
    arm_timer(now + held_look);
    return polling && now < retry_at ? Step::Look : Step::Wait;
  };
  const auto refuse = [&](RingClock::time_point at, const boost::system::error_code& error) {
    ++refused;
    retry_at = at + retry_after;
    retry_after = std::min(2 * retry_after, kRetryLimit);
    if (!std::exchange(polling, true)) {
      log->warn(
          "BPF ring buffer handle: {} cannot wait for its ring buffer and polls it every {} ms "
          "instead. Received error: {}",
          map_name, std::chrono::duration_cast<std::chrono::milliseconds>(poll_interval_).count(),
          error.message());
    }
    look_when_idle(at, false);
  };

  Step step = Step::Wait;
  for (;;) {
    if (step == Step::Round) {
      drop_look();
      const std::uint64_t before = ctx_->counters.consumed;
      const unsigned long from = own();
      const int n = co_await drain_once();
      const unsigned long to = own();
      // Positions set right arrived nothing, nor did a move another reader made meanwhile.
      if (n != kSkipped && to >= from && to - from <= ring_size_) arrived += to - from;
      const std::uint64_t read = ctx_->counters.consumed - before;
      log->debug("BPF ring buffer task handle: {} read {} frames while polling its ring buffer.",
                 map_name, read);
      if (n < 0 && n != -EINVAL) {
        log->warn(
            "BPF ring buffer handle: {} failed to poll its ring buffer. Received error: "
            "Failed to poll ring buffer. Received error: {}",
            map_name, n);
      }
      // The consumer position moved: a record held at the old one was committed or discarded.
      uncommitted.reset();
      if (to != from) held_look = {};
      since_turn += std::max<std::uint64_t>(read, 1);
      if (n == kMore || n == -EINVAL || since_turn >= kRoundRecords) {
        // More is waiting (a full round, or a bad record that ended the round), or rounds came
        // one after another: go on once the tasks that are ready (the bus's forwarders) have had
        // their turn. An abort that comes meanwhile ends the task at the next co_await, before
        // anything more is taken off the ring.
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        since_turn = 0;
        if (n == kMore || n == -EINVAL) continue;
      }
      // Read to its end, or up to a record not yet committed.
      const auto now = RingClock::now();
      if (const std::uint64_t bytes = std::exchange(arrived, 0); bytes != 0) {
        const double seconds = std::chrono::duration<double>(now - caught_up).count();
        if (seconds > 0) rate = static_cast<double>(bytes) / seconds;
      }
      caught_up = empty_since = now;
      learn(now);
      if (held_at_head()) {
        step = wait_while_held(now);
        continue;
      }
      // A look at once: a burst that goes on is read back to back (while rounds find records).
      const std::uint64_t pending = unread();
      if (read != 0 && round_due(pending, now)) continue;
      // Looks pay while they find records: one or more between two looks at the rate of the
      // last rounds (no more looks than records, and rounds only as they fall due), and while the
      // lateness of the task's timers leaves a look at all. Otherwise the kernel's wake-up ends
      // the next wait, one per record at most. Records enough for a look are counted between two
      // looks at the highest rate's schedule, not the learned one: a ring just out of idle has
      // shown a rate that says nothing of the burst that may have woken it, and is read at its
      // wake-ups until its records come that often. While records come faster than an eighth of
      // the highest rate, a burst is read as it comes rather than from a ring left to fill
      // between looks: the task looks on without a pause for the burst's next record
      // (kBurstSpin) and waits for the wake-up only once none has come.
      const Room r = room(now);
      Room closest = r;
      closest.max_rate = highest_rate_;
      closest.margin.reset();
      const auto closest_every = look_every(closest);
      const double records_a_second = rate / static_cast<double>(record_bytes());
      if (quiet || polling ||
          (closest_every != common::sync::Duration::zero() &&
           look_every(r) != common::sync::Duration::zero() &&
           records_a_second <= highest_rate_ / 8 &&
           records_a_second * std::chrono::duration<double>(closest_every).count() >= 1)) {
        unwatch();
        look_after_records(pending, now);
        step = Step::Look;
      } else if (read != 0 && records_a_second > highest_rate_ / 8 && records_within(kBurstSpin)) {
        continue;
      } else {
        step = Step::Wait;
      }
      continue;
    }

    if (step == Step::Look) {
      drop_look();
      // Only the timer ends a look's wait: a wake-up still on its way from a wait given up is
      // dropped.
      while (!(co_await ring_wake_fired(*wake) & RingWake::kTimer)) {
      }
      ++ctx_->counters.wakeups;
      timer_armed = false;
      since_turn = 0;
      const auto now = RingClock::now();
      lateness.add(now - timer_due, now);
      learn(now);
      if (uncommitted) {
        // Still held: wait for it. Committed or discarded since: a round reads on from it.
        if (held_at_head()) {
          step = wait_while_held(now);
        } else {
          uncommitted.reset();
          step = Step::Round;
        }
        continue;
      }
      const std::uint64_t pending = unread();
      if (pending == 0) {
        empty_since = now;
        if (!polling || now >= retry_at) {
          // Records have paused: the kernel's wake-up ends the wait for the next one (for a
          // quiet ring, that wait's time-out is the next look).
          idle_look = {};
          step = Step::Wait;
        } else {
          look_when_idle(now, false);
        }
        continue;
      }
      if (round_due(pending, now)) {
        step = Step::Round;
      } else {
        look_after_records(pending, now);
      }
      continue;
    }

    // Step::Wait: for the kernel's wake-up, with a look at the ring within the wait's limit (the
    // runtime's, or a quiet ring's own until they have backed off; a held record's own).
    if (!watch.is_open()) {
      boost::system::error_code error;
      watch.assign(epoll_fd_, error);
      if (error) {
        // The reactor could not take the descriptor (out of memory, or of epoll watches).
        refuse(RingClock::now(), error);
        step = Step::Look;
        continue;
      }
      if (std::exchange(polling, false)) {
        log->info(
            "BPF ring buffer handle: {} waits for its ring buffer again, after {} registrations "
            "of its wait were refused.",
            map_name, std::exchange(refused, 0));
      }
    }
    bool registered = false;
    if (!waiting) {
      // While the record at the consumer position is held, the kernel reports the ring readable,
      // and a wait registered now would end at once for a wake-up already read: it is taken
      // first, so that the wait ends at the next, its commit's.
      if (uncommitted) take_wakeup();
      wake->fired.fetch_and(~RingWake::kKernel, std::memory_order_acq_rel);
      watch.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [wake, arm = ++wake->kernel_arm](const boost::system::error_code& ec) {
                         if (ec == boost::asio::error::operation_aborted ||
                             wake->kernel_arm.load(std::memory_order_acquire) != arm)
                           return;
                         wake->error = ec;
                         wake->fire(RingWake::kKernel);
                       });
      waiting = true;
      registered = true;
    }
    // While confirming, the records are there already: only their wake-up is waited for.
    if (!confirming) {
      const auto now = RingClock::now();
      if (uncommitted) {
        // The held record's next look is the wait's time-out.
      } else if (quiet) {
        if (!timer_armed && !looking) look_when_idle(now, true);
      } else if (!looking) {
        // The runtime's looks are the wait's time-out: the task's own timer is left alone (one
        // armed still, a look's or a held record's, ends the wait as a time-out would).
        want_look(kWaitLimit);
      }
      // Look once more before waiting, with the wait registered and the position the last round
      // stored ordered before the producer's is read: a record committed before is read by a
      // round now, and the producer of one committed after sees the ring read to its end and
      // wakes the wait. A held record committed before its
      // wake-up was taken is read by a round now; one committed after wakes the wait.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (uncommitted && !held_at_head()) {
        uncommitted.reset();
        step = Step::Round;
        continue;
      }
      // A consumer position someone else wrote wakes no reader: a round puts it back (the kernel
      // refuses every reserve while it is past the producer or a ring behind it).
      const bool empty = unread() == 0 && !foreign();
      if (registered) waited_empty = empty;
      if (!empty) {
        step = held_at_head() ? wait_while_held(now) : Step::Round;
        continue;
      }
    }
    const auto waited_from = RingClock::now();
    const unsigned fired = co_await ring_wake_fired(*wake);
    ++ctx_->counters.wakeups;
    since_turn = 0;
    drop_look();
    const auto woke = RingClock::now();
    if (fired & RingWake::kTimer) {
      timer_armed = false;
      // Lateness only of a time-out that fell due while the task waited for it.
      if (timer_due >= waited_from) lateness.add(woke - timer_due, woke);
    }
    if (fired & RingWake::kKernel) {
      waiting = false;
      confirming = false;
      if (const auto error = std::exchange(wake->error, {})) {
        unwatch();
        refuse(woke, error);
        step = Step::Look;
        continue;
      }
      retry_after = poll_interval_;
      if (std::exchange(waited_empty, false) && head() == Head::Ready) {
        // The ring's own wake-up, with records: it wakes its reader.
        ++ctx_->counters.kernel_wakeups;
        woken_from_empty(woke);
        if (std::exchange(quiet, false)) {
          log->info("BPF ring buffer handle: {} is woken by its ring buffer's records again.",
                    map_name);
        }
      }
      step = Step::Round;
      continue;
    }
    // Timed out, or a shared look found the ring holding something. Only a committed record at
    // the consumer position counts: one reserved and not yet committed gets its wake-up when it
    // is. Committed records came without waking the wait, unless their wake-up is still on its
    // way: it has kWakeGrace to come.
    if (!std::exchange(confirming, false)) {
      if (uncommitted) {
        if (held_at_head()) {
          step = wait_while_held(woke);
          continue;
        }
        // Committed or discarded since, and no wake-up for it yet.
        uncommitted.reset();
      }
      if (unread() == 0) continue;
      if (held_at_head()) {
        step = wait_while_held(woke);
        continue;
      }
      if (quiet || head() == Head::Corrupt) {
        step = Step::Round;
        continue;
      }
      confirming = true;
      arm_timer(woke + kWakeGrace);
      continue;
    }
    quiet = true;
    unwatch();
    log->info(
        "BPF ring buffer handle: {} is not woken by its ring buffer's records and looks at it on "
        "a timer instead.",
        map_name);
    step = Step::Round;
  }
}

}  // namespace zelkd::core::blobs::scheduler::bpf
