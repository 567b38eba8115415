// A container list that selects `stats` of 50 running containers, through the system graph's
// Docker view, beside the same 50 one-shot statistics requests made side by side by curl. Both go
// through the same version-rewriting proxy to a private engine started here. Prints one line:
//   dockerstats: list_containers with stats of 50 running containers <ms>; the same 50 one-shot
//   requests side by side with curl <ms>; ratio <R>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/summary.hpp"
#include "daemon/core/sys_graph/objects/docker/testing/docker_graph.hpp"
#include "tests/peers/docker_engine.hpp"

extern char** environ;

namespace {

constexpr int kContainers = 50;

struct Fixture {
  std::unique_ptr<zelk::test::DockerProxy> proxy;
  std::unique_ptr<zelkd::core::sys_graph::objects::docker::testing::DockerGraph> graph;
  std::vector<std::string> ids;
};
Fixture* fixture = nullptr;

bool run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void BM_graph(benchmark::State& state) {
  for (auto _ : state) {
    const std::string answer =
        fixture->graph->query("{ docker { list_containers { id stats { read } } } }");
    const auto parsed = common::json::parse(answer);
    if (!parsed || parsed->contains("errors") ||
        (*parsed)["data"]["docker"]["list_containers"].size() != kContainers) {
      state.SkipWithError(("the query failed: " + answer.substr(0, 300)).c_str());
      return;
    }
  }
}

void BM_curl(benchmark::State& state) {
  std::vector<std::string> argv = {"/usr/bin/curl",       "-sf", "--parallel", "--parallel-max",
                                   std::to_string(kContainers), "--unix-socket",
                                   fixture->proxy->socket().string()};
  for (const auto& id : fixture->ids) {
    argv.push_back("http://localhost/v1.49/containers/" + id +
                   "/stats?stream=false&one-shot=true");
  }
  for (auto _ : state) {
    if (!run_quietly(argv)) {
      state.SkipWithError("curl failed");
      return;
    }
  }
}

BENCHMARK(BM_graph)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_curl)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  auto& engine = zelk::test::DockerEngine::shared();
  auto f = std::make_unique<Fixture>();
  for (int i = 0; i < kContainers; ++i) {
    auto id = engine.cli({"run", "-d", "--network", "none", zelk::test::DockerEngine::kImage,
                          "sleep", "600"});
    if (!id) {
      std::fprintf(stderr, "dockerstats bench: cannot start a container: %s\n",
                   id.error().c_str());
      engine.remove(f->ids);
      return 1;
    }
    f->ids.push_back(*id);
  }
  f->proxy = std::make_unique<zelk::test::DockerProxy>(engine.dir() / "stats-proxy.sock",
                                                       engine.socket());
  f->graph = std::make_unique<zelkd::core::sys_graph::objects::docker::testing::DockerGraph>(
      f->proxy->socket());
  fixture = f.get();
  const auto figures = zelk_bench::run_benchmarks(argc, argv);
  fixture = nullptr;
  const auto ids = f->ids;
  f.reset();
  engine.remove(ids);

  auto ms = [&](const char* name) {
    if (!figures.contains(name)) return std::string("n/a");
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", figures.at(name).ns_per_item / 1e6);
    return std::string(text);
  };
  std::string ratio = "n/a";
  if (figures.contains("BM_graph") && figures.contains("BM_curl")) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f",
                  figures.at("BM_graph").ns_per_item / figures.at("BM_curl").ns_per_item);
    ratio = text;
  }
  std::printf(
      "dockerstats: list_containers with stats of %d running containers %s ms; the same %d "
      "one-shot requests side by side with curl %s ms; ratio %s\n",
      kContainers, ms("BM_graph").c_str(), kContainers, ms("BM_curl").c_str(), ratio.c_str());
  return figures.contains("BM_graph") && figures.contains("BM_curl") ? 0 : 1;
}
