// The full process list of the system graph (pid, comm, state, ppid, rss and cmdline of every
// process) against ps printing the same columns, with at least 10,000 processes alive: the
// benchmark starts that many sleeping children first and ends them afterwards. Prints one line:
//   procs: <ms> for the full process list with pid, comm, state, ppid, rss and cmdline;
//   ps -eo pid,comm,state,ppid,rss,args <ms>; ratio <R>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/summary.hpp"
#include "common/sync/runtime.hpp"
#include "daemon/core/sys_graph/sys_graph.hpp"

extern char** environ;

namespace {

constexpr int kChildren = 10000;
constexpr const char* kQuery = "{ procs { pid cmdline stat { comm state ppid rss } } }";

// Sleeping children, ended and reaped at the end. Started before any thread of this program.
class Sleepers {
 public:
  explicit Sleepers(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      if (pid < 0) break;
      pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (const pid_t p : pids_) ::kill(p, SIGKILL);
    for (const pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

struct Fixture {
  common::sync::Runtime runtime;
  zelkd::core::sys_graph::SysGraph graph;
};
Fixture* fixture = nullptr;

void BM_procs(benchmark::State& state) {
  std::size_t listed = 0;
  for (auto _ : state) {
    auto result = fixture->runtime.block_on(fixture->graph.execute(kQuery));
    if (!result) {
      state.SkipWithError("the procs query failed");
      return;
    }
    listed = (*result)["data"]["procs"].size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["processes"] = static_cast<double>(listed);
}

void BM_ps(benchmark::State& state) {
  const char* argv[] = {"ps", "-eo", "pid,comm,state,ppid,rss,args", nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "ps", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("ps failed");
      return;
    }
  }
}

BENCHMARK(BM_procs)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ps)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  Sleepers sleepers(kChildren);
  if (sleepers.size() < static_cast<std::size_t>(kChildren)) {
    std::fprintf(stderr, "procs bench: could start only %zu of %d processes\n", sleepers.size(),
                 kChildren);
    return 1;
  }
  auto f = std::make_unique<Fixture>();
  fixture = f.get();
  const auto figures = zelk_bench::run_benchmarks(argc, argv);
  fixture = nullptr;
  f.reset();

  std::string ratio = "n/a";
  if (figures.contains("BM_procs") && figures.contains("BM_ps")) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f",
                  figures.at("BM_procs").ns_per_item / figures.at("BM_ps").ns_per_item);
    ratio = text;
  }
  auto ms = [&](const char* name) {
    if (!figures.contains(name)) return std::string("n/a");
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", figures.at(name).ns_per_item / 1e6);
    return std::string(text);
  };
  std::printf(
      "procs: %s for the full process list with pid, comm, state, ppid, rss and cmdline; ps -eo "
      "pid,comm,state,ppid,rss,args %s; ratio %s\n",
      ms("BM_procs").c_str(), ms("BM_ps").c_str(), ratio.c_str());
  return figures.contains("BM_procs") && figures.contains("BM_ps") ? 0 : 1;
}
