// Hardware monitors answered through the graph over fixture trees: the fields of Hwmon and
// TemperatureSensor with every shape of attribute file, the selections of `hwmons`, fresh reads,
// the subscription, an unreadable monitor tree, and the schema the types register.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/log/logger.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "daemon/core/sys_graph/objects/hwmon/sensors/temperature.hpp"
#include "daemon/core/sys_graph/sys_graph.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::sys_graph::objects::hwmon {
namespace {

// How long a test waits for an answer or an event before it gives up: only a test that would
// otherwise hang ends there, never one that a loaded machine holds up for seconds.
constexpr auto kHwmonTestPatience = std::chrono::minutes(2);

using boost::asio::awaitable;
using nlohmann::json;
namespace fs = std::filesystem;

// Built at first use and shared by the tests that go through it. The tests that tie up the
// blocking pool or a device thread build a runtime of their own, so they cannot stall the others.
common::sync::Runtime& runtime() {
  static common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 2});
  return rt;
}

// Runs a query to its end and re-parses the dumped answer as nlohmann::json. That type keeps
// object keys sorted, so comparisons ignore the order of fields in an object but still check the
// order of lists. A failed conversion comes back as an object with the key "conversion", which
// then shows up in the failing comparison.
json answer(const SysGraph& graph, std::string query) {
  auto map = to_json_map(runtime().block_on(graph.execute(std::move(query))));
  if (!map) return json{{"conversion", map.error().code()}};
  return json::parse(map->dump());
}

// A monitor tree like the kernel's: class entries that link to monitor directories, each with a
// `device` link to its device directory; and a plain file and a device-less monitor among them.
struct Fixture {
  // Members are initialised in this order, and make() uses both `dir` and `root` while `graph` is
  // being built, so `graph` has to stay last. Destruction runs the other way, so the graph goes
  // before its files do.
  zelk::test::TempDir dir;
  fs::path root = dir / "class/hwmon";
  SysGraph graph;

  Fixture() : graph(make()) {}

  SysGraphPaths make() {
    const std::string core = "devices/platform/coretemp.0/hwmon/hwmon0/";
    dir.write(core + "name", "coretemp\n");
    // The parent has to exist before the links are made, since creating a symlink makes no
    // directories.
    fs::create_directories(root);
    fs::create_symlink(dir / core, root / "hwmon0");
    fs::create_symlink(dir / "devices/platform/coretemp.0", dir / core / "device");
    // Attribute shapes and what the tests expect of them: "+100" reads as 100, "0045000" as 45000
    // and " 1 " as true, while "01", "2" and "yes" are no booleans and answer null. 2147483647 and
    // -2147483648 are the outermost values accepted; 2147483648 is one too many and answers null.
    // Channel 10 sorts before 2 as text, so it also shows that channels are ordered by number.
    const std::pair<const char*, const char*> files[] = {
        {"temp1_input", "45000\n"},
        {"temp1_label", "Package id 0\n"},
        {"temp1_max", "100000\n"},
        {"temp1_crit", "105000\n"},
        {"temp1_crit_alarm", "0\n"},
        {"temp2_input", "50000\n"},
        {"temp2_fault", "1\n"},
        {"temp3_input", "-2500\n"},
        {"temp3_fault", "0\n"},
        {"temp3_label", ""},
        {"temp4_input", "1000"},
        {"temp10_input", "+100"},
        {"temp10_enable", " 1 \n"},
        {"temp10_alarm", "01\n"},
        {"temp10_beep", "yes\n"},
        {"temp10_min", "45.5\n"},
        {"temp10_lcrit", "\n"},
        {"temp10_lcrit_hyst", "-\n"},
        {"temp10_emergency", "1e3\n"},
        {"temp10_emergency_hyst", "2147483648\n"},
        {"temp10_offset", "2147483647\n"},
        {"temp10_min_hyst", "-2147483648\n"},
        {"temp10_max_hyst", "0045000\n"},
        {"temp10_min_alarm", "2\n"},
        {"temp10_max_alarm", "1"},
        {"temp10_lcrit_alarm", "0"},
        {"temp10_emergency_alarm", "true"},
        {"temp10_crit_hyst", "\xff\n"},
        {"temp5_label", "\xff\n"},
    };
    for (const auto& [file, text] : files) dir.write(core + file, text);
    fs::create_directories(dir / core / "temp5_max");  // a reading that cannot be read
    // This monitor is a real directory, where hwmon0 is a link. Its index leaves a gap after 0, so
    // list positions and indexes differ.
    dir.write("class/hwmon/hwmon2/name", "nvme\n");
    dir.write("class/hwmon/hwmon2/label", "Composite\n");
    dir.write("class/hwmon/hwmon2/temp1_input", "30000\n");
    fs::create_directories(dir / "devices/pci/nvme0");
    fs::create_symlink(dir / "devices/pci/nvme0", root / "hwmon2/device");
    dir.write("class/hwmon/hwmon3", "a plain file is no monitor");
    // It shares its name with hwmon0, so that a selection by name finds two monitors, and it has
    // neither channels nor a `device` link, so that resolving its device path fails.
    dir.write("class/hwmon/hwmon10/name", "coretemp\n");
    return SysGraphPaths{.hwmon = root};
  }

