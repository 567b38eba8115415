// The GPU objects through the system graph's schema against the stand-in GPU library of
// tests/peers/nvml: scenarios written by each test (devices, return codes, texts with bad bytes,
// fans, process lists, utilization samples), the library missing or lacking calls, the exact
// error texts and their paths, and the busy times of queries and subscriptions.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>

#include "common/log/logger.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/sys_graph/sys_graph.hpp"
#include "graphql/execution.hpp"
#include "tests/support/held_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::sys_graph::objects::nvidia {
namespace {

// How long a test waits for an answer or an event before it gives up: only a test that would
// otherwise hang ends there, never one that a loaded machine holds up for seconds.
constexpr auto kNvidiaTestPatience = std::chrono::minutes(2);

using Json = nlohmann::json;

// The log target under which the tests look for the messages about a library that fails to open.
const char* kNvmlTarget = "zelkd::core::sys_graph::contexts::providers::nvml";

// Two ordinary GPUs.
const std::string kTwoGpus = R"(count 2
gpu0.uuid GPU-00000000-aaaa
gpu0.name Fake GPU 0
gpu0.index 0
gpu0.board_id 4000000000
gpu0.power 4294967295
gpu0.energy 123456789012
gpu0.fans 30,45
gpu0.temperature 61
gpu0.utilization 55,20
gpu1.uuid GPU-11111111-bbbb
gpu1.name Fake GPU 1
gpu1.index 1
gpu1.board_id 7
gpu1.power 70000
gpu1.energy 5
gpu1.temperature 40
gpu1.utilization 0,0
)";

// Runs queries against a SysGraph whose GPU library is driven by two files in a temporary
// directory: `scenario`, which a test rewrites to change what the library reports, and `calls`,
// which gathers the names of the library functions called. The graph is built on first use, so a
// test that needs another library or proc root calls use_graph before its first query. A later
// scenario acts on the graph already open, without opening the library again.
class NvidiaObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZELK_FAKE_NVML", (dir_ / "scenario").c_str(), 1);
    ::setenv("ZELK_FAKE_NVML_LOG", (dir_ / "calls").c_str(), 1);
    // An empty scenario, so that the file the variable names exists even before a test writes its
    // own.
    scenario("");
  }
  void TearDown() override {
    // Letting the graph go may shut the library down, which is logged as a call, so it happens
    // while the variables still name this test's files.
    graph_.reset();
    ::unsetenv("ZELK_FAKE_NVML");
    ::unsetenv("ZELK_FAKE_NVML_LOG");
  }

  void scenario(const std::string& text) { dir_.write("scenario", text); }
  // Replaces a graph built earlier, which ends references taken from graph(). The library itself
  // is opened by the first access to `nvidia`, not here, so a path with no file behind it is
  // accepted.
  void use_graph(std::string library = ZELK_FAKE_NVML_FULL, std::filesystem::path proc = "/proc") {
    SysGraphPaths paths;
    paths.nvml_library = std::move(library);
    paths.proc = std::move(proc);
    graph_ = std::make_unique<SysGraph>(paths);
  }
  const SysGraph& graph() {
    // Built with the default library and the real /proc unless the test chose others before.
    if (!graph_) use_graph();
    return *graph_;
  }

  // The engine's whole answer: {"data": ..., "errors": [...]}.
  Json run(const std::string& query) {
    graphql::Request request;
    request.query = query;
    // The request runs to its end on the fixture's runtime while the test thread waits, so a
    // scenario written afterwards cannot affect this answer.
    auto response = rt_.block_on(graphql::execute(graph().schema(), std::move(request)));
    return response.to_json();
  }
  // The answer's data, failing the test when it carries errors.
  Json data(const std::string& query) {
    auto answer = run(query);
    // An expectation rather than an assertion, since a function that returns a value cannot use
    // ASSERT; the test is marked failed and goes on with the data as it is.
    EXPECT_FALSE(answer.contains("errors")) << answer.dump();
    return answer["data"];
  }

  // The log grows over the whole test and is not cleared by a new scenario, so counts taken from
  // it are totals since SetUp. A log that does not exist yet reads as no calls.
  std::vector<std::string> calls() const {
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::size_t calls_of(const std::string& name) const {
    const auto all = calls();
    // Whole lines are compared, so a versioned function such as nvmlInit_v2 has to be asked for
    // with its suffix.
    return static_cast<std::size_t>(std::ranges::count(all, name));
  }

  // Declared before the graph and so destroyed after it: the library's files outlast whatever
  // still uses them.
  zelk::test::TempDir dir_{"zelk-nvml"};
  common::sync::Runtime rt_;
  std::unique_ptr<SysGraph> graph_;
};

// The only error of an answer whose `nvidia` is null, as {"message", "path"}.
Json only_error(const Json& answer) {
  EXPECT_TRUE(answer["data"]["nvidia"].is_null()) << answer.dump();
  EXPECT_EQ(answer["errors"].size(), 1u) << answer.dump();
  if (!answer.contains("errors") || answer["errors"].empty()) return Json();
  const auto& e = answer["errors"][0];
  // An error without a path is given an empty one, so a comparison of paths fails plainly instead
  // of throwing.
  return Json{{"message", e["message"]}, {"path", e.value("path", Json::array())}};
}

// Follows each plain field from the library to the answer, with values chosen at the edges. The
// compute lists take three calls in all: a count and a fetch for GPU 0, which has two records, and
// a count alone for GPU 1, which has none.
TEST_F(NvidiaObjectsTest, DevicesAnswerEveryFieldAsTheLibraryReportsIt) {
  // A record is pid, used memory, GPU instance and compute instance. A dash, and 4294967295 for an
  // instance, come out as null, while the compute instance 0 of pid 9 is a real id and stays 0.
  scenario(kTwoGpus + R"(gpu0.compute 4242:268435456:-:-,77:-:1:2
gpu1.graphics 9:1024:4294967295:0
)");
  const auto d = data(R"({ nvidia { count devices {
    index uuid board_id power_usage name total_energy_consumption fan_speeds temperature
    utilization_rates { gpu }
    running_compute_processes { pid used_gpu_memory gpu_instance_id compute_instance_id }
    running_graphics_processes { pid used_gpu_memory gpu_instance_id compute_instance_id }
  } } })");
  // The board id 4000000000 and the power 4294967295 do not fit a signed 32-bit number; they have
  // to appear unchanged, neither wrapped nor refused as an Int.
  const Json expected = Json::parse(R"({"nvidia": {"count": 2, "devices": [
    {"index": 0, "uuid": "GPU-00000000-aaaa", "board_id": 4000000000, "power_usage": 4294967295,
     "name": "Fake GPU 0", "total_energy_consumption": 123456789012, "fan_speeds": [30, 45],
     "temperature": 61, "utilization_rates": {"gpu": 55},
     "running_compute_processes": [
       {"pid": 4242, "used_gpu_memory": 268435456, "gpu_instance_id": null,
        "compute_instance_id": null},
       {"pid": 77, "used_gpu_memory": null, "gpu_instance_id": 1, "compute_instance_id": 2}],
     "running_graphics_processes": []},
    {"index": 1, "uuid": "GPU-11111111-bbbb", "board_id": 7, "power_usage": 70000,
     "name": "Fake GPU 1", "total_energy_consumption": 5, "fan_speeds": [], "temperature": 40,
     "utilization_rates": {"gpu": 0}, "running_compute_processes": [],
     "running_graphics_processes": [
       {"pid": 9, "used_gpu_memory": 1024, "gpu_instance_id": null, "compute_instance_id": 0}]}
  ]}})");
  EXPECT_EQ(d, expected);
  // Idle lists are known from the counting call alone.
  EXPECT_EQ(calls_of("nvmlDeviceGetComputeRunningProcesses_v3"), 3u);
  // All the fields above share one opened library; resolving a field does not initialise it again.
  EXPECT_EQ(calls_of("nvmlInit_v2"), 1u);
}

