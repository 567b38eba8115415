// Containers made on a real Engine with host settings: the graph's host configuration of each
// inspect answer compared field by field with `docker inspect` of the same container.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/core/sys_graph/objects/docker/container/host_config/testdata/harness.hpp"
#include "tests/peers/docker_engine.hpp"

namespace zelkd::core::sys_graph::objects::docker {
namespace {

using namespace testdata;

// Each option row becomes one container, which is created, inspected, and read twice from the same
// inspect answer: once through the graph and once straight from the JSON. Fixed expectations for
// two of the containers follow at the end.
TEST(DockerHostConfigEngineTest, InspectedContainersAnswerAsDockerInspectShowsThem) {
  auto& engine = zelk::test::DockerEngine::shared();
  const std::filesystem::path bind_source = engine.dir() / "host-config-bind";
  std::filesystem::create_directories(bind_source);
  // Each row holds the options of one `docker create`. The rows cover resource limits, host
  // namespaces and device requests, and the empty last row covers the Engine's own defaults. Rows
  // are found by position further down, so new ones belong at the end.
  const std::vector<std::string> made[] = {
      {"--memory",
       "256m",
       "--memory-reservation",
       "128m",
       "--memory-swap",
       "512m",
       "--cpu-shares",
       "512",
       "--cpu-period",
       "100000",
       "--cpu-quota",
       "50000",
       "--cpuset-cpus",
       "0",
       "--pids-limit",
       "64",
       "--ulimit",
       "nofile=1024:2048",
       "--ulimit",
       "nproc=512:1024",
       "--restart",
       "on-failure:5",
       "--init",
       "--oom-score-adj",
       "-100",
       "--dns",
       "192.0.2.53",
       "--dns-option",
       "ndots:2",
       "--dns-search",
       "example.test",
       "--add-host",
       "db.test:192.0.2.10",
       "--cap-add",
       "NET_ADMIN",
       "--cap-drop",
       "MKNOD",
       "--security-opt",
       "no-new-privileges",
       "--log-driver",
       "json-file",
       "--log-opt",
       "max-size=1m",
       "--log-opt",
       "max-file=2",
       "--tmpfs",
       "/run:rw,size=64k",
       "--shm-size",
       "128m",
       "--device",
       "/dev/null:/dev/mynull:rwm",
       "--device-cgroup-rule",
       "c 1:3 mr",
       "-v",
       bind_source.string() + ":/data:ro",
       "--read-only",
       "--group-add",
       "123",
       "--ipc",
       "private",
       "--cgroupns",
       "private",
       "--sysctl",
       "net.ipv4.ip_forward=1",
       "--cgroup-parent",
       "zelk-test.slice"},
      // Half a CPU: the engine refuses more CPUs than the machine has, and it may have one.
      {"--rm", "--privileged", "--log-driver", "none", "--cpus", "0.5", "--pid", "host", "--uts",
       "host", "--ipc", "shareable", "--cgroupns", "host", "--memory-swappiness", "10"},
      {"--gpus", "\"device=0,1\"", "--restart", "unless-stopped"},
      {},
  };
  std::vector<std::string> ids;
  for (const auto& options : made) {
    // The options have to stand between `create` and the image, because the docker command line
    // takes whatever follows the image as the container's command.
    std::vector<std::string> args = {"create", "--network", "none"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {zelk::test::DockerEngine::kImage, "true"});
    // The container is created but not started. That is why the row with --rm can still be
    // inspected: automatic removal acts when a container exits.
    auto id = engine.cli(args);
    ASSERT_TRUE(id) << id.error();
    // Kept in row order, so ids[0] is the limits row and ids[2] is the --gpus row.
    ids.push_back(*id);

    auto inspected = engine.cli({"inspect", *id});
    ASSERT_TRUE(inspected) << inspected.error();
    // `docker inspect` answers an array even for a single container, hence the first element.
    const json record = json::parse(*inspected).at(0);
    const json got = hc_of(answer(record.dump(), RecordForm::Inspect, all_fields_query()));
    const json want = seen_in(record["HostConfig"]);
    ASSERT_TRUE(got.is_object()) << got;
    for (const Seen& field : seen_fields()) {
      // The option count printed on failure tells the rows apart; 0 stands for the container with
      // defaults.
      EXPECT_EQ(got[field.field], want[field.field]) << options.size() << " " << field.field;
    }
  }

  // The settings themselves, so that a comparison agreeing with a wrong reading still fails.
  const auto first = engine.cli({"inspect", ids[0]});
  ASSERT_TRUE(first);
  // Sizes come back in bytes: 256m is 256 * 1024 * 1024 = 268435456. Enum values change spelling
  // on the way, so the Engine's "on-failure" is answered as ON_FAILURE.
  EXPECT_EQ(hc_of(answer(json::parse(*first).at(0).dump(), RecordForm::Inspect,
                         "{ hc { memory cpu_quota pids_limit oom_score_adj cgroupns_mode "
                         "restart_policy { name maximum_retry_count } log_config { typ config } "
                         "ulimits { name soft hard } devices { path_in_container } init } }")),
            json::parse(R"({"memory":268435456,"cpu_quota":50000,"pids_limit":64,
              "oom_score_adj":-100,"cgroupns_mode":"PRIVATE",
              "restart_policy":{"name":"ON_FAILURE","maximum_retry_count":5},
              "log_config":{"typ":"json-file","config":{"max-file":"2","max-size":"1m"}},
              "ulimits":[{"name":"nofile","soft":1024,"hard":2048},
                         {"name":"nproc","soft":512,"hard":1024}],
              "devices":[{"path_in_container":"/dev/mynull"}],"init":true})"));
  const auto third = engine.cli({"inspect", ids[2]});
  ASSERT_TRUE(third);
  // "device=0,1" becomes two device ids. The gpu capability isn't in the options; the docker
  // command line adds it for --gpus.
  EXPECT_EQ(hc_of(answer(json::parse(*third).at(0).dump(), RecordForm::Inspect,
                         "{ hc { restart_policy { name } device_requests { device_ids "
                         "capabilities } } }")),
            json::parse(R"({"restart_policy":{"name":"UNLESS_STOPPED"},
              "device_requests":[{"device_ids":["0","1"],"capabilities":[["gpu"]]}]})"));
  engine.remove(ids);
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
