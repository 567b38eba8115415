// The Docker view against a real engine (a private dockerd behind the version-rewriting proxy):
// what the graph answers is what the engine's own client shows for the same containers.
#include "tests/peers/docker_engine.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "daemon/core/sys_graph/objects/docker/docker.hpp"
#include "daemon/core/sys_graph/objects/docker/testing/docker_graph.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::sys_graph::objects::docker {
namespace {

// How long a test waits for the Engine or an event before it gives up: only a test that would
// otherwise hang ends there, never one that a loaded machine holds up for seconds.
constexpr auto kDockerEngineTestPatience = std::chrono::minutes(2);

using boost::asio::awaitable;
using testing::DockerGraph;
using testing::runtime;
using namespace std::chrono_literals;

// The three containers are started once for the suite and shared, so a test must leave them as
// they are and remove those it adds. The proxy and the graph are new for each test, which is why
// request lines and open connections can be compared exactly: they belong to that test alone.
class DockerEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& engine = zelk::test::DockerEngine::shared();
    // Two running containers that write to both streams and use memory, CPU and pids, and one
    // that has ended. The CPU is a burst that ends (a loop for the whole run would take a core
    // from every test beside this one).
    // The two streams are separate pipes, so lines written together can reach the Engine's log in
    // either order: the second waits a moment, and the tests start once both are logged.
    talker_ = engine.run({"--name", "zelk-talker"},
                         "echo out; sleep 1; echo err >&2; yes | head -c 100000000 > /dev/null & "
                         "dd if=/dev/zero of=/tmp/f bs=1M count=16 2>/dev/null; sleep 600");
    // Goes on after the deadline even if the line did not appear, so a log that stays empty shows
    // up as failed log tests and not as a hang.
    for (const auto until = std::chrono::steady_clock::now() + kDockerEngineTestPatience;
         std::chrono::steady_clock::now() < until;) {
      // The engine's client writes the container's error stream to its own.
      auto logged = engine.cli_both_streams({"logs", talker_});
      // "err" is written about a second after "out", so finding it is enough to know that both are
      // there.
      if (logged && logged->find("err") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    sleeper_ = engine.run({"--name", "zelk-sleeper"}, "sleep 600");
    // Waited for below, since the listing by status "exited" and the log of this container both
    // rely on its having finished.
    ended_ = engine.run({"--name", "zelk-ended"}, "echo done");
    (void)engine.cli({"wait", ended_});
  }
  static void TearDownTestSuite() {
    zelk::test::DockerEngine::shared().remove({talker_, sleeper_, ended_});
  }

  void SetUp() override {
    // The proxy has to exist first, as the graph is given its socket and not the engine's. That
    // way the requests under test are recorded.
    proxy_.emplace(dir_ / "proxy.sock", zelk::test::DockerEngine::shared().socket());
    graph_.emplace(proxy_->socket());
  }

  // A failed command marks the test as failed but does not stop it; the caller goes on with an
  // empty text. The commands go to the engine directly, so they do not appear among the proxy's
  // request lines.
  static std::string cli(const std::vector<std::string>& args) {
    auto out = zelk::test::DockerEngine::shared().cli(args);
    EXPECT_TRUE(out) << out.error();
    return out.value_or("");
  }

  // For tests that use the Docker classes without a GraphQL query. The client is the graph's own,
  // so its requests pass through the proxy as well.
  std::shared_ptr<const DockerClient> client() const {
    return runtime().block_on(graph_->data().docker->get());
  }

  // Static because the suite's setup fills them before there is any fixture object, and the
  // suite's teardown reads them after the last one is gone.
  static inline std::string talker_, sleeper_, ended_;
  // The order of these members matters. They are destroyed from the last to the first: the graph
  // before the proxy it talks to, and the proxy before the directory that contains its socket.
  zelk::test::TempDir dir_{"zelk-docker-live"};
  std::optional<zelk::test::DockerProxy> proxy_;
  std::optional<DockerGraph> graph_;
};

// Turns the client's list of ids into the JSON the graph answers: the lines a and b become
// [{"id":"a"},{"id":"b"}], and an empty text becomes []. Reading by whitespace means a final line
// break adds no entry. Ids are hexadecimal, so they need no escaping.
std::string ids_json(const std::string& lines) {
  std::string out = "[";
  std::istringstream in(lines);
  bool first = true;
  for (std::string id; in >> id;) {
    out += std::string(first ? "" : ",") + "{\"id\":\"" + id + "\"}";
    first = false;
  }
  return out + "]";
}

TEST_F(DockerEngineTest, ListingsMatchTheEnginesOwnInTheEnginesOrder) {
  struct Case {
    std::string args;
    std::vector<std::string> ps;  // the same listing by the engine's client
    std::string line;
  };
  // The lines show which options are sent. Without `opts` there is no query at all; with it, `all`
  // and `size` are written even if not given, as false, while `limit` and `filters` appear when
  // set. The filters travel as percent-encoded JSON, so {"name":["zelk-ended"]} starts with
  // %7B%22name%22.
  const Case cases[] = {
      {"", {"ps", "-q", "--no-trunc"}, "GET /v1.49/containers/json HTTP/1.1"},
      {"(opts: {all: true})",
       {"ps", "-aq", "--no-trunc"},
       "GET /v1.49/containers/json?all=true&size=false HTTP/1.1"},
      {"(opts: {all: true, limit: 1})",
       {"ps", "-aq", "--no-trunc", "-n", "1"},
       "GET /v1.49/containers/json?all=true&limit=1&size=false HTTP/1.1"},
      {R"((opts: {all: true, filters: {name: ["zelk-ended"]}}))",
       {"ps", "-aq", "--no-trunc", "--filter", "name=zelk-ended"},
       "GET "
       "/v1.49/containers/"
       "json?all=true&size=false&filters=%7B%22name%22%3A%5B%22zelk-ended%22%5D%7D "
       "HTTP/1.1"},
      {R"((opts: {filters: {status: ["exited"]}}))",
       {"ps", "-q", "--no-trunc", "--filter", "status=exited"},
       "GET "
       "/v1.49/containers/"
       "json?all=false&size=false&filters=%7B%22status%22%3A%5B%22exited%22%5D%7D "
       "HTTP/1.1"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's request, so the check below can demand exactly one line.
    proxy_->clear();
    const std::string expected = ids_json(cli(c.ps));
    EXPECT_EQ(graph_->query("{ docker { list_containers" + c.args + " { id } } }"),
              R"({"data":{"docker":{"list_containers":)" + expected + "}}}")
        << c.args;
    // One request for the whole listing: answering the ids must not lead to a further request per
    // container.
    EXPECT_EQ(proxy_->request_lines(), std::vector<std::string>{c.line}) << c.args;
  }
}

TEST_F(DockerEngineTest, InspectByNameOrIdAndTheEnginesNotFound) {
  // The empty options object still sends size=false, in contrast to the two queries after it,
  // which leave `opts` out and send no query string.
  EXPECT_EQ(
      graph_->query(
          R"({ docker { inspect_container(container_name: "zelk-sleeper", opts: {}) { id } } })"),
      R"({"data":{"docker":{"inspect_container":{"id":")" + sleeper_ + "\"}}}}");
  // The engine reports names with a leading slash, so a name copied from a record must work too.
  // The request line below shows that the slash is dropped before sending.
  EXPECT_EQ(
      graph_->query(R"({ docker { inspect_container(container_name: "/zelk-sleeper") { id } } })"),
      R"({"data":{"docker":{"inspect_container":{"id":")" + sleeper_ + "\"}}}}");
  // Twelve characters are the short form of an id. It is sent as given and the engine finds the
  // container, so the answer still has the full id.
  EXPECT_EQ(graph_->query(R"({ docker { inspect_container(container_name: ")" +
                          sleeper_.substr(0, 12) + R"(") { id } } })"),
            R"({"data":{"docker":{"inspect_container":{"id":")" + sleeper_ + "\"}}}}");
  EXPECT_EQ(proxy_->request_lines(),
            (std::vector<std::string>{
                "GET /v1.49/containers/zelk-sleeper/json?size=false HTTP/1.1",
                "GET /v1.49/containers/zelk-sleeper/json HTTP/1.1",
                "GET /v1.49/containers/" + sleeper_.substr(0, 12) + "/json HTTP/1.1"}));

  // The listing beside the failed inspect succeeds, yet `docker` as a whole is null: the inspect
  // field is non-null, so its error moves up to the first nullable parent.
  const std::string missing = graph_->query(
      R"({ docker { list_containers { id } inspect_container(container_name: "zelk-nosuch") { id } } })");
  EXPECT_TRUE(missing.starts_with(
      R"({"data":{"docker":null},"errors":[{"message":"Docker responded with status code 404: No such container: zelk-nosuch")"))
      << missing;
  // Two errors in the list would meet as "},{".
  EXPECT_EQ(missing.find("},{"), std::string::npos) << "one error only: " << missing;
}

