// Starts a real zelkd (private home, PID file, sockets and bpffs, in a mount namespace of its own;
// no link), lets it settle, then samples /proc/<pid>/stat and /proc/<pid>/status once a second
// for the measuring window with no BLOBs; then adds and starts the example package exec_events
// (whose ring the daemon then waits on, and looks at once per time-out of its wait while no
// program is executed) and measures again. One line on standard output:
//   idle: cpu <P>% rss <K> KiB over <S> s; with the example package started cpu <P2>% rss <K2> KiB
// where P is the CPU time it used (user + system) as a share of one core over the window and K the
// largest resident set seen. The host's own execs reach the package's ring meanwhile: run it on a
// quiet machine (standard error says how many processes the host started in each window).
// Progress and the daemon's log go to standard error. Runs as root.
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSettle = 3s;
constexpr auto kWindow = 30s;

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
  bool ok = false;
};

// Settles, then samples the daemon once a second over kWindow.
Window sample(pid_t pid, const char* what) {
  std::this_thread::sleep_for(kSettle);
  std::cerr << "idle bench: sampling zelkd " << pid << " " << what << " for "
            << std::chrono::duration_cast<std::chrono::seconds>(kWindow).count() << " s\n";
  Window w;
  const long long processes_before = host_processes();
  const long long ticks_before = cpu_ticks(pid);
  const auto start = Clock::now();
  w.peak_rss = rss_kib(pid);
  while (Clock::now() - start < kWindow) {
    std::this_thread::sleep_for(1s);
    w.peak_rss = std::max(w.peak_rss, rss_kib(pid));
  }
  const long long ticks_after = cpu_ticks(pid);
  w.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  w.cpu_percent = 100.0 * static_cast<double>(ticks_after - ticks_before) /
                  static_cast<double>(::sysconf(_SC_CLK_TCK)) / w.seconds;
  std::cerr << "idle bench: the host started " << host_processes() - processes_before
            << " processes meanwhile\n";
  w.ok = ticks_before >= 0 && ticks_after >= 0 && w.peak_rss >= 0;
  if (!w.ok) std::cerr << "idle bench: could not read /proc for " << pid << "\n";
  return w;
}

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
      result = 0;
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
