// The container types against a real Engine: containers made with what the Engine here can show
// (labels, environment, bind, volume and tmpfs mounts, health checks passing and failing, an exit
// code, a paused, a created and a stopped container, a port binding) are listed and inspected over
// the Engine's own socket, answered through the graph, and compared field by field with what
// `docker inspect` says of the same container.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "daemon/core/sys_graph/objects/docker/container/test_probe.hpp"
#include "daemon/core/sys_graph/objects/docker/testing/docker_graph.hpp"
#include "tests/peers/docker_engine.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::sys_graph::objects::docker {
namespace {

using namespace probe;

// The body of one GET on the Engine's socket (HTTP/1.0, so the answer is not chunked).
std::string engine_get(const std::filesystem::path& socket, const std::string& target) {
  // A failed connect or send leaves the answer empty, so the caller gets an empty string instead
  // of a test failure at this point.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array holds keeps the final zero from the value initialization,
  // so the path is always terminated; a longer path would be cut short.
  std::strncpy(address.sun_path, socket.c_str(), sizeof(address.sun_path) - 1);
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: engine\r\n\r\n";
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
    char buffer[8192];
    // Reads until the Engine closes the connection, which is how an HTTP/1.0 answer ends, so no
    // length header has to be parsed. An error from recv ends the loop as well.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  // The first blank line ends the headers. For "HTTP/1.0 200 OK\r\n\r\n{}" it is found at 15 and
  // the body starts at 19. The status is not looked at, so an error answer's body is returned like
  // any other.
  const auto body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

// The containers are made once for the suite and shared by its tests, which only read them. A test
// that changed a container's state would disturb the others, since they compare against fixed
// states and settings.
class DockerContainerEngineTest : public ::testing::Test {
 protected:
  // Brings five containers into known states: two running, one exited, one paused and one never
  // started. The bind directory is made first because its path goes into the mount options.
  static void SetUpTestSuite() {
    auto& engine = zelk::test::DockerEngine::shared();
    bind_ = std::make_unique<zelk::test::TempDir>("zelk-container-bind");
    const std::string image = zelk::test::DockerEngine::kImage;
    names_ = {{"web", engine.run({"--name",
                                  "zc-web",
                                  "--label",
                                  "app=web",
                                  "--label",
                                  "empty=",
                                  "-e",
                                  "FOO=bar",
                                  "-e",
                                  "EMPTY=",
                                  "--expose",
                                  "80",
                                  "--expose",
                                  "53/udp",
                                  "-v",
                                  bind_->path().string() + ":/srv/bind:ro",
                                  "-v",
                                  "zc-vol:/srv/vol",
                                  "--mount",
                                  "type=tmpfs,destination=/srv/tmp,tmpfs-size=1048576,"
                                  "tmpfs-mode=1770",
                                  "--health-cmd",
                                  "true",
                                  "--health-interval",
                                  "1s",
                                  "--health-timeout",
                                  "2s",
                                  "--health-retries",
                                  "3",
                                  "--memory",
                                  "64m",
                                  "--pids-limit",
                                  "50",
                                  "--restart",
                                  "on-failure:3",
                                  "--stop-timeout",
                                  "7",
                                  "--stop-signal",
                                  "SIGINT",
                                  "-w",
                                  "/srv",
                                  "--hostname",
                                  "webhost"},
                                 "sleep 600")},
              {"sick", engine.run({"--name", "zc-sick", "--health-cmd", "false",
                                   "--health-interval", "1s", "--health-retries", "1"},
                                  "sleep 600")},
              {"done", engine.run({"--name", "zc-done"}, "exit 3")},
              {"paused", engine.run({"--name", "zc-paused"}, "sleep 600")}};
    // Blocks until the container has exited; otherwise a test could still find it running and not
    // as EXITED.
    engine.cli({"wait", names_["done"]});
    engine.cli({"pause", names_["paused"]});
    // Uses create without a start, so the container stays in the CREATED state and host port 8080
    // is never actually bound. The two mounts carry volume and bind options that the mounts of the
    // other containers lack.
    auto created = engine.cli(
        {"create", "--network", "none", "--name", "zc-created", "-p", "127.0.0.1:8080:80/tcp",
         "--mount",
         "type=volume,source=zc-vol2,target=/data,volume-nocopy,volume-label=a=1,"
         "volume-driver=local,volume-opt=type=tmpfs,volume-opt=device=tmpfs",
         "--mount",
         "type=bind,source=" + bind_->path().string() + ",target=/b,bind-propagation=rshared",
         image, "true"});
    ASSERT_TRUE(created) << created.error();
    names_["created"] = *created;
  }

  // The containers go before the volumes because Docker refuses to remove a volume that a
  // container still uses. The bind directory is deleted last, when nothing mounts it any more.
  static void TearDownTestSuite() {
    std::vector<std::string> ids;
    for (const auto& [name, id] : names_) ids.push_back(id);
    zelk::test::DockerEngine::shared().remove(ids);
    zelk::test::DockerEngine::shared().cli({"volume", "rm", "zc-vol", "zc-vol2"});
    bind_.reset();
  }

  // The command prints an array even for one container, hence at(0). On failure the error is
  // recorded and a null value returned, so the caller's comparisons still run. The --size option
  // matches size=true in the requests compared with it.
  static nlohmann::json docker_inspect(const std::string& id) {
    auto text = zelk::test::DockerEngine::shared().cli({"inspect", "--size", id});
    EXPECT_TRUE(text) << text.error();
    return text ? nlohmann::json::parse(*text).at(0) : nlohmann::json();
  }

  // Maps the short names used in the tests to full container IDs, for example "web" to the ID of
  // zc-web.
  static inline std::map<std::string, std::string> names_;
  // Held by pointer so that the teardown decides when the directory is deleted, not the end of the
  // program.
  static inline std::unique_ptr<zelk::test::TempDir> bind_;
};

// Fetches each container twice, once over the socket and through the graph, once with the command
// line client, and compares the two. Fixed values for zc-web follow, so that a mistake common to
// both routes would still show.
TEST_F(DockerContainerEngineTest, InspectedContainersMatchDockerInspect) {
  const auto& socket = zelk::test::DockerEngine::shared().socket();
  for (const auto& [name, id] : names_) {
    SCOPED_TRACE(name);
    const auto got =
        answer(inspect_probe(engine_get(socket, "/v1.41/containers/" + id + "/json?size=true")),
               "inspect { " + std::string(kInspectSelection) + " }");
    ASSERT_TRUE(got.contains("data")) << got.dump();
    const auto& have = got["data"]["probe"]["inspect"];
    const auto want = docker_inspect(id);
    // Health checks run as execs, here every second, so the exec IDs of these two containers can
    // change between the two fetches. That is why exec_ids is named for them alone.
    const bool health_checked = name == "web" || name == "sick";
    expect_inspect_fields(have, want,
                          health_checked ? std::initializer_list<std::string_view>{"exec_ids"}
                                         : std::initializer_list<std::string_view>{});
    EXPECT_EQ(have["id"], id);
  }
  const auto web = answer(
      inspect_probe(engine_get(socket, "/v1.41/containers/" + names_["web"] + "/json")),
      "inspect { name config { labels stop_timeout stop_signal exposed_ports working_dir "
      "healthcheck { test interval timeout retries } } mounts { typ destination rw mode } }");
  EXPECT_EQ(web["data"]["probe"]["inspect"]["name"], "/zc-web");
  // Traces the options given at setup: 1s and 2s become 1000000000 and 2000000000 nanoseconds,
  // "empty=" becomes an empty string and not null, and the health command "true" is wrapped as
  // CMD-SHELL.
  EXPECT_EQ(web["data"]["probe"]["inspect"]["config"],
            nlohmann::json::parse(
                R"({"labels":{"app":"web","empty":""},)"
                R"("stop_timeout":7,"stop_signal":"SIGINT","exposed_ports":{"53/udp":{},)"
                R"("80/tcp":{}},"working_dir":"/srv","healthcheck":{"test":["CMD-SHELL","true"],)"
                R"("interval":1000000000,"timeout":2000000000,"retries":3}})"));
  // Ordered by destination so the comparison does not depend on the order in which the Engine
  // lists mounts. The :ro suffix shows up twice, as rw false and as mode "ro".
  EXPECT_EQ(by_destination(web["data"]["probe"]["inspect"]["mounts"]),
            nlohmann::json::parse(R"([{"typ":"BIND","destination":"/srv/bind","rw":false,)"
                                  R"("mode":"ro"},{"typ":"TMPFS","destination":"/srv/tmp",)"
                                  R"("rw":true,"mode":""},{"typ":"VOLUME",)"
                                  R"("destination":"/srv/vol","rw":true,"mode":"z"}])"));
}

// Checks the list form against inspect answers, which name the same facts differently and
// sometimes hold them elsewhere in the record.
TEST_F(DockerContainerEngineTest, ListedContainersMatchDockerInspect) {
  const auto& socket = zelk::test::DockerEngine::shared().socket();
  const auto got = answer(
      list_probe(engine_get(socket, "/v1.41/containers/json?all=true&size=true")),
      "list { id names image image_id created labels state ports { ip private_port public_port "
      "typ } " +
          std::string(kMountPointSelection) + " name config { hostname } }");
  ASSERT_TRUE(got.contains("data")) << got.dump();
  std::map<std::string, std::string> states;
  for (const auto& have : got["data"]["probe"]["list"]) {
    const auto it = std::find_if(names_.begin(), names_.end(),
                                 [&](const auto& n) { return have["id"] == n.second; });
    // The Engine may hold containers that this suite did not make; they are passed over.
    if (it == names_.end()) continue;
    SCOPED_TRACE(it->first);
    const auto want = docker_inspect(it->second);
    // The list gives an array of names where inspect gives one string, so "/zc-web" is wrapped
    // before comparing.
    EXPECT_EQ(have["names"], nlohmann::json::array({want["Name"]}));
    // Config.Image is the reference the container was made from, while the top-level Image
    // compared next is the image's ID.
    EXPECT_EQ(have["image"], want["Config"]["Image"]);
    EXPECT_EQ(have["image_id"], want["Image"]);
    EXPECT_EQ(have["labels"], want["Config"]["Labels"]);
    EXPECT_EQ(have["state"], upper(want["State"]["Status"]));
    EXPECT_EQ(by_destination(have["mounts"]), by_destination(mount_points_of(want["Mounts"])));
    // A list element has no name or config of its own, so these inspect fields must come back null
    // and not as an error.
    EXPECT_TRUE(have["name"].is_null());
    EXPECT_TRUE(have["config"].is_null());
    // Only the type is checked, because the list gives a Unix time while inspect gives a date as
    // text.
    EXPECT_TRUE(have["created"].is_number_integer());
    states[it->first] = have["state"];
  }
  // Comparing the whole map also catches a container absent from the list, which the loop above
  // would never notice.
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"web", "RUNNING"},
                                                        {"sick", "RUNNING"},
                                                        {"done", "EXITED"},
                                                        {"paused", "PAUSED"},
                                                        {"created", "CREATED"}}));
}

