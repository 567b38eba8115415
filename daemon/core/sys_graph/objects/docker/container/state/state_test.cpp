// Container state, health and health-check results over the "State" objects of inspect answers
// captured from a real Engine (a running, a paused, an exited, a healthy and an unhealthy
// container), hand-written states for the edges, and states that do not decode.

#include "daemon/core/sys_graph/objects/docker/container/state/state.hpp"

#include <gtest/gtest.h>

#include "daemon/core/sys_graph/objects/docker/record/test_schema.hpp"

namespace zelkd::core::sys_graph::objects::docker {
namespace {

using testing::record;
using testing::sorted;

// The "State" members of GET /containers/NAME/json.
constexpr std::string_view kRunning =
    R"({"Status":"running","Running":true,"Paused":false,"Restarting":false,"OOMKilled":false,)"
    R"("Dead":false,"Pid":26421,"ExitCode":0,"Error":"","StartedAt":"2026-12-14T04:26:57.17336224Z",)"
    R"("FinishedAt":"0001-01-01T00:00:00Z"})";
// Running stays true next to Paused, so this capture would expose a status worked out from the
// flags instead of taken from the word.
constexpr std::string_view kStatePaused =
    R"({"Status":"paused","Running":true,"Paused":true,"Restarting":false,"OOMKilled":false,)"
    R"("Dead":false,"Pid":26596,"ExitCode":0,"Error":"",)"
    R"("StartedAt":"2026-12-14T04:26:59.286996083Z","FinishedAt":"0001-01-01T00:00:00Z"})";
// A stopped container has Pid 0, a non-zero exit code of 3 and a real finish time, where the
// running captures carry the year-one timestamp.
constexpr std::string_view kStateExited =
    R"({"Status":"exited","Running":false,"Paused":false,"Restarting":false,"OOMKilled":false,)"
    R"("Dead":false,"Pid":0,"ExitCode":3,"Error":"","StartedAt":"2026-12-14T04:27:01.122197277Z",)"
    R"("FinishedAt":"2026-12-14T04:27:01.135225131Z"})";
// Adds a "Health" object with two probe runs, which takes the answer through the nested object,
// its enum and the object list. Both outputs are empty texts and must come back as "", not null.
constexpr std::string_view kHealthy =
    R"({"Status":"running","Running":true,"Paused":false,"Restarting":false,"OOMKilled":false,)"
    R"("Dead":false,"Pid":26915,"ExitCode":0,"Error":"",)"
    R"("StartedAt":"2026-12-14T04:27:03.214296117Z","FinishedAt":"0001-01-01T00:00:00Z",)"
    R"("Health":{"Status":"healthy","FailingStreak":0,"Log":[)"
    R"({"Start":"2026-12-14T04:27:23.118291547Z","End":"2026-12-14T04:27:23.325863664Z",)"
    R"("ExitCode":0,"Output":""},{"Start":"2026-12-14T04:27:24.332547077Z",)"
    R"("End":"2026-12-14T04:27:24.882525124Z","ExitCode":0,"Output":""}]}})";
// FailingStreak is 18 while the log holds two runs, so the streak has to come from its own member
// and not from the log's length. In the raw literal, the \n of "failing\n" is a JSON escape:
// parsing turns it into a line break, and the answer escapes it again.
constexpr std::string_view kUnhealthy =
    R"({"Status":"running","Running":true,"Paused":false,"Restarting":false,"OOMKilled":false,)"
    R"("Dead":false,"Pid":27052,"ExitCode":0,"Error":"",)"
    R"("StartedAt":"2026-12-14T04:27:05.013781398Z","FinishedAt":"0001-01-01T00:00:00Z",)"
    R"("Health":{"Status":"unhealthy","FailingStreak":18,"Log":[)"
    R"({"Start":"2026-12-14T04:27:23.670721153Z","End":"2026-12-14T04:27:23.864507126Z",)"
    R"("ExitCode":1,"Output":"failing\n"},{"Start":"2026-12-14T04:27:24.875182823Z",)"
    R"("End":"2026-12-14T04:27:25.075271228Z","ExitCode":1,"Output":"failing\n"}]}})";

// Selects every field of the state, its health and the log entries, so an expected answer for it
// has to name them all, nulls included. The alias `r` is the root field that state_data wraps
// around the expected value.
constexpr std::string_view kAll =
    "{ r { status running paused restarting oom_killed dead pid exit_code error started_at "
    "finished_at health { status failing_streak log { start end exit_code output } } } }";

// Registers only the top table; the enums, Health and HealthcheckResult come in through its rows,
// so the queries also prove that the nested types get registered.
void register_state(SchemaParts& parts) { register_object(parts, kContainerState); }

// Runs one state through the same order as real use, decoding check first and query second. A
// refusal comes back as "decode: " plus the error, so a single string comparison covers both
// outcomes and an unexpected refusal shows its reason in the failure output.
std::string state_answer(std::string_view json, std::string_view query = kAll) {
  auto state = record(json);
  // No path is passed, so errors name members from the state itself, as in
  // `Health.Log[0].ExitCode`, without a leading "State".
  if (auto ok = check_record(*state, kContainerState); !ok) return "decode: " + ok.error();
  return sorted(testing::run_query(register_state, "ContainerState", object_of(state, *state),
                                   std::string(query)));
}

// Builds the full response from the value of `r` alone: {"status":"DEAD"} becomes
// {"data":{"r":{"status":"DEAD"}}}. It goes through the same sorted call as the real answer, so
// both sides are compared in one form.
std::string state_data(const std::string& r) { return sorted(R"({"data":{"r":)" + r + "}}"); }

// Pins the whole answer for each capture: status words become enum names, times come back
// character for character, and a state without "Health" answers null for it.
TEST(ContainerStateTest, CapturedStatesAnswerAsTheEngineReportedThem) {
  const struct {
    std::string_view state;
    std::string expected;
  } cases[] = {
      {kRunning,
       R"({"status":"RUNNING","running":true,"paused":false,"restarting":false,)"
       R"("oom_killed":false,"dead":false,"pid":26421,"exit_code":0,"error":"",)"
       R"("started_at":"2026-12-14T04:26:57.17336224Z","finished_at":"0001-01-01T00:00:00Z",)"
       R"("health":null})"},
      {kStatePaused,
       R"({"status":"PAUSED","running":true,"paused":true,"restarting":false,)"
       R"("oom_killed":false,"dead":false,"pid":26596,"exit_code":0,"error":"",)"
       R"("started_at":"2026-12-14T04:26:59.286996083Z","finished_at":"0001-01-01T00:00:00Z",)"
       R"("health":null})"},
      {kStateExited, R"({"status":"EXITED","running":false,"paused":false,"restarting":false,)"
                     R"("oom_killed":false,"dead":false,"pid":0,"exit_code":3,"error":"",)"
                     R"("started_at":"2026-12-14T04:27:01.122197277Z",)"
                     R"("finished_at":"2026-12-14T04:27:01.135225131Z","health":null})"},
      {kHealthy,
       R"({"status":"RUNNING","running":true,"paused":false,"restarting":false,)"
       R"("oom_killed":false,"dead":false,"pid":26915,"exit_code":0,"error":"",)"
       R"("started_at":"2026-12-14T04:27:03.214296117Z","finished_at":"0001-01-01T00:00:00Z",)"
       R"("health":{"status":"HEALTHY","failing_streak":0,"log":[)"
       R"({"start":"2026-12-14T04:27:23.118291547Z","end":"2026-12-14T04:27:23.325863664Z",)"
       R"("exit_code":0,"output":""},{"start":"2026-12-14T04:27:24.332547077Z",)"
       R"("end":"2026-12-14T04:27:24.882525124Z","exit_code":0,"output":""}]}})"},
      {kUnhealthy,
       R"({"status":"RUNNING","running":true,"paused":false,"restarting":false,)"
       R"("oom_killed":false,"dead":false,"pid":27052,"exit_code":0,"error":"",)"
       R"("started_at":"2026-12-14T04:27:05.013781398Z","finished_at":"0001-01-01T00:00:00Z",)"
       R"("health":{"status":"UNHEALTHY","failing_streak":18,"log":[)"
       R"({"start":"2026-12-14T04:27:23.670721153Z","end":"2026-12-14T04:27:23.864507126Z",)"
       R"("exit_code":1,"output":"failing\n"},{"start":"2026-12-14T04:27:24.875182823Z",)"
       R"("end":"2026-12-14T04:27:25.075271228Z","exit_code":1,"output":"failing\n"}]}})"},
  };
  // Streaming the input names the failing capture, and EXPECT_EQ lets the remaining cases run
  // after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(state_answer(c.state), state_data(c.expected)) << c.state;
}

// Covers what the captures lack. Absent members and null answer null, but an empty status answers
// EMPTY; an empty "Health" object is still an object, with null fields; an empty log stays []
// while a null log is null. Unknown members such as "Status2" are ignored, and a time of "soon"
// passes because times are plain text. 4294967296 is 2^32, so it would be lost if Pid or
// FailingStreak were cut to 32 bits.
TEST(ContainerStateTest, HandWrittenStatesFollowTheNullEnumAndIntegerRules) {
  // The last case asks for the log twice, once under the alias `all`, to show that one list can
  // answer two selections. Its empty middle entry must keep its place as an object of nulls, not
  // be dropped.
  const struct {
    const char* state;
    // The first case passes kAll.data() here, which is sound only because kAll views a whole
    // string literal and so ends in a null character.
    const char* query;
    const char* expected;
  } cases[] = {
      {"{}", kAll.data(),
       R"({"status":null,"running":null,"paused":null,"restarting":null,"oom_killed":null,)"
       R"("dead":null,"pid":null,"exit_code":null,"error":null,"started_at":null,)"
       R"("finished_at":null,"health":null})"},
      {R"({"Status":"","Running":false,"OOMKilled":true,"Dead":true,"Error":"",)"
       R"("Pid":4294967296,"ExitCode":-1,"StartedAt":"soon","FinishedAt":""})",
       "{ r { status running oom_killed dead error pid exit_code started_at finished_at } }",
       R"({"status":"EMPTY","running":false,"oom_killed":true,"dead":true,"error":"",)"
       R"("pid":4294967296,"exit_code":-1,"started_at":"soon","finished_at":""})"},
      {R"({"Status":"removing","ExitCode":137,"Restarting":true,"Status2":"x"})",
       "{ r { status exit_code restarting } }",
       R"({"status":"REMOVING","exit_code":137,"restarting":true})"},
      {R"({"Status":"created"})", "{ r { status } }", R"({"status":"CREATED"})"},
      {R"({"Status":"restarting"})", "{ r { status } }", R"({"status":"RESTARTING"})"},
      {R"({"Status":"dead"})", "{ r { status } }", R"({"status":"DEAD"})"},
      {R"({"Status":null,"Health":{}})",
       "{ r { status health { status failing_streak log { end } } } }",
       R"({"status":null,"health":{"status":null,"failing_streak":null,"log":null}})"},
      {R"({"Health":{"Status":"","FailingStreak":4294967296,"Log":[]}})",
       "{ r { health { status failing_streak log { end } } } }",
       R"({"health":{"status":"EMPTY","failing_streak":4294967296,"log":[]}})"},
      {R"({"Health":{"Status":"none","Log":null}})", "{ r { health { status log { end } } } }",
       R"({"health":{"status":"NONE","log":null}})"},
      {R"({"Health":{"Status":"starting","Log":[{"Start":"3","ExitCode":2},{},)"
       R"({"Start":"1","ExitCode":-1,"Output":""}]}})",
       "{ r { health { status log { exit_code } all: log { start end exit_code output } } } }",
       R"({"health":{"status":"STARTING","log":[{"exit_code":2},{"exit_code":null},)"
       R"({"exit_code":-1}],"all":[{"start":"3","end":null,"exit_code":2,"output":null},)"
       R"({"start":null,"end":null,"exit_code":null,"output":null},)"
       R"({"start":"1","end":null,"exit_code":-1,"output":""}]}})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(state_answer(c.state, c.query), state_data(c.expected)) << c.state;
}

// Each state breaks one decoding rule. Enum words are case-sensitive, numbers and booleans are not
// read from strings, and 1.5 is not rounded. 9223372036854775808 is 2^63, one above the largest
// i64, and is reported as an invalid value, not an invalid type. A null inside the log is refused
// even though a null log is accepted.
TEST(ContainerStateTest, StatesThatDoNotDecodeAreRefused) {
  const struct {
    const char* state;
    // Compared in full, so the wording, the order of the listed enum words and the path are all
    // fixed by these cases.
    const char* error;
  } cases[] = {
      {R"({"Status":"Running"})",
       "unknown variant `Running`, expected one of ``, `created`, `running`, `paused`, "
       "`restarting`, `exited`, `removing`, `dead` at `Status`"},
      {R"({"Status":7})", "invalid type: integer `7`, expected a string at `Status`"},
      {R"({"Running":"true"})", "invalid type: string \"true\", expected a boolean at `Running`"},
      {R"({"Pid":1.5})", "invalid type: floating point `1.5`, expected i64 at `Pid`"},
      {R"({"ExitCode":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at `ExitCode`"},
      {R"({"Health":{"Status":"sick"}})",
       "unknown variant `sick`, expected one of ``, `none`, `starting`, `healthy`, `unhealthy` at "
       "`Health.Status`"},
      {R"({"Health":{"Log":{}}})", "invalid type: map, expected a sequence at `Health.Log`"},
      {R"({"Health":{"Log":[{"ExitCode":"1"}]}})",
       "invalid type: string \"1\", expected i64 at `Health.Log[0].ExitCode`"},
      {R"({"Health":{"Log":[null]}})",
       "invalid type: null, expected struct HealthcheckResult at `Health.Log[0]`"},
  };
  // The prefix comes from state_answer; a state that wrongly decoded would return a JSON response
  // instead and fail the comparison.
  for (const auto& c : cases) EXPECT_EQ(state_answer(c.state), std::string("decode: ") + c.error);
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
