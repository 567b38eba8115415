// The Docker root, sample and log subscription through the GraphQL engine, against a scripted
// engine: the requests each field makes, how an engine failure reaches the answer, and what a
// subscriber receives for each kind of log frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/sync/timer.hpp"
#include "daemon/core/sys_graph/objects/docker/testing/docker_graph.hpp"
#include "tests/peers/docker_standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::sys_graph::objects::docker {
namespace {

// How long a test waits for an answer or an event before it gives up: only a test that would
// otherwise hang ends there, never one that a loaded machine holds up for seconds.
constexpr auto kDockerTestPatience = std::chrono::minutes(2);

using testing::DockerGraph;
using zelk::test::chunk;
using zelk::test::DockerStandin;
using zelk::test::http_answer;
using zelk::test::http_head;
using zelk::test::last_chunk;
using zelk::test::mux_frame;
using zelk::test::Script;
using zelk::test::write;

// The ids stand out of order on purpose: answers that show c2, c1, c3 prove that the engine's
// order is kept and nothing sorts the list on the way.
const std::string kList = R"([{"Id":"c2"},{"Id":"c1"},{"Id":"c3"}])";

// The stand-in's answers by request path.
Script answer_for(const std::string& line) {
  // Matching is by substring, so the method, version prefix and query string of a request line do
  // not matter here; the tests check those through request_lines(). "/containers/json" does not
  // occur in "/containers/web/json", so the list and the inspect answers stay apart.
  if (line.find("/containers/json") != std::string::npos) return {write(http_answer(200, kList))};
  if (line.find("/containers/web/json") != std::string::npos) {
    return {write(http_answer(200, R"({"Id":"web-id","Name":"/web"})"))};
  }
  // The stderr frame is split after 6 bytes, inside the 8-byte header that precedes a payload in
  // Docker's multiplexed format, so a reader has to keep a partial header across chunks. The third
  // chunk then holds the rest of that frame and a whole one, whose 0xFF byte is not valid UTF-8.
  // Stream numbers 0, 1 and 2 are standard input, output and error.
  if (line.find("/containers/talker/logs") != std::string::npos) {
    return {write(http_head(200, {{"Content-Type", "application/vnd.docker.multiplexed-stream"},
                                  {"Transfer-Encoding", "chunked"}})),
            write(chunk(mux_frame(1, "out\n") + mux_frame(2, "err").substr(0, 6))),
            write(chunk(mux_frame(2, "err").substr(6) + mux_frame(1, "bad \xFF byte"))),
            write(chunk(mux_frame(0, "in"))), write(last_chunk())};
  }
  if (line.find("/containers/grumpy/logs") != std::string::npos) {
    // A euro sign cut between two frames of standard output, the engine's own error between them.
    return {write(http_head(200, {{"Content-Type", "application/vnd.docker.multiplexed-stream"},
                                  {"Transfer-Encoding", "chunked"}})),
            write(chunk(mux_frame(1, "costs 5 \xE2\x82") +
                        mux_frame(3, "Error grabbing logs: unexpected EOF"))),
            write(chunk(mux_frame(1, "\xAC\n"))), write(last_chunk())};
  }
  // A successful answer whose body ends without a record. It lets the tests tell "no snapshot"
  // apart from a failure.
  if (line.find("/containers/quiet/stats") != std::string::npos) {
    return {write(http_head(200, {{"Transfer-Encoding", "chunked"}})), write(last_chunk())};
  }
  // Two records arrive in one chunk and then the connection hangs without a last chunk. A reader
  // that waits for the end of the body never finishes, so a snapshot has to stop after the first
  // record, and a stream stays open until its subscriber leaves.
  if (line.find("/containers/busy/stats") != std::string::npos) {
    return {write(http_head(200, {{"Transfer-Encoding", "chunked"}})),
            write(chunk(R"({"read":"t1"})"
                        "\n"
                        R"({"read":"t2"})"
                        "\n")),
            zelk::test::hang()};
  }
  // The second record is valid JSON with a number where `read` needs a string, and the third is
  // cut between its key and its value across two chunks. Records therefore have to be split at
  // newlines, not at chunk borders, and a bad one must not disturb the next.
  if (line.find("/containers/flaky/stats") != std::string::npos) {
    return {write(http_head(200, {{"Transfer-Encoding", "chunked"}})),
            write(chunk(R"({"read":"t1"})"
                        "\n"
                        R"({"read":5})"
                        "\n{\"read\":")),
            write(chunk(R"("t3"})"
                        "\n")),
            write(last_chunk())};
  }
  // Of the three listed containers, c2 alone has statistics; c1 and c3 fall through to the 404
  // below. The answer is one plain body without a newline after the record, unlike the chunked
  // ones above.
  if (line.find("/containers/c2/stats") != std::string::npos) {
    return {write(http_answer(200, R"({"read":"t2"})"))};
  }
  // No multiplexed content type is announced here, so the body has no frame headers and its raw
  // bytes are expected back as console output, carriage return included.
  if (line.find("/containers/tty/logs") != std::string::npos) {
    return {write(http_head(200, {{"Transfer-Encoding", "chunked"}})), write(chunk("$ hi\r\n")),
            write(last_chunk())};
  }
  // The text is fixed and says "nosuch" whichever container was asked for, which is why an error
  // for c1 also reads "nosuch" in the tests.
  return {write(http_answer(404, R"({"message":"No such container: nosuch"})"))};
}

// GoogleTest builds a fresh fixture for each test, so request_lines() starts empty and counts of
// requests never carry over from another test.
class DockerObjectsTest : public ::testing::Test {
 protected:
  // Declaration order matters: the socket lies in this directory and the graph takes the engine's
  // socket path, so each member needs the ones before it. Destruction runs the other way, graph
  // first and directory last.
  zelk::test::TempDir dir_{"zelk-docker-objects"};
  DockerStandin engine_{dir_ / "engine.sock", answer_for};
  DockerGraph graph_{engine_.socket()};
};

TEST_F(DockerObjectsTest, ListRequestsFollowTheOptions) {
  struct Case {
    std::string args;
    std::string line;
  };
  // Missing or null options give a bare path, while an empty object already sends the defaults
  // all=false and size=false. A null member counts as not given, so `limit` is left out, yet limit
  // 0 is a value and is sent. The filters travel as percent-encoded JSON: %7B%22status%22%3A%5B
  // starts {"status":[ and %2C is the comma between the two states.
  const Case cases[] = {
      {"", "GET /v1.49/containers/json HTTP/1.1"},
      {"(opts: null)", "GET /v1.49/containers/json HTTP/1.1"},
      {"(opts: {})", "GET /v1.49/containers/json?all=false&size=false HTTP/1.1"},
      {"(opts: {all: null, limit: null})",
       "GET /v1.49/containers/json?all=false&size=false HTTP/1.1"},
      {"(opts: {all: true, limit: 5})",
       "GET /v1.49/containers/json?all=true&limit=5&size=false HTTP/1.1"},
      {"(opts: {limit: 0})", "GET /v1.49/containers/json?all=false&limit=0&size=false HTTP/1.1"},
      {R"((opts: {filters: {status: ["running", "exited"]}}))",
       "GET /v1.49/containers/json?all=false&size=false&filters="
       "%7B%22status%22%3A%5B%22running%22%2C%22exited%22%5D%7D HTTP/1.1"},
  };
  for (const auto& c : cases) {
    // The engine's record of requests grows through the whole loop, so the count taken before the
    // query shows that this case added exactly one.
    const auto before = engine_.request_lines().size();
    EXPECT_EQ(graph_.query("{ docker { list_containers" + c.args + " { id } } }"),
              R"({"data":{"docker":{"list_containers":[{"id":"c2"},{"id":"c1"},{"id":"c3"}]}}})")
        << c.args;
    const auto lines = engine_.request_lines();
    // An ASSERT, because back() below is undefined on an empty vector and would show the previous
    // case's line if this query had sent nothing.
    ASSERT_EQ(lines.size(), before + 1) << c.args;
    EXPECT_EQ(lines.back(), c.line) << c.args;
  }
}

TEST_F(DockerObjectsTest, OptionsThatDoNotReadFailBeforeAnyRequest) {
  struct Case {
    std::string query;
    std::string message;
  };
  // 2147483648 is one more than the largest 32-bit signed integer. The two container names hold
  // characters that would alter the request path or start a query string. Messages are written as
  // they stand inside the JSON answer, hence the backslash before each inner quote.
  const Case cases[] = {
      {"{ docker { list_containers(opts: {limit: 2147483648}) { id } } }",
       R"(Failed to parse \"Int\": Only integers from -2147483648 to 2147483647 are accepted. (occurred while parsing \"ListContainersOptions\"))"},
      {R"({ docker { list_containers(opts: {filters: {status: "running"}}) { id } } })",
       R"(Failed to parse \"JSONObject\": object value: invalid type: string \"running\", expected a sequence (occurred while parsing \"ListContainersOptions\"))"},
      {R"({ docker { inspect_container(container_name: "../x") { id } } })",
       R"(Invalid container name: \"../x\")"},
      {R"({ docker { inspect_container(container_name: "a/b?c") { id } } })",
       R"(Invalid container name: \"a/b?c\")"},
  };
  for (const auto& c : cases) {
    const std::string answer = graph_.query(c.query);
    EXPECT_NE(answer.find(R"("data":{"docker":null})"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"message\":\"" + c.message + "\""), std::string::npos) << answer;
  }
  // Checked once after the loop: none of the four cases may have reached the engine, so validation
  // comes before the connection is used.
  EXPECT_TRUE(engine_.request_lines().empty());
}

TEST_F(DockerObjectsTest, AFailingFieldNullsDockerWithItsOneError) {
  // The two good queries differ in the options and the name: `opts: {}` adds size=false where
  // leaving it out adds nothing, and the leading slash of "/web", the form in which the engine
  // reports names, is dropped before the path is built.
  EXPECT_EQ(
      graph_.query(R"({ docker { inspect_container(container_name: "web", opts: {}) { id } } })"),
      R"({"data":{"docker":{"inspect_container":{"id":"web-id"}}}})");
  EXPECT_EQ(engine_.request_lines().back(), "GET /v1.49/containers/web/json?size=false HTTP/1.1");
  EXPECT_EQ(graph_.query(R"({ docker { inspect_container(container_name: "/web") { id } } })"),
            R"({"data":{"docker":{"inspect_container":{"id":"web-id"}}}})");
  EXPECT_EQ(engine_.request_lines().back(), "GET /v1.49/containers/web/json HTTP/1.1");

  // The list succeeds and the inspection fails. Since the failing field nulls the whole docker
  // object, the good list is lost with it.
  const std::string answer = graph_.query(
      R"({ docker { list_containers { id } inspect_container(container_name: "nosuch") { id } } })");
  // Compared in full, so a second error or a misplaced one fails too. Column 35 is where
  // `inspect_container` starts in the query, counted from 1.
  EXPECT_EQ(
      answer,
      R"({"data":{"docker":null},"errors":[{"message":"Docker responded with status code 404: No such container: nosuch","locations":[{"line":1,"column":35}],"path":["docker","inspect_container"]}]})");
}

TEST_F(DockerObjectsTest, AnEngineThatCannotBeReachedFailsTheField) {
  zelk::test::TempDir other("zelk-docker-unreachable");
  const auto path = other / "engine.sock";
  // A socket file without a listener makes connect() fail with "Connection refused". A path that
  // does not exist is a different case, tested below, and yields null without an error.
  zelk::test::leave_socket_file(path);
  DockerGraph graph(path);
  const std::string answer = graph.query("{ docker { list_containers { id } } }");
  EXPECT_NE(answer.find(R"("data":{"docker":null})"), std::string::npos) << answer;
  EXPECT_NE(
      answer.find("failed to connect to the socket " + path.string() + ": Connection refused"),
      std::string::npos)
      << answer;
}

TEST_F(DockerObjectsTest, NoClientMeansNullAndNoEvents) {
  zelk::test::TempDir other("zelk-docker-none");
  // Nothing exists at this path, so there is no client at all. That counts as a host without
  // Docker, not as a failure: the query answers null with no `errors` key, and both subscriptions
  // end without an event.
  DockerGraph graph(other / "missing.sock");
  EXPECT_EQ(graph.query("{ docker { list_containers { id } } }"), R"({"data":{"docker":null}})");
  for (const char* subscription :
       {"subscription { docker_logs(container_name: \"talker\") { __typename } }",
        "subscription { docker(interval_ms: 10) { __typename } }"}) {
    // The number passed to subscribe() is an upper limit on the events collected. An interval
    // subscription that did run would fill it, so an empty result shows that the stream ended by
    // itself.
    EXPECT_TRUE(graph.subscribe(subscription, 3).empty()) << subscription;
  }
}

TEST_F(DockerObjectsTest, SamplesAskTheEngineAtEveryTick) {
  // __typename alone makes no request.
  EXPECT_EQ(graph_.subscribe("subscription { docker(interval_ms: 20) { __typename } }", 2),
            (std::vector<std::string>(2, R"({"data":{"docker":{"__typename":"DockerSample"}}})")));
  // Both ticks above were answered without touching the engine, so the count of requests further
  // down starts from zero.
  EXPECT_TRUE(engine_.request_lines().empty());

  const auto ticks = graph_.subscribe(
      R"(subscription { docker(interval_ms: 20) { a: list_containers(opts: {all: true}) { id } b: list_containers { id } } })",
      2);
  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_EQ(
      ticks[0],
      R"({"data":{"docker":{"a":[{"id":"c2"},{"id":"c1"},{"id":"c3"}],"b":[{"id":"c2"},{"id":"c1"},{"id":"c3"}]}}})");
  // Two ticks with two aliased lists each make four requests. Fewer would mean that an answer was
  // shared between aliases or kept from one tick to the next.
  EXPECT_EQ(engine_.request_lines().size(), 4u);

  // A failing field fails the tick's sample; the next tick tries again.
  const auto failing = graph_.subscribe(
      R"(subscription { docker(interval_ms: 20) { list_containers { id } inspect_container(container_name: "nosuch") { id } } })",
      2);
  ASSERT_EQ(failing.size(), 2u);
  // Here the null climbs up to `data` itself, whereas a query keeps `data` and nulls `docker`
  // inside it. Two failing events in a row show that an error does not end the interval.
  for (const auto& tick : failing) {
    EXPECT_TRUE(tick.starts_with(
        R"({"data":null,"errors":[{"message":"Docker responded with status code 404: No such container: nosuch")"))
        << tick;
  }
  // An interval of 0 is refused with one error event and then the end, although up to three events
  // were allowed.
  const auto zero = graph_.subscribe("subscription { docker(interval_ms: 0) { __typename } }", 3);
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_NE(zero[0].find("interval_ms must be from 1"), std::string::npos) << zero[0];
}

TEST_F(DockerObjectsTest, LogFramesReachTheSubscriberAsTheirMembers) {
  // Each fragment gives `message` its own alias, so the key in an event shows which member of the
  // union matched, independently of `__typename`.
  const std::string fragments =
      "{ __typename ... on stdout { out: message } ... on stderr { err: message } "
      "... on stdin { in: message } ... on console { con: message } }";
  // The limit of 10 is above the four frames sent, so exactly four events also prove that the
  // stream ends with the log. The split stderr frame arrives whole, and the invalid byte becomes
  // the Unicode replacement character, since a JSON answer has to be valid text.
  EXPECT_EQ(graph_.subscribe(
                "subscription { docker_logs(container_name: \"talker\", opts: {stdout: true, "
                "stderr: true}) " +
                    fragments + " }",
                10),
            (std::vector<std::string>{
                R"({"data":{"docker_logs":{"__typename":"stdout","out":"out\n"}}})",
                R"({"data":{"docker_logs":{"__typename":"stderr","err":"err"}}})",
                R"({"data":{"docker_logs":{"__typename":"stdout","out":"bad � byte"}}})",
                R"({"data":{"docker_logs":{"__typename":"stdin","in":"in"}}})",
            }));
  // With options given, the members left out are sent with their defaults: follow and timestamps
  // false, since and until 0, tail "all".
  EXPECT_EQ(engine_.request_lines().back(),
            "GET /v1.49/containers/talker/logs?follow=false&stdout=true&stderr=true&since=0&"
            "until=0&timestamps=false&tail=all HTTP/1.1");

  // Without options the request has no query string at all, in contrast to the line above.
  EXPECT_EQ(graph_.subscribe(
                "subscription { docker_logs(container_name: \"tty\") " + fragments + " }", 10),
            std::vector<std::string>{
                R"({"data":{"docker_logs":{"__typename":"console","con":"$ hi\r\n"}}})"});
  EXPECT_EQ(engine_.request_lines().back(), "GET /v1.49/containers/tty/logs HTTP/1.1");

  // An error answer is one error event, then the end.
  const auto missing = graph_.subscribe(
      "subscription { docker_logs(container_name: \"nosuch\") { __typename } }", 10);
  // Checked before missing[0] is read, which would be undefined if the subscription had ended
  // without an event.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(missing[0].starts_with(
      R"({"data":null,"errors":[{"message":"Docker responded with status code 404: No such container: nosuch")"))
      << missing[0];
}

