// Bursts into small rings. The burst program (tests/bpf/ring_burst.bpf.c) is loaded with rings of
// 16, 64 and 256 KiB of 64-byte records (72 bytes each in the ring: 227, 910 and 3,640 records)
// and made to write bursts of 1,000, 5,000 and 20,000 records, each paced at 250,000 and at
// 1,000,000 records a second, the highest rate the daemon must carry: the producer spins, writing
// the records due by the clock a few at a time, and when it falls behind it starts again from
// where it is instead of catching up faster than the rate. Before each burst comes a gap of kGap,
// in one of three leads (18 cases each for the first two, 6 for the third):
//   - idle, with a lone record halfway: the consumer reads it and waits again, so that each burst
//     wakes a consumer whose last read is half a gap ago;
//   - a trickle of 2,000 records a second through the gap, so that each burst begins while the
//     consumer is between two looks at a ring that records keep coming into;
//   - idle with a lone record, as the first, but every record written with BPF_RB_NO_WAKEUP (the
//     program's produce_quiet): nothing wakes a reader; bursts of 5,000 only.
// The records the full ring refuses at reserve time (the program's drop counter) are counted, for
// each case, with the daemon's ring task reading the ring (its handle and receiver, the message bus
// and a counting subscriber, on a runtime of two threads) and with a bare libbpf consumer
// (ring_buffer__poll with a 10 ms time-out in a thread of its own, a consume after each time-out,
// a counter in the callback), on the same object and the same bursts, in turns of kBursts bursts,
// the case's first consumer taking turns, so that the machine's other work falls on both alike.
// The verdict is on each case's totals. Needs root. One summary line on stdout:
//   ringburst: 16 KiB ring, 250k/s: 1000 D/B, 5000 D/B, 20000 D/B; 1M/s: ...; 64 KiB ring, ...;
//   after a trickle of 2000/s: 16 KiB ring, ...; without wake-ups: 16 KiB ring, 250k/s: 5000 D/B;
//   ... (records refused at reserve, daemon/bare consumer, over T bursts a case, G ms apart with a
//   lone record amid each gap or a trickle through it; in all D against B, R times the bare
//   consumer's (at most 0.6); the worst case W % of its records past the bare consumer's, C of 42
//   cases within 2 %)
// Fails when the daemon drops more than 0.6 of the bare consumer's records in all, or in any case
// more than the bare consumer plus 2 % of the records written under it, or when a record that the
// ring took does not reach its consumer.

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

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRingKib[] = {16, 64, 256};
constexpr double kRates[] = {250'000, 1'000'000};  // records a second within a burst
constexpr std::uint32_t kBurstSizes[] = {1000, 5000, 20000};
constexpr std::uint32_t kQuietBurst = 5000;  // the one burst size of the cases without wake-ups
constexpr auto kGap = 50ms;                  // before each burst
constexpr double kTrickleRate = 2'000;       // records a second through the gap, in a trickle lead
constexpr int kBursts = 5;                   // bursts of a consumer's turn
constexpr int kTurns = 4;                    // turns of each consumer in a case
constexpr double kSlack = 0.02;      // of a case's records, dropped by the daemon past the bare one
constexpr double kMostOfBare = 0.6;  // of the bare consumer's refused records, in all
// The most records one write of a burst carries, as time: a producer that fell behind by more
// starts its pacing again rather than writing faster than the rate.
constexpr auto kStep = 10us;

// What comes before each burst.
enum class Lead { Idle, Trickle, Quiet };

struct Case {
  Lead lead;
  std::uint32_t kib;
  double rate;
  std::uint32_t burst;
};

// Writes `count` records at `rate`, spinning: each write carries the records due by the clock,
// at most kStep's worth. Answers the records written.
std::uint64_t write_paced(const zelk_bench::BenchRing& ring, double rate, std::uint64_t count,
                          bool waking) {
  const auto most = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(rate * std::chrono::duration<double>(kStep).count()));
  auto start = Clock::now();
  std::uint64_t paced = 0;  // records written since `start`
  for (std::uint64_t done = 0; done < count;) {
    const auto due = static_cast<std::uint64_t>(
        rate * std::chrono::duration<double>(Clock::now() - start).count());
    if (due <= paced) continue;
    if (due - paced > most) {
      // Behind by more than a step (the producer was not running): pace from here.
      start = Clock::now();
      paced = 0;
      continue;
    }
    const auto n = static_cast<std::uint32_t>(std::min({due - paced, most, count - done}));
    ring.produce(n, waking);
    paced += n;
    done += n;
  }
  return count;
}