TEST_F(DockerEngineTest, AStatisticsSnapshotIsOneRecordAtOnce) {
  Docker<op::Query> docker{DockerHandle(client(), graph_->data().descriptors)};
  auto snapshot = runtime().block_on(docker.stats("zelk-talker"));
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  ASSERT_TRUE(*snapshot);
  // The three stars go through the expected, the optional and the record itself to reach its JSON.
  const auto& record = ***snapshot;
  EXPECT_EQ(record.value("id", ""), talker_);
  EXPECT_EQ(record.value("name", ""), "/zelk-talker");
  // The shell and at least one command it runs. This and the memory figure change from moment to
  // moment, so they are checked against a lower bound and not for an exact value.
  EXPECT_GE(record["pids_stats"].value("current", 0), 2);
  EXPECT_GT(record["memory_stats"].value("usage", 0), 0);
  EXPECT_TRUE(record["cpu_stats"]["cpu_usage"].contains("total_usage"));
  EXPECT_EQ(proxy_->request_lines(),
            std::vector<std::string>{
                "GET /v1.49/containers/zelk-talker/stats?stream=false&one-shot=true HTTP/1.1"});

  // A request for an unknown container has to come back as an error with the engine's text,
  // distinct from the empty optional that means an answer without a record.
  auto missing = runtime().block_on(docker.stats("zelk-nosuch"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Docker responded with status code 404: No such container: zelk-nosuch");
}

TEST_F(DockerEngineTest, StreamedStatisticsKeepComingUntilDropped) {
  Docker<op::Subscription> docker{DockerHandle(client(), graph_->data().descriptors)};
  // The closure is a temporary that lives until block_on returns, so the coroutine can use its
  // references to the locals outside throughout.
  runtime().block_on([&]() -> awaitable<void> {
    // Local to the coroutine, so the stream is destroyed when the loop is over, although the
    // engine would go on sending. That is the drop the test is about.
    auto stream = docker.stats("zelk-talker");
    for (int i = 0; i < 2; ++i) {
      auto item = co_await stream.next();
      // EXPECT is used because a failed ASSERT executes a plain return, which a coroutine may not
      // contain. The message tells a failed item from a stream that ended early.
      EXPECT_TRUE(item && *item) << (item && !*item ? item->error().display() : "ended");
      if (item && *item) EXPECT_EQ((***item).value("id", ""), talker_);
    }
  }());
  // A single line for two records: they came over one streamed request and not by asking twice.
  EXPECT_EQ(proxy_->request_lines(),
            std::vector<std::string>{
                "GET /v1.49/containers/zelk-talker/stats?stream=true&one-shot=false HTTP/1.1"});
  // The proxy notices the closed connection some time after the stream is dropped, so its count is
  // polled. If the deadline passes, the check after the loop reports the connection still open.
  for (const auto until = std::chrono::steady_clock::now() + kDockerEngineTestPatience;
       proxy_->open_connections() > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(proxy_->open_connections(), 0);
}

TEST_F(DockerEngineTest, LogsMatchTheEnginesOwnFrameByFrame) {
  // A different alias per member shows in the answer which fragment supplied the text, next to the
  // type name.
  const std::string fragments =
      "{ __typename ... on stdout { out: message } ... on stderr { err: message } "
      "... on console { con: message } }";
  // The limit of 10 is well above the two lines expected. The log is not followed, so the
  // subscription ends by itself and a surplus event would be seen. That "out" comes before "err"
  // rests on the pause between them in the suite's setup.
  EXPECT_EQ(
      graph_->subscribe(
          R"(subscription { docker_logs(container_name: "zelk-talker", opts: {stdout: true, stderr: true}) )" +
              fragments + " }",
          10),
      (std::vector<std::string>{
          R"({"data":{"docker_logs":{"__typename":"stdout","out":"out\n"}}})",
          R"({"data":{"docker_logs":{"__typename":"stderr","err":"err\n"}}})"}));
  EXPECT_EQ(
      graph_->subscribe(
          R"(subscription { docker_logs(container_name: "zelk-talker", opts: {stderr: true}) )" +
              fragments + " }",
          10),
      std::vector<std::string>{
          R"({"data":{"docker_logs":{"__typename":"stderr","err":"err\n"}}})"});

  // Without options the request has no query, and the engine's refusal is the one event.
  const auto bare = graph_->subscribe(
      R"(subscription { docker_logs(container_name: "zelk-talker") { __typename } })", 10);
  // Has to stop the test on failure, since the first element is read next.
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_TRUE(bare[0].starts_with(
      R"({"data":null,"errors":[{"message":"Docker responded with status code 400: )"))
      << bare[0];
  // The earlier subscriptions of this test are in the proxy's list as well, so the last line is
  // the one to look at.
  EXPECT_EQ(proxy_->request_lines().back(), "GET /v1.49/containers/zelk-talker/logs HTTP/1.1");

  // With time stamps each message starts with the engine's and keeps its line break.
  const auto stamped = graph_->subscribe(
      R"(subscription { docker_logs(container_name: "zelk-ended", opts: {stdout: true, timestamps: true}) { ... on stdout { message } } })",
      10);
  ASSERT_EQ(stamped.size(), 1u);
  auto logs = cli({"logs", "-t", "zelk-ended"});
  // The client's text comes back here without its final line break, while the frame keeps it; it
  // is added in its JSON form. The rest, a time stamp and "done", needs no escaping and can be
  // inserted as it is.
  EXPECT_EQ(stamped[0], R"({"data":{"docker_logs":{"message":")" + logs + "\\n\"}}}");
}

TEST_F(DockerEngineTest, ATerminalContainerGivesConsoleOutputOnly) {
  // Needs a container of its own because the shared ones have no terminal. With one, both echoes
  // go to the same device, so the engine cannot tell the two streams apart.
  const std::string id =
      zelk::test::DockerEngine::shared().run({"-t"}, "echo tty-out; echo tty-err >&2");
  (void)cli({"wait", id});
  const auto events = graph_->subscribe(
      R"(subscription { docker_logs(container_name: ")" + id +
          R"(", opts: {stdout: true, stderr: true}) { __typename ... on console { message } } })",
      10);
  // A terminal's output may be divided into frames at any point, so the messages are joined and
  // the whole is compared, not the number of events.
  std::string text;
  for (const auto& e : events) {
    EXPECT_TRUE(e.starts_with(R"({"data":{"docker_logs":{"__typename":"console","message":)")) << e;
    // Parsing undoes the JSON escapes, so the joined text has real line breaks.
    auto parsed = graphql::Json::parse(e);
    text += parsed["data"]["docker_logs"]["message"].get<std::string>();
  }
  // The terminal writes a line feed as carriage return and line feed, hence the \r that the echo
  // commands did not produce.
  EXPECT_EQ(text, "tty-out\r\ntty-err\r\n");
  // The suite's teardown knows just its own three containers, so this one is removed here.
  zelk::test::DockerEngine::shared().remove({id});
}