  // The path stays as the class entry spells it, link included, because `path` answers the entry
  // and not its target.
  std::string path(const char* entry) const { return (root / entry).string(); }
  // Device paths are answered in canonical form, so the expected value is made canonical too; this
  // also covers a temporary directory that is itself reached through a link.
  std::string device(const char* rel) const { return fs::canonical(dir / rel).string(); }
};

TEST(HwmonObjectsTest, MonitorsAndSensorReadings) {
  Fixture f;
  struct Case {
    std::string query;
    // In nested braces, nlohmann::json makes an object of a list whose elements are all pairs
    // starting with a string, and an array of other lists. A brace pair more or less in the cases
    // below therefore changes the expected type.
    json data;
  };
  // The filter is a membership test over the monitor's own channels, so [3, 1, 1] answers channel
  // 1 and then 3, once each, and an empty list answers none. Channel 2 reports a fault, so its
  // input of 50000 is withheld as null. An empty label file gives an empty name, while a missing
  // or undecodable one falls back to "temp" and the number. Device paths match despite a trailing
  // or doubled slash, but a path through ".." or a link does not match, although it leads to the
  // same directory.
  const Case cases[] = {
      {"{ hwmons { name label path temps { name } } }",
       {{"hwmons",
         {{{"name", "coretemp"},
           {"label", nullptr},
           {"path", f.path("hwmon0")},
           {"temps",
            {{{"name", "Package id 0"}},
             {{"name", "temp2"}},
             {{"name", ""}},
             {{"name", "temp4"}},
             {{"name", "temp5"}},
             {{"name", "temp10"}}}}},
          {{"name", "nvme"},
           {"label", "Composite"},
           {"path", f.path("hwmon2")},
           {"temps", {{{"name", "temp1"}}}}},
          {{"name", "coretemp"},
           {"label", nullptr},
           {"path", f.path("hwmon10")},
           {"temps", json::array()}}}}}},
      {"{ hwmons(by: {index: 0}) { temps { input faulty } } }",
       json::parse(
           R"({"hwmons":[{"temps":[{"input":45000,"faulty":null},{"input":null,"faulty":true},
         {"input":-2500,"faulty":false},{"input":1000,"faulty":null},{"input":null,"faulty":null},
         {"input":100,"faulty":null}]}]})")},
      {"{ hwmons(by: {index: 0}) { temps(filter: 10) { offset max_hyst min_hyst crit_hyst "
       "emergency emergency_hyst lcrit lcrit_hyst min max crit enable alarm min_alarm max_alarm "
       "crit_alarm lcrit_alarm emergency_alarm beep } } }",
       json::parse(R"({"hwmons":[{"temps":[{"offset":2147483647,"max_hyst":45000,
         "min_hyst":-2147483648,"crit_hyst":null,"emergency":null,"emergency_hyst":null,
         "lcrit":null,"lcrit_hyst":null,"min":null,"max":null,"crit":null,"enable":true,
         "alarm":null,"min_alarm":null,"max_alarm":true,"crit_alarm":null,"lcrit_alarm":false,
         "emergency_alarm":null,"beep":null}]}]})")},
      {"{ hwmons(by: {index: 0}) { temps(filter: [1]) { max crit crit_alarm } } }",
       json::parse(R"({"hwmons":[{"temps":[{"max":100000,"crit":105000,"crit_alarm":false}]}]})")},
      {"{ hwmons(by: {index: 0}) { temps(filter: [3, 1, 1]) { name } } }",
       json::parse(R"({"hwmons":[{"temps":[{"name":"Package id 0"},{"name":""}]}]})")},
      {"{ hwmons(by: {index: 0}) { temps(filter: []) { name } } }",
       json::parse(R"({"hwmons":[{"temps":[]}]})")},
      {"{ hwmons(by: {index: 0}) { temps(filter: [99]) { name } } }",
       json::parse(R"({"hwmons":[{"temps":[]}]})")},
      {"{ hwmons(by: {index: 2}) { temps { a: input b: input n: name } } }",
       json::parse(R"({"hwmons":[{"temps":[{"a":30000,"b":30000,"n":"temp1"}]}]})")},
      {"{ hwmons(by: {name: \"coretemp\"}) { path } }",
       {{"hwmons", {{{"path", f.path("hwmon0")}}, {{"path", f.path("hwmon10")}}}}}},
      {"{ hwmons(by: {name: \"Coretemp\"}) { path } }", {{"hwmons", json::array()}}},
      {"{ hwmons(by: {name: \"nvme \"}) { path } }", {{"hwmons", json::array()}}},
      {"{ hwmons(by: {index: 3}) { path } }", {{"hwmons", json::array()}}},
      {"{ hwmons(by: {index: 2}) { name device_path } }",
       {{"hwmons", {{{"name", "nvme"}, {"device_path", f.device("devices/pci/nvme0")}}}}}},
      {"{ hwmons(by: {devicePath: \"" + f.device("devices/pci/nvme0") + "/\"}) { name } }",
       {{"hwmons", {{{"name", "nvme"}}}}}},
      {"{ hwmons(by: {devicePath: \"" + f.device("devices/pci") + "//nvme0\"}) { name } }",
       {{"hwmons", {{{"name", "nvme"}}}}}},
      // The walk passes the device-less hwmon10 without failing.
      {"{ hwmons(by: {devicePath: \"" + f.device("devices/platform/coretemp.0") +
           "/../coretemp.0\"}) { name } }",
       {{"hwmons", json::array()}}},
      {"{ hwmons(by: {devicePath: \"" + f.path("hwmon2") + "/device\"}) { name } }",
       {{"hwmons", json::array()}}},
      {"{ hwmons(by: null) { name } }",
       {{"hwmons", {{{"name", "coretemp"}}, {{"name", "nvme"}}, {{"name", "coretemp"}}}}}},
  };
  for (const auto& c : cases) {
    const json got = answer(f.graph, c.query);
    // The extra parentheses keep the commas inside the braces from being taken as separators of
    // macro arguments.
    EXPECT_EQ(got, (json{{"data", c.data}})) << c.query;
  }
}