// Fixes the text for each return code, which clients see word for word, spelling included. The
// last two codes, 23 and -1, have no text of their own and answer with the bare number.
TEST_F(NvidiaObjectsTest, ReturnCodesAnswerTheirFixedTexts) {
  const std::pair<int, const char*> cases[] = {
      {1, "NVML was not first initialized with nvmlInit()"},
      {2, "a supplied argument was invalid"},
      {3, "the requested operation is not available on the target device"},
      {4, "the current user does not have permission to perform this operation"},
      {5, "NVML was already initialized"},
      {6, "a query to find an object was unsuccessful"},
      {7, "an input argument is not large enough"},
      {8, "device's external power cables are not properly attached"},
      {9, "NVIDIA driver is not loaded"},
      {10, "the provided timeout was reached"},
      {11, "NVIDIA kernel detected an interrupt issue with a device"},
      {12, "a shared library couldn't be found or loaded"},
      {13, "a function couldn't be found in a shared library"},
      {14, "the infoROM is corrupted"},
      {15, "device fell off the bus or has otherwise become inacessible"},
      {16, "device requires a reset before it can be used again"},
      {17, "device control has been blocked by the operating system/cgroups"},
      {18, "RM detects a driver/library version mismatch"},
      {19, "operation cannot be performed because the GPU is currently in use"},
      {20, "insufficient memory"},
      {21, "no data"},
      {22,
       "the requested vgpu operation is not available on the target device because ECC is "
       "enabled"},
      {999, "an internal driver error occured"},
      {23, "unexpected enum variant value: 23"},
      {-1, "unexpected enum variant value: -1"},
  };
  for (const auto& [code, text] : cases) {
    // Only the return code changes between rounds. The library stays open from the first one, so
    // the code reaches the count call and not the initialisation.
    scenario("count 1\ncount.rc " + std::to_string(code) + "\n");
    // Both fields read the count; either failing makes `nvidia` null with that one error.
    for (const char* query : {"{ nvidia { count } }", "{ nvidia { devices { index } } }"}) {
      const auto e = only_error(run(query));
      EXPECT_EQ(e["message"], text) << code << " " << query;
    }
  }
  // The scenario of the last round is still in place, so the count goes on failing and its path
  // can be read here.
  EXPECT_EQ(only_error(run("{ nvidia { count } }"))["path"], Json::parse(R"(["nvidia","count"])"));
}

// The fields of a device, the devices of the list and the list itself are all non-null, so one
// failing field turns everything up to the nullable `nvidia` into null. The path is what still
// tells which GPU failed.
TEST_F(NvidiaObjectsTest, AFailingFieldFailsItsDeviceAndTheListWithThePathOfThatDevice) {
  struct Case {
    const char* scenario;
    const char* selection;
    const char* message;
    // The last element of the expected path. It differs from the selection where that one carries
    // a sub-selection, as in `utilization_rates { gpu }`.
    const char* field;
  };
  const Case cases[] = {
      {"gpu1.power.rc 3", "power_usage",
       "the requested operation is not available on the target device", "power_usage"},
      {"gpu1.index.rc 15", "index", "device fell off the bus or has otherwise become inacessible",
       "index"},
      {"gpu1.board_id.rc 4", "board_id",
       "the current user does not have permission to perform this operation", "board_id"},
      {"gpu1.uuid.rc 2", "uuid", "a supplied argument was invalid", "uuid"},
      {"gpu1.name.rc 999", "name", "an internal driver error occured", "name"},
      {"gpu1.energy.rc 3", "total_energy_consumption",
       "the requested operation is not available on the target device", "total_energy_consumption"},
      {"gpu1.temperature.rc 10", "temperature", "the provided timeout was reached", "temperature"},
      {"gpu1.utilization.rc 21", "utilization_rates { gpu }", "no data", "utilization_rates"},
      {"gpu1.fans.rc 3", "fan_speeds",
       "the requested operation is not available on the target device", "fan_speeds"},
      {"gpu1.fans 10,20\ngpu1.fan1.rc 15", "fan_speeds",
       "device fell off the bus or has otherwise become inacessible", "fan_speeds"},
      {"gpu1.compute.rc 17", "running_compute_processes { pid }",
       "device control has been blocked by the operating system/cgroups",
       "running_compute_processes"},
      {"gpu1.graphics.rc 19", "running_graphics_processes { pid }",
       "operation cannot be performed because the GPU is currently in use",
       "running_graphics_processes"},
      {"gpu1.samples.rc 20", "process_utilization { sm }", "insufficient memory",
       "process_utilization"},
  };
  for (const auto& c : cases) {
    // Three GPUs with the failure on the middle one, so that index 1 in the path can be neither a
    // default of 0 nor simply the last device.
    scenario("count 3\n" + std::string(c.scenario) + "\n");
    const auto e = only_error(run(std::string("{ nvidia { devices { ") + c.selection + " } } }"));
    EXPECT_EQ(e["message"], c.message) << c.scenario;
    // The braces build a JSON array of names and an index; the parentheses around them keep the
    // macro from splitting its arguments at the commas.
    EXPECT_EQ(e["path"], (Json{"nvidia", "devices", 1, c.field})) << c.scenario;
    // The same device without the failing field answers.
    const auto other = run("{ nvidia { devices { __typename } } }");
    // The failing code is still set, yet no device is lost: `__typename` needs no call on the
    // device, and without a filter the list does not read the UUIDs either.
    EXPECT_EQ(other["data"]["nvidia"]["devices"].size(), 3u) << c.scenario;
  }
}

