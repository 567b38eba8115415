// Starts a real zelkd (private home, PID file, sockets and bpffs, in a mount namespace of its own;
// no link), lets it settle, then samples /proc/<pid>/stat and /proc/<pid>/status once a second
// for the measuring window with no BLOBs; then adds and starts the example package exec_events
// (whose ring the daemon then waits on) and measures again. Then, with exec_events stopped, it
// measures the daemon with rings that no record reaches (bench/idle/idle_rings.bpf.c, one program
// that writes nothing): one package of one ring, one package of 32 rings, 32 packages of one ring
// each; beside the last, a bare consumer in this process waits on 32 such rings of its own copy of
// the object (libbpf's ring buffer, its epoll descriptor waited on with no time-out). Then 100
// rings (packages of 32), and 1,000, each alone and beside a quiet ring: the object's `quiet`,
// written once without a wake-up, which the daemon then looks at every few milliseconds; its looks
// must cost that ring alone, the same beside 1,000 idle rings as beside 100. Two lines on standard
// output:
//   idle: cpu <P>% rss <K> KiB over <S> s; with the example package started cpu <P2>% rss <K2> KiB
//   idlerings: no rings cpu <C0>% <W0> wake-ups/s; 1 ring <C1>% <W1>/s; 32 rings in 1 package
//     <C32>% <W32>/s; 32 rings in 32 packages <C32p>% <W32p>/s; bare consumer of 32 rings <Cb>%
//     <Wb>/s; 100 rings <C100>% <W100>/s; 100 rings and a quiet one <C100q>% <W100q>/s; 1000
//     rings <C1000>% <W1000>/s; 1000 rings and a quiet one <C1000q>% <W1000q>/s
// where P is the CPU time it used (user + system, in clock ticks) as a share of one core over the
// window and K the largest resident set seen; C the daemon's CPU time from its CPU clock (every
// thread), as a share of one core, and W its threads' context switches a second (each a wake-up:
// a thread that sleeps and is woken); the bare consumer's are its thread's. The host's own execs
// reach the example package's ring meanwhile: run it on a quiet machine (standard error says how
// many processes the host started in each window). Progress and the daemon's log go to standard
// error. Runs as root.
#include <bpf/libbpf.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/daemon.hpp"
#include "bench/support/proc.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = 3s;
constexpr auto kWindow = 30s;
// The windows of the idle rings: the CPU clock and the context switches need no long window.
constexpr auto kRingsWindow = 15s;
constexpr int kRings = 32;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// utime + stime of the whole process (all threads), in clock ticks.
long long cpu_ticks(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) {
      stime = std::stoll(field);
      return utime + stime;
    }
  }
  return -1;
}

