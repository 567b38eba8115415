// What a record costs the daemon at the rates a real host produces. A real zelkd (private home,
// sockets and bpffs, in a private mount namespace) runs the example package exec_events with its
// link to a gateway stand-in on loopback that decodes every frame. Generator threads execute a
// tiny program (zelk_rc_child, through a link named for the run) at a steady rate; its command
// name marks the run's records among whatever else the host executes meanwhile. For each rate the
// daemon's CPU time (all its threads, from its process CPU clock, with /proc/<pid>/stat beside it)
// is divided by the map events the stand-in received in the window, and the latency from the exec
// to the frame's arrival is taken for each of the benchmark's records. At 2000/s a bare libbpf
// consumer of its own copy of the same program and ring (ring_buffer__poll, a counter in the
// callback) runs beside it: the floor. Standard error gets the details, per-thread CPU time and
// context switches of the daemon included. Then, in this process, a ring of 16 KiB (the burst
// program of tests/bpf, 64-byte records) is written one record every 500 us for 4 s, once read by
// the daemon's ring task (its handle and receiver, the message bus and a counting subscriber, on a
// runtime of two threads) and once by a bare libbpf consumer (ring_buffer__poll with a 100 ms
// time-out in a thread of its own): the times each was woken to look at the ring (the task by the
// kernel's wake-up or its timer, the bare consumer by a return of its poll), per record read.
// One summary line on standard output:
//   recordcost: exec records to a local gateway at 2000/s cost X% of one core per 1000 records/s
//   (Y us per record, p99 Z ms); at 10000/s X2%; raw ring consumption at 2000/s W%; a 16 KiB
//   ring at 2000/s wakes the ring task V times a record (the bare consumer U)
// W is in the same unit as X. On a machine that cannot execute the child as often as asked, a phase
// runs at the rate its generator reached, and the line gives that rate with the one asked beside
// it ("at 1470/s (2000/s asked, the most this machine executed)"); the cost per record is measured
// all the same. Fails when one of the benchmark's records does not arrive (through the daemon or
// through the 16 KiB ring), or when the daemon does not come up. Runs as root.

#include <arpa/inet.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/support/daemon.hpp"
#include "bench/support/proc.hpp"
#include "bench/support/ring.hpp"
#include "bench/support/ws_peer.hpp"
#include "common/log/logger.hpp"
#include "common/protocol/envelope.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The child as this run executes it: through a link named for the run, whose name becomes the
// command name of every exec, so that the records of another run beside this one (which this
// run's daemon sees too) are told apart from this run's own. Set before any thread starts.
std::string g_child_path = ZELK_RC_CHILD;
std::string g_child_comm = "zelk_rc_child";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "recordcost bench: %s\n", what.c_str());
  std::exit(1);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// ---- the gateway stand-in ------------------------------------------------------------------

// One exec record of the benchmark's child as it reached the stand-in.
struct Arrival {
  std::int64_t pid;
  std::int64_t at_ns;
};

// The gateway stand-in decodes the binary frames of every connection and keeps the map events:
// all of them counted, the child's with their pid and time of arrival.
class GatewayStandIn {
 public:
  int port() const { return peer_.port(); }
  std::uint64_t map_events() const { return map_events_.load(std::memory_order_acquire); }
  std::uint64_t frames() const { return frames_.load(std::memory_order_acquire); }
  std::uint64_t writes() const { return reads_.load(std::memory_order_acquire); }
  bool publishing() const { return publish_open_.load(std::memory_order_acquire); }
  std::vector<Arrival> take_arrivals() {
    std::lock_guard lock(mutex_);
    return std::exchange(arrivals_, {});
  }
  std::size_t arrived() {
    std::lock_guard lock(mutex_);
    return arrivals_.size();
  }