// The created container's port binding as the Engine keeps it in its host configuration.
TEST_F(DockerContainerEngineTest, PortBindingOfACreatedContainer) {
  const auto record =
      nlohmann::json::parse(engine_get(zelk::test::DockerEngine::shared().socket(),
                                       "/v1.41/containers/" + names_["created"] + "/json"));
  const auto want = docker_inspect(names_["created"]);
  // Confirms that the raw record agrees with the command line client before parts of it are used
  // as input below.
  EXPECT_EQ(record["HostConfig"]["PortBindings"], want["HostConfig"]["PortBindings"]);
  // Only the PortBindings member is handed on. Its map of port to bindings is flattened, so the
  // key "80/tcp" becomes the name of the single entry.
  EXPECT_EQ(answer(bindings_probe(record["HostConfig"]["PortBindings"].dump()),
                   "bindings { name host_ip { addr } host_port }"),
            nlohmann::json::parse(R"({"data":{"probe":{"bindings":[{"name":"80/tcp",)"
                                  R"("host_ip":{"addr":"127.0.0.1"},"host_port":"8080"}]}}})"));
  // The mounts are expected in the order of the --mount options, volume first. Each has only its
  // own kind of options and null for the other, and rshared is answered as the enum value RSHARED.
  EXPECT_EQ(answer(mounts_probe(record["HostConfig"]["Mounts"].dump()),
                   "mounts { typ volume_options { no_copy labels driver_config { name options } "
                   "} bind_options { propagation } }"),
            nlohmann::json::parse(
                R"({"data":{"probe":{"mounts":[{"typ":"VOLUME","volume_options":{"no_copy":true,)"
                R"("labels":{"a":"1"},"driver_config":{"name":"local","options":{"device":"tmpfs",)"
                R"("type":"tmpfs"}}},"bind_options":null},{"typ":"BIND","volume_options":null,)"
                R"("bind_options":{"propagation":"RSHARED"}}]}}})"));
}