// No fans is a valid answer and gives an empty list, whereas one unreadable fan fails the field,
// so a client never takes a short list for the full one.
TEST_F(NvidiaObjectsTest, FansAnswerEmptyForNoFansAndNeverAPartialList) {
  // The key without a value describes a GPU with a fan count of zero.
  scenario("count 1\ngpu0.fans\n");
  EXPECT_EQ(data("{ nvidia { devices { fan_speeds } } }")["nvidia"]["devices"][0]["fan_speeds"],
            Json::array());
  // With a count of zero there is no speed to ask for.
  EXPECT_EQ(calls_of("nvmlDeviceGetFanSpeed_v2"), 0u);
  // Fan 1 of 0, 1 and 2 fails: fan 0 has been read by then, and its speed must not show up in the
  // answer.
  scenario("count 1\ngpu0.fans 10,20,30\ngpu0.fan1.rc 3\n");
  EXPECT_EQ(only_error(run("{ nvidia { devices { fan_speeds } } }"))["message"],
            "the requested operation is not available on the target device");
  // One call for fan 0 and one for fan 1. The first scenario added none, so the total of the log
  // is the count for this query.
  EXPECT_EQ(calls_of("nvmlDeviceGetFanSpeed_v2"), 2u);  // stopped at the failing fan
}

// Counts the library announces are bounded: past the bound the field fails instead of looping
// over billions of devices or fans.
TEST_F(NvidiaObjectsTest, CountsPastTheirBoundFailTheField) {
  scenario("count 100000\n");
  EXPECT_EQ(only_error(run("{ nvidia { devices { __typename } } }"))["message"],
            "the library reports 100000 devices, more than the 256 that are read");
  // The bound is checked before the loop, so not even the first GPU is opened.
  EXPECT_EQ(calls_of("nvmlDeviceGetHandleByIndex_v2"), 0u);
  // Only the list is bounded. The `count` field passes the library's number on as it came.
  EXPECT_EQ(data("{ nvidia { count } }")["nvidia"]["count"], 100000);
  // Exactly at the bound: list_devices refuses a count above 256, not 256 itself.
  scenario("count 256\n");
  EXPECT_EQ(data("{ nvidia { devices { __typename } } }")["nvidia"]["devices"].size(), 256u);

  // `fan_count` sets the announced number apart from the speeds listed, here the largest 32-bit
  // value for a single fan.
  scenario("count 1\ngpu0.fans 10\ngpu0.fan_count 4294967295\n");
  EXPECT_EQ(only_error(run("{ nvidia { devices { fan_speeds } } }"))["message"],
            "the library reports 4294967295 fans, more than the 64 that are read");
  // As with the devices, the refusal comes before the first speed is read.
  EXPECT_EQ(calls_of("nvmlDeviceGetFanSpeed_v2"), 0u);
}

// The list follows the library's index order, and a filter only takes devices away from it: the
// order of the listed UUIDs and repeats among them have no effect. A GPU that cannot be opened is
// skipped without an error, but one that opens and then does not give its UUID fails the whole
// field when a filter is set.
TEST_F(NvidiaObjectsTest, DevicesSkipUnopenableGpusAndFilterByUuid) {
  struct Case {
    const char* what;
    std::string extra;
    const char* arguments;
    // An array holds the `index` values expected in the list; a string means that the query has to
    // fail with that text.
    Json indexes;  // or the error text
  };
  // An absent filter and a null one both select everything, while an empty list is a filter that
  // nothing passes. That is why the last case fails: the UUID of each opened GPU is read before it
  // is looked up, even in an empty set.
  const Case cases[] = {
      {"no filter", "", "", Json{0, 1}},
      {"null filter", "", "(uuids: null)", Json{0, 1}},
      {"empty filter", "", "(uuids: [])", Json::array()},
      {"index order, each once", "",
       R"((uuids: ["GPU-11111111-bbbb", "GPU-11111111-bbbb", "GPU-00000000-aaaa"]))", Json{0, 1}},
      {"case matters", "", R"((uuids: ["gpu-00000000-AAAA"]))", Json::array()},
      {"no match is no error", "", R"((uuids: ["GPU-nothing"]))", Json::array()},
      {"unopenable GPU left out", "gpu0.handle.rc 15\n", "", Json{1}},
      {"unopenable GPU not read", "gpu0.handle.rc 15\ngpu0.uuid.rc 3\n", "(uuids: [])",
       Json::array()},
      {"unreadable UUID fails even an empty filter", "gpu1.uuid.rc 3\n", "(uuids: [])",
       Json("the requested operation is not available on the target device")},
  };
  for (const auto& c : cases) {
    // The extra lines come on top of the two ordinary GPUs, so each case changes just one or two
    // return codes.
    scenario(kTwoGpus + c.extra);
    const auto answer =
        run(std::string("{ nvidia { count devices") + c.arguments + " { index } } }");
    if (c.indexes.is_string()) {
      EXPECT_EQ(only_error(answer)["message"], c.indexes) << c.what;
      // The path ends at `devices`, without an index: the failure happens while the list is being
      // built, before there is a device to blame.
      EXPECT_EQ(only_error(answer)["path"], (Json{"nvidia", "devices"})) << c.what;
      continue;
    }
    ASSERT_FALSE(answer.contains("errors")) << c.what << answer.dump();
    // The count still includes a GPU that cannot be opened, so it may be larger than the length of
    // the list.
    EXPECT_EQ(answer["data"]["nvidia"]["count"], 2) << c.what;
    Json indexes = Json::array();
    for (const auto& d : answer["data"]["nvidia"]["devices"]) indexes.push_back(d["index"]);
    EXPECT_EQ(indexes, c.indexes) << c.what;
  }
}