 private:
  // A connection's reader: the publishing one's reads are counted too.
  zelk_bench::LoopbackWsPeer::Reader reader(const std::string& head) {
    const bool publish = head.find("/messages/hosts/publish") != std::string::npos;
    if (publish) publish_open_.store(true, std::memory_order_release);
    return [this, publish,
            found = std::vector<Arrival>()](std::span<const zelk_bench::WsFrame> frames) mutable {
      const std::int64_t at = now_ns();
      if (publish) reads_.fetch_add(1, std::memory_order_relaxed);
      found.clear();
      for (const auto& frame : frames) {
        if (!frame.binary()) continue;
        frames_.fetch_add(1, std::memory_order_relaxed);
        frame.unmask();
        take(frame.payload, at, found);
      }
      if (!found.empty()) {
        std::lock_guard lock(mutex_);
        arrivals_.insert(arrivals_.end(), found.begin(), found.end());
      }
    };
  }

  void take(std::span<const std::uint8_t> payload, std::int64_t at, std::vector<Arrival>& found) {
    auto envelope = common::protocol::decode(payload);
    if (!envelope || !envelope->has_zelk_map_event()) return;
    map_events_.fetch_add(1, std::memory_order_release);
    const auto& fields = envelope->zelk_map_event().dyn_obj().fields();
    const auto event = fields.find("exec_event");
    if (event == fields.end() || !event->second.has_struct_value()) return;
    const auto& record = event->second.struct_value().fields();
    const auto comm = record.find("comm");
    const auto pid = record.find("pid");
    if (comm == record.end() || pid == record.end() || comm->second.string_value() != g_child_comm)
      return;
    found.push_back({static_cast<std::int64_t>(pid->second.number_value()), at});
  }

  std::atomic<std::uint64_t> map_events_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> reads_{0};
  std::atomic<bool> publish_open_{false};
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;  // guarded by mutex_
  // Last: its threads end before what the readers use.
  zelk_bench::LoopbackWsPeer peer_{"recordcost",
                                   [this](const std::string& head) { return reader(head); }};
};

// ---- the daemon ----------------------------------------------------------------------------

struct Daemon {
  pid_t pid = -1;
  fs::path dir;
  fs::path log() const { return dir / "zelkd.log"; }
  std::vector<std::string> socket_args() const {
    return {"--socket",      (dir / "zelkd.sock").string(),
            "--user-socket", (dir / "zelkd.user.sock").string(),
            "--config",      (dir / "none.conf").string()};
  }
};

int run_zelk(const Daemon& d, std::vector<std::string> args) {
  std::vector<std::string> all = {ZELK_BINARY};
  const auto sockets = d.socket_args();
  all.insert(all.end(), sockets.begin(), sockets.end());
  all.insert(all.end(), args.begin(), args.end());
  return zelk_bench::run_logged(all, d.dir / "zelk.log");
}

void write_identity(const fs::path& home) {
  fs::create_directories(home / "whoami");
  ::chmod(home.c_str(), 0700);
  ::chmod((home / "whoami").c_str(), 0700);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::ofstream out(home / "whoami" / "whoami");
  out << R"({"owner_id":"bench-owner","host_id":"bench-host","access_token":"bench-token",)"
      << R"("refresh_token":"bench-refresh","expires_in":86400,"timestamp":{"secs_since_epoch":)"
      << now << R"(,"nanos_since_epoch":0}})";
  out.close();
  ::chmod((home / "whoami" / "whoami").c_str(), 0600);
}

// utime + stime from /proc/<pid>[/task/<tid>]/stat, in clock ticks, and the thread's name.
std::pair<std::string, long long> stat_ticks(const fs::path& stat_file) {
  const std::string stat = slurp(stat_file);
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return {"", -1};
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) return {stat.substr(open + 1, close - open - 1), utime + std::stoll(field)};
  }
  return {"", -1};
}

struct ThreadSample {
  std::string name;
  long long ticks = 0;
  std::int64_t run_ns = 0;
  long long voluntary = 0;
  long long involuntary = 0;
};

// Per thread of the daemon: CPU ticks, run time (schedstat, ns) and context switches.
std::map<long, ThreadSample> sample_threads(pid_t pid) {
  std::map<long, ThreadSample> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const long tid = std::stol(entry.path().filename().string());
    ThreadSample s;
    std::tie(s.name, s.ticks) = stat_ticks(entry.path() / "stat");
    std::istringstream sched(slurp(entry.path() / "schedstat"));
    sched >> s.run_ns;
    std::istringstream status(slurp(entry.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s.voluntary = std::stoll(line.substr(24));
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        s.involuntary = std::stoll(line.substr(27));
    }
    out.emplace(tid, s);
  }
  return out;
}

