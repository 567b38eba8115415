// The headline figure: records per second on one core from a BPF ring buffer through decoding and
// encoding into the full ZelkMapEvent (Struct payload, timestamp; written straight from the
// record, as the daemon does for records with an object form) to an event taken off the message
// bus, beside libbpf's own ring_buffer__consume with a no-op callback over an equally filled ring,
// each the best of three rounds. The ring is filled first (a syscall program run
// through BPF_PROG_TEST_RUN), then drained, so the figure is the consumer's rate. Then a producer
// overruns the ring for 10 s while the consumer runs, and the peak RSS is reported. Needs root.
// One summary line on stdout.

#include <bpf/libbpf.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ring.hpp"
#include "common/log/logger.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/timer.hpp"

namespace {

using boost::asio::awaitable;
using namespace zelkd::core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bpfns = zelkd::core::blobs::scheduler::bpf;

constexpr int kRounds = 3;
constexpr auto kOverrun = 10s;

class Counter : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return std::size_t{1} << 24; }
  std::string subscriber_id() const override { return "bench_counter"; }
  std::vector<message_bus::MessageKind> message_kinds() const override {
    return {message_bus::MessageKind::BpfReceiverEndpointEvent};
  }
  awaitable<message_bus::MessageBusAck> handle_message(message_bus::Message message) override {
    auto envelope = message.take_envelope();
    if (envelope && envelope->contents_case() == messages::v1::MessageEnvelope::kZelkMapEvent)
      ++valid_;
    if (++count_ == expected_) done_.notify_one();
    co_return message_bus::MessageBusAck::Ok;
  }
  void expect(std::uint64_t n) {
    count_ = 0;
    valid_ = 0;
    expected_ = n;
  }
  awaitable<void> wait_done() { co_await done_.notified(); }
  std::uint64_t count() const { return count_; }
  std::uint64_t valid() const { return valid_; }

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> valid_{0};
  std::uint64_t expected_ = 0;
  common::sync::Notify done_;
};

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = 0;
      in >> v;
      return v;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

int noop(void*, void*, std::size_t) { return 0; }

}  // namespace