// The engine's error inside a log is one error event carrying its text, and the log goes on; a
// character the engine cut between two frames reaches the subscriber whole.
TEST_F(DockerObjectsTest, TheEnginesOwnLogErrorIsOneEventAndTheLogGoesOn) {
  const auto events = graph_.subscribe(
      "subscription { docker_logs(container_name: \"grumpy\", opts: {stdout: true}) { "
      "__typename ... on stdout { message } } }",
      10);
  // Three frames give three events: the text before the cut, the error, and the completed
  // character. The first event leaves out the bytes E2 82 because they do not yet form a
  // character; they wait, past the error event, for the AC that follows.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], R"({"data":{"docker_logs":{"__typename":"stdout","message":"costs 5 "}}})");
  EXPECT_TRUE(events[1].starts_with(
      R"({"data":null,"errors":[{"message":"Error grabbing logs: unexpected EOF")"))
      << events[1];
  // An ordinary string literal and not a raw one, because the hex escapes have to be turned into
  // bytes: E2 82 AC is the euro sign. The doubled backslash stays as the JSON escape for the
  // newline.
  EXPECT_EQ(
      events[2],
      "{\"data\":{\"docker_logs\":{\"__typename\":\"stdout\",\"message\":\"\xE2\x82\xAC\\n\"}}}");
}