TEST(HwmonObjectsTest, AChannelWithOnlyAnInputAnswersNullEverywhereElse) {
  Fixture f;
  std::string fields;
  // The selection is built from the field table itself, so a field added there is covered here
  // without a change to the test.
  for (const auto& field : objects::hwmon::kTemperatureFieldTable) {
    fields += std::string(field.name) + " ";
  }
  const json got =
      answer(f.graph, "{ hwmons(by: {index: 0}) { temps(filter: 4) { " + fields + "} } }");
  json sensor = json::object();
  for (const auto& field : objects::hwmon::kTemperatureFieldTable) {
    // Each field starts as null, and the two that channel 4 can answer are overwritten afterwards:
    // `input` from its one file, and `name`, generated because there is no label file.
    sensor[std::string(field.name)] = nullptr;
  }
  sensor["name"] = "temp4";
  sensor["input"] = 1000;
  EXPECT_EQ(got, (json{{"data", {{"hwmons", {{{"temps", {sensor}}}}}}}}));
}

// The files a query opens in the monitor's directory, seen through inotify.
TEST(HwmonObjectsTest, EachFieldReadsOnlyItsOwnFiles) {
  Fixture f;
  ASSERT_TRUE(answer(f.graph, "{ hwmons { name } }").contains("data"));  // the set is read now
  // Non-blocking mode lets the draining loop below end: once the queue is empty, read fails
  // instead of waiting for another event.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The watch is set on the directory that the class entry links to. It is added after the first
  // query, so the opens made while parsing the monitor set are not counted.
  const auto dir = f.dir / "devices/platform/coretemp.0/hwmon/hwmon0";
  ASSERT_GE(::inotify_add_watch(fd, dir.c_str(), IN_OPEN), 0);
  // Drains the queue and returns the distinct file names in it. A call therefore both collects
  // what was opened and clears the queue for the next case.
  const auto opened = [&] {
    std::set<std::string> names;
    // The events are read in place through a cast pointer, so the buffer needs the alignment of
    // inotify_event.
    alignas(inotify_event) char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        // An event about the watched directory itself carries no name and is left out.
        if (e->len > 0) names.insert(e->name);
        // Events vary in size: `len` counts the name together with its padding, so header plus
        // `len` leads to the next one.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return names;
  };
  struct Case {
    std::string selection;
    std::set<std::string> files;
  };
  // The fault file is read before the input. Channel 2 has fault 1, so its input file stays
  // closed; channel 3 has fault 0, so both files are opened. The last case opens nothing, because
  // name, label, path and the channel list come from the monitor already parsed.
  const Case cases[] = {
      {"temps(filter: 2) { faulty }", {"temp2_fault"}},
      {"temps(filter: 2) { input }", {"temp2_fault"}},  // a fault: the input is not read
      {"temps(filter: 3) { input }", {"temp3_fault", "temp3_input"}},
      {"temps(filter: 1) { name }", {"temp1_label"}},
      {"temps(filter: 1) { max crit_alarm }", {"temp1_max", "temp1_crit_alarm"}},
      {"name label path temps { __typename }", {}},
  };
  for (const auto& c : cases) {
    opened();
    const json got = answer(f.graph, "{ hwmons(by: {index: 0}) { " + c.selection + " } }");
    EXPECT_TRUE(got.contains("data")) << got.dump();
    // The sets must be equal, so a file opened needlessly fails the case just as a missing one
    // does. Repeated opens of one file are not noticed.
    EXPECT_EQ(opened(), c.files) << c.selection;
  }
  ::close(fd);
}