TEST_F(NvidiaObjectsTest, TextsWithBadBytesAnswerReplacementCharactersAndStillSelect) {
  scenario("count 2\ngpu0.uuid GPU-\\xff\\xfe-1\ngpu0.name Caf\\xc3\\xa9 \\xc3\ngpu1.uuid GPU-2\n");
  const auto d = data("{ nvidia { devices { uuid name } } }");
  // Each of the two bad bytes becomes a replacement character of its own, EF BF BD in UTF-8.
  EXPECT_EQ(d["nvidia"]["devices"][0]["uuid"], "GPU-\xEF\xBF\xBD\xEF\xBF\xBD-1");
  // The complete pair C3 A9 is kept, and only the lone C3 at the end is replaced.
  EXPECT_EQ(d["nvidia"]["devices"][0]["name"], "Caf\xC3\xA9 \xEF\xBF\xBD");
  // What a query showed selects the device again.
  const auto picked =
      data("{ nvidia { devices(uuids: [\"GPU-\xEF\xBF\xBD\xEF\xBF\xBD-1\"]) { index uuid } } }");
  // The filter compares the repaired text. Against the raw bytes this search would find nothing,
  // as no client can send them in a valid query.
  EXPECT_EQ(picked["nvidia"]["devices"].size(), 1u);
  // The answer as the gateway gets it is valid JSON text.
  auto map = rt_.block_on(graph().execute("{ nvidia { devices { uuid name } } }"));
  ASSERT_TRUE(map);
  // dump() throws on a string that is not valid UTF-8, so the absence of an exception shows that
  // no raw byte got through.
  EXPECT_NO_THROW((void)map->dump());
}

TEST_F(NvidiaObjectsTest, RunningProcessesLeaveRoomForLateProcessesAndSayWhatTheyNeed) {
  // `grow` is the number of processes that the counting call does not see yet. Here it announces 4
  // - 3 = 1, the second call has room for 1 + 5 = 6, and all 4 fit.
  scenario("count 1\ngpu0.compute 1:1:1:1,2:2:2:2,3:3:3:3,4:4:4:4\ngpu0.compute.grow 3\n");
  const auto d = data("{ nvidia { devices { running_compute_processes { pid } } } }");
  EXPECT_EQ(d["nvidia"]["devices"][0]["running_compute_processes"].size(), 4u);

  // Announced 1, then 9 exist: more than the five spare places.
  scenario(
      "count 1\ngpu0.graphics 1:1:1:1,2:2:2:2,3:3:3:3,4:4:4:4,5:5:5:5,6:6:6:6,7:7:7:7,8:8:8:8,"
      "9:9:9:9\ngpu0.graphics.grow 8\n");
  // Room for 6 is too little for 9, so the field fails and names the size needed instead of
  // answering a shortened list.
  EXPECT_EQ(
      only_error(run("{ nvidia { devices { running_graphics_processes { pid } } } }"))["message"],
      "an input argument is not large enough, needs to be at least 9");
}

// A record holds just a pid, and `process` looks it up under /proc when that field is resolved. A
// process that has ended in the meantime is thus an error of that field, not of the list.
TEST_F(NvidiaObjectsTest, ProcessOfARecordIsTheProcessNowOrTheReadersError) {
  // The test's own pid is the one process that is sure to be running during the query.
  const auto me = ::getpid();
  scenario("count 1\ngpu0.compute " + std::to_string(me) + ":1:-:-\n");
  const auto d =
      data("{ nvidia { devices { running_compute_processes { pid process { pid } } } } }");
  EXPECT_EQ(d["nvidia"]["devices"][0]["running_compute_processes"][0]["process"]["pid"], me);

  // 2147483647 still fits the signed pid passed to the process reader but lies above the largest
  // pid Linux hands out, so it has no entry in /proc.
  scenario("count 1\ngpu0.compute 1:1:-:-,2147483647:1:-:-\n");
  // Both records are listed as long as `process` is not selected: the missing pid is not looked
  // up.
  EXPECT_EQ(data("{ nvidia { devices { running_compute_processes { pid used_gpu_memory } } } }")
                ["nvidia"]["devices"][0]["running_compute_processes"]
                    .size(),
            2u);
  const auto e =
      only_error(run("{ nvidia { devices { running_compute_processes { process { pid } } } } }"));
  EXPECT_EQ(e["message"], "File not found: /proc/2147483647");
  // Index 1 is the position of the record in the process list; the first record, pid 1, is found.
  EXPECT_EQ(e["path"], (Json{"nvidia", "devices", 0, "running_compute_processes", 1, "process"}));
}

TEST_F(NvidiaObjectsTest, ALibraryWithoutACallFailsOnlyTheFieldsThatMakeIt) {
  use_graph(ZELK_FAKE_NVML_PARTIAL);
  scenario(kTwoGpus);
  const auto answer = run("{ nvidia { devices { total_energy_consumption } } }");
  const std::string message = only_error(answer)["message"];
  // Only the start of the message and the name of the function are compared; the wording between
  // them is left open.
  EXPECT_TRUE(message.starts_with("function symbol failed to load: ")) << message;
  EXPECT_NE(message.find("nvmlDeviceGetTotalEnergyConsumption"), std::string::npos) << message;
  EXPECT_TRUE(only_error(run("{ nvidia { devices { fan_speeds } } }"))["message"]
                  .get<std::string>()
                  .starts_with("function symbol failed to load: "));
  // The same library still opens and answers the fields whose functions it has, so a missing
  // symbol counts only when a field needs it.
  const auto rest = data("{ nvidia { devices { index temperature } } }");
  EXPECT_EQ(rest["nvidia"]["devices"][1]["temperature"], 40);
}

// A machine without the library is an ordinary case and no error for the client: `nvidia` is null
// and a subscription ends at once. The failure is not remembered, so a driver installed later is
// found without a restart.
TEST_F(NvidiaObjectsTest, NoLibraryAnswersNullEndsTheSubscriptionAndIsTriedAgain) {
  // Has to exist before the first access, or the message logged there would be missed.
  common::log::CaptureSink sink;
  // A path in the temporary directory with nothing behind it yet; the library is copied there
  // further down.
  use_graph((dir_ / "libnvidia-ml.so.1").string());
  const auto answer = run("{ nvidia { count } }");
  EXPECT_EQ(answer, Json::parse(R"({"data": {"nvidia": null}})"));

  graphql::Request request;
  request.query = "subscription { nvidia(interval_ms: 10) { count } }";
  auto stream = graphql::execute_stream(graph().schema(), std::move(request));
  // The stream ends on the first call without an event. `nvidia` is non-null on Subscription, so a
  // null event is not possible there.
  EXPECT_FALSE(rt_.block_on(stream->next()));

  const auto lines = sink.lines(kNvmlTarget);
  ASSERT_EQ(lines.size(), 2u);  // one per access: nothing was kept
  for (const auto& l : lines) {
    // Only the start is compared, up to the path of the library; what follows the path is not
    // fixed here.
    EXPECT_TRUE(l.message.starts_with(
        "The NVML context provider failed to initialize the NVML library. Received error: " +
        (dir_ / "libnvidia-ml.so.1").string()))
        << l.message;
    EXPECT_EQ(l.level, spdlog::level::err);
  }

  // The library appears: the next access opens it.
  std::filesystem::copy_file(ZELK_FAKE_NVML_FULL, dir_ / "libnvidia-ml.so.1");
  scenario("count 3\n");
  // The graph is still the one that failed twice, so the answer shows that it looks for the file
  // again on each access until one succeeds.
  EXPECT_EQ(data("{ nvidia { count } }")["nvidia"]["count"], 3);
}