TEST(DockerObjectsEmptyHost, AHostWithoutContainersListsNone) {
  zelk::test::TempDir dir("zelk-docker-empty");
  DockerStandin engine(dir / "engine.sock",
                       [](const std::string&) { return Script{write(http_answer(200, "[]"))}; });
  DockerGraph graph(engine.socket());
  EXPECT_EQ(graph.query("{ docker { list_containers { id } } }"),
            R"({"data":{"docker":{"list_containers":[]}}})");
  EXPECT_EQ(
      graph.subscribe("subscription { docker(interval_ms: 10) { list_containers { id } } }", 1),
      std::vector<std::string>{R"({"data":{"docker":{"list_containers":[]}}})"});
}

TEST_F(DockerObjectsTest, ASnapshotIsTheFirstRecordOrNothing) {
  // This test calls the object directly, without GraphQL around it, because an answer turns both
  // "no record" and "failed" into a null. Here the three outcomes of stats() can be told apart.
  auto client = testing::runtime().block_on(graph_.data().docker->get());
  ASSERT_TRUE(client);
  Docker<op::Query> docker{DockerHandle(client, graph_.data().descriptors)};
  struct Case {
    const char* name;
    std::string shown;  // the record, "none", or the error's text
  };
  const Case cases[] = {
      {"busy", R"({"read":"t1"})"},
      {"quiet", "none"},
      {"nosuch", "Docker responded with status code 404: No such container: nosuch"},
      {"no/such", R"(Invalid container name: "no/such")"},
  };
  for (const auto& c : cases) {
    auto first = testing::runtime().block_on(docker.stats(c.name));
    // The result has two layers: the outer one holds an error or a success, and the inner one is
    // empty when the engine sent no record. The order of the checks matters, since the inner layer
    // may be read only after the outer one has succeeded.
    const std::string shown = !first   ? first.error().display()
                              : *first ? (**first)->dump()
                                       : std::string("none");
    EXPECT_EQ(shown, c.shown) << c.name;
  }
  // The snapshot asks for one record at once; the stream reads one record and lets go.
  const auto lines = engine_.request_lines();
  // Four cases but three requests: "no/such" is refused for its slash before anything is sent.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "GET /v1.49/containers/busy/stats?stream=false&one-shot=true HTTP/1.1");
  const auto until = std::chrono::steady_clock::now() + kDockerTestPatience;
  while (engine_.open_connections() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(engine_.open_connections(), 0);
}

TEST_F(DockerObjectsTest, SchemaShowsTheTypesAsDescribed) {
  // Aliases let one introspection query fetch seven types, and the checks below look each up by
  // its alias.
  const std::string types = graph_.query(R"({
    docker: __type(name: "Docker") { description fields { name description args { name type { name kind } defaultValue } } }
    sample: __type(name: "DockerSample") { description fields { name } }
    output: __type(name: "LogOutput") { kind description possibleTypes { name } }
    stdout: __type(name: "stdout") { description fields { name description type { kind ofType { name } } } }
    console: __type(name: "console") { description fields { description } }
    logs: __type(name: "LogsOptions") { description inputFields { name type { name } defaultValue } }
    subscription: __type(name: "Subscription") { fields { name args { name defaultValue } } }
  })");
  const auto json = graphql::Json::parse(types)["data"];
  EXPECT_EQ(json["docker"]["description"], "Represents the root Docker GraphQL query object.");
  // Fields are read by position here, so the order in which the schema declares them is part of
  // what is tested.
  EXPECT_EQ(json["docker"]["fields"][0]["name"], "list_containers");
  EXPECT_EQ(json["docker"]["fields"][0]["description"],
            "List Docker containers based on optional filters.");
  // dump() writes keys in alphabetical order, not in the order of the query. The first argument is
  // required: its type is a NON_NULL wrapper, which has no name of its own, hence "name":null.
  EXPECT_EQ(
      json["docker"]["fields"][1]["args"].dump(),
      R"([{"defaultValue":null,"name":"container_name","type":{"kind":"NON_NULL","name":null}},{"defaultValue":null,"name":"opts","type":{"kind":"INPUT_OBJECT","name":"InspectContainerOptions"}}])");
  EXPECT_EQ(json["sample"]["description"],
            "Represents a Docker sample for interval-based operations.");
  EXPECT_EQ(json["sample"]["fields"].dump(),
            R"([{"name":"list_containers"},{"name":"inspect_container"}])");
  EXPECT_EQ(json["output"]["description"],
            "A single log output, coming from one stream.\n\nOnly one of the fields will be set.");
  // The order of the union's members is compared too, because the list is matched as one string.
  EXPECT_EQ(json["output"]["possibleTypes"].dump(),
            R"([{"name":"stdin"},{"name":"stdout"},{"name":"stderr"},{"name":"console"}])");
  EXPECT_EQ(json["stdout"]["description"], "Represents a stdout log message.");
  EXPECT_EQ(
      json["stdout"]["fields"].dump(),
      R"([{"description":"Message from stdout.","name":"message","type":{"kind":"NON_NULL","ofType":{"name":"String"}}}])");
  EXPECT_EQ(json["console"]["fields"][0]["description"], "Message from the console.");
  EXPECT_TRUE(json["logs"]["description"].get<std::string>().starts_with(
      "Filters and options for retrieving container logs.\n\nNOTE: All fields are intentionally "
      "typed to allow `None`"));
  // A wrapper type would show a null name, so a plain type name for each of the seven members also
  // shows that none of them is required.
  EXPECT_EQ(
      json["logs"]["inputFields"].dump(),
      R"([{"defaultValue":null,"name":"follow","type":{"name":"Boolean"}},{"defaultValue":null,"name":"stdout","type":{"name":"Boolean"}},{"defaultValue":null,"name":"stderr","type":{"name":"Boolean"}},{"defaultValue":null,"name":"since","type":{"name":"Int"}},{"defaultValue":null,"name":"until","type":{"name":"Int"}},{"defaultValue":null,"name":"timestamps","type":{"name":"Boolean"}},{"defaultValue":null,"name":"tail","type":{"name":"String"}}])");
  // The subscription's fields are searched by name, so this check does not depend on their order.
  // Introspection gives a default as text, hence "1000" in quotes.
  for (const auto& field : json["subscription"]["fields"]) {
    if (field["name"] == "docker") {
      EXPECT_EQ(field["args"].dump(), R"([{"defaultValue":"1000","name":"interval_ms"}])");
    }
  }
}