void report_threads(const std::map<long, ThreadSample>& before,
                    const std::map<long, ThreadSample>& after, double records) {
  std::map<std::string, ThreadSample> by_name;
  for (const auto& [tid, a] : after) {
    ThreadSample d = a;
    if (auto b = before.find(tid); b != before.end()) {
      d.ticks -= b->second.ticks;
      d.run_ns -= b->second.run_ns;
      d.voluntary -= b->second.voluntary;
      d.involuntary -= b->second.involuntary;
    }
    auto& sum = by_name[a.name];
    sum.name = a.name;
    sum.ticks += d.ticks;
    sum.run_ns += d.run_ns;
    sum.voluntary += d.voluntary;
    sum.involuntary += d.involuntary;
    if (d.run_ns > 0)
      std::fprintf(stderr,
                   "  thread %ld (%s): %.2f us run, %.3f switches (%.3f involuntary) per record\n",
                   tid, a.name.c_str(), static_cast<double>(d.run_ns) / 1e3 / records,
                   static_cast<double>(d.voluntary + d.involuntary) / records,
                   static_cast<double>(d.involuntary) / records);
  }
  for (const auto& [name, s] : by_name)
    std::fprintf(stderr, "  threads named %s: %.2f us run, %.3f switches per record\n",
                 name.c_str(), static_cast<double>(s.run_ns) / 1e3 / records,
                 static_cast<double>(s.voluntary + s.involuntary) / records);
}

// ---- the bare consumer ---------------------------------------------------------------------

// Its own copy of the package's object: the program attached to the same tracepoint, its own ring,
// polled as plainly as libbpf allows.
class BareConsumer {
 public:
  explicit BareConsumer(const fs::path& object_file) {
    object_ = bpf_object__open_file(object_file.c_str(), nullptr);
    if (object_ == nullptr || bpf_object__load(object_) != 0) die("bare consumer: cannot load");
    bpf_program* prog = bpf_object__find_program_by_name(object_, "on_exec");
    link_ = prog ? bpf_program__attach(prog) : nullptr;
    if (link_ == nullptr) die("bare consumer: cannot attach");
    const int fd = bpf_object__find_map_fd_by_name(object_, "events");
    ring_ = ring_buffer__new(fd, &BareConsumer::on_record, this, nullptr);
    if (ring_ == nullptr) die("bare consumer: no ring");
    thread_ = std::thread([this] { run(); });
  }
  ~BareConsumer() {
    stop_ = true;
    thread_.join();
    ring_buffer__free(ring_);
    bpf_link__destroy(link_);
    bpf_object__close(object_);
  }
  void wait_started() const {
    while (!started_) std::this_thread::sleep_for(1ms);
  }
  // Thread CPU time and records so far.
  std::pair<std::int64_t, std::uint64_t> sample() const {
    clockid_t clock;
    pthread_getcpuclockid(native_, &clock);
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return {static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec,
            records_.load(std::memory_order_relaxed)};
  }

