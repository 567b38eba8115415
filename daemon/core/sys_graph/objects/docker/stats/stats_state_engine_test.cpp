// Statistics, state and network settings of live containers on the private engine, compared with
// what `docker inspect` says of the same container and with the limits the containers were started
// under: every record the engine sends decodes, and every field answers the engine's member.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "daemon/core/sys_graph/objects/docker/container/network_settings/network_settings.hpp"
#include "daemon/core/sys_graph/objects/docker/container/state/state.hpp"
#include "daemon/core/sys_graph/objects/docker/record/test_schema.hpp"
#include "daemon/core/sys_graph/objects/docker/stats/stats.hpp"
#include "tests/peers/docker_engine.hpp"

namespace zelkd::core::sys_graph::objects::docker {
namespace {

// How long a test waits for the Engine or an event before it gives up: only a test that would
// otherwise hang ends there, never one that a loaded machine holds up for seconds.
constexpr auto kStatsEngineTestPatience = std::chrono::minutes(2);

using testing::record;

// The body of one GET on the engine's own socket (HTTP/1.0, so the answer is neither chunked nor
// kept alive).
std::string get(const std::filesystem::path& socket, const std::string& target) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: x\r\n\r\n";
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto body = answer.find("\r\n\r\n");
  return body == std::string::npos ? answer : answer.substr(body + 4);
}

nlohmann::json query(const std::function<void(SchemaParts&)>& register_types,
                     const std::string& root, graphql::Resolved value, const std::string& q) {
  return nlohmann::json::parse(testing::run_query(register_types, root, std::move(value), q));
}

class LiveEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& engine = zelk::test::DockerEngine::shared();
    // A burst of work under its CPU limit, then the shell waits on its three children: a loop
    // for the whole run would take half a core from every test beside this one.
    busy_ = engine.run({"--memory", "64m", "--pids-limit", "64", "--cpus", "0.5"},
                       "for i in 1 2 3; do sleep 600 & done; i=0; "
                       "while [ $i -lt 300000 ]; do i=$((i + 1)); done; wait");
    paused_ = engine.run({}, "sleep 600");
    exited_ = engine.run({}, "exit 3");
    healthy_ = engine.run({"--health-cmd", "true", "--health-interval", "1s"}, "sleep 600");
    unhealthy_ = engine.run({"--health-cmd", "echo failing; exit 1", "--health-interval", "1s",
                             "--health-retries", "1"},
                            "sleep 600");
    ASSERT_TRUE(engine.cli({"pause", paused_}));
    ASSERT_TRUE(engine.cli({"wait", exited_}));
    // Until both health checks have run and the busy loop has been throttled.
    for (const auto until = std::chrono::steady_clock::now() + kStatsEngineTestPatience;
         std::chrono::steady_clock::now() < until;) {
      auto h = engine.cli({"inspect", "--format", "{{.State.Health.Status}}", healthy_});
      auto u = engine.cli({"inspect", "--format", "{{.State.Health.Status}}", unhealthy_});
      if (h && *h == "healthy" && u && *u == "unhealthy") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  static void TearDownTestSuite() {
    zelk::test::DockerEngine::shared().remove({busy_, paused_, exited_, healthy_, unhealthy_});
  }

  static std::shared_ptr<const Json> inspect(const std::string& id) {
    return record(
        get(zelk::test::DockerEngine::shared().socket(), "/v1.41/containers/" + id + "/json"));
  }

  static inline std::string busy_, paused_, exited_, healthy_, unhealthy_;
};

TEST_F(LiveEngine, StatisticsDecodeAndAnswerTheEnginesSample) {
  const auto& engine = zelk::test::DockerEngine::shared();
  for (const std::string& id : {busy_, paused_, exited_}) {
    const auto sample = record(
        get(engine.socket(), "/v1.41/containers/" + id + "/stats?stream=false&one-shot=true"));
    ASSERT_TRUE(check_container_stats(*sample)) << check_container_stats(*sample).error();
    const auto answer =
        query(register_container_stats, "ContainerStats", container_stats_of(sample),
              "{ r { id name read pids_stats { current limit } num_procs "
              "memory_stats { usage limit stats } cpu_stats { online_cpus "
              "system_cpu_usage cpu_usage { total_usage percpu_usage } "
              "throttling_data { periods throttled_time } } networks { "
              "interface_name } } }")["data"]["r"];
    EXPECT_EQ(answer["id"], id);
    EXPECT_EQ(answer["read"], sample->at("read"));
    EXPECT_EQ(answer["num_procs"], 0);
    EXPECT_EQ(answer["networks"], nullptr);  // --network none
    if (id == busy_) {
      // The limits the container runs under, and its four processes.
      EXPECT_EQ(answer["pids_stats"], (nlohmann::json{{"current", 4}, {"limit", 64}}));
      EXPECT_EQ(answer["memory_stats"]["limit"], 64 * 1024 * 1024);
      EXPECT_EQ(answer["memory_stats"]["usage"], sample->at("memory_stats").at("usage"));
      EXPECT_EQ(answer["memory_stats"]["stats"].size(),
                sample->at("memory_stats").at("stats").size());
      const auto& cpu = answer["cpu_stats"];
      // The Engine counts the processors it may run on, which it inherits from this test: a run
      // pinned to fewer than the machine's (taskset, a CPU set) sees that smaller number.
      cpu_set_t allowed;
      CPU_ZERO(&allowed);
      ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
      EXPECT_EQ(cpu["online_cpus"], sample->at("cpu_stats").at("online_cpus"));
      EXPECT_EQ(cpu["online_cpus"], CPU_COUNT(&allowed));
      EXPECT_GT(cpu["cpu_usage"]["total_usage"].get<std::uint64_t>(), 0U);
      EXPECT_EQ(cpu["cpu_usage"]["percpu_usage"],
                sample->at("cpu_stats").at("cpu_usage").at("percpu_usage"));
      EXPECT_EQ(cpu["system_cpu_usage"], sample->at("cpu_stats").at("system_cpu_usage"));
      EXPECT_EQ(cpu["throttling_data"]["throttled_time"],
                sample->at("cpu_stats").at("throttling_data").at("throttled_time"));
    }
    if (id == exited_) {
      EXPECT_EQ(answer["pids_stats"], (nlohmann::json{{"current", nullptr}, {"limit", nullptr}}));
      EXPECT_EQ(answer["memory_stats"]["usage"], nullptr);
    }
  }
}

TEST_F(LiveEngine, StateAnswersWhatDockerInspectSays) {
  const auto& engine = zelk::test::DockerEngine::shared();
  const struct {
    std::string id;
    const char* status;
    const char* health;
  } cases[] = {
      {busy_, "RUNNING", nullptr},          {paused_, "PAUSED", nullptr},
      {exited_, "EXITED", nullptr},         {healthy_, "RUNNING", "HEALTHY"},
      {unhealthy_, "RUNNING", "UNHEALTHY"},
  };
  auto register_state = [](SchemaParts& parts) { register_object(parts, kContainerState); };
  for (const auto& c : cases) {
    const auto answer = inspect(c.id);
    const Json& state = answer->at("State");
    ASSERT_TRUE(check_record(state, kContainerState)) << c.id;
    const auto got = query(register_state, "ContainerState", object_of(answer, state),
                           "{ r { status running paused restarting oom_killed dead pid exit_code "
                           "error started_at finished_at health { status failing_streak log { "
                           "start end exit_code output } } } }")["data"]["r"];
    // The CLI's own view of the same container.
    auto cli = engine.cli({"inspect", "--format", "{{json .State}}", c.id});
    ASSERT_TRUE(cli) << cli.error();
    const auto expected = nlohmann::json::parse(*cli);
    EXPECT_EQ(got["status"], c.status) << c.id;
    const struct {
      const char* field;
      const char* member;
    } same[] = {{"running", "Running"},       {"paused", "Paused"}, {"restarting", "Restarting"},
                {"oom_killed", "OOMKilled"},  {"dead", "Dead"},     {"pid", "Pid"},
                {"exit_code", "ExitCode"},    {"error", "Error"},   {"started_at", "StartedAt"},
                {"finished_at", "FinishedAt"}};
    for (const auto& s : same) EXPECT_EQ(got[s.field], expected[s.member]) << c.id << s.field;
    if (c.id == exited_) EXPECT_EQ(got["exit_code"], 3);
    if (c.health == nullptr) {
      EXPECT_EQ(got["health"], nullptr) << c.id;
      continue;
    }
    EXPECT_EQ(got["health"]["status"], c.health);
    // The health log moves on between the two looks; the engine's own answer is the reference.
    const Json& log = state.at("Health").at("Log");
    ASSERT_EQ(got["health"]["log"].size(), log.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(got["health"]["log"][i]["start"], log[i].at("Start"));
      EXPECT_EQ(got["health"]["log"][i]["exit_code"], log[i].at("ExitCode"));
      EXPECT_EQ(got["health"]["log"][i]["output"], log[i].at("Output"));
    }
    EXPECT_EQ(got["health"]["failing_streak"], state.at("Health").at("FailingStreak"));
  }
}

TEST_F(LiveEngine, NetworkSettingsOfBothFormsDecodeAndAnswerTheirNetworks) {
  const auto& engine = zelk::test::DockerEngine::shared();
  const auto answer = inspect(busy_);
  const Json& settings = answer->at("NetworkSettings");
  ASSERT_TRUE(check_network_settings(settings, RecordForm::Inspect));
  const auto got = query(register_network_settings, "NetworkSettings",
                         network_settings_of(answer, settings, RecordForm::Inspect),
                         "{ r { sandbox_id sandbox_key networks { name network_id endpoint_id "
                         "ip_prefix_len mac_address } } }")["data"]["r"];
  auto cli = engine.cli({"inspect", "--format", "{{json .NetworkSettings}}", busy_});
  ASSERT_TRUE(cli) << cli.error();
  const auto expected = nlohmann::json::parse(*cli);
  EXPECT_EQ(got["sandbox_id"], expected["SandboxID"]);
  EXPECT_EQ(got["sandbox_key"], expected["SandboxKey"]);
  ASSERT_EQ(got["networks"].size(), 1U);
  EXPECT_EQ(got["networks"][0]["name"], "none");
  EXPECT_EQ(got["networks"][0]["network_id"], expected["Networks"]["none"]["NetworkID"]);
  EXPECT_EQ(got["networks"][0]["endpoint_id"], expected["Networks"]["none"]["EndpointID"]);

  const auto list = record(get(engine.socket(), "/v1.41/containers/json?all=true"));
  ASSERT_FALSE(list->empty());
  for (const Json& entry : *list) {
    const Json& summary = entry.at("NetworkSettings");
    ASSERT_TRUE(check_network_settings(summary, RecordForm::Summary));
    const auto listed = query(register_network_settings, "NetworkSettings",
                              network_settings_of(list, summary, RecordForm::Summary),
                              "{ r { sandbox_id networks { name } } }")["data"]["r"];
    EXPECT_EQ(listed["sandbox_id"], nullptr);
    EXPECT_EQ(listed["networks"], (nlohmann::json::array({{{"name", "none"}}})));
  }
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