// A library that loads but refuses to initialise is treated like a missing one, with null for the
// client and the reason in the log, until an attempt succeeds. From then on the opened library is
// kept.
TEST_F(NvidiaObjectsTest, FailedInitialisationIsLoggedWithItsTextAndRetried) {
  common::log::CaptureSink sink;
  scenario("init.rc 9\ncount 1\n");
  // The whole answer is compared, which also shows that it has no `errors` entry.
  EXPECT_EQ(run("{ nvidia { count } }"), Json::parse(R"({"data": {"nvidia": null}})"));
  const auto lines = sink.lines(kNvmlTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "The NVML context provider failed to initialize the NVML library. Received error: "
            "NVIDIA driver is not loaded");
  scenario("count 1\n");
  EXPECT_EQ(data("{ nvidia { count } }")["nvidia"]["count"], 1);
  // Asked twice on purpose: the second query has to use the library opened by the first one, which
  // the count of initialisations below confirms.
  EXPECT_EQ(data("{ nvidia { count } }")["nvidia"]["count"], 1);
  EXPECT_EQ(calls_of("nvmlInit_v2"), 2u);  // once failed, once kept
  // A failed initialisation is not followed by a shutdown; only one that succeeded needs it.
  EXPECT_EQ(calls_of("nvmlShutdown"), 0u);
  // The queries are over and hold nothing any more, so the graph has the last reference to the
  // library and closes it here.
  graph_.reset();
  EXPECT_EQ(calls_of("nvmlShutdown"), 1u);  // with the last holder
}

// Nothing is cached between fields: two aliases of one field in the same query cause two library
// calls and may answer different values.
TEST_F(NvidiaObjectsTest, EverySelectionCallsTheLibraryAgain) {
  scenario(kTwoGpus);
  const auto d = data(
      "{ nvidia { devices(uuids: [\"GPU-11111111-bbbb\"]) { a: temperature "
      "b: temperature } } }");
  EXPECT_EQ(d["nvidia"]["devices"][0]["a"], 40);
  // One call for each alias, both for GPU 1. The filter left GPU 0 out before its temperature was
  // asked for.
  EXPECT_EQ(calls_of("nvmlDeviceGetTemperature"), 2u);
  EXPECT_EQ(calls_of("nvmlDeviceGetUUID"), 2u);  // every openable GPU is read for the filter
}

// Busy times of a query: one state per `nvidia`, shared by its devices and aliases.
TEST_F(NvidiaObjectsTest, AQueryPrimesOnItsFirstUpdateAndSharesItsStateBetweenDevices) {
  // Stands in for /proc. A process counts as running when a directory with its pid exists here, so
  // the test decides which ones are alive.
  zelk::test::TempDir proc("zelk-nvml-proc");
  for (const char* pid : {"10", "11"}) std::filesystem::create_directories(proc / pid);
  use_graph(ZELK_FAKE_NVML_FULL, proc.path());
  // A sample is pid, time in microseconds, SM percentage, a value that is 0 in these samples, then
  // the encoder and decoder percentages.
  const std::string samples = R"(count 2
gpu0.samples 10:1000000:50:0:0:0
gpu1.samples 10:3000000:50:0:0:0,11:3000000:100:0:10:20
)";
  // With a single GPU there is one update only. A sample covers the time since an earlier one, and
  // the first update has none, so it records the time and reports no process.
  scenario("count 1\ngpu0.samples 10:1000000:50:0:0:0\n");
  EXPECT_EQ(data("{ nvidia { devices { process_utilization { sm } } } }")["nvidia"]["devices"][0]
                                                                         ["process_utilization"],
            Json::array());

  // A new query starts from a new state, so GPU 0 primes it once more, and GPU 1 is the first
  // whose samples are counted.
  scenario(samples);
  const auto d =
      data("{ nvidia { devices { process_utilization { sm enc dec } } } }")["nvidia"]["devices"];
  EXPECT_EQ(d[0]["process_utilization"], Json::array());  // primes at 1 000 000
  // Sorted because the order of the processes in the report is not part of what is tested.
  auto second = d[1]["process_utilization"];
  std::sort(second.begin(), second.end(), [](const Json& a, const Json& b) {
    return a["sm"].get<std::uint64_t>() < b["sm"].get<std::uint64_t>();
  });
  // Both samples of GPU 1 cover 3000000 - 1000000 us, that is 2 s. Process 10 at 50 % gets 1 s;
  // process 11 gets 2 s at 100 %, and 10 % and 20 % of the span give 0.2 s and 0.4 s.
  EXPECT_EQ(second, Json::parse(R"([{"sm": 1000000000, "enc": 0, "dec": 0},
                                    {"sm": 2000000000, "enc": 200000000, "dec": 400000000}])"));

  // Two `nvidia` fields never share: each primes on its own.
  const auto two = data(
      "{ a: nvidia { devices { process_utilization { sm } } } b: nvidia { devices { "
      "process_utilization { sm } } } }");
  // Two entries under each alias, the same as for a single query, since in both the first GPU
  // primes and the second one counts.
  EXPECT_EQ(two["a"]["devices"][1]["process_utilization"].size(), 2u);
  EXPECT_EQ(two["b"]["devices"][1]["process_utilization"].size(), 2u);

  // Aliases on one device: the second update finds nothing newer and repeats the totals.
  scenario("count 1\ngpu0.samples 10:1000000:50:0:0:0,10:3000000:50:0:0:0\n");
  const auto aliases = data(
      "{ nvidia { devices { a: process_utilization { sm } b: process_utilization { sm } } } }");
  const auto& dev = aliases["nvidia"]["devices"][0];
  // The sum is compared because the aliases may update in either order: one primes with both
  // samples, even though they lie 2 s apart, and the other finds none that is newer.
  EXPECT_EQ(dev["a"].size() + dev["b"].size(), 0u);  // all samples came in the priming update
}

// The `sm` values alone, in ascending order, so that an expectation does not depend on the order
// in which the processes are reported.
Json sorted_sm(Json list) {
  Json out = Json::array();
  for (const auto& t : list) out.push_back(t["sm"]);
  std::sort(out.begin(), out.end());
  return out;
}