long long rss_kib(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// Processes the host has started since boot (/proc/stat): the execs that follow them are the
// package's records.
long long host_processes() {
  std::istringstream stat(read_file("/proc/stat"));
  for (std::string line; std::getline(stat, line);) {
    if (line.rfind("processes ", 0) == 0) return std::stoll(line.substr(10));
  }
  return -1;
}

bool log_has(const fs::path& log, const std::string& fragment) {
  return read_file(log).find(fragment) != std::string::npos;
}

struct Window {
  double cpu_percent = 0;
  long long peak_rss = -1;
  double seconds = 0;
  // From the CPU clock and the threads' context switches.
  double cpu_clock_percent = 0;
  double wakeups_per_second = 0;
  bool ok = false;
};

// Settles, then samples the daemon once a second over `window`.
Window sample(pid_t pid, const char* what, std::chrono::seconds window = kWindow) {
  std::this_thread::sleep_for(kSettle);
  std::cerr << "idle bench: sampling zelkd " << pid << " " << what << " for " << window.count()
            << " s\n";
  Window w;
  const long long processes_before = host_processes();
  const long long ticks_before = cpu_ticks(pid);
  const std::int64_t cpu_before = zelk_bench::process_cpu_ns(pid);
  const long long switches_before = zelk_bench::process_switches(pid);
  const auto start = Clock::now();
  w.peak_rss = rss_kib(pid);
  while (Clock::now() - start < window) {
    std::this_thread::sleep_for(1s);
    w.peak_rss = std::max(w.peak_rss, rss_kib(pid));
  }
  const long long ticks_after = cpu_ticks(pid);
  const std::int64_t cpu_after = zelk_bench::process_cpu_ns(pid);
  const long long switches_after = zelk_bench::process_switches(pid);
  w.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  w.cpu_percent = 100.0 * static_cast<double>(ticks_after - ticks_before) /
                  static_cast<double>(::sysconf(_SC_CLK_TCK)) / w.seconds;
  w.cpu_clock_percent = 100.0 * static_cast<double>(cpu_after - cpu_before) / 1e9 / w.seconds;
  w.wakeups_per_second = static_cast<double>(switches_after - switches_before) / w.seconds;
  std::cerr << "idle bench: the host started " << host_processes() - processes_before
            << " processes meanwhile; the daemon used " << w.cpu_clock_percent << " % of a core, "
            << w.wakeups_per_second << " wake-ups a second\n";
  w.ok = ticks_before >= 0 && ticks_after >= 0 && w.peak_rss >= 0 && cpu_before >= 0 &&
         cpu_after >= 0 && switches_before >= 0 && switches_after >= 0;
  if (!w.ok) std::cerr << "idle bench: could not read /proc for " << pid << "\n";
  return w;
}

// A package of the idle rings' object binding the rings `first` to `first + count - 1`, written
// under `root`: its directory.
fs::path write_rings_package(const fs::path& root, const std::string& name, int first, int count) {
  const fs::path dir = root / name;
  fs::create_directories(dir);
  fs::copy_file(ZELK_IDLE_RINGS_BPF, dir / "idle_rings.bpf.o",
                fs::copy_options::overwrite_existing);
  std::ofstream zelk(dir / "ZELK");
  zelk << "[info]\nname = \"" << name << "\"\nobject = \"idle_rings.bpf.o\"\n";
  for (int ring = first; ring < first + count; ++ring) {
    zelk << "\n[[bind]]\nname = \"ring" << ring
         << "\"\nkind = \"ring_buf\"\nopts = { btf_struct = \"idle_record\" }\n";
  }
  return dir;
}

// `rings` idle rings in packages of kRings under `root`, named from `prefix`: their directories.
std::vector<fs::path> write_many_rings(const fs::path& root, const std::string& prefix, int rings) {
  std::vector<fs::path> packages;
  for (int first = 0; first < rings; first += kRings) {
    packages.push_back(write_rings_package(root, prefix + "_" + std::to_string(first / kRings), 0,
                                           std::min(kRings, rings - first)));
  }
  return packages;
}

// A package of the idle rings' object binding its quiet ring alone, written under `root`.
fs::path write_quiet_package(const fs::path& root) {
  const fs::path dir = root / "quiet_ring";
  fs::create_directories(dir);
  fs::copy_file(ZELK_IDLE_RINGS_BPF, dir / "idle_rings.bpf.o",
                fs::copy_options::overwrite_existing);
  std::ofstream zelk(dir / "ZELK");
  zelk << "[info]\nname = \"quiet_ring\"\nobject = \"idle_rings.bpf.o\"\n\n[[bind]]\nname = "
          "\"quiet\"\nkind = \"ring_buf\"\nopts = { btf_struct = \"idle_record\" }\n";
  return dir;
}

// A bare libbpf consumer of kRings idle rings of its own copy of the object, on a thread that
// waits on the ring buffer's epoll descriptor with no time-out (and on an eventfd that ends it).
// What its thread cost over a window: `begin` and `end` around it.
class BareConsumer {
 public:
  BareConsumer() {
    obj_ = bpf_object__open_file(ZELK_IDLE_RINGS_BPF, nullptr);
    if (obj_ == nullptr || bpf_object__load(obj_) != 0) return;
    for (int ring = 0; ring < kRings; ++ring) {
      const int fd = bpf_object__find_map_fd_by_name(obj_, ("ring" + std::to_string(ring)).c_str());
      if (fd < 0) return;
      if (ring == 0) {
        rb_ = ring_buffer__new(fd, &BareConsumer::count, &records_, nullptr);
        if (rb_ == nullptr) return;
      } else if (ring_buffer__add(rb_, fd, &BareConsumer::count, &records_) != 0) {
        return;
      }
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event rings{.events = EPOLLIN, .data = {.u32 = 0}};
    epoll_event stop{.events = EPOLLIN, .data = {.u32 = 1}};
    if (stop_ < 0 || epoll_ < 0 ||
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, ring_buffer__epoll_fd(rb_), &rings) != 0 ||
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &stop) != 0)
      return;
    thread_ = std::thread([this] {
      tid_ = ::gettid();
      for (;;) {
        epoll_event ready{};
        if (::epoll_wait(epoll_, &ready, 1, -1) != 1) continue;
        if (ready.data.u32 == 1) return;
        ring_buffer__consume(rb_);
      }
    });
    while (tid_ == 0) std::this_thread::sleep_for(1ms);
    ok_ = true;
  }
  BareConsumer(const BareConsumer&) = delete;
  BareConsumer& operator=(const BareConsumer&) = delete;
  ~BareConsumer() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (epoll_ >= 0) ::close(epoll_);
    if (stop_ >= 0) ::close(stop_);
    if (rb_ != nullptr) ring_buffer__free(rb_);
    if (obj_ != nullptr) bpf_object__close(obj_);
  }
  bool ok() const { return ok_; }
  void begin() {
    run_ns_ = zelk_bench::thread_run_ns(task());
    switches_ = zelk_bench::thread_switches(task());
    from_ = Clock::now();
  }
  // The thread's CPU share of one core, in %, and its wake-ups a second, since `begin`.
  std::pair<double, double> end() const {
    const double seconds = std::chrono::duration<double>(Clock::now() - from_).count();
    return {
        100.0 * static_cast<double>(zelk_bench::thread_run_ns(task()) - run_ns_) / 1e9 / seconds,
        static_cast<double>(zelk_bench::thread_switches(task()) - switches_) / seconds};
  }

 private:
  static int count(void* records, void*, std::size_t) {
    ++*static_cast<std::uint64_t*>(records);
    return 0;
  }
  fs::path task() const { return "/proc/self/task/" + std::to_string(tid_.load()); }

  bpf_object* obj_ = nullptr;
  ring_buffer* rb_ = nullptr;
  std::uint64_t records_ = 0;
  int stop_ = -1;
  int epoll_ = -1;
  std::thread thread_;
  std::atomic<pid_t> tid_ = 0;
  bool ok_ = false;
  std::int64_t run_ns_ = 0;
  long long switches_ = 0;
  Clock::time_point from_{};
};

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::cerr << "idle bench: zelkd runs as root only\n";
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "zelk-bench-idle-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  if (const auto failed = zelk_bench::enter_private_bpf_mounts(dir / "bpffs"); !failed.empty()) {
    std::cerr << "idle bench: " << failed << "\n";
    return 1;
  }
  const fs::path log = dir / "zelkd.log";
  const std::vector<std::string> sockets = {"--socket",      (dir / "zelkd.sock").string(),
                                            "--user-socket", (dir / "zelkd.user.sock").string(),
                                            "--config",      (dir / "none.conf").string()};
  std::vector<std::string> args = {ZELKD_BINARY, "--home", (dir / "home").string(), "--pid-file",
                                   (dir / "zelkd.pid").string()};
  args.insert(args.end(), sockets.begin(), sockets.end());
  args.insert(args.end(),
              {"--bpf-fs", (dir / "bpffs").string(), "--disable-transponder", "--no-splash"});
  const pid_t pid = zelk_bench::spawn_logged(args, log);
  const auto zelk = [&](std::vector<std::string> command) {
    std::vector<std::string> all = {ZELK_BINARY};
    all.insert(all.end(), sockets.begin(), sockets.end());
    all.insert(all.end(), command.begin(), command.end());
    return zelk_bench::run_logged(all, dir / "zelk.log");
  };

  // Adds and starts each package directory: whether all started.
  const auto start_packages = [&](const std::vector<fs::path>& packages) {
    for (const auto& package : packages) {
      if (zelk({"add", package.string()}) != 0 ||
          zelk({"start", package.filename().string()}) != 0) {
        std::cerr << "idle bench: the package " << package << " did not start:\n"
                  << read_file(dir / "zelk.log") << read_file(log);
        return false;
      }
    }
    return true;
  };
  const auto stop_packages = [&](const std::vector<fs::path>& packages) {
    for (const auto& package : packages) {
      if (zelk({"stop", package.filename().string()}) != 0) {
        std::cerr << "idle bench: the package " << package << " did not stop:\n"
                  << read_file(dir / "zelk.log") << read_file(log);
        return false;
      }
    }
    return true;
  };
  // The idle rings' windows, and their line.
  const auto rings_line = [&](const Window& none) {
    const fs::path packages = dir / "packages";
    const std::vector<fs::path> one = {write_rings_package(packages, "idle_rings_1", 0, 1)};
    const std::vector<fs::path> all = {write_rings_package(packages, "idle_rings_32", 0, kRings)};
    std::vector<fs::path> each;
    for (int ring = 0; ring < kRings; ++ring)
      each.push_back(write_rings_package(packages, "idle_ring_" + std::to_string(ring), ring, 1));
    Window windows[3];
    const std::vector<fs::path>* sets[3] = {&one, &all, &each};
    const char* names[3] = {"with 1 idle ring", "with 32 idle rings in one package",
                            "with 32 idle rings in 32 packages"};
    BareConsumer bare_consumer;
    if (!bare_consumer.ok()) {
      std::cerr << "idle bench: the bare consumer could not be set up\n";
      return false;
    }
    for (int i = 0; i < 3; ++i) {
      if (!start_packages(*sets[i])) return false;
      if (i == 2) bare_consumer.begin();
      windows[i] = sample(pid, names[i], kRingsWindow);
      if (!windows[i].ok) return false;
      if (i != 2 && !stop_packages(*sets[i])) return false;
    }
    const auto [bare_cpu, bare_wakeups] = bare_consumer.end();
    if (!stop_packages(each)) return false;
    // Many idle rings, alone and beside the quiet ring (started after them, so that the exec of
    // its start writes its one record).
    const fs::path quiet = write_quiet_package(packages);
    Window many[4];
    const int counts[2] = {100, 1000};
    for (int i = 0; i < 2; ++i) {
      const auto rings = write_many_rings(packages, "many_" + std::to_string(counts[i]), counts[i]);
      if (!start_packages(rings)) return false;
      many[2 * i] =
          sample(pid, ("with " + std::to_string(counts[i]) + " idle rings").c_str(), kRingsWindow);
      if (!many[2 * i].ok) return false;
      if ((i == 0 ? zelk({"add", quiet.string()}) : 0) != 0 || zelk({"start", "quiet_ring"}) != 0) {
        std::cerr << "idle bench: the quiet ring's package did not start:\n"
                  << read_file(dir / "zelk.log") << read_file(log);
        return false;
      }
      many[2 * i + 1] =
          sample(pid, ("with " + std::to_string(counts[i]) + " idle rings and a quiet one").c_str(),
                 kRingsWindow);
      if (!many[2 * i + 1].ok || !stop_packages({quiet}) || !stop_packages(rings)) return false;
    }
    std::printf(
        "idlerings: no rings cpu %.3f%% %.1f wake-ups/s; 1 ring %.3f%% %.1f/s; 32 rings in 1 "
        "package %.3f%% %.1f/s; 32 rings in 32 packages %.3f%% %.1f/s; bare consumer of 32 rings "
        "%.3f%% %.1f/s; 100 rings %.3f%% %.1f/s; 100 rings and a quiet one %.3f%% %.1f/s; 1000 "
        "rings %.3f%% %.1f/s; 1000 rings and a quiet one %.3f%% %.1f/s\n",
        none.cpu_clock_percent, none.wakeups_per_second, windows[0].cpu_clock_percent,
        windows[0].wakeups_per_second, windows[1].cpu_clock_percent, windows[1].wakeups_per_second,
        windows[2].cpu_clock_percent, windows[2].wakeups_per_second, bare_cpu, bare_wakeups,
        many[0].cpu_clock_percent, many[0].wakeups_per_second, many[1].cpu_clock_percent,
        many[1].wakeups_per_second, many[2].cpu_clock_percent, many[2].wakeups_per_second,
        many[3].cpu_clock_percent, many[3].wakeups_per_second);
    return true;
  };

  int result = 1;
  const auto ready_by = Clock::now() + 60s;
  while (!log_has(log, "Spawned the clock task.") && Clock::now() < ready_by)
    std::this_thread::sleep_for(50ms);
  if (!log_has(log, "Spawned the clock task.")) {
    std::cerr << "idle bench: zelkd did not start:\n" << read_file(log);
  } else if (const Window bare = sample(pid, "with no BLOBs"); bare.ok) {
    if (zelk({"add", ZELK_EXAMPLE_PACKAGE}) != 0 || zelk({"start", "exec_events"}) != 0) {
      std::cerr << "idle bench: the example package did not start:\n"
                << read_file(dir / "zelk.log") << read_file(log);
    } else if (const Window started = sample(pid, "with the example package started"); started.ok) {
      std::printf(
          "idle: cpu %.3f%% rss %lld KiB over %.0f s; with the example package started cpu "
          "%.3f%% rss %lld KiB\n",
          bare.cpu_percent, bare.peak_rss, bare.seconds, started.cpu_percent, started.peak_rss);
      std::fflush(stdout);
      if (stop_packages({ZELK_EXAMPLE_PACKAGE}) && rings_line(bare)) result = 0;
    }
  }

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (result == 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    std::cerr << "idle bench: zelkd did not shut down gracefully:\n" << read_file(log);
    result = 1;
  }
  ::umount2((dir / "bpffs").c_str(), MNT_DETACH);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}