// Writes kBursts bursts of the case, each after kGap in the case's lead. Answers the records
// written.
std::uint64_t write_bursts(const zelk_bench::BenchRing& ring, const Case& c) {
  const bool waking = c.lead != Lead::Quiet;
  std::uint64_t total = 0;
  for (int b = 0; b < kBursts; ++b) {
    if (c.lead == Lead::Trickle) {
      // One record every half millisecond, each at its time.
      const auto every = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1 / kTrickleRate));
      const auto start = Clock::now();
      for (auto at = start; at < start + kGap; at += every) {
        std::this_thread::sleep_until(at);
        ring.produce(1);
        ++total;
      }
    } else {
      std::this_thread::sleep_for(kGap / 2);
      ring.produce(1, waking);
      ++total;
      std::this_thread::sleep_for(kGap / 2);
    }
    total += write_paced(ring, c.rate, c.burst, waking);
  }
  return total;
}

struct Run {
  std::uint64_t records = 0;
  std::uint64_t dropped = 0;
  bool delivered = false;  // every record the ring took reached the consumer
};

Run under_daemon(common::sync::Runtime& rt, const zelk_bench::BenchRing& ring, const Case& c,
                 const zelk_bench::CountingBus& counted) {
  zelk_bench::RingToBus path(ring, counted.bus(), "ringburst");
  auto drain = common::sync::spawn(rt.executor(), path.handle().run());
  const auto dropped0 = ring.dropped();
  const auto counted0 = counted.count();
  Run run;
  run.records = write_bursts(ring, c);
  run.dropped = ring.dropped() - dropped0;
  run.delivered =
      zelk_bench::all_read(run.records - run.dropped, [&] { return counted.count() - counted0; });
  drain.abort();
  rt.block_on([](auto& d) -> boost::asio::awaitable<void> { (void)co_await d.join(); }(drain));
  return run;
}

Run under_bare_consumer(const zelk_bench::BenchRing& ring, const Case& c) {
  zelk_bench::BareRingConsumer bare(ring.map_fd(), 10);
  const auto dropped0 = ring.dropped();
  Run run;
  run.records = write_bursts(ring, c);
  run.dropped = ring.dropped() - dropped0;
  run.delivered = zelk_bench::all_read(run.records - run.dropped, [&] { return bare.records(); });
  return run;
}

// A case's totals over its turns: the records written under each consumer, and those the ring
// refused.
struct Result {
  Case c;
  std::uint64_t records = 0;  // under each consumer
  std::uint64_t daemon = 0;
  std::uint64_t bare = 0;
  bool delivered = true;
  // The daemon's refused records past the bare consumer's, as a share of the case's records.
  double past_bare() const {
    return records == 0 ? 0.0
                        : (static_cast<double>(daemon) - static_cast<double>(bare)) /
                              static_cast<double>(records);
  }
  bool within() const { return past_bare() <= kSlack; }
};

std::string rate_text(double rate) {
  char text[32];
  if (rate >= 1e6)
    std::snprintf(text, sizeof text, "%gM/s", rate / 1e6);
  else
    std::snprintf(text, sizeof text, "%gk/s", rate / 1e3);
  return text;
}

const char* lead_text(Lead lead) {
  switch (lead) {
    case Lead::Idle:
      return "";
    case Lead::Trickle:
      return " after a trickle of 2000/s:";
    case Lead::Quiet:
      return " without wake-ups:";
  }
  return "";
}

}  // namespace