 private:
  static int on_record(void* self, void*, std::size_t) {
    static_cast<BareConsumer*>(self)->records_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  void run() {
    native_ = pthread_self();
    started_ = true;
    while (!stop_) ring_buffer__poll(ring_, 100);
  }

  bpf_object* object_ = nullptr;
  bpf_link* link_ = nullptr;
  ring_buffer* ring_ = nullptr;
  std::atomic<std::uint64_t> records_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> started_{false};
  pthread_t native_{};
  std::thread thread_;
};

// ---- the generator -------------------------------------------------------------------------

struct Spawn {
  std::int64_t pid;
  std::int64_t at_ns;
};

struct Generated {
  std::vector<Spawn> spawns;
  double seconds = 0;
  std::int64_t start_ns = 0;
  std::int64_t end_ns = 0;
};

// Executes the child `rate` times a second for `duration`, spread over threads, each exec at its
// planned time (or at once when behind). Each thread reaps its own child before the next.
Generated generate(int rate, std::chrono::seconds duration) {
  const int threads = std::max(1, (rate + 399) / 400);
  const std::int64_t total = static_cast<std::int64_t>(rate) * duration.count();
  const std::int64_t start = now_ns() + 20'000'000;
  std::vector<std::vector<Spawn>> per(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& mine = per[static_cast<std::size_t>(t)];
      mine.reserve(static_cast<std::size_t>(total / threads + 1));
      std::string path = g_child_path;
      char* argv[] = {path.data(), nullptr};
      for (std::int64_t k = t; k < total; k += threads) {
        const std::int64_t due = start + k * 1'000'000'000 / rate;
        const timespec ts{static_cast<time_t>(due / 1'000'000'000),
                          static_cast<long>(due % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        const std::int64_t at = now_ns();
        pid_t pid = -1;
        if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) continue;
        mine.push_back({pid, at});
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
    });
  }
  for (auto& w : workers) w.join();
  Generated out;
  out.start_ns = start;
  out.end_ns = now_ns();
  out.seconds = static_cast<double>(out.end_ns - start) / 1e9;
  for (auto& v : per) out.spawns.insert(out.spawns.end(), v.begin(), v.end());
  std::sort(out.spawns.begin(), out.spawns.end(),
            [](const Spawn& a, const Spawn& b) { return a.at_ns < b.at_ns; });
  return out;
}

// Latencies of the arrivals, each matched to the latest exec of its pid before it arrived (pids
// come round again within a run).
std::vector<double> latencies_ms(const Generated& g, const std::vector<Arrival>& arrivals,
                                 std::size_t& unmatched) {
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> by_pid;
  for (const auto& s : g.spawns) by_pid[s.pid].push_back(s.at_ns);
  std::vector<double> out;
  unmatched = 0;
  for (const auto& a : arrivals) {
    auto it = by_pid.find(a.pid);
    if (it == by_pid.end()) {
      ++unmatched;
      continue;
    }
    const auto& times = it->second;
    auto after = std::upper_bound(times.begin(), times.end(), a.at_ns);
    if (after == times.begin()) {
      ++unmatched;
      continue;
    }
    out.push_back(static_cast<double>(a.at_ns - *(after - 1)) / 1e6);
  }
  std::sort(out.begin(), out.end());
  return out;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return NAN;
  const auto index =
      static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size()))) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

struct Phase {
  int asked = 0;    // execs a second asked of the generator
  double rate = 0;  // execs a second it reached
  bool short_of_rate = false;
  double cost = 0;  // % of one core per 1000 records/s
  double us_per_record = 0;
  double p99_ms = 0;
  double raw_cost = NAN;  // the bare consumer's, same unit
  bool ok = false;
};

