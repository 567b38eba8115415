// Listing 50 containers and inspecting each through the Docker handle, against the engine's own
// client doing the same (`docker ps -aq` then one `docker inspect` of the 50 ids), on a private
// engine started here. Prints one line:
//   docker: list+inspect of 50 containers <ms>; docker ps + docker inspect of the same <ms>;
//   ratio <R>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/summary.hpp"
#include "common/sync/runtime.hpp"
#include "daemon/core/sys_graph/objects/docker/container/container.hpp"
#include "daemon/core/sys_graph/objects/docker/handle.hpp"
#include "tests/peers/docker_engine.hpp"

extern char** environ;

namespace {

using namespace zelkd::core::sys_graph::objects::docker;

constexpr int kContainers = 50;

struct Fixture {
  common::sync::Runtime runtime;
  std::unique_ptr<DockerHandle> handle;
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

void BM_handle(benchmark::State& state) {
  std::size_t inspected = 0;
  for (auto _ : state) {
    inspected = fixture->runtime.block_on([]() -> boost::asio::awaitable<std::size_t> {
      auto list = co_await fixture->handle->list_containers(ListContainersOptions{.all = true});
      if (!list) co_return 0;
      std::size_t n = 0;
      for (const auto& c : *list) {
        auto one = co_await fixture->handle->inspect_container(
            c.record()["Id"].get<std::string>(), std::nullopt);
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
    if (!run_quietly({"/usr/bin/docker", "-H", host, "ps", "-aq"}) || !run_quietly(inspect)) {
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
  for (int i = 0; i < kContainers; ++i) {
    auto id = engine.cli({"create", "--network", "none", zelk::test::DockerEngine::kImage, "sleep",
                          "600"});
    if (!id) {
      std::fprintf(stderr, "docker bench: cannot create a container: %s\n", id.error().c_str());
      return 1;
    }
    f->ids.push_back(*id);
  }
  // The engine speaks API 1.41: the client is pointed at that version rather than through a proxy,
  // so both sides talk to the engine directly.
  common::clients::DockerClientOptions options;
  options.version_prefix = "/v1.41";
  auto client = common::clients::DockerClient::connect("unix://" + engine.socket().string(), options);
  if (!client) {
    std::fprintf(stderr, "docker bench: %s\n", client.error().display().c_str());
    return 1;
  }
  f->handle = std::make_unique<DockerHandle>(
      std::make_shared<const common::clients::DockerClient>(std::move(*client)));
  fixture = f.get();
  const auto figures = zelk_bench::run_benchmarks(argc, argv);
  fixture = nullptr;
  f.reset();

  auto ms = [&](const char* name) {
    if (!figures.contains(name)) return std::string("n/a");
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", figures.at(name).ns_per_item / 1e6);
    return std::string(text);
  };
  std::string ratio = "n/a";
  if (figures.contains("BM_handle") && figures.contains("BM_cli")) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f",
                  figures.at("BM_handle").ns_per_item / figures.at("BM_cli").ns_per_item);
    ratio = text;
  }
  std::printf(
      "docker: list+inspect of %d containers %s; docker ps + docker inspect of the same %s; ratio "
      "%s\n",
      kContainers, ms("BM_handle").c_str(), ms("BM_cli").c_str(), ratio.c_str());
  return figures.contains("BM_handle") && figures.contains("BM_cli") ? 0 : 1;
}