TEST(HwmonObjectsTest, ArgumentAndDevicePathErrors) {
  Fixture f;
  struct Case {
    std::string query;
    std::string message;  // empty: any message
    json path;
  };
  // The first case fails while a field is being resolved, so its error has a path; the 0 in it is
  // the position in the answered list, not the monitor's index 10. The others are refused for
  // their arguments: 70000 and 65536 fit an Int but not 16 bits, and the one-of input is given no
  // key, two keys or a null.
  const Case cases[] = {
      {"{ hwmons(by: {index: 10}) { name device_path } }",
       "Failed to resolve the device path " + f.path("hwmon10") +
           "/device: No such file or directory (os error 2)",
       json::parse(R"(["hwmons",0,"device_path"])")},
      {"{ hwmons(by: {index: 70000}) { name } }", "", nullptr},
      {"{ hwmons(by: {}) { name } }", "", nullptr},
      {"{ hwmons(by: {name: \"nvme\", index: 2}) { name } }", "", nullptr},
      {"{ hwmons(by: {name: null}) { name } }", "", nullptr},
      {"{ hwmons { temps(filter: [-1]) { name } } }", "", nullptr},
      {"{ hwmons { temps(filter: [65536]) { name } } }", "", nullptr},
      {"{ hwmons { temps(filter: [null]) { name } } }", "", nullptr},
  };
  for (const auto& c : cases) {
    const json got = answer(f.graph, c.query);
    // This must stop the test on failure, because looking up a missing key in a const json is
    // undefined.
    ASSERT_TRUE(got.contains("error")) << c.query << ": " << got.dump();
    // The filter cases select all three monitors and still give a single error, so a bad argument
    // is reported once and not once for each monitor.
    ASSERT_EQ(got["error"].size(), 1u) << got.dump();
    if (!c.message.empty()) EXPECT_EQ(got["error"][0]["message"], c.message) << c.query;
    if (!c.path.is_null()) EXPECT_EQ(got["error"][0]["path"], c.path) << c.query;
  }
  // The same argument given through variables meets the same checks.
  graphql::Request request;
  request.query = "query Q($f: [Int!]) { hwmons(by: {index: 0}) { temps(filter: $f) { name } } }";
  request.variables = json{{"f", json::array({70000})}};
  // The helper above takes query text alone, so requests with variables are run against the schema
  // directly.
  const auto response = runtime().block_on(graphql::execute(f.graph.schema(), std::move(request)));
  EXPECT_FALSE(response.errors.empty());
  const auto by_variable = [&](json by) {
    graphql::Request r;
    r.query = "query Q($b: HwmonsBy) { hwmons(by: $b) { name } }";
    r.variables = json{{"b", std::move(by)}};
    return runtime().block_on(graphql::execute(f.graph.schema(), std::move(r)));
  };
  EXPECT_FALSE(by_variable(json{{"index", 70000}}).errors.empty());
  EXPECT_FALSE(by_variable(json{{"index", 2}, {"name", "nvme"}}).errors.empty());
  // A valid value sent the same way succeeds, which shows that the refusals above come from the
  // values and not from the use of a variable.
  const auto named = by_variable(json{{"name", "nvme"}});
  EXPECT_TRUE(named.errors.empty());
  EXPECT_EQ(json::parse(named.to_json().dump()),
            json::parse(R"({"data":{"hwmons":[{"name":"nvme"}]}})"));
}

