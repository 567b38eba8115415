#pragma once
// The ring-buffer benchmarks' source: by default the BPF ring buffer (64 MiB) of bench/ringbuf's
// program, which fills it with 320-byte `struct event` records until it is full, one
// BPF_PROG_TEST_RUN per `fill`; or another object of the same shape (a ring `events`, a program
// `produce`, the counters `produced` and `dropped`), with the ring's size set before it is loaded;
// the burst program (tests/bpf/ring_burst.bpf.c, ZELK_BENCH_RING_BURST_BPF) also has
// `produce_quiet`, which submits without waking the ring's reader. Beside it, the symbol table
// that decodes those records, the daemon's own path from the ring to the bus (a receiver for the
// BLOB "bench" and the ring's task handle), a bus that only counts what reaches it, and a bare
// libbpf consumer to measure the daemon's path against. Needs
// root; a set-up that fails ends the process with a line on standard error, as a benchmark has no
// other way out.
//
//   auto ring = zelk_bench::BenchRing::open("ringbuf");
//   zelk_bench::RingToBus path(ring, bus);
//   const std::uint64_t n = ring.fill();
//   auto drain = common::sync::spawn(executor, path.handle().run());

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/core/blobs/scheduler/bpf/bind/bind.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/message_bus_events.hpp"
#include "daemon/core/blobs/scheduler/bpf/ring_buf.hpp"
#include "daemon/core/message_bus/message_bus.hpp"

#ifndef ZELK_BENCH_RING_BPF
#error "link the benchmark with zelk_bench_ring, which names the ring's BPF object"
#endif

namespace zelk_bench {

class BenchRing {
 public:
  // `who` names the benchmark in the failure lines. `record` is the BTF struct of one record;
  // `ring_bytes`, when not 0, the ring's size.
  static BenchRing open(const char* who, const char* object = ZELK_BENCH_RING_BPF,
                        const char* record = "event", std::uint32_t ring_bytes = 0) {
    namespace bpfns = zelkd::core::blobs::scheduler::bpf;
    if (geteuid() != 0) die(who, "needs root to load BPF programs");
    BenchRing ring;
    ring.obj_ = bpf_object__open_file(object, nullptr);
    if (ring.obj_ != nullptr && ring_bytes != 0 &&
        bpf_map__set_max_entries(bpf_object__find_map_by_name(ring.obj_, "events"), ring_bytes) !=
            0)
      die(who, "cannot size the ring");
    if (ring.obj_ == nullptr || bpf_object__load(ring.obj_) != 0)
      die(who, std::string("cannot load ") + object);
    ring.map_fd_ = bpf_map__fd(bpf_object__find_map_by_name(ring.obj_, "events"));
    ring.prog_fd_ = bpf_program__fd(bpf_object__find_program_by_name(ring.obj_, "produce"));
    if (const auto* quiet = bpf_object__find_program_by_name(ring.obj_, "produce_quiet"))
      ring.quiet_fd_ = bpf_program__fd(quiet);
    struct bpf_map* m = nullptr;
    bpf_object__for_each_map(m, ring.obj_) {
      if (std::string(bpf_map__name(m)).ends_with(".bss")) ring.bss_fd_ = bpf_map__fd(m);
    }
    if (ring.map_fd_ < 0 || ring.prog_fd_ < 0 || ring.bss_fd_ < 0)
      die(who, "the ring's object lacks its map, program or counters");
    common::objects::blob::Binding binding{
        "events", common::objects::blob::BindingKind::RingBuf,
        toml::parse(std::string("btf_struct = '") + record + "'")};
    auto tab = bpfns::bind::ring_buf_sym_tab(bpf_object__btf(ring.obj_), "events", binding);
    if (!tab) die(who, "bind: " + tab.error().display());
    ring.sym_tab_ = std::make_shared<const common::objects::schema::SymTab>(std::move(*tab));
    return ring;
  }