// Through the Docker root: a container's `stats` asks the Engine for one sample of that container
// by its id, and a listed container answers its sample as an inspected one does.
TEST_F(DockerContainerEngineTest, StatsAskTheEngineForOneSampleByTheContainersId) {
  zelk::test::TempDir dir("zelk-container-stats");
  // Stands between the graph and the Engine to record the requests. It is declared after the
  // directory that holds its socket and before the graph that connects to it, so destruction runs
  // in the reverse order.
  zelk::test::DockerProxy proxy(dir / "proxy.sock", zelk::test::DockerEngine::shared().socket());
  testing::DockerGraph graph(proxy.socket());
  const auto got = nlohmann::json::parse(
      graph.query(R"({ docker { inspect_container(container_name: "zc-web") { id stats { id } } })"
                  R"( })"));
  // A GraphQL error can turn data or docker into null, so each level is checked before it is
  // indexed; a failure then prints the whole answer.
  ASSERT_TRUE(got.contains("data")) << got.dump();
  ASSERT_TRUE(got["data"].is_object()) << got.dump();
  ASSERT_TRUE(got["data"]["docker"].is_object()) << got.dump();
  const auto& web = got["data"]["docker"]["inspect_container"];
  EXPECT_EQ(web["id"], names_["web"]);
  EXPECT_EQ(web["stats"]["id"], names_["web"]);
  const auto lines = proxy.request_lines();
  // The query names the container "zc-web", so the full ID in this path must come from the inspect
  // answer. The whole request line is matched, including the API version and both parameters that
  // limit the answer to one sample.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "GET /v1.49/containers/" + names_["web"] +
                          "/stats?stream=false&one-shot=true HTTP/1.1"),
            lines.end())
      << nlohmann::json(lines).dump();
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