TEST(HwmonObjectsTest, ReadingsAreFreshButTheMonitorSetIsReadOnce) {
  Fixture f;
  const std::string q = "{ hwmons(by: {index: 2}) { temps { input } } }";
  // This first query also makes the graph parse and keep its monitor set, so the changes that
  // follow are made behind an existing set.
  EXPECT_EQ(answer(f.graph, q)["data"]["hwmons"][0]["temps"][0]["input"], 30000);
  f.dir.write("class/hwmon/hwmon2/temp1_input", "31000\n");
  EXPECT_EQ(answer(f.graph, q)["data"]["hwmons"][0]["temps"][0]["input"], 31000);
  // A monitor or channel that appears later is not seen; one whose files vanish still answers.
  f.dir.write("class/hwmon/hwmon5/name", "late\n");
  f.dir.write("class/hwmon/hwmon2/temp7_input", "1\n");
  fs::remove(f.root / "hwmon2/temp1_input");
  // Still hwmon0, hwmon2 and hwmon10; hwmon5 was written after the set was parsed.
  EXPECT_EQ(answer(f.graph, "{ hwmons { name } }")["data"]["hwmons"].size(), 3u);
  // Channel 7 is absent for the same reason. Channel 1 stays listed although its file is gone,
  // with a null reading and its generated name.
  EXPECT_EQ(answer(f.graph, "{ hwmons(by: {index: 2}) { temps { name input } } }"),
            json::parse(R"({"data":{"hwmons":[{"temps":[{"name":"temp1","input":null}]}]}})"));
}

TEST(HwmonObjectsTest, SubscriptionRereadsEveryTick) {
  Fixture f;
  // The coroutine reaches its captures through the closure object. That temporary lives until the
  // end of this full expression, and block_on does not return before the coroutine has finished.
  runtime().block_on([&]() -> awaitable<void> {
    auto s = f.graph.execute_stream(
        "subscription { hwmons(by: {name: \"nvme\"}, interval_ms: 1) { name temps { input } } }");
    auto first = co_await s->next();
    // The ASSERT macros use a plain return, which a coroutine does not allow, so a check that must
    // end the test is an EXPECT followed by co_return.
    EXPECT_TRUE(first && *first);
    if (!first || !*first) co_return;
    EXPECT_EQ(json::parse((*first)->dump()),
              json::parse(R"({"data":{"hwmons":[{"name":"nvme","temps":[{"input":30000}]}]}})"));
    // The file changes between two calls of next(), so the second item can show -1 only if its
    // tick reads the sensor after this write and reuses no earlier reading.
    f.dir.write("class/hwmon/hwmon2/temp1_input", "-1\n");
    auto second = co_await s->next();
    EXPECT_TRUE(second && *second);
    if (!second || !*second) co_return;
    EXPECT_EQ(json::parse((*second)->dump()),
              json::parse(R"({"data":{"hwmons":[{"name":"nvme","temps":[{"input":-1}]}]}})"));
  }());
}

TEST(HwmonObjectsTest, UnreadableMonitorsAnswerAnEmptyListAndAnEmptyStream) {
  zelk::test::TempDir d;
  d.write("hwmon/hwmon0/name", "ok\n");
  // One entry with a bad suffix spoils the whole set: the valid hwmon0 beside it is not answered
  // either.
  d.write("hwmon/hwmonX/name", "broken\n");
  SysGraph graph(SysGraphPaths{.hwmon = d / "hwmon"});
  // The sink has to exist before the first query in order to catch that query's log line.
  common::log::CaptureSink sink;
  EXPECT_EQ(answer(graph, "{ hwmons { name } }"), json::parse(R"({"data":{"hwmons":[]}})"));
  runtime().block_on([&]() -> awaitable<void> {
    auto s = graph.execute_stream("subscription { hwmons(interval_ms: 1) { name } }");
    auto item = co_await s->next();
    // The stream ends without an item, where the query answers an empty list.
    EXPECT_FALSE(item.has_value());
  }());
  const auto lines = sink.lines("zelkd::core::sys_graph::contexts::providers::hwmons");
  // One line comes from the query and one from the subscription, so a failed parse is not kept.
  ASSERT_EQ(lines.size(), 2u);  // tried again at every use
  EXPECT_EQ(lines[0].message,
            "The hwmons context provider failed to parse the corresponding sysfs entries. "
            "Received error: Invalid hwmon entry hwmonX: \"hwmon\" must be followed by a number "
            "from 0 to 65535");
  // With the bad entry gone, the same graph object parses the set and answers hwmon0, without
  // being rebuilt.
  fs::remove_all(d / "hwmon/hwmonX");
  EXPECT_EQ(answer(graph, "{ hwmons { name } }"),
            json::parse(R"({"data":{"hwmons":[{"name":"ok"}]}})"));
}