  BenchRing(BenchRing&& other) noexcept { *this = std::move(other); }
  BenchRing& operator=(BenchRing&& other) noexcept {
    std::swap(obj_, other.obj_);
    map_fd_ = other.map_fd_;
    prog_fd_ = other.prog_fd_;
    quiet_fd_ = other.quiet_fd_;
    bss_fd_ = other.bss_fd_;
    sym_tab_ = std::move(other.sym_tab_);
    return *this;
  }
  ~BenchRing() {
    if (obj_ != nullptr) bpf_object__close(obj_);
  }

  int map_fd() const { return map_fd_; }
  const std::shared_ptr<const common::objects::schema::SymTab>& sym_tab() const { return sym_tab_; }

  // Records the program has written so far, and those the full ring refused at reserve time.
  std::uint64_t produced() const { return counters().first; }
  std::uint64_t dropped() const { return counters().second; }
  // Runs the program once: it writes records until the ring is full. Answers how many it wrote.
  std::uint64_t fill() const {
    const auto before = produced();
    produce(0);
    return produced() - before;
  }
  // Runs the program once with `count` as its context's first word: how many records a program
  // that reads it writes. Not `waking`: the object's `produce_quiet`.
  void produce(std::uint32_t count, bool waking = true) const {
    if (!waking && quiet_fd_ < 0) die("ring", "the ring's object has no produce_quiet");
    LIBBPF_OPTS(bpf_test_run_opts, opts, .ctx_in = &count, .ctx_size_in = sizeof count);
    if (bpf_prog_test_run_opts(waking ? prog_fd_ : quiet_fd_, &opts) != 0) {
      std::perror("BPF_PROG_TEST_RUN");
      std::exit(1);
    }
  }

  [[noreturn]] static void die(const char* who, const std::string& why) {
    std::fprintf(stderr, "%s bench: %s\n", who, why.c_str());
    std::exit(1);
  }

 private:
  BenchRing() = default;

  std::pair<std::uint64_t, std::uint64_t> counters() const {
    std::uint64_t v[2] = {0, 0};
    const std::uint32_t key = 0;
    bpf_map_lookup_elem(bss_fd_, &key, v);
    return {v[0], v[1]};
  }

  struct bpf_object* obj_ = nullptr;
  int map_fd_ = -1;
  int prog_fd_ = -1;
  int quiet_fd_ = -1;
  int bss_fd_ = -1;
  std::shared_ptr<const common::objects::schema::SymTab> sym_tab_;
};

// The daemon's side of the ring: records decoded and published on `bus` as the events of endpoint
// 1 of the BLOB "bench".
class RingToBus {
 public:
  RingToBus(const BenchRing& ring, std::shared_ptr<zelkd::core::message_bus::MessageBus> bus,
            const char* who) {
    namespace bpfns = zelkd::core::blobs::scheduler::bpf;
    auto blob = std::make_shared<bpfns::LockedBlob>(common::objects::blob::Blob{});
    blob->blob.id = "bench";
    receiver_ = std::make_unique<bpfns::receiver::BpfReceiver>(
        blob, std::make_shared<bpfns::receiver::MessageBusEvents>(std::move(bus)));
    receiver_->start();
    endpoint_ = receiver_->new_endpoint("bench", "events", 1, 1 << 20);
    auto handle =
        bpfns::BpfRingBufTaskHandle::try_new(ring.map_fd(), ring.sym_tab(), endpoint_, {});
    if (!handle) BenchRing::die(who, "ring buffer: " + handle.error().display());
    handle_ = std::move(*handle);
  }
  ~RingToBus() { receiver_->stop(); }

  zelkd::core::blobs::scheduler::bpf::BpfRingBufTaskHandle& handle() { return *handle_; }
  const std::shared_ptr<zelkd::core::blobs::scheduler::bpf::receiver::BpfReceiverEndpoint>&
  endpoint() const {
    return endpoint_;
  }