Phase run_phase(const Daemon& d, GatewayStandIn& gateway, int rate, std::chrono::seconds duration,
                BareConsumer* bare) {
  (void)gateway.take_arrivals();
  const auto threads_before = sample_threads(d.pid);
  const std::int64_t cpu0 = zelk_bench::process_cpu_ns(d.pid);
  const long long ticks0 = stat_ticks("/proc/" + std::to_string(d.pid) + "/stat").second;
  const std::uint64_t events0 = gateway.map_events();
  const std::uint64_t writes0 = gateway.writes();
  const std::int64_t t0 = now_ns();
  std::pair<std::int64_t, std::uint64_t> bare0{};
  if (bare) bare0 = bare->sample();

  Generated g = generate(rate, duration);
  std::pair<std::int64_t, std::uint64_t> bare1{};
  if (bare) bare1 = bare->sample();

  // The records still on their way: wait until every exec has arrived, or nothing came for 3 s.
  std::size_t got = gateway.arrived();
  auto last = Clock::now();
  while (got < g.spawns.size() && Clock::now() - last < 3s) {
    std::this_thread::sleep_for(5ms);
    if (const std::size_t now_got = gateway.arrived(); now_got != got) {
      got = now_got;
      last = Clock::now();
    }
  }
  const std::int64_t t1 = now_ns();
  const std::int64_t cpu1 = zelk_bench::process_cpu_ns(d.pid);
  const long long ticks1 = stat_ticks("/proc/" + std::to_string(d.pid) + "/stat").second;
  const auto threads_after = sample_threads(d.pid);
  const std::uint64_t events = gateway.map_events() - events0;
  const std::uint64_t writes = gateway.writes() - writes0;
  const auto arrivals = gateway.take_arrivals();

  Phase out;
  const double seconds = static_cast<double>(t1 - t0) / 1e9;
  const double cpu_s = static_cast<double>(cpu1 - cpu0) / 1e9;
  const double achieved = static_cast<double>(g.spawns.size()) / g.seconds;
  std::size_t unmatched = 0;
  const auto lat = latencies_ms(g, arrivals, unmatched);
  out.us_per_record = cpu_s * 1e6 / static_cast<double>(std::max<std::uint64_t>(events, 1));
  out.cost = out.us_per_record / 10.0;
  out.p99_ms = percentile(lat, 0.99);
  std::fprintf(
      stderr,
      "at %d/s: %zu execs in %.2f s (%.0f/s); %zu of them arrived (%zu unmatched), %llu map "
      "events in all (%.0f/s over %.2f s) in %llu reads of the stand-in\n",
      rate, g.spawns.size(), g.seconds, achieved, arrivals.size(), unmatched,
      static_cast<unsigned long long>(events), static_cast<double>(events) / seconds, seconds,
      static_cast<unsigned long long>(writes));
  std::fprintf(stderr,
               "  daemon CPU %.3f s = %.2f %% of one core (/proc/<pid>/stat: %.2f s); %.1f us per "
               "record = %.2f %% of one core per 1000 records/s\n",
               cpu_s, 100.0 * cpu_s / seconds,
               static_cast<double>(ticks1 - ticks0) / static_cast<double>(::sysconf(_SC_CLK_TCK)),
               out.us_per_record, out.cost);
  std::fprintf(stderr, "  exec to gateway: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
               percentile(lat, 0.5), out.p99_ms, lat.empty() ? NAN : lat.back());
  report_threads(threads_before, threads_after,
                 static_cast<double>(std::max<std::uint64_t>(events, 1)));
  if (bare) {
    const double bare_s = static_cast<double>(bare1.first - bare0.first) / 1e9;
    const auto records = bare1.second - bare0.second;
    out.raw_cost = bare_s * 1e6 / static_cast<double>(std::max<std::uint64_t>(records, 1)) / 10.0;
    std::fprintf(stderr, "  bare consumer: %llu records, CPU %.3f s: %.2f us per record\n",
                 static_cast<unsigned long long>(records), bare_s, out.raw_cost * 10.0);
  }
  out.ok = true;
  if (arrivals.size() != g.spawns.size() || unmatched != 0) {
    std::fprintf(stderr, "recordcost bench: at %d/s %zu of %zu records arrived\n", rate,
                 arrivals.size(), g.spawns.size());
    out.ok = false;
  }
  out.asked = rate;
  out.rate = achieved;
  // The machine executes the child no faster than this: the phase measured at the rate reached.
  out.short_of_rate = achieved < 0.97 * rate;
  if (out.short_of_rate)
    std::fprintf(stderr, "recordcost bench: the generator reached %.0f of %d execs/s\n", achieved,
                 rate);
  return out;
}

// ---- wake-ups of a small ring ----------------------------------------------------------------

constexpr int kWakeRate = 2000;  // records a second into the 16 KiB ring
constexpr auto kWakeTime = 4s;

