#pragma once
// What the benchmarks read of a process from /proc and its CPU clock: its CPU time (every thread,
// ended ones included) and its threads' context switches (each sleep a thread wakes from is one:
// the wake-ups it cost).

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zelk_bench {

// The CPU time of a whole process (every thread, ended ones included), in nanoseconds; -1 when it
// cannot be read.
inline std::int64_t process_cpu_ns(pid_t pid) {
  clockid_t clock;
  if (::clock_getcpuclockid(pid, &clock) != 0) return -1;
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The context switches, voluntary and not, of one thread: `task` is /proc/<pid>/task/<tid> (or
// /proc/<pid> for the main thread). -1 when they cannot be read.
inline long long thread_switches(const std::filesystem::path& task) {
  std::ifstream in(task / "status");
  long long sum = -1;
  for (std::string line; std::getline(in, line);) {
    for (const std::string key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      if (line.rfind(key, 0) == 0) sum = (sum < 0 ? 0 : sum) + std::stoll(line.substr(key.size()));
    }
  }
  return sum;
}

// The context switches of every thread the process has now.
inline long long process_switches(pid_t pid) {
  long long sum = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    if (const long long n = thread_switches(task.path()); n > 0) sum += n;
  }
  return ec ? -1 : sum;
}

// The run time of one thread (schedstat), in nanoseconds; -1 when it cannot be read.
inline std::int64_t thread_run_ns(const std::filesystem::path& task) {
  std::ifstream in(task / "schedstat");
  std::int64_t ns = -1;
  in >> ns;
  return ns;
}

}  // namespace zelk_bench
