// A container list that selects `stats` of 50 running containers, through the system graph's
// Docker view, beside the same requests made by curl: the container list, then the 50 one-shot
// statistics requests side by side. The graph keeps at most `SchemaOptions::max_in_flight` (32)
// resolvers of one request, and so requests to the engine, in flight; curl is held to the same
// number, opened at once, so that the ratio is what our path costs beside curl's, not what the
// bound costs. (The engine answers every one-shot request at the next tick of its one-second
// statistics collector, so 50 requests 32 at a time take two ticks either way.) Both go through the
// same version-rewriting proxy to a private engine started here. Prints one line:
//   dockerstats: list_containers with stats of 50 running containers <ms>; the same list and 50
//   one-shot requests with curl, at most 32 at once, <ms>; ratio <R>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/docker/containers.hpp"
#include "bench/support/compare.hpp"
#include "bench/support/summary.hpp"
#include "daemon/core/sys_graph/objects/docker/testing/docker_graph.hpp"
#include "graphql/schema.hpp"
#include "tests/peers/docker_engine.hpp"

namespace {

constexpr int kContainers = 50;
// The graph's bound on what one request keeps in flight.
const int kInFlight = static_cast<int>(graphql::SchemaOptions{}.max_in_flight);

struct Fixture {
  std::unique_ptr<zelk::test::DockerProxy> proxy;
  std::unique_ptr<zelkd::core::sys_graph::objects::docker::testing::DockerGraph> graph;
  std::vector<std::string> ids;
};
Fixture* fixture = nullptr;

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
  std::vector<std::string> argv = {"/usr/bin/curl",  "-sf",
                                   "--parallel",     "--parallel-immediate",
                                   "--parallel-max", std::to_string(kInFlight),
                                   "--unix-socket",  fixture->proxy->socket().string()};
  for (const auto& id : fixture->ids) {
    argv.push_back("http://localhost/v1.49/containers/" + id + "/stats?stream=false&one-shot=true");
  }
  const std::vector<std::string> list = {"/usr/bin/curl", "-sf", "--unix-socket",
                                         fixture->proxy->socket().string(),
                                         "http://localhost/v1.49/containers/json"};
  for (auto _ : state) {
    if (!zelk_bench::run_quietly(list) || !zelk_bench::run_quietly(argv)) {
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
  f->ids = zelk_bench::make_containers(engine, "dockerstats", {"run", "-d"}, kContainers);
  f->proxy =
      std::make_unique<zelk::test::DockerProxy>(engine.dir() / "stats-proxy.sock", engine.socket());
  f->graph = std::make_unique<zelkd::core::sys_graph::objects::docker::testing::DockerGraph>(
      f->proxy->socket());
  fixture = f.get();
  const auto figures = zelk_bench::run_benchmarks(argc, argv);
  fixture = nullptr;
  const auto ids = f->ids;
  f.reset();
  engine.remove(ids);

  std::printf(
      "dockerstats: list_containers with stats of %d running containers %s ms; the same list "
      "and %d one-shot requests with curl, at most %d at once, %s ms; ratio %s\n",
      kContainers, zelk_bench::ms(figures, "BM_graph").c_str(), kContainers, kInFlight,
      zelk_bench::ms(figures, "BM_curl").c_str(),
      zelk_bench::ratio(figures, "BM_graph", "BM_curl").c_str());
  return figures.contains("BM_graph") && figures.contains("BM_curl") ? 0 : 1;
}
