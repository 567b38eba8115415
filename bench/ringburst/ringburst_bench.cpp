// Bursts into small rings. The burst program (tests/bpf/ring_burst.bpf.c) is loaded with a 16 KiB
// and with a 256 KiB ring of 64-byte records (72 bytes each in the ring) and made to write bursts
// of 1,000 to 20,000 records, paced at a steady rate within a burst (one that fills the ring
// within a 12 ms window), with idle gaps between bursts and a lone record amid each gap: the task
// reads it and waits again, so that the next burst wakes a task whose last round is a gap ago. The
// records the full ring refuses at reserve time (the program's drop counter) are counted with the
// daemon's ring task reading the ring (its handle and receiver, the message bus and a counting
// subscriber, on a runtime of two threads) and with a bare libbpf consumer woken by epoll
// (ring_buffer__poll in a thread of its own, a counter in the callback), on the same object and
// the same bursts, in pairs of runs, one of each, the pair's first taking turns, so that the
// machine's other work falls on both alike. The verdict is on the totals over all runs. Needs
// root. One summary line on stdout:
//   ringburst: 16 KiB ring at R/s: daemon dropped D of N records, bare consumer B, difference
//   D-B; 256 KiB ring at R2/s: ... (totals of P runs of each, bursts of 1000 to 20000 records,
//   G ms apart with a lone record amid each gap)
// N is the records written under each consumer over its runs. Fails when, for either ring, the
// daemon drops more than the bare consumer plus 0.1 % of N, or when a record that the ring took
// does not reach its consumer.

#include <bpf/libbpf.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/ring.hpp"
#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"

namespace {

using boost::asio::awaitable;
using namespace zelkd::core;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kBursts[] = {1000, 5000, 20000, 1000, 5000, 20000, 1000, 5000, 20000};
// The rings, and the rate of records within a burst for each: one that fills the small ring (227
// records) in about 9 ms and the larger one (3,640) in about 10 ms, both inside a 12 ms window.
struct RingCase {
  std::uint32_t kib;
  double rate;  // records a second
};
constexpr RingCase kRings[] = {{16, 25'000}, {256, 350'000}};
constexpr auto kStep = 500us;  // records of this much time are written by one run of the program
constexpr auto kGap = 50ms;    // after each burst, with a lone record halfway
constexpr int kRuns = 5;       // pairs of runs on each ring

class Counter : public message_bus::MessageBusSubscriber {
 public:
  std::size_t queue_size() const override { return std::size_t{1} << 20; }
  std::string subscriber_id() const override { return "ringburst_counter"; }
  std::vector<message_bus::MessageKind> message_kinds() const override {
    return {message_bus::MessageKind::BpfReceiverEndpointEvent};
  }
  awaitable<message_bus::MessageBusAck> handle_message(message_bus::Message) override {
    count_.fetch_add(1, std::memory_order_relaxed);
    co_return message_bus::MessageBusAck::Ok;
  }
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// Writes the bursts, each paced at `rate`, with kGap of idle ring after each and a lone record
// halfway through the gap. The producer sleeps between steps of kStep, so that it leaves the
// machine's CPUs to the consumers. Answers the records written.
std::uint64_t write_bursts(const zelk_bench::BenchRing& ring, double rate) {
  const auto per_step =
      static_cast<std::uint32_t>(rate * std::chrono::duration<double>(kStep).count());
  std::uint64_t total = 0;
  for (const std::uint32_t burst : kBursts) {
    const auto start = Clock::now();
    for (std::uint32_t done = 0; done < burst; done += per_step) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(done / rate)));
      ring.produce(std::min(per_step, burst - done));
    }
    total += burst;
    std::this_thread::sleep_for(kGap / 2);
    ring.produce(1);
    ++total;
    std::this_thread::sleep_for(kGap / 2);
  }
  return total;
}

// Waits until `got()` reaches `want`, or nothing more came for 3 s.
template <typename Got>
bool wait_for(std::uint64_t want, Got got) {
  std::uint64_t last = got();
  auto since = Clock::now();
  while (last < want && Clock::now() - since < 3s) {
    std::this_thread::sleep_for(5ms);
    if (const std::uint64_t now = got(); now != last) {
      last = now;
      since = Clock::now();
    }
  }
  return last == want;
}

struct Run {
  std::uint64_t records = 0;
  std::uint64_t dropped = 0;
  bool delivered = false;  // every record the ring took reached the consumer
};

Run under_daemon(common::sync::Runtime& rt, const zelk_bench::BenchRing& ring, double rate,
                 const std::shared_ptr<message_bus::MessageBus>& bus, const Counter& counter) {
  zelk_bench::RingToBus path(ring, bus, "ringburst");
  auto drain = common::sync::spawn(rt.executor(), path.handle().run());
  std::this_thread::sleep_for(kGap);
  const auto dropped0 = ring.dropped();
  const auto counted0 = counter.count();
  Run run;
  run.records = write_bursts(ring, rate);
  run.dropped = ring.dropped() - dropped0;
  run.delivered = wait_for(run.records - run.dropped, [&] { return counter.count() - counted0; });
  drain.abort();
  rt.block_on([](auto& d) -> awaitable<void> { (void)co_await d.join(); }(drain));
  return run;
}