// All ticks of a subscription work on one state. The test rewrites the scenario between ticks and
// checks that time adds up, that a tick without news repeats the totals, that processes without a
// /proc entry disappear, and that an error in between loses nothing.
TEST_F(NvidiaObjectsTest, ASubscriptionAccumulatesOverItsTicksAndForgetsGoneProcesses) {
  zelk::test::TempDir proc("zelk-nvml-proc");
  for (const char* pid : {"10", "11"}) std::filesystem::create_directories(proc / pid);
  use_graph(ZELK_FAKE_NVML_FULL, proc.path());

  graphql::Request request;
  request.query =
      "subscription { nvidia(interval_ms: 5) { devices { process_utilization { sm } } } }";
  auto stream = graphql::execute_stream(graph().schema(), std::move(request));
  // Waits for the next event and returns the process list of the first GPU. It expects an answer
  // without errors, so the failing tick further down is read from the stream directly.
  auto tick = [&]() -> Json {
    auto response = rt_.block_on(stream->next());
    EXPECT_TRUE(response);
    if (!response) return Json();
    const auto j = response->to_json();
    EXPECT_FALSE(j.contains("errors")) << j.dump();
    return j["data"]["nvidia"]["devices"][0]["process_utilization"];
  };

  // The scenario is written before the event is asked for; the test relies on each tick reading
  // the library after that point.
  scenario("count 1\ngpu0.samples 10:1000000:50:0:0:0\n");
  EXPECT_EQ(tick(), Json::array());  // primed
  // One second after the priming sample: 50 % gives process 10 500000000 ns and 10 % gives process
  // 11 100000000 ns.
  scenario("count 1\ngpu0.samples 10:2000000:50:0:0:0,11:2000000:10:0:0:0,12:2000000:90:0:0:0\n");
  // Process 12 has no /proc entry: it has gone and is not kept.
  EXPECT_EQ(sorted_sm(tick()), (Json{100000000, 500000000}));
  // Nothing newer: the library's not-found answer repeats the totals.
  EXPECT_EQ(sorted_sm(tick()), (Json{100000000, 500000000}));
  // Another second at 100 % raises process 10 from 0.5 s to 1.5 s. Process 11 has no new sample
  // and keeps its total.
  scenario("count 1\ngpu0.samples 10:3000000:100:0:0:0\n");
  EXPECT_EQ(sorted_sm(tick()), (Json{100000000, 1500000000}));
  // Process 11 ends: its entry goes with it.
  std::filesystem::remove(proc / "11");
  // No sample is newer here, which shows that ended processes are dropped on each successful
  // update and not just when samples arrive.
  scenario("count 1\ngpu0.samples 10:3000000:100:0:0:0\n");
  EXPECT_EQ(sorted_sm(tick()), (Json{1500000000}));
  // A failing tick carries the error and the subscription goes on with its state.
  scenario("count 1\ngpu0.samples.rc 15\n");
  auto failed = rt_.block_on(stream->next());
  ASSERT_TRUE(failed);
  // The error belongs to this event alone; the stream stays usable for the tick that follows.
  ASSERT_EQ(failed->errors.size(), 1u);
  EXPECT_EQ(failed->errors[0].message,
            "device fell off the bus or has otherwise become inacessible");
  scenario("count 1\ngpu0.samples 10:4000000:100:0:0:0\n");
  // Counted from the sample at 3000000, the last one seen before the failure: 1.5 s plus one
  // second at 100 %. A state reset by the error would have primed again and answered an empty
  // list.
  EXPECT_EQ(sorted_sm(tick()), (Json{2500000000}));
}

TEST_F(NvidiaObjectsTest, BusyTimeBeyondSixtyFourBitsOfNanosecondsIsAFieldError) {
  zelk::test::TempDir proc("zelk-nvml-proc");
  std::filesystem::create_directories(proc / "10");
  use_graph(ZELK_FAKE_NVML_FULL, proc.path());
  graphql::Request request;
  request.query =
      "subscription { nvidia(interval_ms: 1) { devices { process_utilization { enc sm } } } }";
  auto stream = graphql::execute_stream(graph().schema(), std::move(request));
  // Returns the whole answer, unlike the helper of the test before, because the errors and the
  // nulled data are looked at here.
  auto tick = [&]() -> Json {
    auto response = rt_.block_on(stream->next());
    return response ? Json(response->to_json()) : Json();
  };
  // Primes at 1 us, which leaves nearly the whole 64-bit range for the jumps that follow.
  scenario("count 1\ngpu0.samples 10:1:100:0:0:0\n");
  EXPECT_FALSE(tick().contains("errors"));
  // Centuries at full use: the sum saturates at 2^64 - 1 ns, still answered.
  scenario("count 1\ngpu0.samples 10:9223372036854775808:100:0:0:0\n");
  // The span is 2^63 - 1 us. Times 10 it passes 64 bits and is held at 2^64 - 1, and the
  // percentage cannot raise it further. The Duration then has 18446744073 s and 709551615 ns,
  // which is just that maximum and still fits.
  EXPECT_EQ(tick()["data"]["nvidia"]["devices"][0]["process_utilization"][0]["sm"],
            std::numeric_limits<std::uint64_t>::max());
  // A second jump of the same length adds as much again. The seconds and nanoseconds can hold that
  // total, but it no longer fits 64 bits of nanoseconds, so the field reports an error instead of
  // a wrapped number.
  scenario("count 1\ngpu0.samples 10:18446744073709551615:100:0:0:0\n");
  const auto failed = tick();
  ASSERT_EQ(failed["errors"].size(), 1u) << failed.dump();
  EXPECT_EQ(failed["errors"][0]["message"], "out of range integral type conversion attempted");
  // `enc` is selected first and stays at 0, so the path ends at `sm`, the only value out of range.
  EXPECT_EQ(failed["errors"][0]["path"],
            (Json{"nvidia", "devices", 0, "process_utilization", 0, "sm"}));
  EXPECT_TRUE(failed["data"].is_null()) << failed.dump();  // the non-null root item fails
}

// The answers of one query, and of `ticks` ticks of one subscription, each in a task of its own.
boost::asio::awaitable<Json> answer_query(const graphql::Schema* schema, std::string query) {
  // The query text is a parameter by value and so lives in the coroutine for as long as it runs.
  // The schema is only pointed to and has to outlive the task.
  graphql::Request request;
  request.query = std::move(query);
  co_return Json((co_await graphql::execute(*schema, std::move(request))).to_json());
}