int main() {
  common::log::init(spdlog::level::warn);
  const auto b = zelk_bench::BenchRing::open("ringbuf");
  const auto& sym_tab = b.sym_tab();

  // One worker thread: the whole path (consume, decode, bus forwarders and routing, subscriber)
  // shares one core.
  common::sync::Runtime rt(
      common::sync::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  common::sync::TaskManager manager(rt.executor(), 5s);
  auto bus = std::make_shared<message_bus::MessageBus>(rt.executor(), manager.handle(), 4096);
  auto counter = std::make_shared<Counter>();
  rt.block_on(bus->attach_subscriber(counter));
  common::sync::spawn(rt.executor(), message_bus::spawn_message_bus(manager.handle(), bus));

  auto path = std::make_unique<zelk_bench::RingToBus>(b, bus, "ringbuf");
  auto& h = path->handle();
  const auto& endpoint = path->endpoint();

  // End to end.
  double best = 0;  // rec/s of the best round: the machine's other work only ever slows one down
  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t n = b.fill();
    counter->expect(n);
    const auto t0 = Clock::now();
    auto drain = common::sync::spawn(rt.executor(), h.run());
    rt.block_on(counter->wait_done());
    const auto t1 = Clock::now();
    drain.abort();
    rt.block_on([](auto& d) -> awaitable<void> { (void)co_await d.join(); }(drain));
    if (counter->valid() != n) {
      std::fprintf(stderr, "round %d: %llu of %llu events were map events\n", round,
                   static_cast<unsigned long long>(counter->valid()),
                   static_cast<unsigned long long>(n));
      return 1;
    }
    best = std::max(best, static_cast<double>(n) / std::chrono::duration<double>(t1 - t0).count());
    std::fprintf(stderr, "round %d: %llu records in %.3f s\n", round,
                 static_cast<unsigned long long>(n),
                 std::chrono::duration<double>(t1 - t0).count());
  }
  const double rate = best;
  const auto& c = h.counters();
  std::fprintf(stderr, "consumed %llu, published %llu, dropped in the daemon %llu\n",
               static_cast<unsigned long long>(c.consumed),
               static_cast<unsigned long long>(c.published),
               static_cast<unsigned long long>(c.undecodable + c.unpublished + c.after_stop));

  // Raw consume over an equally filled ring.
  struct ring_buffer* raw = ring_buffer__new(b.map_fd(), noop, nullptr, nullptr);
  double raw_best = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::uint64_t n = b.fill();
    std::uint64_t got = 0;
    const auto t0 = Clock::now();
    while (got < n) got += static_cast<std::uint64_t>(std::max(0, ring_buffer__consume(raw)));
    raw_best = std::max(raw_best, static_cast<double>(got) /
                                      std::chrono::duration<double>(Clock::now() - t0).count());
  }
  ring_buffer__free(raw);
  const double raw_rate = raw_best;

  // Where a record's time goes along the general way (the dynamic object, then a Struct), the one
  // the dumps and records without a direct encoding take, on records captured from the ring; the
  // end-to-end figure above takes the direct encoding instead, so the line's last share (end to
  // end less these stages) is not what the bus and the rest cost.
  {
    std::vector<std::vector<std::uint8_t>> recs;
    b.fill();
    struct Capture {
      std::vector<std::vector<std::uint8_t>>* out;
    } cap{&recs};
    struct ring_buffer* rb = ring_buffer__new(
        b.map_fd(),
        [](void* ctx, void* data, std::size_t size) -> int {
          auto* out = static_cast<Capture*>(ctx)->out;
          if (out->size() < 100000) {
            const auto* p = static_cast<const std::uint8_t*>(data);
            out->emplace_back(p, p + size);
          }
          return 0;
        },
        &cap, nullptr);
    while (ring_buffer__consume(rb) > 0) {
    }
    ring_buffer__free(rb);
    auto plan = bpfns::dyn_obj::DynObjPlan::prepare(*sym_tab);
    auto stage = [&](int upto) {
      const auto t0 = Clock::now();
      for (const auto& r : recs) {
        common::objects::schema::DataFrame frame(r.data(), r.size());
        auto d = sym_tab->flatten_to_index_map(frame);
        if (upto == 0) continue;
        auto obj = plan->build(*d);
        if (upto == 1) continue;
        if (upto == 2) {
          // The Struct alone, on an event's arena as the real path builds it.
          common::protocol::MessageEnvelopeBuilder builder;
          auto& ev = builder.emplace<messages::v1::ZelkMapEvent>();
          (void)bpfns::dyn_obj::fill_protobuf_struct(std::move(obj), *ev.mutable_dyn_obj());
          continue;
        }
        auto ev = endpoint->make_event(std::move(obj), std::chrono::system_clock::now());
      }
      return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
             static_cast<double>(recs.size());
    };
    // The least of a few passes: the machine's other work only ever adds time.
    const auto least = [&](int upto) {
      double best = stage(upto);
      for (int i = 0; i < 4; ++i) best = std::min(best, stage(upto));
      return best;
    };
    const double decode = least(0);
    const double object = least(1);
    const double st = least(2);
    const double event = least(3);
    const double total = 1e9 / rate;
    std::fprintf(stderr,
                 "per record, end to end %.0f ns: decode %.0f, dynamic object %.0f, Struct %.0f, "
                 "rest of the event (ids, timestamp, envelope) %.0f, bus, consume and freeing "
                 "the rest %.0f\n",
                 total, decode, object - decode, st - object, event - st, total - event);
  }

  // Overrun: a producer keeps the ring full for a while; memory must stay flat.
  std::atomic<bool> stop{false};
  counter->expect(0);
  auto drain = common::sync::spawn(rt.executor(), h.run());
  std::thread producer([&] {
    while (!stop.load()) b.fill();
  });
  const long rss_start = rss_kib();
  long peak = rss_start;
  const auto until = Clock::now() + kOverrun;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rss_kib());
  }
  stop = true;
  producer.join();
  drain.abort();
  rt.block_on([](auto& d) -> awaitable<void> { (void)co_await d.join(); }(drain));
  std::fprintf(stderr,
               "overrun: %llu events through the bus in %lld s (consumed so far %llu, published "
               "%llu); rss %ld KiB at start\n",
               static_cast<unsigned long long>(counter->count()),
               static_cast<long long>(kOverrun.count()),
               static_cast<unsigned long long>(h.counters().consumed),
               static_cast<unsigned long long>(h.counters().published), rss_start);

  path.reset();
  bus.reset();
  (void)rt.block_on(manager.wait());
  std::printf(
      "ringbuf: %.0f rec/s decoded and published; raw consume %.0f rec/s; ratio %.1f; peak rss "
      "%ld KiB while overrun\n",
      rate, raw_rate, raw_rate / rate, peak);
  return 0;
}