// Two aliases read the same message, so reading it must not use it up: a resolver that moved the
// text out for `a` would leave `b` empty.
TEST_F(DockerObjectsTest, AliasedMessagesBothHoldTheWholeText) {
  EXPECT_EQ(
      graph_.subscribe(
          R"(subscription { docker_logs(container_name: "tty") { ... on console { a: message b: message } } })",
          10),
      std::vector<std::string>{R"({"data":{"docker_logs":{"a":"$ hi\r\n","b":"$ hi\r\n"}}})"});
}

TEST_F(DockerObjectsTest, StatisticsSnapshotsThroughTheRootObject) {
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"busy", R"({"data":{"docker":{"stats":{"read":"t1"}}}})"},
      // An answer without any record is a null snapshot and no error.
      {"quiet", R"({"data":{"docker":{"stats":null}}})"},
  };
  for (const auto& c : cases) {
    // The raw literals are joined around the name; the `)` and `"` at each joint belong to the
    // query or close the literal, so take care when editing them.
    EXPECT_EQ(graph_.query(std::string(R"({ docker { stats(container_name: ")") + c.name +
                           R"(") { read } } })"),
              c.answer)
        << c.name;
  }
  // An engine failure is not a null snapshot: it takes the whole docker object with it.
  const std::string missing = graph_.query(
      R"({ docker { list_containers { id } stats(container_name: "nosuch") { read } } })");
  // The list in this query succeeds and is still lost, as the null replaces the whole docker
  // object.
  EXPECT_TRUE(missing.starts_with(
      R"({"data":{"docker":null},"errors":[{"message":"Docker responded with status code 404: No such container: nosuch")"))
      << missing;
  // The list and the statistics are requested side by side: either may come last.
  const auto lines = engine_.request_lines();
  // Guards `lines.end() - 2` below, which needs at least two elements. The window of two covers
  // both orders in which the last query's requests may arrive.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(std::find(lines.end() - 2, lines.end(),
                      "GET /v1.49/containers/nosuch/stats?stream=false&one-shot=true HTTP/1.1"),
            lines.end());
}