Run under_bare_consumer(const zelk_bench::BenchRing& ring, double rate) {
  std::atomic<std::uint64_t> records{0};
  auto on_record = [](void* ctx, void*, std::size_t) -> int {
    static_cast<std::atomic<std::uint64_t>*>(ctx)->fetch_add(1, std::memory_order_relaxed);
    return 0;
  };
  struct ring_buffer* rb = ring_buffer__new(ring.map_fd(), on_record, &records, nullptr);
  if (rb == nullptr) zelk_bench::BenchRing::die("ringburst", "bare consumer: no ring");
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop.load(std::memory_order_relaxed)) ring_buffer__poll(rb, 100);
  });
  std::this_thread::sleep_for(kGap);
  const auto dropped0 = ring.dropped();
  Run run;
  run.records = write_bursts(ring, rate);
  run.dropped = ring.dropped() - dropped0;
  run.delivered = wait_for(run.records - run.dropped, [&] { return records.load(); });
  stop = true;
  consumer.join();
  ring_buffer__free(rb);
  return run;
}

// Totals over a ring's runs: the records written under each consumer, and those the ring refused.
struct RingResult {
  std::uint32_t kib = 0;
  double rate = 0;
  std::uint64_t records = 0;
  std::uint64_t daemon = 0;
  std::uint64_t bare = 0;
  bool delivered = true;
};

}  // namespace

int main() {
  common::log::init(spdlog::level::warn);
  common::sync::Runtime rt(
      common::sync::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  common::sync::TaskManager manager(rt.executor(), 5s);
  auto bus = std::make_shared<message_bus::MessageBus>(rt.executor(), manager.handle(), 4096);
  auto counter = std::make_shared<Counter>();
  rt.block_on(bus->attach_subscriber(counter));
  common::sync::spawn(rt.executor(), message_bus::spawn_message_bus(manager.handle(), bus));

  std::vector<RingResult> results;
  for (const auto [kib, rate] : kRings) {
    const auto ring = zelk_bench::BenchRing::open("ringburst", ZELK_BENCH_RING_BURST_BPF,
                                                  "burst_record", kib * 1024);
    RingResult r{.kib = kib, .rate = rate};
    for (int i = 0; i < kRuns; ++i) {
      Run daemon;
      Run bare;
      if (i % 2 == 0) {
        daemon = under_daemon(rt, ring, rate, bus, *counter);
        bare = under_bare_consumer(ring, rate);
      } else {
        bare = under_bare_consumer(ring, rate);
        daemon = under_daemon(rt, ring, rate, bus, *counter);
      }
      std::fprintf(stderr,
                   "%u KiB ring, run %d: daemon dropped %llu of %llu records%s, bare consumer "
                   "%llu%s\n",
                   kib, i, static_cast<unsigned long long>(daemon.dropped),
                   static_cast<unsigned long long>(daemon.records),
                   daemon.delivered ? "" : " (and lost some it took)",
                   static_cast<unsigned long long>(bare.dropped),
                   bare.delivered ? "" : " (and lost some it took)");
      r.records += daemon.records;  // the bare consumer's run wrote the same bursts
      r.daemon += daemon.dropped;
      r.bare += bare.dropped;
      r.delivered = r.delivered && daemon.delivered && bare.delivered;
    }
    results.push_back(r);
  }

  bus.reset();
  (void)rt.block_on(manager.wait());
  bool ok = true;
  std::string line = "ringburst:";
  for (const auto& r : results) {
    const long long difference = static_cast<long long>(r.daemon) - static_cast<long long>(r.bare);
    char part[256];
    std::snprintf(part, sizeof part,
                  "%s %u KiB ring at %.0f/s: daemon dropped %llu of %llu records, bare consumer "
                  "%llu, difference %lld",
                  r.kib == results.front().kib ? "" : ";", r.kib, r.rate,
                  static_cast<unsigned long long>(r.daemon),
                  static_cast<unsigned long long>(r.records),
                  static_cast<unsigned long long>(r.bare), difference);
    line += part;
    if (static_cast<double>(r.daemon) >
        static_cast<double>(r.bare) + 0.001 * static_cast<double>(r.records)) {
      std::fprintf(stderr, "ringburst bench: on the %u KiB ring the daemon dropped %lld more\n",
                   r.kib, difference);
      ok = false;
    }
    if (!r.delivered) {
      std::fprintf(stderr, "ringburst bench: on the %u KiB ring a record taken was lost\n", r.kib);
      ok = false;
    }
  }
  std::printf(
      "%s (totals of %d runs of each, bursts of %u to %u records, %lld ms apart with a lone record "
      "amid each gap)\n",
      line.c_str(), kRuns, *std::min_element(std::begin(kBursts), std::end(kBursts)),
      *std::max_element(std::begin(kBursts), std::end(kBursts)),
      static_cast<long long>(kGap.count()));
  return ok ? 0 : 1;
}