boost::asio::awaitable<Json> answer_ticks(const graphql::Schema* schema, std::string query,
                                          int ticks) {
  // Must run as one task from start to end: the stream, and with it the state of the subscription,
  // lives in this coroutine's frame.
  graphql::Request request;
  request.query = std::move(query);
  auto stream = graphql::execute_stream(*schema, std::move(request));
  Json out = Json::array();
  for (int i = 0; i < ticks; ++i) {
    auto response = co_await stream->next();
    // A stream that ends early adds a null, so it shows up as a wrong answer in the comparison
    // instead of a crash.
    out.push_back(response ? Json(response->to_json()) : Json());
  }
  co_return out;
}

// Starts all the work before it waits for any of it, so that the answers overlap. The results come
// back in the order of `work`, whichever task finishes first.
boost::asio::awaitable<std::vector<Json>> answer_all(
    std::vector<boost::asio::awaitable<Json>> work) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<common::sync::JoinHandle<Json>> tasks;
  // An awaitable does nothing until it is started, so spawning is what sets the work going on the
  // runtime's executor.
  for (auto& w : work) tasks.push_back(common::sync::spawn(executor, std::move(w)));
  std::vector<Json> out;
  for (auto& t : tasks) {
    auto r = co_await t.join();
    // A task that failed leaves a text that equals none of the expected answers, so the test
    // reports it and still looks at the others.
    out.push_back(r ? std::move(*r) : Json("task failed"));
  }
  co_return out;
}

// Queries and subscriptions at once on the runtime's threads: each keeps its own state, and the
// devices of one answer update theirs one after the other, in list order.
TEST_F(NvidiaObjectsTest, ConcurrentAnswersKeepTheirOwnState) {
  zelk::test::TempDir proc("zelk-nvml-proc");
  std::filesystem::create_directories(proc / "10");
  use_graph(ZELK_FAKE_NVML_FULL, proc.path());
  // One process is seen by four GPUs, each sample a second after the one before. The totals thus
  // depend on the order of the updates: any order other than that of the list would give different
  // numbers.
  scenario(R"(count 4
gpu0.samples 10:1000000:100:0:0:0
gpu1.samples 10:2000000:100:0:0:0
gpu1.index 1
gpu2.samples 10:3000000:100:0:0:0
gpu2.index 2
gpu3.samples 10:4000000:100:0:0:0
gpu3.index 3
)");
  const std::string selection = "{ devices { index process_utilization { sm } } }";
  std::vector<boost::asio::awaitable<Json>> work;
  for (int i = 0; i < 12; ++i) {
    work.push_back(answer_query(&graph().schema(), "{ nvidia " + selection + " }"));
    // True for i = 0, 3, 6 and 9, which mixes 4 subscriptions of 3 ticks each among the 12
    // queries: 16 answers in all.
    if (i % 3 == 0) {
      work.push_back(answer_ticks(&graph().schema(),
                                  "subscription { nvidia(interval_ms: 1) " + selection + " }", 3));
    }
  }
  const auto answers = rt_.block_on(answer_all(std::move(work)));
  ASSERT_EQ(answers.size(), 16u);
  // Primed by the first GPU, then one second at 100 % from each later GPU's sample.
  const Json first_pass = Json::parse(R"([
    {"index": 0, "process_utilization": []},
    {"index": 1, "process_utilization": [{"sm": 1000000000}]},
    {"index": 2, "process_utilization": [{"sm": 2000000000}]},
    {"index": 3, "process_utilization": [{"sm": 3000000000}]}])");
  // The events of one subscription: the first pass, followed by `later_ticks` repeats. A query
  // corresponds to the first event alone.
  auto expected = [&](int later_ticks) {
    const Json& devices = first_pass;
    Json out = Json::array();
    out.push_back(Json{{"data", {{"nvidia", {{"devices", devices}}}}}});
    // Later ticks find nothing newer and repeat the totals on every device.
    for (int t = 0; t < later_ticks; ++t) {
      // On a repeat the state has already seen the sample at 4000000, so each GPU, the first
      // included, reports the full 3 s.
      Json same = devices;
      for (auto& d : same) d["process_utilization"] = Json::parse(R"([{"sm": 3000000000}])");
      out.push_back(Json{{"data", {{"nvidia", {{"devices", same}}}}}});
    }
    return out;
  };
  int subscriptions = 0;
  for (const auto& a : answers) {
    // answer_ticks returns an array and answer_query an object, which tells the two kinds apart
    // here.
    if (a.is_array()) {
      ++subscriptions;
      EXPECT_EQ(a, expected(2)) << a.dump();
    } else {
      // A total above 3 s, or an entry on GPU 0, would mean that a query had used the state of
      // another answer.
      EXPECT_EQ(a, expected(0)[0]) << a.dump();
    }
  }
  // Makes sure that the branch for subscriptions was really taken, once for each one started.
  EXPECT_EQ(subscriptions, 4);
}

// A call into the library that does not return (the stand-in reads its scenario from a pipe that
// nobody writes, as a driver that never answers) fails its field at the request's deadline, naming
// the library and the field; the call holds a device reader thread, never one of the blocking pool,
// which still runs jobs meanwhile.
TEST_F(NvidiaObjectsTest, ACallThatDoesNotReturnFailsItsFieldAtTheDeadline) {
  scenario(kTwoGpus);
  // A runtime of its own with a single blocking thread: if the waiting library call took that
  // thread, the job below could not run.
  common::sync::Runtime rt(common::sync::RuntimeOptions{.blocking_threads = 1});
  SysGraphPaths paths;
  paths.nvml_library = ZELK_FAKE_NVML_FULL;
  // The short deadline keeps the test quick; it is the 200 ms that the error message names.
  const auto readers = std::make_shared<const ReaderThreads>(2, std::chrono::milliseconds(200));
  SysGraph graph(paths, nullptr, readers);
  // Opened and initialised while the scenario can be read.
  const auto opened = rt.block_on(graph.execute("{ nvidia { count } }"));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ((*opened)["data"]["nvidia"]["count"], 2);
  // Put in place only now, after the library has been opened, so that the count call is what waits
  // and not the opening. The optional lets the test release it at a chosen point.
  std::optional<zelk::test::HeldFile> held(std::in_place, dir_ / "scenario");
  // The outer timeout is for the test alone: should the request's deadline not work, the test
  // fails after its patience instead of hanging.
  const auto r = rt.block_on(
      common::sync::timeout(kNvidiaTestPatience, graph.execute("{ nvidia { count } }")));
  // Runs while the pipe is still held, so the library call is still waiting at this moment.
  const auto job = rt.block_on(
      common::sync::timeout(kNvidiaTestPatience, common::sync::blocking([] { return 7; })));
  // Released before the assertions, since one that fails leaves the test at once, and the waiting
  // call has to be able to return before the graph is taken down.
  held.reset();
  scenario(kTwoGpus);
  ASSERT_TRUE(r) << "no answer while the call waits";
  // The outer result says whether an answer came in time, the inner one whether the query
  // succeeded. Here the answer has to come and has to be a failure.
  ASSERT_FALSE(*r);
  ASSERT_EQ(r->error().errors().size(), 1u);
  // The text after the library's path is the name of the field, which driver_call adds to the file
  // it reports.
  EXPECT_EQ(r->error().errors()[0].message, std::string("Read held up(") + ZELK_FAKE_NVML_FULL +
                                                ": count): no answer within 200 ms");
  ASSERT_TRUE(job) << "no blocking-pool job while the call waits";
  EXPECT_EQ(*job, 7);
  // The call returns once let go, before the library goes.
  const auto& devices = *graph.data().devices;
  (void)rt.block_on(common::sync::testing::eventually(
      [&] { return devices.counts().returned == devices.counts().reads; }, kNvidiaTestPatience));
}

