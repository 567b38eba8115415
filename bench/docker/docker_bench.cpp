// Listing 50 containers and inspecting each through the Docker handle, against the engine's own
// client doing the same (`docker ps -aq` then one `docker inspect` of the 50 ids), on a private
// engine started here. Prints one line:
//   docker: list+inspect of 50 containers <ms>; docker ps + docker inspect of the same <ms>;
//   ratio <R>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/docker/containers.hpp"
#include "bench/support/compare.hpp"
#include "bench/support/summary.hpp"
#include "common/sync/runtime.hpp"
#include "daemon/core/sys_graph/objects/docker/container/container.hpp"
#include "daemon/core/sys_graph/objects/docker/handle.hpp"
#include "tests/peers/docker_engine.hpp"

namespace {

using namespace zelkd::core::sys_graph::objects::docker;

constexpr int kContainers = 50;

struct Fixture {
  common::sync::Runtime runtime;
  std::unique_ptr<DockerHandle> handle;
  std::vector<std::string> ids;
};
Fixture* fixture = nullptr;

void BM_handle(benchmark::State& state) {
  std::size_t inspected = 0;
  for (auto _ : state) {
    inspected = fixture->runtime.block_on([]() -> boost::asio::awaitable<std::size_t> {
      auto list = co_await fixture->handle->list_containers(ListContainersOptions{.all = true});
      if (!list) co_return 0;
      std::size_t n = 0;
      for (const auto& c : *list) {
        auto one = co_await fixture->handle->inspect_container(c.record()["Id"].get<std::string>(),
                                                               std::nullopt);
        if (one) ++n;
      }
      co_return n;
    }());
    if (inspected != static_cast<std::size_t>(kContainers)) {
      state.SkipWithError("the handle did not inspect every container");
      return;
    }
  }
  state.counters["containers"] = static_cast<double>(inspected);
}

void BM_cli(benchmark::State& state) {
  const auto& engine = zelk::test::DockerEngine::shared();
  const std::string host = "unix://" + engine.socket().string();
  std::vector<std::string> inspect = {"/usr/bin/docker", "-H", host, "inspect"};
  inspect.insert(inspect.end(), fixture->ids.begin(), fixture->ids.end());
  for (auto _ : state) {
    if (!zelk_bench::run_quietly({"/usr/bin/docker", "-H", host, "ps", "-aq"}) ||
        !zelk_bench::run_quietly(inspect)) {
      state.SkipWithError("the docker client failed");
      return;
    }
  }
}

BENCHMARK(BM_handle)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_cli)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  auto& engine = zelk::test::DockerEngine::shared();
  auto f = std::make_unique<Fixture>();
  f->ids = zelk_bench::make_containers(engine, "docker", {"create"}, kContainers);
  // The engine speaks API 1.41: the client is pointed at that version rather than through a proxy,
  // so both sides talk to the engine directly.
  common::clients::DockerClientOptions options;
  options.version_prefix = "/v1.41";
  auto client =
      common::clients::DockerClient::connect("unix://" + engine.socket().string(), options);
  if (!client) {
    std::fprintf(stderr, "docker bench: %s\n", client.error().display().c_str());
    return 1;
  }
  f->handle = std::make_unique<DockerHandle>(
      std::make_shared<const common::clients::DockerClient>(std::move(*client)),
      zelkd::core::sys_graph::DescriptorBudget::for_open_file_limit());
  fixture = f.get();
  const auto figures = zelk_bench::run_benchmarks(argc, argv);
  fixture = nullptr;
  f.reset();

  std::printf(
      "docker: list+inspect of %d containers %s; docker ps + docker inspect of the same %s; ratio "
      "%s\n",
      kContainers, zelk_bench::ms(figures, "BM_handle").c_str(),
      zelk_bench::ms(figures, "BM_cli").c_str(),
      zelk_bench::ratio(figures, "BM_handle", "BM_cli").c_str());
  return figures.contains("BM_handle") && figures.contains("BM_cli") ? 0 : 1;
}