// A statistics request that fails takes its object with it, and its one error names the `stats`
// field itself: under the root, and under the container of a list, in list order.
TEST_F(DockerObjectsTest, AFailedStatisticsRequestIsRecordedAtTheStatsField) {
  struct Case {
    std::string name;
    std::string message;
  };
  // Apart from the first, the names hold a slash, a question mark, a hash sign, a percent sign or
  // just two dots. Put into a path unescaped, each could make the request address something other
  // than one container.
  const Case cases[] = {
      {"nosuch", "Docker responded with status code 404: No such container: nosuch"},
      {"x/../../images/json", R"(Invalid container name: "x/../../images/json")"},
      {"a?b", R"(Invalid container name: "a?b")"},
      {"a#b", R"(Invalid container name: "a#b")"},
      {"a%2fb", R"(Invalid container name: "a%2fb")"},
      {"..", R"(Invalid container name: "..")"},
  };
  for (const auto& c : cases) {
    // The answer is parsed here, so messages are compared without the JSON escapes that the string
    // comparisons elsewhere have to spell out.
    const auto answer = common::json::parse(
        graph_.query(R"({ docker { list_containers { id } stats(container_name: ")" + c.name +
                     R"(") { read } } })"));
    ASSERT_TRUE(answer) << c.name;
    EXPECT_TRUE((*answer)["data"]["docker"].is_null()) << c.name;
    // Exactly one error, although the list was requested in the same query: the failure is not
    // reported again for `docker`, which it nulls.
    ASSERT_EQ((*answer)["errors"].size(), 1u) << c.name;
    const auto& error = (*answer)["errors"][0];
    EXPECT_EQ(error["message"], c.message) << c.name;
    EXPECT_EQ(error["path"].dump(), R"(["docker","stats"])") << c.name;
  }

  // Of c2, c1 and c3, only c2 has statistics: the list fails with c1's error, at c1's `stats`.
  const std::string listed = graph_.query("{ docker { list_containers { id stats { read } } } }");
  // The 1 in the path is c1's position in the list, counted from 0, and column 33 is where `stats`
  // starts. c3 gets a 404 as well, but the answer still carries one error, that of the first
  // failing item.
  EXPECT_EQ(
      listed,
      R"({"data":{"docker":null},"errors":[{"message":"Docker responded with status code 404: No such container: nosuch","locations":[{"line":1,"column":33}],"path":["docker","list_containers",1,"stats"]}]})");
}