int main() {
  common::log::init(spdlog::level::warn);
  common::sync::Runtime rt(
      common::sync::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  std::vector<Result> results;
  {
    zelk_bench::CountingBus counted(rt);
    int first = 0;  // which consumer goes first in a turn, alternating over all turns
    for (const Lead lead : {Lead::Idle, Lead::Trickle, Lead::Quiet}) {
      for (const std::uint32_t kib : kRingKib) {
        const auto ring = zelk_bench::BenchRing::open("ringburst", ZELK_BENCH_RING_BURST_BPF,
                                                      "burst_record", kib * 1024);
        for (const double rate : kRates) {
          for (const std::uint32_t burst : kBurstSizes) {
            if (lead == Lead::Quiet && burst != kQuietBurst) continue;
            Result r{.c = {lead, kib, rate, burst}};
            for (int turn = 0; turn < kTurns; ++turn) {
              Run daemon;
              Run bare;
              if (first++ % 2 == 0) {
                daemon = under_daemon(rt, ring, r.c, counted);
                bare = under_bare_consumer(ring, r.c);
              } else {
                bare = under_bare_consumer(ring, r.c);
                daemon = under_daemon(rt, ring, r.c, counted);
              }
              r.records += daemon.records;  // the bare consumer's turn wrote the same bursts
              r.daemon += daemon.dropped;
              r.bare += bare.dropped;
              r.delivered = r.delivered && daemon.delivered && bare.delivered;
            }
            std::fprintf(stderr,
                         "%s%u KiB ring, %s, bursts of %u: daemon dropped %llu of %llu records%s, "
                         "bare consumer %llu%s\n",
                         lead_text(lead), kib, rate_text(rate).c_str(), burst,
                         static_cast<unsigned long long>(r.daemon),
                         static_cast<unsigned long long>(r.records),
                         r.within() ? "" : " (too many)", static_cast<unsigned long long>(r.bare),
                         r.delivered ? "" : " (and a record taken was lost)");
            results.push_back(r);
          }
        }
      }
    }
  }

  bool ok = true;
  std::size_t within = 0;
  std::uint64_t daemon_all = 0;
  std::uint64_t bare_all = 0;
  double worst = -1.0;
  std::string line = "ringburst:";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    const bool new_lead = i == 0 || results[i - 1].c.lead != r.c.lead;
    const bool new_ring = new_lead || results[i - 1].c.kib != r.c.kib;
    const bool new_rate = new_ring || results[i - 1].c.rate != r.c.rate;
    line += i == 0 ? "" : new_rate ? ";" : ",";
    if (new_lead) line += lead_text(r.c.lead);
    if (new_ring) line += " " + std::to_string(r.c.kib) + " KiB ring,";
    if (new_rate) line += " " + rate_text(r.c.rate) + ":";
    line += " " + std::to_string(r.c.burst) + " " + std::to_string(r.daemon) + "/" +
            std::to_string(r.bare);
    if (r.within()) ++within;
    daemon_all += r.daemon;
    bare_all += r.bare;
    worst = std::max(worst, r.past_bare());
    ok = ok && r.within() && r.delivered;
  }
  const double of_bare = bare_all == 0
                             ? (daemon_all == 0 ? 0.0 : 1.0)
                             : static_cast<double>(daemon_all) / static_cast<double>(bare_all);
  ok = ok && of_bare <= kMostOfBare;
  std::printf(
      "%s (records refused at reserve, daemon/bare consumer, over %d bursts a case, %lld ms apart "
      "with a lone record amid each gap or a trickle through it; in all %llu against %llu, %.3f "
      "times the bare consumer's (at most %.1f); the worst case %.2f %% of its records past the "
      "bare consumer's, %zu of %zu cases within %.0f %%)\n",
      line.c_str(), kTurns * kBursts, static_cast<long long>(kGap.count()),
      static_cast<unsigned long long>(daemon_all), static_cast<unsigned long long>(bare_all),
      of_bare, kMostOfBare, 100 * worst, within, results.size(), kSlack * 100);
  return ok ? 0 : 1;
}