// Writes one record into `ring` at each of kWakeRate's steps for kWakeTime, each at its time (or at
// once when behind). Answers how many.
std::uint64_t trickle_records(const zelk_bench::BenchRing& ring) {
  const std::int64_t start = now_ns();
  const std::int64_t total = kWakeRate * kWakeTime.count();
  for (std::int64_t k = 0; k < total; ++k) {
    const std::int64_t due = start + k * 1'000'000'000 / kWakeRate;
    const timespec ts{static_cast<time_t>(due / 1'000'000'000),
                      static_cast<long>(due % 1'000'000'000)};
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    ring.produce(1);
  }
  return static_cast<std::uint64_t>(total);
}

struct SmallRingWakeups {
  double daemon = 0;  // wake-ups a record
  double bare = 0;
  bool ok = false;  // every record the ring took was read, under both
};

SmallRingWakeups small_ring_wakeups() {
  SmallRingWakeups out;
  const auto ring = zelk_bench::BenchRing::open("recordcost", ZELK_BENCH_RING_BURST_BPF,
                                                "burst_record", 16 * 1024);
  bool daemon_ok = false;
  {
    common::sync::Runtime rt(
        common::sync::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    zelk_bench::CountingBus counted(rt);
    zelk_bench::RingToBus path(ring, counted.bus(), "recordcost");
    auto task = common::sync::spawn(rt.executor(), path.handle().run());
    const auto dropped0 = ring.dropped();
    const std::uint64_t written = trickle_records(ring);
    daemon_ok = zelk_bench::all_read(written - (ring.dropped() - dropped0),
                                     [&] { return counted.count(); });
    task.abort();
    rt.block_on([](auto& t) -> boost::asio::awaitable<void> { (void)co_await t.join(); }(task));
    const auto& counters = path.handle().counters();
    out.daemon = static_cast<double>(counters.wakeups) /
                 static_cast<double>(std::max<std::uint64_t>(counters.consumed, 1));
    std::fprintf(stderr,
                 "16 KiB ring at %d/s, the daemon's ring task: %llu records read, %llu wake-ups\n",
                 kWakeRate, static_cast<unsigned long long>(counters.consumed),
                 static_cast<unsigned long long>(counters.wakeups));
  }
  std::uint64_t records = 0;
  std::uint64_t wakeups = 0;
  bool bare_ok = false;
  {
    zelk_bench::BareRingConsumer bare(ring.map_fd(), 100);
    const auto dropped0 = ring.dropped();
    const std::uint64_t written = trickle_records(ring);
    bare_ok =
        zelk_bench::all_read(written - (ring.dropped() - dropped0), [&] { return bare.records(); });
    records = bare.records();
    wakeups = bare.wakeups();
  }
  out.bare =
      static_cast<double>(wakeups) / static_cast<double>(std::max<std::uint64_t>(records, 1));
  std::fprintf(stderr, "16 KiB ring at %d/s, the bare consumer: %llu records read, %llu wake-ups\n",
               kWakeRate, static_cast<unsigned long long>(records),
               static_cast<unsigned long long>(wakeups));
  out.ok = daemon_ok && bare_ok;
  if (!out.ok) std::fprintf(stderr, "recordcost bench: a record of the 16 KiB ring was not read\n");
  return out;
}

// "2000/s", or the rate reached with the one asked when the generator fell short of it.
std::string rate_text(const Phase& phase) {
  char text[96];
  if (phase.short_of_rate) {
    std::snprintf(text, sizeof text, "%.0f/s (%d/s asked, the most this machine executed)",
                  phase.rate, phase.asked);
  } else {
    std::snprintf(text, sizeof text, "%d/s", phase.asked);
  }
  return text;
}

}  // namespace

int main() {
  if (::geteuid() != 0) die("zelkd runs as root only");
  std::string pattern = (fs::temp_directory_path() / "zelk-bench-recordcost-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  Daemon d;
  d.dir = pattern;
  // Before any thread.
  if (const auto failed = zelk_bench::enter_private_bpf_mounts(d.dir / "bpffs"); !failed.empty())
    die(failed);
  libbpf_set_print(nullptr);
  common::log::init(spdlog::level::warn);
  // A command name holds 15 characters: "zelk_rc_" and the pid fit.
  g_child_comm = ("zelk_rc_" + std::to_string(::getpid())).substr(0, 15);
  g_child_path = (d.dir / g_child_comm).string();
  if (::symlink(ZELK_RC_CHILD, g_child_path.c_str()) != 0) die("cannot link the child");

  int result = 1;
  {
    GatewayStandIn gateway;
    write_identity(d.dir / "home");
    d.pid = zelk_bench::spawn_logged(
        {ZELKD_BINARY, "--home", (d.dir / "home").string(), "--pid-file",
         (d.dir / "zelkd.pid").string(), "--socket", (d.dir / "zelkd.sock").string(),
         "--user-socket", (d.dir / "zelkd.user.sock").string(), "--config",
         (d.dir / "none.conf").string(), "--bpf-fs", (d.dir / "bpffs").string(), "--ws-base-url",
         "ws://127.0.0.1:" + std::to_string(gateway.port()), "--api-base-url",
         "http://127.0.0.1:9/", "--no-splash"},
        d.log());
    const auto ready_by = Clock::now() + 60s;
    while (!(gateway.publishing() &&
             slurp(d.log()).find("Starting the service.") != std::string::npos) &&
           Clock::now() < ready_by)
      std::this_thread::sleep_for(50ms);
    std::vector<std::string> failures;
    if (!gateway.publishing()) failures.push_back("zelkd did not open its link");
    if (failures.empty() && run_zelk(d, {"add", ZELK_EXAMPLE_PACKAGE}) != 0)
      failures.push_back("zelk add failed");
    if (failures.empty() && run_zelk(d, {"start", "exec_events"}) != 0)
      failures.push_back("zelk start failed");
    // Until the first of the child's records gets through, the package is not running yet.
    if (failures.empty()) {
      bool through = false;
      const auto by = Clock::now() + 30s;
      while (!through && Clock::now() < by) {
        (void)generate(50, 1s);
        std::this_thread::sleep_for(200ms);
        through = gateway.arrived() != 0;
      }
      if (!through) failures.push_back("no record reached the gateway stand-in");
      std::this_thread::sleep_for(1s);
    }
    if (failures.empty()) {
      const std::int64_t idle0 = zelk_bench::process_cpu_ns(d.pid);
      const auto idle_t0 = Clock::now();
      std::this_thread::sleep_for(3s);
      std::fprintf(stderr, "idle with the package running: %.2f %% of one core\n",
                   100.0 * static_cast<double>(zelk_bench::process_cpu_ns(d.pid) - idle0) /
                       static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               Clock::now() - idle_t0)
                                               .count()));
      Phase low;
      {
        BareConsumer bare(fs::path(ZELK_EXAMPLE_PACKAGE) / "exec_events.bpf.o");
        bare.wait_started();
        low = run_phase(d, gateway, 2000, 12s, &bare);
      }
      const Phase high = run_phase(d, gateway, 10000, 8s, nullptr);
      const SmallRingWakeups small = small_ring_wakeups();
      if (low.ok && high.ok && small.ok) {
        std::printf(
            "recordcost: exec records to a local gateway at %s cost %.2f%% of one core per 1000 "
            "records/s (%.1f us per record, p99 %.1f ms); at %s %.2f%%; raw ring consumption at "
            "%s %.3f%%; a 16 KiB ring at %d/s wakes the ring task %.3f times a record (the bare "
            "consumer %.3f)\n",
            rate_text(low).c_str(), low.cost, low.us_per_record, low.p99_ms,
            rate_text(high).c_str(), high.cost, rate_text(low).c_str(), low.raw_cost, kWakeRate,
            small.daemon, small.bare);
        result = 0;
      }
    }
    for (const auto& f : failures) std::fprintf(stderr, "recordcost bench: %s\n", f.c_str());
    ::kill(d.pid, SIGTERM);
    int status = 0;
    const auto by = Clock::now() + 30s;
    while (::waitpid(d.pid, &status, WNOHANG) == 0) {
      if (Clock::now() > by) {
        ::kill(d.pid, SIGKILL);
        ::waitpid(d.pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (result != 0)
      std::fprintf(stderr, "zelkd log (tail):\n%s\n",
                   [&] {
                     const std::string text = slurp(d.log());
                     return text.substr(text.size() > 8000 ? text.size() - 8000 : 0);
                   }()
                       .c_str());
  }
  ::umount2((d.dir / "bpffs").c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(d.dir, ec);
  return result;
}
