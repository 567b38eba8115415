#include "daemon/core/blobs/scheduler/bpf/ring_buf.hpp"

#include <fcntl.h>
#include <linux/bpf.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "common/log/logger.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/blobs/scheduler/bpf/dump/dump.hpp"

namespace zelkd::core::blobs::scheduler::bpf {

namespace {

constexpr std::string_view kRingBufTarget =
    "zelkd::core::blobs::scheduler::bpf::resource::task::maps::ring_buf::handle";

// Set when the round is full: stops the consume round after the record that filled it.
constexpr int kBatchFull = -EAGAIN;
// drain_once: the round stopped at a full batch and more records wait in the ring.
constexpr int kMore = 1;

}  // namespace

std::expected<std::unique_ptr<BpfRingBufTaskHandle>, IoError> BpfRingBufTaskHandle::try_new(
    int map_fd, std::shared_ptr<const common::objects::schema::SymTab> sym_tab,
    std::shared_ptr<receiver::BpfReceiverEndpoint> endpoint, RingBufSwitches switches) {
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
  struct ring_buffer* rb =
      ring_buffer__new(fd, &BpfRingBufTaskHandle::c_ring_buf_callback, ctx.get(), nullptr);
  if (rb == nullptr) {
    const int err = errno;
    close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  const int epoll_fd = fcntl(ring_buffer__epoll_fd(rb), F_DUPFD_CLOEXEC, 0);
  if (epoll_fd < 0) {
    const int err = errno;
    ring_buffer__free(rb);
    close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  return std::unique_ptr<BpfRingBufTaskHandle>(
      new BpfRingBufTaskHandle(std::move(ctx), rb, fd, epoll_fd));
}

BpfRingBufTaskHandle::~BpfRingBufTaskHandle() {
  if (epoll_fd_ >= 0) close(epoll_fd_);
  ring_buffer__free(rb_);
  close(fd_);
}

int BpfRingBufTaskHandle::c_ring_buf_callback(void* raw, void* data, std::size_t size) {
  auto& ctx = *static_cast<Ctx*>(raw);
  ++ctx.counters.consumed;
  ctx.largest_record = std::max(ctx.largest_record, size);
  const int result = handle_record(ctx, data, size);
  if (result == 0 && ++ctx.round_records >= kRoundRecords) {
    ctx.round_full = true;
    return kBatchFull;
  }
  return result;
}

int BpfRingBufTaskHandle::handle_record(Ctx& ctx, void* data, std::size_t size) {
  if (!ctx.endpoint->active()) {
    ++ctx.counters.after_stop;
    return 0;
  }
  // Read for each record, after libbpf found it committed, so that no event is stamped earlier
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
  co_await ctx_->endpoint->count_events(std::exchange(ctx_->handled, 0));
}

boost::asio::awaitable<int> BpfRingBufTaskHandle::drain_once() {
  ctx_->round_full = false;
  ctx_->round_records = 0;
  const int n = ring_buffer__consume(rb_);
  if (!ctx_->batch.empty() || ctx_->handled != 0 ||
      ctx_->counters.undecodable != logged_.undecodable ||
      ctx_->counters.after_stop != logged_.after_stop)
    co_await publish_batch();
  if (n == kBatchFull && ctx_->round_full) co_return kMore;
  co_return n > 0 ? 0 : n;
}

common::sync::Duration BpfRingBufTaskHandle::window_after(const Pace& pace) {
  using Seconds = std::chrono::duration<double>;
  const bool unmeasured = pace.bytes == 0 || pace.elapsed <= common::sync::Duration::zero();
  // The first round after an idle ring, or more than a quarter of the ring since it was last read
  // to its end: the rate is unknown, or up beyond what the window was made for, so the kernel's
  // wake-up ends the next wait.
  if (!pace.polling && (pace.idle || unmeasured || pace.bytes > pace.ring_size / 4)) return {};
  // Long enough for an eighth of the ring at the rate seen, so that twice the rate still leaves
  // three quarters of the ring free when the window ends.
  double seconds = unmeasured ? 0.0
                              : std::min(Seconds(pace.longest).count(),
                                         Seconds(pace.elapsed).count() *
                                             (static_cast<double>(pace.ring_size) / 8) /
                                             static_cast<double>(pace.bytes));
  if (pace.polling) {
    return std::max(kMinWindow,
                    std::chrono::duration_cast<common::sync::Duration>(Seconds(seconds)));
  }
  // And no longer than half the ring takes to fill at the highest rate, whatever rate was seen.
  const std::size_t record = (pace.record_bytes + BPF_RINGBUF_HDR_SZ + 7) / 8 * 8;
  seconds = std::min(seconds, static_cast<double>(pace.ring_size) / 2 /
                                  (static_cast<double>(record) * pace.max_rate));
  const auto window = std::chrono::duration_cast<common::sync::Duration>(Seconds(seconds));
  return window >= kMinWindow ? window : common::sync::Duration::zero();
}

boost::asio::awaitable<void> BpfRingBufTaskHandle::run() {
  auto executor = co_await boost::asio::this_coro::executor;
  if (draining_.exchange(true)) {
    common::log::get(kRingBufTarget)
        ->warn("BPF ring buffer handle: {} is already being drained.",
               ctx_->endpoint->info().map_name);
    co_return;
  }
  // libbpf's epoll file, in the reactor only while the task waits for the ring: the kernel wakes
  // the ring's readers for the first record after a round has read it to its end, and while the
  // task gathers records for its next round that wake-up would only wake a runtime thread for
  // nothing, once per round.
  boost::asio::posix::stream_descriptor watch(executor);
  // The descriptor stays the handle's: leaving only takes it out of the reactor, so that a later
  // run() can watch it again.
  struct Deregister {
    boost::asio::posix::stream_descriptor& watch;
    std::atomic<bool>& draining;
    ~Deregister() {
      if (watch.is_open()) watch.release();
      draining = false;
    }
  } deregister{watch, draining_};
  struct Wake {
    common::sync::Notify notify;
    boost::system::error_code error;  // set before the notify when the wait itself failed
  };
  std::shared_ptr<Wake> wake;  // one per registered wait
  // Looked up once: the loop runs once per consume round.
  const auto log =
      common::log::get("zelkd::core::blobs::scheduler::bpf::resource::task::maps::ring_buf");
  const auto& map_name = ctx_->endpoint->info().map_name;
  // A registered wait whose wake-up has not been taken yet.
  bool armed = false;
  // No rate to go by: the ring was found empty after a window (or has not been read yet), so the
  // records that wake the task may be the start of a burst of any rate.
  bool idle = true;
  // To wait before the next round, and the last window waited (none after a wake-up).
  common::sync::Duration window{};
  common::sync::Duration last_window{};
  // The wait could not be registered, or failed: the ring is looked at after windows instead, and
  // the wait is tried again when the ring is found empty and its retry is due.
  bool polling = false;
  // The window after a look that found the ring empty while polling (or a refused wait): twice
  // the last, up to the poll interval, so that a producer's pause does not leave the ring unread
  // for a whole interval once it goes on.
  const auto look_later = [&] {
    return last_window = std::min(poll_interval_, std::max(2 * last_window, kMinWindow));
  };
  // A registration the reactor refused keeps the state it made for the descriptor until the
  // reactor ends, so a refusal that lasts must not be retried every poll interval: the retries
  // come further apart, each twice the last up to kRetryLimit, until one succeeds.
  std::uint64_t refused = 0;
  common::sync::Duration retry_after = poll_interval_;
  auto retry_at = std::chrono::steady_clock::time_point::min();
  // The wait was refused, or failed: poll, and wait again only once the retry is due. The
  // interval goes back to its start only once a wait has ended with the ring's wake-up.
  const auto refuse = [&](std::chrono::steady_clock::time_point at,
                          const boost::system::error_code& error) {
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
    return look_later();
  };
  // When a round last read the ring to its end, and the bytes taken off it since.
  auto caught_up = std::chrono::steady_clock::now();
  std::uint64_t arrived = 0;
  // Records read since the task last gave the executor a turn. A wait whose wake-up had already
  // come, and a publish with room, do not suspend: rounds paced by the kernel's wake-up could
  // follow one another without a turn for the other tasks.
  std::uint64_t since_turn = 0;
  for (;;) {
    // The kernel wakes the reader for the first record after it caught up, not for each. While
    // records keep coming, the task reads the ring once per window instead of being woken for
    // them: the records of a window share one round, and the whole path behind (bus, link, socket
    // write) runs once for them.
    const bool windowed = window > common::sync::Duration::zero();
    if (windowed) {
      co_await common::sync::sleep(std::exchange(window, {}));
      since_turn = 0;
    }
    const std::uint64_t before = ctx_->counters.consumed;
    const unsigned long from = ring__consumer_pos(ring_);
    const int n = co_await drain_once();
    arrived += ring__consumer_pos(ring_) - from;
    const std::uint64_t read = ctx_->counters.consumed - before;
    log->debug("BPF ring buffer task handle: {} read {} frames while polling its ring buffer.",
               map_name, read);
    if (n < 0 && n != -EINVAL) {
      log->warn(
          "BPF ring buffer handle: {} failed to poll its ring buffer. Received error: "
          "Failed to poll ring buffer. Received error: {}",
          map_name, n);
    }
    since_turn += read;
    if (n == kMore || n == -EINVAL || since_turn >= kRoundRecords) {
      // More is waiting (a full round, or a bad record that ended the round), or rounds came one
      // after another: go on once the tasks that are ready (the bus's forwarders) have had their
      // turn. An abort that comes meanwhile ends the task at the next co_await, before anything
      // more is taken off the ring.
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      since_turn = 0;
      if (n == kMore || n == -EINVAL) continue;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now - std::exchange(caught_up, now);
    if (const std::uint64_t bytes = std::exchange(arrived, 0); bytes != 0) {
      // Read to its end, and records came. The first round after the ring was idle has no rate
      // to size a window by: the kernel's wake-up paces the next one, whose rate then decides.
      // A window grows to at most twice the last (the first one to half the longest), so that a
      // rate measured low while the producer paused does not leave the ring unread for long once
      // it goes on. While polling there is no wake-up to wait for, and the look that found these
      // records came a window or a poll interval after the last: its rate sizes the next window.
      const auto next =
          window_after({.ring_size = ring_size_,
                        .record_bytes = ctx_->largest_record,
                        .max_rate = max_rate_,
                        .bytes = bytes,
                        .elapsed = elapsed,
                        .longest = std::min(gather_, last_window > common::sync::Duration::zero()
                                                         ? 2 * last_window
                                                         : gather_ / 2),
                        .idle = idle,
                        .polling = polling});
      idle = false;
      if (next > common::sync::Duration::zero()) {
        // Look again after the window, with the ring out of the reactor.
        if (armed) {
          watch.release();
          armed = false;
        }
        window = last_window = next;
        continue;
      }
      last_window = {};
    } else if (windowed) {
      idle = true;
    }
    if (!armed) {
      if (polling && now < retry_at) {
        window = look_later();
        continue;
      }
      // Register the wait, then look once more before waiting, so that a record committed before
      // the registration is read by that round and one committed after it wakes the wait.
      // A wait given up above may still have left its wake-up in the Wake it had.
      wake = std::make_shared<Wake>();
      boost::system::error_code error;
      watch.assign(epoll_fd_, error);
      if (error) {
        // The reactor could not take the descriptor (out of memory, or of epoll watches).
        window = refuse(now, error);
        continue;
      }
      watch.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [wake](const boost::system::error_code& ec) {
                         if (ec != boost::asio::error::operation_aborted) wake->error = ec;
                         wake->notify.notify_one();
                       });
      armed = true;
      if (std::exchange(polling, false)) {
        log->info(
            "BPF ring buffer handle: {} waits for its ring buffer again, after {} registrations "
            "of its wait were refused.",
            map_name, std::exchange(refused, 0));
      }
      continue;
    }
    // Read to its end with the wait registered: wait for it (or take the wake-up it has already
    // left), then read the ring at once.
    co_await wake->notify.notified();
    watch.release();
    armed = false;
    const auto woke = std::chrono::steady_clock::now();
    if (wake->error) {
      window = refuse(woke, wake->error);
      continue;
    }
    retry_after = poll_interval_;
    if (woke - caught_up > gather_) {
      // The wait began when the last round read the ring to its end, longer ago than any window:
      // the ring was idle, and the rate of the records before it says nothing of those that woke
      // the task. They are read at once, and the rate is measured from here.
      idle = true;
      caught_up = woke;
    }
  }
}

}  // namespace zelkd::core::blobs::scheduler::bpf
