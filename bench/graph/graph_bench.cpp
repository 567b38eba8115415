// Prints two lines:
//   graph: kernel_stats+meminfo+load_average <us> per query; cpu <us>
//   subscriptions: <K> subscriptions of kernel_stats at 100 ms cost <P>% of one core; a
//     main-context timer at most <L> ms late (a bare thread's sleep <B> ms) while <S> streams are
//     served
// The first: the median wall time of one query of the three snapshot objects, and of one query of
// the cpu object with its cores and frequencies, each converted to the gateway's JSON map; standard
// error also shows a bare read of the three /proc files for comparison. The second: K workers,
// started at even steps over one period as subscriptions that come at any moment would be (so the
// figure does not hang on how fast a burst of starts happens to run), each publishing one
// kernel_stats event per 100 ms through the bus to a subscriber that writes
// each event's frame as the link does and reads its ticket back, and the process's CPU time over a
// measured window divided by its length. The events of that window are accounted for tick by
// tick: a subscription's ticks lie a whole number of periods after its first, so the ticks each
// subscription owed in the window are known exactly, and its events are counted from half a period
// before the first of them to half a period after the last, so one lost event shows instead of
// hiding in the window's edges. Below 99.9 % of the ticks owed, for any one subscription, the
// benchmark fails. Then 10,000 subscriptions more, at 1000 ms, are started as fast as they come,
// so that many share each pass of the tick batch, and a task of the main context sleeps 5 ms at a
// time over a window: the line's lateness is the latest of its wake-ups (the goal: under 10 ms),
// beside the raw baseline of the same window, a thread of its own that sleeps 5 ms at a time (what
// the machine's scheduler alone costs a wake-up), and, on standard error, the same timer's on the
// idle runtime before any subscription.

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/sys_graph/manager/manager.hpp"

namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace sg = zelkd::core::sys_graph;
namespace mb = zelkd::core::message_bus;

constexpr int kRuns = 300;
constexpr int kDefaultSubscriptions = 1000;
constexpr int kLatenessStreams = 10000;

