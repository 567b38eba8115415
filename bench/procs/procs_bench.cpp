// The full process list of the system graph (pid, comm, state, ppid, rss and cmdline of every
// process) against ps printing the same columns, with at least 10,000 processes alive: the
// benchmark starts that many sleeping children first and ends them afterwards. Prints one line:
//   procs: <ms> for the full process list with pid, comm, state, ppid, rss and cmdline;
//   ps -eo pid,comm,state,ppid,rss,args <ms>; ratio <R>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/compare.hpp"
#include "bench/support/summary.hpp"
#include "common/sync/runtime.hpp"
#include "daemon/core/sys_graph/sys_graph.hpp"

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
  const std::vector<std::string> argv = {"ps", "-eo", "pid,comm,state,ppid,rss,args"};
  for (auto _ : state) {
    if (!zelk_bench::run_quietly(argv)) {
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

  std::printf(
      "procs: %s for the full process list with pid, comm, state, ppid, rss and cmdline; ps -eo "
      "pid,comm,state,ppid,rss,args %s; ratio %s\n",
      zelk_bench::ms(figures, "BM_procs").c_str(), zelk_bench::ms(figures, "BM_ps").c_str(),
      zelk_bench::ratio(figures, "BM_procs", "BM_ps").c_str());
  return figures.contains("BM_procs") && figures.contains("BM_ps") ? 0 : 1;
}
