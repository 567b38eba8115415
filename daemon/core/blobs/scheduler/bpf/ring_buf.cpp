#include "daemon/core/blobs/scheduler/bpf/ring_buf.hpp"

#include <fcntl.h>
#include <unistd.h>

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

// Set when the batch is full: stops the consume round after the record that filled it.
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
  if (!ctx.endpoint->active()) {
    ++ctx.counters.after_stop;
    return 0;
  }
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(data), size);
  if (ctx.switches.dump_hex) dump::hex(bytes);
  if (ctx.encoder) {
    if (auto encoded = ctx.encoder->encode(bytes, ctx.round_time)) {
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
  auto event = ctx.endpoint->make_event(std::move(*obj), ctx.round_time);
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
    batch_full = true;
    return kBatchFull;
  }
  return 0;
}

boost::asio::awaitable<void> BpfRingBufTaskHandle::publish_batch() {
  auto batch = std::move(ctx_->batch);
  ctx_->batch.clear();
  ctx_->batch.reserve(kBatch);
  std::string failure;
  if (const std::size_t events = batch.size(); events != 0) {
    auto sent = co_await ctx_->endpoint->publisher().publish_round(std::move(batch));
    ctx_->counters.published += sent.published;
    ctx_->counters.unpublished += events - sent.published;
    if (!sent.failure.empty())
      failure = "Failed to publish a BPF receiver event to the message bus: " + sent.failure;
  }
  const std::uint64_t handled = std::exchange(ctx_->handled, 0);
  co_await ctx_->endpoint->count_events(handled);
  const auto& c = ctx_->counters;
  const std::uint64_t dropped = c.undecodable + c.unpublished + c.after_stop;
  const std::uint64_t before = logged_.undecodable + logged_.unpublished + logged_.after_stop;
  if (dropped != before) {
    if (!failure.empty()) ctx_->endpoint->log_failure(failure);
    common::log::get(kRingBufTarget)
        ->warn(
            "Ring buffer of map: {} on BLOB: {} dropped {} records so far ({} undecodable, {} not "
            "published, {} after the receiver stopped).",
            ctx_->endpoint->info().map_name, ctx_->endpoint->info().blob_id, dropped, c.undecodable,
            c.unpublished, c.after_stop);
    logged_ = c;
  }
}

boost::asio::awaitable<int> BpfRingBufTaskHandle::drain_once() {
  ctx_->batch_full = false;
  ctx_->round_time = std::chrono::system_clock::now();
  const int n = ring_buffer__consume(rb_);
  if (!ctx_->batch.empty() || ctx_->handled != 0 ||
      ctx_->counters.undecodable != logged_.undecodable ||
      ctx_->counters.after_stop != logged_.after_stop)
    co_await publish_batch();
  if (n == kBatchFull && ctx_->batch_full) co_return kMore;
  co_return n > 0 ? 0 : n;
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
  };
  std::shared_ptr<Wake> wake;  // one per registered wait
  // Looked up once: the loop runs once per consume round.
  const auto log =
      common::log::get("zelkd::core::blobs::scheduler::bpf::resource::task::maps::ring_buf");
  // A registered wait whose wake-up has not been taken yet.
  bool armed = false;
  // Whether to wait a gathering window before the next round.
  bool gather = false;
  for (;;) {
    // The kernel wakes the reader for the first record after it caught up, not for each. While
    // records keep coming, the task reads the ring once per window instead of being woken for
    // them: the records of a window share one round, and the whole path behind (bus, link, socket
    // write) runs once for them. The window also follows a wake-up from an empty ring, so that
    // records close together share that round too.
    if (gather && gather_ > common::sync::Duration::zero()) co_await common::sync::sleep(gather_);
    gather = false;
    const std::uint64_t before = ctx_->counters.consumed;
    const int n = co_await drain_once();
    const std::uint64_t read = ctx_->counters.consumed - before;
    log->debug("BPF ring buffer task handle: {} read {} frames while polling its ring buffer.",
               ctx_->endpoint->info().map_name, read);
    if (n < 0 && n != -EINVAL) {
      log->warn(
          "BPF ring buffer handle: {} failed to poll its ring buffer. Received error: "
          "Failed to poll ring buffer. Received error: {}",
          ctx_->endpoint->info().map_name, n);
    }
    if (n == kMore || n == -EINVAL) {
      // More is waiting (a full batch, or a bad record that ended the round): go round again once
      // the tasks that are ready (the bus's forwarders) have had their turn.
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      continue;
    }
    if (read != 0) {
      // Read to its end, but records are coming: look again after a window, with the ring out of
      // the reactor.
      if (armed) {
        watch.release();
        armed = false;
      }
      gather = true;
      continue;
    }
    if (!armed) {
      // The ring is empty: register the wait, then look once more before waiting, so that a record
      // committed before the registration is read by that round and one committed after it wakes
      // the wait.
      // A wait given up above may still have left its wake-up in the Notify it had.
      wake = std::make_shared<Wake>();
      watch.assign(epoll_fd_);
      watch.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                       [wake](const boost::system::error_code&) { wake->notify.notify_one(); });
      armed = true;
      continue;
    }
    // Empty with the wait registered: wait for it (or take the wake-up it has already left).
    co_await wake->notify.notified();
    watch.release();
    armed = false;
    gather = true;
  }
}

}  // namespace zelkd::core::blobs::scheduler::bpf
