#pragma once
// The Docker benchmarks' containers: the private engine's busybox image sleeping, without a
// network, as many as a benchmark asks for. A set-up that fails ends the process with a line on
// standard error, as a benchmark has no other way out.
//
//   auto ids = zelk_bench::make_containers(engine, "docker", {"create"}, 50);

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/peers/docker_engine.hpp"

namespace zelk_bench {

// `n` containers made with `docker <how> --network none <image> sleep 600` (`how` is "create" or
// "run -d"); answers their ids. `who` names the benchmark in the failure line.
inline std::vector<std::string> make_containers(const zelk::test::DockerEngine& engine,
                                                const char* who,
                                                const std::vector<std::string>& how, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> args = how;
    args.insert(args.end(),
                {"--network", "none", zelk::test::DockerEngine::kImage, "sleep", "600"});
    auto id = engine.cli(args);
    if (!id) {
      std::fprintf(stderr, "%s bench: cannot make a container: %s\n", who, id.error().c_str());
      engine.remove(ids);
      std::exit(1);
    }
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace zelk_bench