template <typename F>
double median_us(F&& f) {
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    f();
    runs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::nth_element(runs.begin(), runs.begin() + kRuns / 2, runs.end());
  return runs[kRuns / 2];
}

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads a varint at `at`, moving it on; false past the end.
bool read_varint(const std::vector<std::uint8_t>& bytes, std::size_t& at, std::uint64_t& out) {
  out = 0;
  for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
    const std::uint8_t b = bytes[at++];
    out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The ticket of an encoded envelope holding a subscription event: the first field of the event,
// which comes after the header. Empty when the bytes are not such an envelope.
std::string_view ticket_of(const std::vector<std::uint8_t>& frame) {
  std::size_t at = 0;
  std::uint64_t key = 0, length = 0;
  while (read_varint(frame, at, key) && (key & 7) == 2 && read_varint(frame, at, length) &&
         length <= frame.size() - at) {
    if ((key >> 3) != 1) {
      // The contents: the event's first field is its ticket.
      std::size_t inner = at;
      if (read_varint(frame, inner, key) && key == ((1 << 3) | 2) &&
          read_varint(frame, inner, length) && length <= frame.size() - inner) {
        return {reinterpret_cast<const char*>(frame.data()) + inner, length};
      }
      return {};
    }
    at += length;
  }
  return {};
}

constexpr auto kPeriod = std::chrono::milliseconds(100);

// The latest wake-up of a task of the runtime that sleeps 5 ms at a time for `window`: how long a
// timer of the main context waits, past its deadline, for a thread to run it.
awaitable<Clock::duration> timer_lateness(Clock::duration window) {
  constexpr auto kSleep = std::chrono::milliseconds(5);
  Clock::duration worst{};
  for (const auto end = Clock::now() + window; Clock::now() < end;) {
    const auto due = Clock::now() + kSleep;
    co_await common::sync::sleep(kSleep);
    worst = std::max(worst, Clock::now() - due);
  }
  co_return worst;
}

// The same for a bare thread, outside the runtime.
Clock::duration thread_lateness(Clock::duration window) {
  constexpr auto kSleep = std::chrono::milliseconds(5);
  Clock::duration worst{};
  for (const auto end = Clock::now() + window; Clock::now() < end;) {
    const auto due = Clock::now() + kSleep;
    std::this_thread::sleep_for(kSleep);
    worst = std::max(worst, Clock::now() - due);
  }
  return worst;
}

double in_ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// When each event of one subscription came, in the order they came.
using Arrivals = std::vector<Clock::time_point>;

// Counts the events of each subscription, so that a cost figure over lost events cannot pass. What
// it keeps for each event is one entry appended to a log made before the run, so that its own
// bookkeeping weighs as little as it can in the cost measured; the log is grouped by ticket once
// the window has passed.
class CountingSink : public mb::MessageBusSubscriber {
 public:
  // `expected`: about how many events the run will bring; the log grows past it if need be.
  // The log is written through before the run, so that its pages are not first touched in the
  // window.
  explicit CountingSink(std::size_t expected) : log_(expected) {}

  std::size_t queue_size() const override { return 65536; }
  std::string subscriber_id() const override { return "bench_sink"; }
  std::vector<mb::MessageKind> message_kinds() const override {
    return {mb::MessageKind::SysGraphSubscriptionEvent};
  }
  // The link takes the events queued together in one call, as many as it takes; so does the sink.
  std::size_t batch_size() const override { return 512; }
  awaitable<std::vector<mb::MessageBusAck>> handle_messages(
      std::vector<mb::Message> messages) override {
    const auto now = Clock::now();
    for (auto& message : messages) record(message, now);
    co_return std::vector<mb::MessageBusAck>(messages.size(), mb::MessageBusAck::Ok);
  }
  awaitable<mb::MessageBusAck> handle_message(mb::Message message) override {
    record(message, Clock::now());
    co_return mb::MessageBusAck::Ok;
  }
  std::unordered_map<std::string, Arrivals> arrivals() const {
    std::lock_guard lock(mutex_);
    std::unordered_map<std::string, Arrivals> out;
    for (std::size_t i = 0; i < used_; ++i) {
      const Entry& entry = log_[i];
      out[std::string(entry.ticket.data(), entry.length)].push_back(entry.at);
    }
    return out;
  }

 private:
  struct Entry {
    Clock::time_point at;
    std::array<char, 40> ticket;  // longer tickets are cut, and would not be found
    std::uint8_t length;
  };

  // What the web-socket side does with each event: write its frame with the host's origin. The
  // event's ticket is read back from the frame and logged with its arrival.
  void record(mb::Message& message, Clock::time_point now) {
    frame_.clear();
    std::move(*message.take_envelope()).origin("bench-host").encode_into(frame_);
    const std::string_view ticket = ticket_of(frame_);
    Entry entry{now, {}, static_cast<std::uint8_t>(std::min(ticket.size(), std::size_t{40}))};
    std::copy_n(ticket.data(), entry.length, entry.ticket.data());
    std::lock_guard lock(mutex_);
    if (used_ < log_.size()) {
      log_[used_] = entry;
    } else {
      log_.push_back(entry);
    }
    ++used_;
  }

  std::vector<std::uint8_t> frame_;  // one forwarder task calls the handlers, one at a time
  mutable std::mutex mutex_;
  std::vector<Entry> log_;
  std::size_t used_ = 0;
};

// The ticks of one subscription due in [from, to] and how many of their events came. Its ticks
// are due a whole number of periods after its first; the n-th event came at least n periods after
// the first tick, so the least of the arrivals less their periods places the first tick within the
// shortest delivery. The events counted are those that came from half a period before the first
// tick owed to half a period after the last: an event missing in the window cannot be made up by
// the window's edges, as it could when counting over its length.
struct Owed {
  std::int64_t owed = 0;
  std::int64_t received = 0;
};

Owed owed_in(const Arrivals& arrivals, Clock::time_point from, Clock::time_point to) {
  if (arrivals.empty()) return {};
  Clock::time_point first_tick = Clock::time_point::max();
  for (std::size_t n = 0; n < arrivals.size(); ++n) {
    first_tick = std::min(first_tick, arrivals[n] - static_cast<std::int64_t>(n) * kPeriod);
  }
  const auto period = std::chrono::duration_cast<Clock::duration>(kPeriod).count();
  const auto since = [&](Clock::time_point t) { return (t - first_tick).count(); };
  const std::int64_t first = since(from) <= 0 ? 0 : (since(from) + period - 1) / period;
  const std::int64_t last = since(to) < 0 ? -1 : since(to) / period;
  Owed out;
  out.owed = std::max<std::int64_t>(0, last - first + 1);
  if (out.owed == 0) return out;
  const auto begin = std::upper_bound(arrivals.begin(), arrivals.end(),
                                      first_tick + first * kPeriod - kPeriod / 2);
  const auto end =
      std::upper_bound(arrivals.begin(), arrivals.end(), first_tick + last * kPeriod + kPeriod / 2);
  out.received = std::min<std::int64_t>(end - begin, out.owed);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument runs another number of subscriptions, for exploring how the cost scales.
  const int kSubscriptions = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultSubscriptions;
  common::log::init(spdlog::level::warn);
  common::sync::Runtime runtime;

  sg::SysGraph graph;
  const std::string snapshots =
      "{ kernel_stats { total { user_ms system_ms idle_ms } cpu_time { user_ms } ctxt btime "
      "processes procs_running } meminfo { mem_total mem_free mem_available cached swap_free } "
      "load_average { one five fifteen cur max latest_pid } }";
  const std::string cpu =
      "{ cpu { num_cores cores { core_num model_name physical_id cpufreq { scaling_cur_freq } } } "
      "}";
  auto query = [&](const std::string& text) {
    auto result = runtime.block_on(graph.execute(text));
    if (!result) std::cerr << "query failed: " << result.error().display() << "\n";
  };
  const double snapshots_us = median_us([&] { query(snapshots); });
  const double cpu_us = median_us([&] { query(cpu); });
  const double raw_us = median_us([] {
    for (const char* path : {"/proc/stat", "/proc/meminfo", "/proc/loadavg"}) {
      std::ifstream in(path);
      std::ostringstream s;
      s << in.rdbuf();
    }
  });
  std::cerr << "bare read of /proc/stat, /proc/meminfo and /proc/loadavg: " << raw_us
            << " us; medians of " << kRuns << " runs\n";
  std::printf("graph: kernel_stats+meminfo+load_average %.0f us per query; cpu %.0f us\n",
              snapshots_us, cpu_us);
  std::fflush(stdout);

  const double idle_lateness_ms = in_ms(runtime.block_on(timer_lateness(1s)));

  common::sync::TaskManager tasks(runtime.executor(), 30s);
  auto bus = std::make_shared<mb::MessageBus>(runtime.executor(), tasks.handle(), 65536);
  auto workers = std::make_shared<zelkd::core::workers::WorkersManager>(runtime.executor());
  auto manager = std::make_shared<sg::SysGraphManager>(
      bus, workers,
      sg::SysGraphManagerOptions{.max_workers =
                                     static_cast<std::size_t>(kSubscriptions + kLatenessStreams)});
  // Ten events a second from each subscription, for the spawning, the settling and the window.
  auto sink = std::make_shared<CountingSink>(static_cast<std::size_t>(kSubscriptions) * 10 * 20);
  auto bus_task =
      common::sync::spawn(runtime.executor(), mb::spawn_message_bus(tasks.handle(), bus));
  auto workers_task = common::sync::spawn(
      runtime.executor(), zelkd::core::workers::spawn_workers_manager(tasks.handle(), workers));
  int started = 0;
  std::vector<std::string> tickets;
  runtime.block_on([&]() -> awaitable<void> {
    co_await bus->attach_subscriber(manager);
    co_await bus->attach_subscriber(sink);
    const auto first = Clock::now();
    for (int i = 0; i < kSubscriptions; ++i) {
      const auto at =
          first + std::chrono::duration_cast<Clock::duration>(kPeriod) * i / kSubscriptions;
      if (const auto now = Clock::now(); now < at) co_await common::sync::sleep(at - now);
      auto ticket = co_await manager->spawn_subscription_worker(
          "subscription { kernel_stats(interval_ms: 100) { total { user_ms system_ms idle_ms } "
          "ctxt processes procs_running } }",
          std::nullopt);
      if (ticket) tickets.push_back(std::move(*ticket));
      started += ticket.has_value();
    }
  }());
  std::this_thread::sleep_for(2s);  // every worker past its first tick
  const double cpu_before = process_cpu_seconds();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(10s);
  const double cpu_seconds = process_cpu_seconds() - cpu_before;
  const auto wall_after = Clock::now();
  const double wall_seconds = std::chrono::duration<double>(wall_after - wall_before).count();
  // The ticks due in the window have a second more to arrive; what comes later is lost.
  std::this_thread::sleep_for(1s);
  const auto arrivals = sink->arrivals();
  std::int64_t owed = 0, received = 0;
  double fewest = tickets.empty() ? 0.0 : 1.0;
  std::string fewest_ticket;
  for (const auto& ticket : tickets) {
    const auto it = arrivals.find(ticket);
    const Owed one = it == arrivals.end() ? Owed{} : owed_in(it->second, wall_before, wall_after);
    owed += one.owed;
    received += one.received;
    // A subscription that sent nothing owes the window's ticks all the same.
    const double share = one.owed > 0 ? static_cast<double>(one.received) / one.owed : 0.0;
    if (share < fewest) {
      fewest = share;
      fewest_ticket = ticket;
    }
  }
  const double arrived = owed > 0 ? static_cast<double>(received) / owed : 0.0;
  std::cerr << started << " workers; " << received << " of the " << owed << " events owed in "
            << wall_seconds << " s (" << 100.0 * arrived << "%), the fewest for one subscription "
            << 100.0 * fewest << "%" << (fewest < 1.0 ? " (" + fewest_ticket + ")" : std::string())
            << "; CPU " << cpu_seconds << " s on " << runtime.worker_threads()
            << " runtime threads\n";

  int served = 0;
  const auto spawn_start = Clock::now();
  runtime.block_on([&]() -> awaitable<void> {
    for (int i = 0; i < kLatenessStreams; ++i) {
      served += (co_await manager->spawn_subscription_worker(
                     "subscription { kernel_stats(interval_ms: 1000) { total { user_ms system_ms "
                     "idle_ms } ctxt processes procs_running } }",
                     std::nullopt))
                    .has_value();
    }
  }());
  const double spawn_seconds = std::chrono::duration<double>(Clock::now() - spawn_start).count();
  std::this_thread::sleep_for(2s);  // every new worker past its first tick
  Clock::duration bare{};
  std::thread bare_thread([&] { bare = thread_lateness(5s); });
  const double lateness_ms = in_ms(runtime.block_on(timer_lateness(5s)));
  bare_thread.join();
  const double bare_ms = in_ms(bare);
  std::cerr << served << " more subscriptions at 1000 ms started in " << spawn_seconds
            << " s; a 5 ms timer of the main context at most " << lateness_ms
            << " ms late while they were served (a bare thread's 5 ms sleep " << bare_ms << " ms), "
            << idle_lateness_ms << " ms on the idle runtime\n";
  std::printf(
      "subscriptions: %d subscriptions of kernel_stats at 100 ms cost %.1f%% of one core; a "
      "main-context timer at most %.1f ms late (a bare thread's sleep %.1f ms) while %d streams "
      "are served\n",
      started, 100.0 * cpu_seconds / wall_seconds, lateness_ms, bare_ms, started + served);
  std::fflush(stdout);
  // A cost over events that never arrived means nothing: the run fails when any one subscription
  // received less than 99.9 % of the ticks it owed.
  const bool delivered = started == kSubscriptions && fewest >= 0.999;
  if (!delivered) {
    std::cerr << "graph bench: the subscriptions' events did not arrive (at least 99.9% of the "
                 "ticks owed, for every subscription, was the bar)\n";
  }

  // The figures are out. Tearing down a thousand workers is not what this measures, and the
  // workers manager reaps one finished worker task per period, so the process ends here.
  std::fflush(nullptr);
  std::_Exit(delivered ? 0 : 1);
}
