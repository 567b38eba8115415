// A container's host configuration and network settings as the Docker root answers them, against a
// scripted engine: each field is handed the container's own form and its own member, the client
// refuses a malformed member under its full path, and an address that does not parse nulls the
// list that holds it and nothing more.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/sys_graph/objects/docker/testing/docker_graph.hpp"
#include "tests/peers/docker_standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::sys_graph::objects::docker {
namespace {

using zelk::test::DockerStandin;
using zelk::test::http_answer;
using zelk::test::Script;
using zelk::test::write;

// A list item carries members its form does not read: they are neither checked nor answered.
const char* const kFormList =
    R"([{"Id":"listed","HostConfig":{"NetworkMode":"bridge","Mounts":[{"Type":5}],)"
    R"("PortBindings":{"80/tcp":[{"HostIp":"nope"}]}},"NetworkSettings":{"Networks":{},)"
    R"("Ports":{"80/tcp":[{"HostIp":"nope"}]}}}])";

// Inspect answers by container name.
const std::pair<const char*, const char*> kFormRecords[] = {
    {"web",
     R"({"Id":"web","HostConfig":{"NetworkMode":"bridge","Mounts":[{"Type":"bind","Source":"/srv",)"
     R"("Target":"/data","ReadOnly":true},{"Type":"tmpfs","Target":"/run"}],"PortBindings":)"
     R"({"80/tcp":[{"HostIp":"127.0.0.1","HostPort":"8080"},{"HostPort":"8081"}],"53/udp":null}},)"
     R"("NetworkSettings":{"Ports":{"80/tcp":[{"HostIp":"0.0.0.0","HostPort":"49153"},)"
     R"({"HostIp":"::","HostPort":"49153"}],"443/tcp":[]}}})"},
    {"empty", R"({"Id":"empty","HostConfig":{"PortBindings":{}},"NetworkSettings":{"Ports":{}}})"},
    {"bare", R"({"Id":"bare","HostConfig":null})"},
    {"badip", R"({"Id":"badip","HostConfig":{"NetworkMode":"host","PortBindings":{"80/tcp":)"
              R"([{"HostIp":"1.2.3.4"},{"HostIp":""}]}},"NetworkSettings":{"SandboxKey":"/k",)"
              R"("Ports":{"80/tcp":[{"HostIp":"::1"}],"81/tcp":[{"HostIp":"300.1.1.1"}]}}})"},
    {"badmount",
     R"({"Id":"badmount","HostConfig":{"Mounts":[{"Type":"bind"},{"Type":"tunnel"}]}})"},
    {"badbinds", R"({"Id":"badbinds","HostConfig":{"PortBindings":{"80/tcp":{"HostIp":""}}}})"},
    {"badports", R"({"Id":"badports","NetworkSettings":{"Ports":{"80/tcp":[{"HostPort":80}]}}})"},
};

Script form_answer(const std::string& line) {
  if (line.find("/containers/json") != std::string::npos) {
    return {write(http_answer(200, kFormList))};
  }
  for (const auto& [name, record] : kFormRecords) {
    if (line.find("/containers/" + std::string(name) + "/json") != std::string::npos) {
      return {write(http_answer(200, record))};
    }
  }
  return {write(http_answer(404, R"({"message":"No such container"})"))};
}

constexpr const char* kFormSelection =
    "{ host_config { network_mode mounts { typ source target read_only } "
    "port_bindings { name host_ip { addr } host_port } } "
    "network_settings { sandbox_key ports { name host_ip { addr } host_port } } }";

TEST(DockerContainerRootTest, HostConfigAndNetworkSettingsReachTheirListsThroughTheContainer) {
  zelk::test::TempDir dir("zelk-docker-container-root");
  DockerStandin engine(dir / "engine.sock", form_answer);
  testing::DockerGraph graph(engine.socket());

  struct Error {
    std::string message;
    std::string path;  // as JSON
  };
  struct Case {
    std::string field;  // under `docker`
    std::string data;   // `data.docker` as JSON
    std::vector<Error> errors;
  };
  auto inspect = [](const char* name) {
    return std::string("inspect_container(container_name: \"") + name + "\") " + kFormSelection;
  };
  const Case cases[] = {
      // A listed container's members are its reduced form: only the network mode is answered.
      {std::string("list_containers ") + kFormSelection,
       R"({"list_containers":[{"host_config":{"network_mode":"bridge","mounts":null,)"
       R"("port_bindings":null},"network_settings":{"sandbox_key":null,"ports":null}}]})",
       {}},
      // An inspected one's are the full form: mounts in order, both maps flattened.
      {inspect("web"),
       R"({"inspect_container":{"host_config":{"network_mode":"bridge","mounts":[)"
       R"({"typ":"BIND","source":"/srv","target":"/data","read_only":true},)"
       R"({"typ":"TMPFS","source":null,"target":"/run","read_only":null}],"port_bindings":[)"
       R"({"name":"80/tcp","host_ip":{"addr":"127.0.0.1"},"host_port":"8080"},)"
       R"({"name":"80/tcp","host_ip":null,"host_port":"8081"}]},"network_settings":)"
       R"({"sandbox_key":null,"ports":[{"name":"80/tcp","host_ip":{"addr":"0.0.0.0"},)"
       R"("host_port":"49153"},{"name":"80/tcp","host_ip":{"addr":"::"},"host_port":"49153"}]}}})",
       {}},
      {inspect("empty"),
       R"({"inspect_container":{"host_config":{"network_mode":null,"mounts":null,)"
       R"("port_bindings":[]},"network_settings":{"sandbox_key":null,"ports":[]}}})",
       {}},
      {inspect("bare"),
       R"({"inspect_container":{"host_config":null,"network_settings":null}})",
       {}},
      // An address that does not parse nulls its list alone, named by the failing element.
      {inspect("badip"),
       R"({"inspect_container":{"host_config":{"network_mode":"host","mounts":null,)"
       R"("port_bindings":null},"network_settings":{"sandbox_key":"/k","ports":null}}})",
       {{"invalid IP address syntax",
         R"(["docker","inspect_container","host_config","port_bindings",1])"},
        {"invalid IP address syntax",
         R"(["docker","inspect_container","network_settings","ports",1])"}}},
      // A member that does not decode refuses the whole answer, under its path from the top.
      {inspect("badmount"),
       "null",
       {{"Failed to deserialize JSON: unknown variant `tunnel`, expected one of ``, `bind`, "
         "`volume`, `image`, `tmpfs`, `npipe`, `cluster` at `HostConfig.Mounts[1].Type`",
         R"(["docker","inspect_container"])"}}},
      {inspect("badbinds"),
       "null",
       {{"Failed to deserialize JSON: invalid type: map, expected a sequence at "
         "`HostConfig.PortBindings.80/tcp`",
         R"(["docker","inspect_container"])"}}},
      {inspect("badports"),
       "null",
       {{"Failed to deserialize JSON: invalid type: integer `80`, expected a string at "
         "`NetworkSettings.Ports.80/tcp[0].HostPort`",
         R"(["docker","inspect_container"])"}}},
  };
  for (const auto& c : cases) {
    const auto answer = nlohmann::json::parse(graph.query("{ docker { " + c.field + " } }"));
    EXPECT_EQ(answer["data"]["docker"], nlohmann::json::parse(c.data)) << c.field;
    std::vector<std::pair<std::string, std::string>> errors;
    for (const auto& error : answer.value("errors", nlohmann::json::array())) {
      errors.emplace_back(error["message"], error["path"].dump());
    }
    // The two lists of one container fail side by side: their errors come in either order.
    std::sort(errors.begin(), errors.end());
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& error : c.errors) want.emplace_back(error.message, error.path);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(errors, want) << c.field;
  }
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
