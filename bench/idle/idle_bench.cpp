// Starts a real zelkd (private home, PID file and sockets; no BLOBs), lets it settle, then samples
// /proc/<pid>/stat and /proc/<pid>/status once a second for the measuring window and prints one
// line on standard output:
//   idle: cpu <P>% rss <K> KiB over <S> s
// where P is the CPU time it used (user + system) as a share of one core over the window and K the
// largest resident set seen. Progress and the daemon's log go to standard error. Runs as root.
#include <fcntl.h>
#include <stdlib.h>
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

bool log_has(const fs::path& log, const std::string& fragment) {
  return read_file(log).find(fragment) != std::string::npos;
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
  const fs::path log = dir / "zelkd.log";
  std::vector<std::string> args = {ZELKD_BINARY,
                                   "--home",
                                   (dir / "home").string(),
                                   "--pid-file",
                                   (dir / "zelkd.pid").string(),
                                   "--socket",
                                   (dir / "zelkd.sock").string(),
                                   "--user-socket",
                                   (dir / "zelkd.user.sock").string(),
                                   "--config",
                                   (dir / "none.conf").string(),
                                   "--disable-transponder",
                                   "--no-splash"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    _exit(127);
  }

  int result = 1;
  const auto ready_by = Clock::now() + 60s;
  while (!log_has(log, "Spawned the clock task.") && Clock::now() < ready_by)
    std::this_thread::sleep_for(50ms);
  if (!log_has(log, "Spawned the clock task.")) {
    std::cerr << "idle bench: zelkd did not start:\n" << read_file(log);
  } else {
    std::this_thread::sleep_for(kSettle);
    std::cerr << "idle bench: sampling zelkd " << pid << " for "
              << std::chrono::duration_cast<std::chrono::seconds>(kWindow).count() << " s\n";
    const long long ticks_before = cpu_ticks(pid);
    const auto start = Clock::now();
    long long peak_rss = rss_kib(pid);
    while (Clock::now() - start < kWindow) {
      std::this_thread::sleep_for(1s);
      peak_rss = std::max(peak_rss, rss_kib(pid));
    }
    const long long ticks_after = cpu_ticks(pid);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu_seconds = static_cast<double>(ticks_after - ticks_before) /
                               static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (ticks_before < 0 || ticks_after < 0 || peak_rss < 0) {
      std::cerr << "idle bench: could not read /proc for " << pid << "\n";
    } else {
      std::printf("idle: cpu %.3f%% rss %lld KiB over %.0f s\n", 100.0 * cpu_seconds / seconds,
                  peak_rss, seconds);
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
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}