TEST_F(DockerEngineTest, UnsubscribingFromAFollowedLogReleasesTheRequest) {
  // The container is still running and the log is followed, so the stream would stay open; taking
  // one event and leaving is what ends it.
  const auto events = graph_->subscribe(
      R"(subscription { docker_logs(container_name: "zelk-talker", opts: {follow: true, stdout: true}) { ... on stdout { message } } })",
      1);
  EXPECT_EQ(events, std::vector<std::string>{R"({"data":{"docker_logs":{"message":"out\n"}}})"});
  // The subscription is gone; the engine's request goes with it.
  for (const auto until = std::chrono::steady_clock::now() + kDockerEngineTestPatience;
       proxy_->open_connections() > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(proxy_->open_connections(), 0);
}

TEST_F(DockerEngineTest, ContainersReachTheEngineAfterTheirRootIsGone) {
  // Declared outside the block so that the containers outlive the Docker object they came from.
  std::vector<Container> containers;
  {
    Docker<op::Query> docker{DockerHandle(client(), graph_->data().descriptors)};
    // No options, so the engine lists the running containers, of which the suite keeps two.
    auto listed = runtime().block_on(docker.list_containers(std::nullopt));
    ASSERT_TRUE(listed) << listed.error().display();
    containers = std::move(*listed);
  }
  // An empty list would let the loop below pass without having checked anything.
  ASSERT_FALSE(containers.empty());
  for (const auto& c : containers) {
    EXPECT_EQ(c.form(), Container::Form::Summary);
    const std::string id = c.record()["Id"].get<std::string>();
    // Uses the handle stored in the container itself, which must keep the client alive now that
    // the Docker object is destroyed. The summary and the inspect record differ in form but have
    // to agree on the id.
    auto again = runtime().block_on(c.handle().inspect_container(id, std::nullopt));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->form(), Container::Form::Inspect);
    EXPECT_EQ(again->record()["Id"], id);
  }
}

TEST_F(DockerEngineTest, EverySampleListsTheContainersAnew) {
  // Taken once before subscribing: the suite's containers neither start nor stop during the test,
  // so both samples should give this same list.
  const std::string expected = R"({"data":{"docker":{"list_containers":)" +
                               ids_json(cli({"ps", "-q", "--no-trunc"})) + "}}}";
  EXPECT_EQ(
      graph_->subscribe("subscription { docker(interval_ms: 50) { list_containers { id } } }", 2),
      (std::vector<std::string>{expected, expected}));
  // Two samples and two requests show that a tick asks the engine again instead of repeating the
  // first answer. There is no query string because the field is used without `opts`.
  EXPECT_EQ(proxy_->request_lines(),
            std::vector<std::string>(2, "GET /v1.49/containers/json HTTP/1.1"));
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