TEST(HwmonObjectsTest, PathsThatAreNotUtf8) {
  zelk::test::TempDir d;
  const fs::path root = d / "cl\xffss";
  d.write("cl\xffss/hwmon1/name", "x\n");
  fs::create_directories(d / "dev\xfe");
  fs::create_symlink(d / "dev\xfe", root / "hwmon1/device");
  SysGraph graph(SysGraphPaths{.hwmon = root});
  const json got = answer(graph, "{ hwmons { path device_path } }");
  // The two fields treat undecodable bytes differently. The nullable `path` becomes null, while
  // `device_path` is non-null and has the byte 0xFE replaced by U+FFFD, which is EF BF BD in
  // UTF-8.
  const std::string device =
      fs::canonical(d / "dev\xfe").parent_path().string() + "/dev\xEF\xBF\xBD";
  EXPECT_EQ(got, (json{{"data", {{"hwmons", {{{"path", nullptr}, {"device_path", device}}}}}}}));
}

// Sensor files are read on the device reader threads (a driver may wait on a slow bus for as
// long as it likes), never on the blocking pool: with every thread of the pool taken, a query of
// the sensors of monitors already parsed is answered. (The reader opens attribute files without
// waiting, so no fixture file can hold its read; a taken pool shows where the reads run.)
TEST(HwmonObjectsTest, SensorReadsTakeNoBlockingThread) {
  zelk::test::TempDir dir;
  dir.write("class/hwmon/hwmon0/name", "sensors\n");
  dir.write("class/hwmon/hwmon0/temp1_input", "40000\n");
  // With a single blocking thread, one waiting job is enough to take the whole pool.
  common::sync::Runtime rt(common::sync::RuntimeOptions{.blocking_threads = 1});
  SysGraphPaths paths;
  paths.hwmon = dir / "class/hwmon";
  // No read here is held up: a deadline that none reaches, however loaded the machine.
  SysGraph graph(paths, nullptr, std::make_shared<const ReaderThreads>(2, kHwmonTestPatience));
  const std::string query = "{ hwmons { name temps { input } } }";
  // The monitors are parsed once, on the blocking pool.
  ASSERT_TRUE(rt.block_on(graph.execute(query)));
  // Opens the gate that the job on the pool waits for. A promise can be set once, and a second
  // set_value throws, so the watchdog and the main thread must agree on which of them does it.
  std::promise<void> let_go;
  auto taken = common::sync::spawn(
      rt.executor(), common::sync::blocking([gate = let_go.get_future().share()] { gate.wait(); }));
  // A step that does need the pool would hold up the answer (and a time-out's end) until the pool
  // is free: the pool is let go after a while whatever happens, and the answer must come first.
  std::atomic<bool> let_go_by_time = false;
  std::promise<void> answered;
  // Waits for the answer and opens the gate itself if none comes in time. The flag is raised
  // before the gate opens, so an answer that needed the freed pool finds it already set.
  std::thread watchdog([&, done = answered.get_future()] {
    if (done.wait_for(kHwmonTestPatience) == std::future_status::timeout) {
      let_go_by_time = true;
      let_go.set_value();
    }
  });
  const auto r = rt.block_on(graph.execute(query));
  // Read before the watchdog is told to stop, so it records whether the pool was still taken when
  // the answer arrived.
  const bool pool_was_taken = !let_go_by_time.load();
  answered.set_value();
  watchdog.join();
  // After the join the flag can no longer change, so exactly one of the two threads opens the
  // gate.
  if (!let_go_by_time.load()) let_go.set_value();
  (void)rt.block_on(taken.join());
  // The checks wait until the thread is joined and the job has ended: returning earlier would
  // destroy a joinable std::thread, which terminates the program.
  ASSERT_TRUE(pool_was_taken) << "no answer while the blocking pool is taken";
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(json::parse(r->dump())["data"],
            json::parse(R"({"hwmons":[{"name":"sensors","temps":[{"input":40000}]}]})"));
}