// An opening of the library that has no answer (its driver waits, the stand-in reading its
// scenario from a pipe that nobody writes) says nothing of the library: `nvidia` fails with the
// error that names it, rather than answering null as for a library that cannot be opened, and a
// subscription is refused with it; once the driver answers, the next access opens the library.
TEST_F(NvidiaObjectsTest, AnOpeningWithNoAnswerFailsTheFieldAndIsTriedAgain) {
  SysGraphPaths paths;
  paths.nvml_library = ZELK_FAKE_NVML_FULL;
  // The same short deadline as in the test before, so that both the query and the subscription
  // fail quickly.
  const auto readers = std::make_shared<const ReaderThreads>(2, std::chrono::milliseconds(200));
  graph_ = std::make_unique<SysGraph>(paths, nullptr, readers);
  // Held before the first access, so the opening itself gets stuck, not a call made after it.
  std::optional<zelk::test::HeldFile> held(std::in_place, dir_ / "scenario");
  const std::string lib = ZELK_FAKE_NVML_FULL;
  const auto answer = run("{ nvidia { count } }");
  // The data looks just like that for a missing library; only the error beside it tells the client
  // that the state of the GPU is unknown.
  EXPECT_EQ(answer["data"], Json::parse(R"({"nvidia": null})"));
  ASSERT_TRUE(answer.contains("errors")) << answer.dump();
  ASSERT_EQ(answer["errors"].size(), 1u) << answer.dump();
  // No field name follows the path, since the opening does not belong to one field.
  EXPECT_EQ(answer["errors"][0]["message"], "Read held up(" + lib + "): no answer within 200 ms");

  graphql::Request request;
  request.query = "subscription { nvidia(interval_ms: 10) { count } }";
  auto stream = graphql::execute_stream(graph().schema(), std::move(request));
  const auto refused = rt_.block_on(stream->next());
  // Unlike with a missing library, the stream does give one event, and that event carries the
  // error.
  ASSERT_TRUE(refused);
  const Json shown = refused->to_json();
  ASSERT_TRUE(shown.contains("errors")) << shown.dump();
  ASSERT_EQ(shown["errors"].size(), 1u) << shown.dump();
  // The first opening is still waiting, so the second access is turned away without starting
  // another read that would get stuck as well.
  EXPECT_EQ(
      shown["errors"][0]["message"],
      "Read held up(" + lib + "): not read again: an earlier read has had no answer within 200 ms");
  // The refused stream goes before the pipe is released, so nothing but the query below can open
  // the library next.
  stream.reset();

  held.reset();
  scenario(kTwoGpus);
  // The counters show when the held opening has come back. Asking earlier could still meet the
  // refusal above.
  const auto& devices = *graph().data().devices;
  (void)rt_.block_on(common::sync::testing::eventually(
      [&] { return devices.counts().returned == devices.counts().reads; }, kNvidiaTestPatience));
  EXPECT_EQ(data("{ nvidia { count } }")["nvidia"]["count"], 2);
}

// Pins down the parts of the schema that clients rely on: the order of the device's fields, which
// types may be null, and the default interval.
TEST_F(NvidiaObjectsTest, SchemaListsTheTypesInTheirOrder) {
  const auto d = data(R"({
    device: __type(name: "NvidiaDevice") { fields { name args { name } type { kind name ofType { kind name } } } }
    root: __type(name: "Query") { fields { name type { kind name } } }
    sub: __type(name: "Subscription") { fields { name args { name defaultValue } type { kind ofType { name } } } }
    info: __type(name: "NvidiaProcessInfo") { fields { name type { kind name } } }
  })");
  std::vector<std::string> names;
  for (const auto& f : d["device"]["fields"]) {
    names.push_back(f["name"]);
    // With each field non-null, a device is either complete or not there at all, which is why a
    // single failure reaches up to `nvidia`.
    EXPECT_EQ(f["type"]["kind"], "NON_NULL") << f.dump();
    EXPECT_TRUE(f["args"].empty());
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"index", "uuid", "board_id", "power_usage", "name",
                                      "total_energy_consumption", "fan_speeds", "temperature",
                                      "utilization_rates", "process_utilization",
                                      "running_compute_processes", "running_graphics_processes"}));
  const auto& fields = d["root"]["fields"];
  const auto nvidia =
      std::ranges::find_if(fields, [](const Json& f) { return f["name"] == "nvidia"; });
  ASSERT_NE(nvidia, fields.end());
  // The kind is OBJECT with no NON_NULL around it, so a query may answer null when there is no
  // library.
  EXPECT_EQ((*nvidia)["type"], (Json{{"kind", "OBJECT"}, {"name", "Nvidia"}}));
  const auto& sub = d["sub"]["fields"];
  const auto snv = std::ranges::find_if(sub, [](const Json& f) { return f["name"] == "nvidia"; });
  ASSERT_NE(snv, sub.end());
  // Introspection gives a default value as text in GraphQL notation, hence the string "1000" and
  // not a number.
  EXPECT_EQ((*snv)["args"], Json::parse(R"([{"name": "interval_ms", "defaultValue": "1000"}])"));
  // Non-null here, unlike on Query: without a library the subscription sends no event at all.
  EXPECT_EQ((*snv)["type"], Json::parse(R"({"kind": "NON_NULL", "ofType": {"name": "Nvidia"}})"));
  // Field 1 is `used_gpu_memory`. It is a bare scalar and so nullable, which it needs to be for a
  // process whose memory the library does not report.
  EXPECT_EQ(d["info"]["fields"][1]["type"], (Json{{"kind", "SCALAR"}, {"name", "Bytes"}}));
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::nvidia