 private:
  std::unique_ptr<zelkd::core::blobs::scheduler::bpf::receiver::BpfReceiver> receiver_;
  std::shared_ptr<zelkd::core::blobs::scheduler::bpf::receiver::BpfReceiverEndpoint> endpoint_;
  std::unique_ptr<zelkd::core::blobs::scheduler::bpf::BpfRingBufTaskHandle> handle_;
};

// A bare libbpf consumer of a ring, in a thread of its own: ring_buffer__poll with a time-out, a
// consume after each poll that timed out (so that records written without a wake-up are read all
// the same), a counter in the callback. It counts its polls too: the times it was woken.
class BareRingConsumer {
 public:
  BareRingConsumer(int map_fd, int timeout_ms) {
    rb_ = ring_buffer__new(map_fd, &BareRingConsumer::on_record, &records_, nullptr);
    if (rb_ == nullptr) BenchRing::die("ring", "bare consumer: no ring");
    thread_ = std::thread([this, timeout_ms] {
      while (!stop_.load(std::memory_order_relaxed)) {
        if (ring_buffer__poll(rb_, timeout_ms) == 0) ring_buffer__consume(rb_);
        polls_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  BareRingConsumer(const BareRingConsumer&) = delete;
  BareRingConsumer& operator=(const BareRingConsumer&) = delete;
  ~BareRingConsumer() {
    stop_ = true;
    thread_.join();
    ring_buffer__free(rb_);
  }

  std::uint64_t records() const { return records_.load(std::memory_order_relaxed); }
  std::uint64_t wakeups() const { return polls_.load(std::memory_order_relaxed); }

 private:
  static int on_record(void* ctx, void*, std::size_t) {
    static_cast<std::atomic<std::uint64_t>*>(ctx)->fetch_add(1, std::memory_order_relaxed);
    return 0;
  }

  struct ring_buffer* rb_ = nullptr;
  std::atomic<std::uint64_t> records_{0};
  std::atomic<std::uint64_t> polls_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits until `got()` reaches `want`, or nothing more came for 3 s: whether it did.
template <typename Got>
bool all_read(std::uint64_t want, Got got) {
  std::uint64_t last = got();
  auto since = std::chrono::steady_clock::now();
  while (last < want && std::chrono::steady_clock::now() - since < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (const std::uint64_t now = got(); now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
    }
  }
  return last == want;
}

// A message bus on `rt` (its router and a task manager of its own) whose one subscriber counts
// the map events routed to it.
class CountingBus {
 public:
  explicit CountingBus(common::sync::Runtime& rt)
      : rt_(rt),
        manager_(rt.executor(), std::chrono::seconds(5)),
        bus_(std::make_shared<zelkd::core::message_bus::MessageBus>(rt.executor(),
                                                                    manager_.handle(), 4096)) {
    rt.block_on(bus_->attach_subscriber(counter_));
    common::sync::spawn(rt.executor(),
                        zelkd::core::message_bus::spawn_message_bus(manager_.handle(), bus_));
  }
  CountingBus(const CountingBus&) = delete;
  CountingBus& operator=(const CountingBus&) = delete;
  ~CountingBus() {
    bus_.reset();
    (void)rt_.block_on(manager_.wait());
  }

  const std::shared_ptr<zelkd::core::message_bus::MessageBus>& bus() const { return bus_; }
  std::uint64_t count() const { return counter_->count(); }

 private:
  class Counter : public zelkd::core::message_bus::MessageBusSubscriber {
   public:
    std::size_t queue_size() const override { return std::size_t{1} << 20; }
    std::string subscriber_id() const override { return "bench_ring_counter"; }
    std::vector<zelkd::core::message_bus::MessageKind> message_kinds() const override {
      return {zelkd::core::message_bus::MessageKind::BpfReceiverEndpointEvent};
    }
    boost::asio::awaitable<zelkd::core::message_bus::MessageBusAck> handle_message(
        zelkd::core::message_bus::Message) override {
      count_.fetch_add(1, std::memory_order_relaxed);
      co_return zelkd::core::message_bus::MessageBusAck::Ok;
    }
    std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

   private:
    std::atomic<std::uint64_t> count_{0};
  };

  common::sync::Runtime& rt_;
  common::sync::TaskManager manager_;
  std::shared_ptr<zelkd::core::message_bus::MessageBus> bus_;
  std::shared_ptr<Counter> counter_ = std::make_shared<Counter>();
};

}  // namespace zelk_bench