// A sensor reading that has no answer says nothing of the sensor: while the device thread that
// reads for its monitor's driver has had none within the deadline, each field asked for fails
// with that error, never the null or the generated name of a reading that cannot be had.
TEST(HwmonObjectsTest, AReadingWithNoAnswerFailsItsField) {
  zelk::test::TempDir dir;
  dir.write("class/hwmon/hwmon0/name", "sensors\n");
  dir.write("class/hwmon/hwmon0/temp1_input", "40000\n");
  common::sync::Runtime rt;
  SysGraphPaths paths;
  paths.hwmon = dir / "class/hwmon";
  SysGraph graph(paths, nullptr,
                 std::make_shared<const ReaderThreads>(2, std::chrono::milliseconds(200)));
  // Reduces an answer to its data, or to its error messages alone, so that both outcomes can be
  // compared as one JSON value.
  const auto shown = [&](const std::string& query) {
    auto r = rt.block_on(graph.execute(query));
    if (r) return json{{"data", json::parse(r->dump())["data"]}};
    json errors = json::array();
    for (const auto& e : r.error().errors()) errors.push_back(e.message);
    return json{{"errors", errors}};
  };
  // Shows that the sensor answers normally and gets the monitor set parsed, so the later failures
  // can come from the sensor reads alone.
  ASSERT_EQ(shown("{ hwmons { temps { name input } } }"),
            json::parse(R"({"data":{"hwmons":[{"temps":[{"name":"temp1","input":40000}]}]}})"));
  // A read of the monitor's driver that does not return, on the graph's own device threads; its
  // request ends at its deadline, the read left in the kernel.
  int fds[2];
  // Reading an empty pipe blocks while its write end is open, which plays the part of a driver
  // that does not answer. At the end the write end is closed first, which lets the read return 0;
  // the read end is closed after waiting for the counts to show every read returned, so the
  // descriptor is not pulled away from a thread still using it.
  ASSERT_EQ(::pipe(fds), 0);
  const std::string monitor = (dir / "class/hwmon/hwmon0").string();
  const auto& devices = *graph.data().devices;
  // The key names the file and the monitor's driver. Because the driver part is shared, this one
  // stuck read of temp1_input also holds up temp1_label, as the second case below expects.
  const auto stuck = rt.block_on(devices.read_one(
      devices.request(), fds[0],
      [monitor](int) { return ReadKey{monitor + "/temp1_input", "hwmon " + monitor}; },
      [](int fd) -> std::expected<int, ProcfsError> {
        char c = 0;
        return static_cast<int>(::read(fd, &c, 1));
      }));
  // The request gives up after 200 ms, while its device thread stays blocked in the read.
  ASSERT_FALSE(stuck);
  const std::string again = "): not read again: an earlier read has had no answer within 200 ms";
  const struct {
    const char* query;
    json want;
  } cases[] = {
      {"{ hwmons { temps { input } } }",
       json{{"errors", {"Read held up(" + monitor + "/temp1_input" + again}}}},
      // `name` is non-null: its error takes the list with it.
      {"{ hwmons { temps { name } } }",
       json{{"errors", {"Read held up(" + monitor + "/temp1_label" + again}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(shown(c.query), c.want);
  }
  ::close(fds[1]);
  (void)rt.block_on(common::sync::testing::eventually(
      [&] { return devices.counts().returned == devices.counts().reads; }, kHwmonTestPatience));
  ::close(fds[0]);
}

TEST(HwmonObjectsTest, Schema) {
  // No paths are given, since introspection asks for the schema and not for monitors.
  SysGraph graph;
  const json got = answer(graph, R"({
    hwmon: __type(name: "Hwmon") { description fields { name description
      args { name description defaultValue type { kind name ofType { kind name } } }
      type { kind name ofType { kind name ofType { kind name ofType { name } } } } } }
    sensor: __type(name: "TemperatureSensor") { description fields { name description args { name }
      type { kind name ofType { name } } } }
    by: __type(name: "HwmonsBy") { kind isOneOf description inputFields { name description defaultValue type { kind name } } }
    query: __type(name: "Query") { fields { name args { name defaultValue type { kind name } } } }
    subscription: __type(name: "Subscription") { fields { name args { name defaultValue type { kind name ofType { name } } } } }
  })");
  ASSERT_TRUE(got.contains("data")) << got.dump();
  const json& d = got["data"];
  EXPECT_TRUE(d["hwmon"]["description"].is_null());
  // Fields are compared as an ordered list, so this follows the order of the type definition. The
  // type of `temps` is nested four deep, non-null list of non-null TemperatureSensor, and the
  // query above asks for as many levels.
  const json hwmon_fields = json::parse(R"([
    {"name":"name","description":"The hwmon's name.","args":[],
     "type":{"kind":"NON_NULL","name":null,"ofType":{"kind":"SCALAR","name":"String","ofType":null}}},
    {"name":"label","description":"The hwmon's label.","args":[],
     "type":{"kind":"SCALAR","name":"String","ofType":null}},
    {"name":"path","description":"The hwmon's path.","args":[],
     "type":{"kind":"SCALAR","name":"String","ofType":null}},
    {"name":"device_path","description":"The hwmon's device path.\n\nThis path does not change between reboots.","args":[],
     "type":{"kind":"NON_NULL","name":null,"ofType":{"kind":"SCALAR","name":"String","ofType":null}}},
    {"name":"temps","description":"The temperature sensors found in this hwmon.",
     "args":[{"name":"filter","description":null,"defaultValue":null,
              "type":{"kind":"LIST","name":null,"ofType":{"kind":"NON_NULL","name":null}}}],
     "type":{"kind":"NON_NULL","name":null,"ofType":{"kind":"LIST","name":null,
             "ofType":{"kind":"NON_NULL","name":null,"ofType":{"name":"TemperatureSensor"}}}}}
  ])");
  EXPECT_EQ(d["hwmon"]["fields"], hwmon_fields);

  EXPECT_TRUE(d["sensor"]["description"].is_null());
  const json& sensor = d["sensor"]["fields"];
  // Stops the test when the sizes differ, since the loop indexes both lists with the same i.
  ASSERT_EQ(sensor.size(), objects::hwmon::kTemperatureFieldTable.size());
  for (std::size_t i = 0; i < sensor.size(); ++i) {
    const auto& want = objects::hwmon::kTemperatureFieldTable[i];
    EXPECT_EQ(sensor[i]["name"], want.name);
    EXPECT_EQ(sensor[i]["description"], want.description);
    EXPECT_EQ(sensor[i]["args"], json::array());
    // The table order is fixed here: entry 0 is the name, 1 to 12 are temperatures and the rest
    // are booleans. A temperature field added to the table moves the bound of 13.
    const std::string type = i == 0 ? "NON_NULL" : i < 13 ? "MillidegreesCelsius" : "Boolean";
    // A non-null wrapper has no name of its own, so entry 0 is compared by kind and the others by
    // type name.
    EXPECT_EQ(i == 0 ? sensor[i]["type"]["kind"] : sensor[i]["type"]["name"], type) << i;
  }
  EXPECT_EQ(sensor[0]["type"]["ofType"]["name"], "String");

  EXPECT_EQ(d["by"], json::parse(R"({"kind":"INPUT_OBJECT","isOneOf":true,"description":null,
    "inputFields":[{"name":"name","description":null,"defaultValue":null,"type":{"kind":"SCALAR","name":"String"}},
                   {"name":"index","description":null,"defaultValue":null,"type":{"kind":"SCALAR","name":"Int"}},
                   {"name":"devicePath","description":null,"defaultValue":null,"type":{"kind":"SCALAR","name":"String"}}]})"));

  // Finds a field by name. When there is none it returns a null value, and the comparison of its
  // "args" then fails without crashing.
  const auto field = [](const json& fields, const char* name) {
    for (const auto& f : fields) {
      if (f["name"] == name) return f;
    }
    return json();
  };
  EXPECT_EQ(
      field(d["query"]["fields"], "hwmons")["args"],
      json::parse(
          R"([{"name":"by","defaultValue":null,"type":{"kind":"INPUT_OBJECT","name":"HwmonsBy"}}])"));
  // Unlike the query field, the subscription also takes `interval_ms`. Introspection gives a
  // default value as text, hence "1000" in quotes for an Int.
  EXPECT_EQ(field(d["subscription"]["fields"], "hwmons")["args"], json::parse(R"([
    {"name":"by","defaultValue":null,"type":{"kind":"INPUT_OBJECT","name":"HwmonsBy","ofType":null}},
    {"name":"interval_ms","defaultValue":"1000","type":{"kind":"NON_NULL","name":null,"ofType":{"name":"Int"}}}])"));
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::hwmon