TEST_F(DockerObjectsTest, StatisticsStreamsGoOnPastABadRecord) {
  // The wrong type gives an error event in its place between the two good records, and the stream
  // goes on. The third record, cut across chunks, arrives whole.
  EXPECT_EQ(
      graph_.subscribe(R"(subscription { docker_stats(container_name: "flaky") { read } })", 10),
      (std::vector<std::string>{
          R"({"data":{"docker_stats":{"read":"t1"}}})",
          R"({"data":null,"errors":[{"message":"Failed to deserialize JSON: invalid type: integer `5`, expected a string at `read`","locations":[{"line":1,"column":16}],"path":["docker_stats"]}]})",
          R"({"data":{"docker_stats":{"read":"t3"}}})"}));
  // The stream asks for stream=true and one-shot=false, the reverse of what a snapshot sends.
  EXPECT_EQ(engine_.request_lines().back(),
            "GET /v1.49/containers/flaky/stats?stream=true&one-shot=false HTTP/1.1");
  const auto missing =
      graph_.subscribe(R"(subscription { docker_stats(container_name: "nosuch") { read } })", 10);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(missing[0].starts_with(
      R"({"data":null,"errors":[{"message":"Docker responded with status code 404: No such container: nosuch")"))
      << missing[0];
}

// More running containers than a request may resolve side by side (32): a list that selects the
// statistics of each keeps that many requests open to the engine at once, and never more. Each
// statistics request is held until the bound has come, and then until one more has come or none
// has for half a second, so a graph that sent them all at once would hold one more than the bound.
// However slowly they come, the bound's requests are all held at once.
TEST(DockerRequestBound, AListOfStatisticsKeepsAtMostTheBoundOpen) {
  constexpr int kBound = 32;
  // Has to be more than kBound, or a graph without a bound could never hold one request too many
  // and the test would prove nothing.
  constexpr int kContainers = 40;
  std::string list = "[";
  for (int i = 0; i < kContainers; ++i) {
    list += std::string(i == 0 ? "" : ",") + R"({"Id":"s)" + std::to_string(i) + "\"}";
  }
  list += "]";
  // Shared by the handler's concurrent calls under its mutex. `arrived` only grows, `held` counts
  // the calls waiting at the moment, and `most_held` keeps the highest value `held` has had. The
  // gate and the list are declared before the engine, whose handler refers to both, so they
  // outlive it.
  struct Gate {
    std::mutex mutex;
    std::condition_variable arrival;
    int arrived = 0;
    int held = 0;
    int most_held = 0;
  } gate;
  zelk::test::TempDir dir{"zelk-docker-bound"};
  DockerStandin engine(dir / "engine.sock", [&](const std::string& line) -> Script {
    // The list request returns before the gate, so it counts neither as arrived nor as held.
    if (line.find("/containers/json") != std::string::npos) return {write(http_answer(200, list))};
    std::unique_lock lock(gate.mutex);
    ++gate.arrived;
    gate.most_held = std::max(gate.most_held, ++gate.held);
    gate.arrival.notify_all();
    // Holds the first requests until 32 have arrived. If the graph sends fewer at a time, the wait
    // runs out after kDockerTestPatience, and the test fails on most_held instead of hanging.
    gate.arrival.wait_for(lock, kDockerTestPatience, [&] { return gate.arrived >= kBound; });
    // With 32 arrived, this waits for a 33rd. An unbounded graph sends it at once, and most_held
    // becomes 33. A bounded graph cannot, so after half a second without an arrival a call gives
    // up and answers; that frees room for the 33rd, which ends the loop for the others. Requests
    // 33 to 40 pass both waits without stopping.
    for (int seen = gate.arrived; gate.arrived <= kBound; seen = gate.arrived) {
      if (!gate.arrival.wait_for(lock, std::chrono::milliseconds(500),
                                 [&] { return gate.arrived != seen; })) {
        break;
      }
    }
    // Lowered before the answer is returned: the graph can send its next request only once it has
    // this answer, so lowering it later could count one request too many.
    --gate.held;
    return {write(http_answer(200, R"({"read":"t"})"))};
  });
  DockerGraph graph(engine.socket());
  const auto answer =
      graphql::Json::parse(graph.query("{ docker { list_containers { id stats { read } } } }"));
  ASSERT_FALSE(answer.contains("errors")) << answer.dump();
  EXPECT_EQ(answer["data"]["docker"]["list_containers"].size(), std::size_t{kContainers});
  // The last item is still s39, so resolving the statistics side by side does not disturb the
  // order of the list.
  EXPECT_EQ(answer["data"]["docker"]["list_containers"][39]["id"], "s39");
  std::lock_guard lock(gate.mutex);
  // One statistics request for each of the 40 containers. Together with the peak of exactly 32,
  // this shows that the bound is fully used and not merely respected.
  EXPECT_EQ(gate.arrived, kContainers);
  EXPECT_EQ(gate.most_held, kBound);
}

// Streams that live as long as their subscription draw on a share of their own. Six statistics
// streams of one subscription, under a budget whose stream share holds one: the first streams its
// records, each of the others is one error event at once, and a container list beside them is
// answered, never held back behind the streams.
TEST(DockerStreamShare, AStreamThatFindsItsShareEmptyIsAnErrorEventAndRequestsGoOn) {
  constexpr int kStreams = 6;
  zelk::test::TempDir dir{"zelk-docker-share"};
  DockerStandin engine(dir / "engine.sock", answer_for);
  // A budget of 8 leaves streams a share of one descriptor, as the (1) in the expected error text
  // shows.
  DockerGraph graph(engine.socket(), std::make_shared<const DescriptorBudget>(8));
  std::string subscription = "subscription {";
  for (int i = 0; i < kStreams; ++i) {
    // The aliases s0 to s5 keep six fields of the same name and arguments from being merged into
    // one.
    subscription += " s" + std::to_string(i) + ": docker_stats(container_name: \"busy\") { read }";
  }
  subscription += " }";
  constexpr auto kLimit = kDockerTestPatience;
  // The lambda is called on the spot, and its closure lives until the end of this whole statement.
  // The coroutine reads its captures through that closure, so block_on has to finish within the
  // same statement.
  testing::runtime().block_on([&]() -> boost::asio::awaitable<void> {
    graphql::Request request;
    request.query = subscription;
    auto stream = graphql::execute_stream(graph.schema(), std::move(request));
    // The busy container's two records, and one error for each stream that found no room.
    int records = 0;
    std::vector<std::string> errors;
    // Two records and five errors make seven events. One more call to next() would wait for
    // nothing, because the busy container hangs after its second record.
    for (int i = 0; i < 2 + (kStreams - 1); ++i) {
      auto event = co_await common::sync::timeout(kLimit, stream->next());
      // Both layers are checked before the double dereference below: the time-out's result, then
      // the event inside it. ADD_FAILURE is used because the ASSERT macros contain a plain
      // `return`, which a coroutine does not allow.
      if (!event || !*event) {
        ADD_FAILURE() << "no event " << i << " within the time-out";
        break;
      }
      const auto json = (**event).to_json();
      // Events are sorted by kind and not by position, since the order in which records and errors
      // interleave is not fixed.
      if (json.contains("errors")) {
        errors.push_back(json["errors"][0]["message"].get<std::string>());
      } else {
        ++records;
      }
    }
    EXPECT_EQ(records, 2);
    EXPECT_EQ(errors, std::vector<std::string>(
                          kStreams - 1,
                          "Every descriptor that streams may hold (1) is held by another stream."));
    // The streams still open, a request is answered.
    graphql::Request list;
    list.query = "{ docker { list_containers { id } } }";
    // `stream` is still in scope, so the first statistics stream keeps its connection and its
    // share while the list is requested. An answer here shows that requests do not draw on that
    // share.
    auto answer =
        co_await common::sync::timeout(kLimit, graphql::execute(graph.schema(), std::move(list)));
    if (!answer) {
      ADD_FAILURE() << "the list was not answered within the time-out";
      // Leaves the coroutine, because the answer is dereferenced just below.
      co_return;
    }
    EXPECT_EQ(answer->to_json().dump(),
              R"({"data":{"docker":{"list_containers":[{"id":"c2"},{"id":"c1"},{"id":"c3"}]}}})");
  }());
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
