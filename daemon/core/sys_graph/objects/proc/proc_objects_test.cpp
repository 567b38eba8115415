// Process, Task, TasksBy and the record types through the system graph's schema: answers compared
// with the reader's records of a stopped child, threads filtered by id, the exact texts of refused
// arguments, fixture trees for processes that vanish, and the subscription fields.

#include "daemon/core/sys_graph/objects/proc/proc_objects.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/sync/blocking.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"
#include "common/text/file.hpp"
#include "daemon/core/sys_graph/objects/proc/reader.hpp"
#include "daemon/core/sys_graph/objects/proc/tasks_by.hpp"
#include "daemon/core/sys_graph/objects/proc/test_child.hpp"
#include "daemon/core/sys_graph/reader_threads.hpp"
#include "daemon/core/sys_graph/roots/schema_parts.hpp"
#include "daemon/core/sys_graph/sys_graph.hpp"
#include "tests/support/held_file.hpp"
#include "tests/support/open_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::sys_graph::objects::proc {
namespace {

// How long a test waits for an answer or an event before it gives up: only a test that would
// otherwise hang ends there, never one that a loaded machine holds up for seconds.
constexpr auto kProcTestPatience = std::chrono::minutes(2);

using Json = nlohmann::json;
using zelk::test::HeldFile;

// Answers a query's data, or {"errors": [messages]} when it failed.
Json run(common::sync::Runtime& rt, const SysGraph& graph, const std::string& query) {
  auto r = rt.block_on(graph.execute(query));
  if (r) return (*r)["data"];
  Json errors = Json::array();
  for (const auto& e : r.error().errors()) errors.push_back(e.message);
  return Json{{"errors", errors}};
}

// Answers `query` while the process may open only `room` descriptors more than it holds now.
Json run_with_room(common::sync::Runtime& rt, const SysGraph& graph, const std::string& query,
                   int room) {
  auto d = zelk::test::with_room(room, [&] { return run(rt, graph, query); });
  return d ? *d : Json();
}

Json number_json(const Number& n) {
  return std::visit([](auto v) { return Json(v); }, n);
}

TEST(ProcObjects, StoppedChildAnswersItsFiles) {
  test::Child child(0);
  child.stop();
  common::sync::Runtime rt;
  SysGraph graph;
  const auto d = run(rt, graph, "{ proc(pid: " + std::to_string(child.pid()) + R"() {
    pid uid root cwd exe cmdline
    stat { pid comm state ppid rss rss_bytes rsslim nice exit_signal exit_code }
    status { name state tgid ppid ruid vmrss sigq sigblk groups cpus_allowed cpus_allowed_list
             core_dumping umask }
    io { rchar wchar syscr syscw read_bytes write_bytes cancelled_write_bytes }
    schedstat { sum_exec_runtime run_delay pcount }
    a: stat { state } b: stat { state }
  } })");
  ASSERT_TRUE(d.contains("proc")) << d.dump();
  const auto& p = d["proc"];
  auto h = open_process(kDefaultProcRoot, child.pid());
  ASSERT_TRUE(h);
  EXPECT_EQ(p["pid"], child.pid());
  EXPECT_EQ(p["uid"], ::getuid());
  EXPECT_EQ(p["root"], "/");
  EXPECT_EQ(p["cwd"], std::filesystem::current_path().string());
  EXPECT_EQ(p["exe"], *h->link("exe"));
  EXPECT_EQ(p["cmdline"], Json(*h->cmdline()));

  const auto stat = h->stat();
  ASSERT_TRUE(stat);
  EXPECT_EQ(p["stat"]["pid"], child.pid());
  EXPECT_EQ(p["stat"]["comm"], stat->comm);
  EXPECT_EQ(p["stat"]["state"], "T");
  EXPECT_EQ(p["a"]["state"], "T");
  EXPECT_EQ(p["b"]["state"], "T");
  for (const char* f : {"ppid", "rss", "rsslim", "nice", "exit_signal", "exit_code"}) {
    EXPECT_EQ(p["stat"][f], number_json(*stat->value(f))) << f;
  }
  EXPECT_EQ(p["stat"]["rsslim"], Json(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(
      p["stat"]["rss_bytes"].get<std::uint64_t>(),
      p["stat"]["rss"].get<std::uint64_t>() * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));

  const auto status = h->status();
  ASSERT_TRUE(status);
  EXPECT_EQ(p["status"]["state"], "T (stopped)");
  EXPECT_EQ(p["status"]["tgid"], child.pid());
  EXPECT_EQ(p["status"]["vmrss"], number_json(std::get<Number>(*status->value("vmrss"))));
  EXPECT_EQ(p["status"]["sigq"].size(), 2u);
  EXPECT_TRUE(p["status"]["groups"].is_array());
  EXPECT_TRUE(p["status"]["cpus_allowed"].is_array());
  ASSERT_TRUE(p["status"]["cpus_allowed_list"].is_array());
  EXPECT_EQ(p["status"]["cpus_allowed_list"][0].size(), 2u);
  EXPECT_EQ(p["status"]["core_dumping"], false);
  EXPECT_EQ(p["status"]["umask"], number_json(std::get<Number>(*status->value("umask"))));

  const auto io = h->io();
  ASSERT_TRUE(io);
  for (std::size_t i = 0; i < kIoFields.size(); ++i)
    EXPECT_EQ(p["io"][kIoFields[i]], io->values[i]);
  const auto sched = h->schedstat();
  ASSERT_TRUE(sched);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(p["schedstat"][kSchedstatFields[i]], sched->values[i]);
}

TEST(ProcObjects, TasksAndTheirFilter) {
  test::Child child(3);
  common::sync::Runtime rt;
  SysGraph graph;
  const std::string pid = std::to_string(child.pid());
  const auto all =
      run(rt, graph,
          "{ proc(pid: " + pid + ") { tasks { pid tid stat { pid } status { pid tgid } } } }");
  ASSERT_TRUE(all.contains("proc")) << all.dump();
  const auto& tasks = all["proc"]["tasks"];
  ASSERT_EQ(tasks.size(), 4u);
  std::vector<int> order;
  for (const auto& t : tasks) {
    EXPECT_EQ(t["pid"], child.pid());
    EXPECT_EQ(t["stat"]["pid"], t["tid"]);
    EXPECT_EQ(t["status"]["pid"], t["tid"]);
    EXPECT_EQ(t["status"]["tgid"], child.pid());
    order.push_back(t["tid"]);
  }
  const std::string first = std::to_string(order[0]), last = std::to_string(order[3]);
  const struct {
    std::string by;
    std::vector<int> want;
  } cases[] = {
      {"null", order},
      {"{tids: [" + last + ", " + first + ", " + last + "]}", {order[0], order[3]}},
      {"{tids: []}", {}},
      {"{tids: " + first + "}", {order[0]}},
      {"{tids: [1, -5, 2147483647]}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.by);
    const auto d = run(rt, graph, "{ proc(pid: " + pid + ") { tasks(by: " + c.by + ") { tid } } }");
    ASSERT_TRUE(d.contains("proc")) << d.dump();
    std::vector<int> got;
    for (const auto& t : d["proc"]["tasks"]) got.push_back(t["tid"]);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ProcObjects, RefusedArgumentsAnswerTheirTexts) {
  common::sync::Runtime rt;
  SysGraph graph;
  const std::string self = std::to_string(::getpid());
  const struct {
    std::string query;
    std::string want;
  } cases[] = {
      {"{ proc(pid: 2147483648) { pid } }",
       "Only integers from -2147483648 to 2147483647 are accepted."},
      {"{ proc(pid: -2147483649) { pid } }",
       "Only integers from -2147483648 to 2147483647 are accepted."},
      {"{ proc(pid: 2147483647) { pid } }", "File not found: /proc/2147483647"},
      {"{ proc(pid: " + self + ") { tasks(by: {tids: [1, 2147483648]}) { tid } } }",
       "Only integers from -2147483648 to 2147483647 are accepted. (occurred while parsing "
       "\"[Int!]\") (occurred while parsing \"TasksBy\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto d = run(rt, graph, c.query);
    ASSERT_TRUE(d.contains("errors")) << d.dump();
    EXPECT_EQ(d["errors"], Json::array({c.want}));
  }
}

TEST(TasksByParse, Cases) {
  const struct {
    Json value;
    std::optional<std::vector<std::int32_t>> tids;
    std::string error;
  } cases[] = {
      {Json::parse(R"({"tids":[7,9,7]})"), std::vector<std::int32_t>{7, 9, 7}, ""},
      {Json::parse(R"({"tids":5})"), std::vector<std::int32_t>{5}, ""},
      {Json::parse(R"({"tids":[]})"), std::vector<std::int32_t>{}, ""},
      {Json(5), std::nullopt, R"(Expected input type "TasksBy", found 5.)"},
      {Json(nullptr), std::nullopt, R"(Expected input type "TasksBy", found null.)"},
      {Json("x"), std::nullopt, R"(Expected input type "TasksBy", found "x".)"},
      {Json::parse("[1,2]"), std::nullopt, R"(Expected input type "TasksBy", found [1, 2].)"},
      {Json::object(), std::nullopt, R"(Expected input type "TasksBy", found {}.)"},
      {Json::parse(R"({"tids":[1],"x":2})"), std::nullopt,
       R"(Expected input type "TasksBy", found {tids: [1], x: 2}.)"},
      {Json::parse(R"({"pids":[1]})"), std::nullopt,
       R"(Expected input type "TasksBy", found {pids: [1]}.)"},
      {Json::parse(R"({"tids":[1, 2147483648]})"), std::nullopt,
       R"(Only integers from -2147483648 to 2147483647 are accepted. (occurred while parsing "[Int!]") (occurred while parsing "TasksBy"))"},
      {Json::parse(R"({"tids":[-2147483649]})"), std::nullopt,
       R"(Only integers from -2147483648 to 2147483647 are accepted. (occurred while parsing "[Int!]") (occurred while parsing "TasksBy"))"},
      {Json::parse(R"({"tids":[1.5]})"), std::nullopt,
       R"(Invalid number (occurred while parsing "[Int!]") (occurred while parsing "TasksBy"))"},
      {Json::parse(R"({"tids":[18446744073709551615]})"), std::nullopt,
       R"(Invalid number (occurred while parsing "[Int!]") (occurred while parsing "TasksBy"))"},
      {Json::parse(R"({"tids":null})"), std::nullopt,
       R"(Expected input type "Int", found null. (occurred while parsing "[Int!]") (occurred while parsing "TasksBy"))"},
      {Json::parse(R"({"tids":["7"]})"), std::nullopt,
       R"(Expected input type "Int", found "7". (occurred while parsing "[Int!]") (occurred while parsing "TasksBy"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto r = parse_tasks_by(c.value);
    if (c.tids) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->tids, *c.tids);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// Ids chosen so that a hash set reserved for them keeps them all in six buckets (integers hash
// to themselves, and these are the multiples of its bucket count, negative and positive, and their
// next two neighbours):
// a filter of them answers as any other does, and costs what a filter of any ids costs, n log n
// comparisons to build and log n a look, counted through the order the filter keeps them in.
TEST(TasksByFilter, IdsSharingAHashBucketCostNoMoreThanAnyOthers) {
  constexpr std::size_t kIds = 99'900;
  std::unordered_set<std::int32_t> hashed;
  hashed.reserve(kIds);
  const std::int64_t buckets = static_cast<std::int64_t>(hashed.bucket_count());
  std::vector<std::int32_t> ids;
  ids.reserve(kIds);
  for (std::int64_t k = 1; ids.size() < kIds; ++k) {
    for (const std::int64_t multiple : {k, -k}) {
      for (std::int64_t r = 0; r < 3 && ids.size() < kIds; ++r) {
        const std::int64_t id = multiple * buckets + r;
        ASSERT_LE(std::abs(id), std::numeric_limits<std::int32_t>::max());
        ids.push_back(static_cast<std::int32_t>(id));
      }
    }
  }
  std::set<std::size_t> used;
  for (const auto id : ids) used.insert(hashed.bucket(id));
  ASSERT_EQ(used.size(), 6u) << "the ids are not the ones a hash set walks one by one";

  struct Less {
    std::size_t* count;
    bool operator()(std::int32_t a, std::int32_t b) const {
      ++*count;
      return a < b;
    }
  };
  std::size_t comparisons = 0;
  const SortedSet<std::int32_t, Less> set(ids, Less{&comparisons});
  // Every id, and the ids between them, looked up once each.
  std::size_t found = 0;
  for (const auto id : ids) {
    found += set.contains(id);
    found += set.contains(id + 3);
  }
  EXPECT_EQ(found, kIds);
  // 17 is log2 of 99,900 rounded up: sorting takes at most a few n log n, looking up 2n ids
  // 2n log n. Walking the shared buckets would take about n * n / 6 (1.7e9).
  EXPECT_LE(comparisons, 6 * kIds * 17) << comparisons;

  // The filter itself, parsed from the argument as a client sends it, selects these ids and no
  // other.
  Json value = Json::object();
  value["tids"] = ids;
  const auto by = parse_tasks_by(value);
  ASSERT_TRUE(by) << by.error();
  const struct {
    std::int32_t tid;
    bool selected;
  } probes[] = {{ids.front(), true}, {ids[kIds / 2], true},   {ids.back(), true},       {0, false},
                {ids[7] + 3, false}, {ids.back() + 3, false}, {-ids.front() - 1, false}};
  for (const auto& p : probes) EXPECT_EQ(by->selects(p.tid), p.selected) << p.tid;
}

// A /proc of three processes: 12 is whole but for its task directory, 13 has no files at all (it
// ended after the listing), 15 has a stat line alone.
class FixtureProc : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.write("12/stat",
                "12 (a b) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 "
                "27 28 29 30 31 32 33 34\n");
    root_.write("12/cmdline", std::string("a\0\0b", 4));
    std::filesystem::create_directories(root_ / "13");
    // An rss whose size in bytes does not fit 64 bits.
    root_.write("15/stat",
                "15 (big) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 "
                "18446744073709551615 22 23 24 25 26 27 28 29 30 31 32 33 34\n");
  }

  SysGraph graph() const {
    SysGraphPaths paths;
    paths.proc = root_.path();
    return SysGraph(paths);
  }

  zelk::test::TempDir root_{"proc-objects"};
};

TEST_F(FixtureProc, VanishedProcessesNeverFailTheList) {
  common::sync::Runtime rt;
  const auto g = graph();
  const auto d = run(
      rt, g,
      R"({ procs { pid cmdline exe stat { comm cnswap exit_signal } status { name } io { rchar } schedstat { pcount } tasks { tid } } })");
  ASSERT_TRUE(d.contains("procs")) << d.dump();
  std::map<int, Json> by_pid;
  for (const auto& p : d["procs"]) by_pid[p["pid"].get<int>()] = p;
  ASSERT_EQ(by_pid.size(), 3u);
  const auto& p12 = by_pid[12];
  EXPECT_EQ(p12["cmdline"], Json::array({"a", "b"}));
  EXPECT_EQ(p12["stat"], Json::parse(R"({"comm":"a b","cnswap":34,"exit_signal":null})"));
  EXPECT_EQ(p12["exe"], nullptr);
  EXPECT_EQ(p12["status"], nullptr);
  EXPECT_EQ(p12["io"], nullptr);
  EXPECT_EQ(p12["schedstat"], nullptr);
  EXPECT_EQ(p12["tasks"], Json::array());
  const auto& p13 = by_pid[13];
  EXPECT_EQ(p13["cmdline"], Json::array());
  EXPECT_EQ(p13["stat"], nullptr);
  EXPECT_EQ(p13["tasks"], Json::array());
}

// The list's reads come in runs for many processes; each selection of a field still gets its own
// value, on every process of the list.
TEST_F(FixtureProc, EveryAliasOfAListReadAnswers) {
  common::sync::Runtime rt;
  const auto g = graph();
  const auto d = run(rt, g, "{ procs { pid a: cmdline b: cmdline io { rchar } } }");
  ASSERT_TRUE(d.contains("procs")) << d.dump();
  ASSERT_EQ(d["procs"].size(), 3u);
  for (const auto& p : d["procs"]) {
    const Json want = p["pid"] == 12 ? Json::array({"a", "b"}) : Json::array();
    EXPECT_EQ(p["a"], want) << p.dump();
    EXPECT_EQ(p["b"], want) << p.dump();
    EXPECT_EQ(p["io"], nullptr);
  }
}

// The opens, counted by name, of the files of the directories `watch` watches since the last
// count. The closes are watched too, only so that two opens of one file in a row are two events:
// the kernel merges an event into the one before it when they are alike and not read yet.
std::map<std::string, std::size_t> opens_since(int watch) {
  std::map<std::string, std::size_t> opens;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len != 0 && (event->mask & IN_OPEN) != 0) ++opens[event->name];
      at += sizeof(inotify_event) + event->len;
    }
  }
  return opens;
}

// The elements of a list are resolved side by side, so many of a run ask for their value while
// the run's read is still under way, and a process's field may be asked by several selections
// (aliases, fragments): each process's cmdline and io are still read once, not once for every
// element that asked before the read came back, nor again for a second selection; a process of
// `proc` alike. Two lists are two objects for each process, each read once.
TEST(ProcObjects, AListReadsEachCmdlineOnceWhateverAsksForIt) {
  constexpr std::size_t kProcesses = 600;  // more than two runs' worth
  zelk::test::TempDir root{"proc-list-reads"};
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  for (std::size_t pid = 100; pid < 100 + kProcesses; ++pid) {
    const auto dir = std::to_string(pid);
    root.write(dir + "/stat", dir + " (p) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 " +
                                  "21 22 23 24 25 26 27 28 29 30 31 32 33 34\n");
    root.write(dir + "/cmdline", std::string("x\0", 2));
    root.write(dir + "/io",
               "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\n"
               "cancelled_write_bytes: 7\n");
    ASSERT_GE(::inotify_add_watch(watch, (root / dir).c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  }
  SysGraphPaths paths;
  paths.proc = root.path();
  const SysGraph g(paths);
  common::sync::Runtime rt;
  const struct {
    const char* query;
    std::vector<const char*> keys;  // the keys that answer the command line
    std::size_t cmdlines;           // opens of command lines: one a process of each list
    std::size_t ios;
  } cases[] = {
      {"{ procs { pid cmdline io { rchar } } }", {"cmdline"}, kProcesses, kProcesses},
      {"{ procs { pid a: cmdline b: cmdline c: io { rchar } d: io { wchar } } }",
       {"a", "b"},
       kProcesses,
       kProcesses},
      {"{ procs { pid a: cmdline ...F ...G } }\n"
       "fragment F on Process { b: cmdline c: io { rchar } }\n"
       "fragment G on Process { d: cmdline e: io { rchar } a: cmdline }",
       {"a", "b", "d"},
       kProcesses,
       kProcesses},
      {"{ l: procs { pid a: cmdline b: cmdline } m: procs { pid a: cmdline io { rchar } } }",
       {"a"},
       2 * kProcesses,
       kProcesses},
      {"{ proc(pid: 100) { pid a: cmdline b: cmdline c: io { rchar } d: io { wchar } } }",
       {"a", "b"},
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    opens_since(watch);
    const auto d = run(rt, g, c.query);
    const auto opens = opens_since(watch);
    ASSERT_FALSE(d.contains("errors")) << d.dump().substr(0, 300);
    EXPECT_EQ(opens.contains("cmdline") ? opens.at("cmdline") : 0, c.cmdlines);
    EXPECT_EQ(opens.contains("io") ? opens.at("io") : 0, c.ios);
    for (const auto& [key, answer] : d.items()) {
      const Json processes = answer.is_array() ? answer : Json::array({answer});
      ASSERT_EQ(processes.size(), answer.is_array() ? kProcesses : 1) << key;
      for (const auto& p : processes) {
        for (const char* k : c.keys) EXPECT_EQ(p[k], Json::array({"x"})) << p.dump();
      }
    }
  }
  ::close(watch);
}

TEST_F(FixtureProc, OneProcessFailsOnItsTaskDirectory) {
  common::sync::Runtime rt;
  const auto g = graph();
  const struct {
    std::string query;
    Json want;
  } cases[] = {
      {"{ proc(pid: 12) { pid tasks { tid } } }",
       Json{{"errors", {"File not found: " + (root_ / "12/task").string()}}}},
      {"{ proc(pid: 14) { pid } }",
       Json{{"errors", {"File not found: " + (root_ / "14").string()}}}},
      {"{ proc(pid: 12) { pid tasks(by: {tids: [1]}) { tid } } }",
       Json{{"errors", {"File not found: " + (root_ / "12/task").string()}}}},
      {"{ proc(pid: 13) { pid uid stat { pid } cmdline } }",
       Json::parse(R"({"proc":{"pid":13,"uid":null,"stat":null,"cmdline":[]}})")},
      {"{ proc(pid: 15) { stat { rss rss_bytes } } }",
       Json::parse(
           R"({"proc":{"stat":{"rss":18446744073709551615,"rss_bytes":18446744073709551615}}})")},
      {"{ proc(pid: 12) { uid } }",
       Json::parse(R"({"proc":{"uid":)" + std::to_string(::getuid()) + "}}")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(run(rt, g, c.query), c.want);
  }
  std::filesystem::remove_all(root_.path());
  EXPECT_EQ(run(rt, g, "{ procs { pid } }"),
            (Json{{"errors", {"File not found: " + root_.path().string()}}}));
}

// Under `procs`, only a process that has ended answers no threads; a task directory that cannot
// be opened for another reason (here a file where the directory should be) fails the field.
TEST_F(FixtureProc, ListedProcessFailsOnATaskDirectoryThatIsNotGone) {
  root_.write("16/stat",
              "16 (c) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 "
              "27 28 29 30 31 32 33 34\n");
  root_.write("16/task", "not a directory");
  common::sync::Runtime rt;
  const auto g = graph();
  const std::string failure =
      "Unexpected IO error(" + (root_ / "16/task").string() +
      "): " + common::text::os_error_text(std::error_code(ENOTDIR, std::system_category()));
  EXPECT_EQ(run(rt, g, "{ procs { pid tasks { tid } } }"), (Json{{"errors", {failure}}}));
  EXPECT_EQ(run(rt, g, "{ procs { pid } }")["procs"].size(), 4u);
}

// Threads that `by` refuses are closed as soon as they are tested: with few descriptors left, a
// filter that keeps the last thread of many still finds it.
TEST(ProcObjects, RefusedThreadsDoNotHoldDescriptors) {
  constexpr int kThreads = 200;
  test::Child child(kThreads);
  const std::string pid = std::to_string(child.pid());
  auto h = open_process(kDefaultProcRoot, child.pid());
  ASSERT_TRUE(h);
  auto listed = h->tasks();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kThreads + 1));
  const std::int32_t last = listed->back().tid();
  listed->clear();
  common::sync::Runtime rt;
  SysGraph graph;
  // Warm the schema and the runtime before the limit, so the query itself needs few descriptors.
  ASSERT_TRUE(run(rt, graph, "{ proc(pid: " + pid + ") { pid } }").contains("proc"));
  const auto d = run_with_room(
      rt, graph,
      "{ proc(pid: " + pid + ") { tasks(by: {tids: [" + std::to_string(last) + "]}) { tid } } }",
      kThreads / 4);
  EXPECT_EQ(d, (Json{{"proc", {{"tasks", Json::array({Json{{"tid", last}}})}}}}));
}

// Processes of a fixture tree, each with threads: `pid` with tids pid * 10 and pid * 10 + 1.
void write_processes(const zelk::test::TempDir& root, int first, int count, bool threads) {
  for (int pid = first; pid < first + count; ++pid) {
    const auto dir = std::to_string(pid);
    root.write(dir + "/stat", dir + " (p) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 " +
                                  "21 22 23 24 25 26 27 28 29 30 31 32 33 34\n");
    if (!threads) continue;
    for (int tid : {pid * 10, pid * 10 + 1}) {
      std::filesystem::create_directories(root / (dir + "/task/" + std::to_string(tid)));
    }
  }
}

// The graph over a fixture tree of /proc.
SysGraph graph_over(const zelk::test::TempDir& root,
                    std::shared_ptr<const DescriptorBudget> budget = nullptr) {
  SysGraphPaths paths;
  paths.proc = root.path();
  return SysGraph(paths, std::move(budget));
}

// The same, with reader threads of the test's own.
std::unique_ptr<SysGraph> graph_with_readers(
    const zelk::test::TempDir& root, std::shared_ptr<const ReaderThreads> readers,
    std::shared_ptr<const DescriptorBudget> budget = nullptr) {
  SysGraphPaths paths;
  paths.proc = root.path();
  return std::make_unique<SysGraph>(paths, std::move(budget), std::move(readers));
}

// A list that runs out of descriptors while it opens its processes answers the failure, never
// the processes it could open as if they were all.
TEST(ProcObjects, AListThatRunsOutOfDescriptorsFailsRatherThanAnswersShort) {
  constexpr int kProcesses = 300;
  constexpr int kRoom = 100;
  zelk::test::TempDir root{"proc-no-room"};
  write_processes(root, 100, kProcesses, false);
  const SysGraph graph = graph_over(root);
  common::sync::Runtime rt;
  // Warm the schema and the runtime before the limit, so the query itself needs few descriptors.
  ASSERT_EQ(run(rt, graph, "{ procs { pid } }")["procs"].size(),
            static_cast<std::size_t>(kProcesses));
  const auto d = run_with_room(rt, graph, "{ procs { pid } }", kRoom);
  ASSERT_TRUE(d.contains("errors")) << d.dump().substr(0, 300);
  ASSERT_EQ(d["errors"].size(), 1u);
  EXPECT_NE(d["errors"][0].get<std::string>().find("Too many open files"), std::string::npos)
      << d.dump();
}

// A budget whose outer pool holds one list of `processes` at a time, never two.
std::shared_ptr<const DescriptorBudget> one_list_at_a_time(int processes) {
  auto budget = std::make_shared<const DescriptorBudget>(8);
  EXPECT_GE(budget->outer_size(), static_cast<std::size_t>(processes));
  EXPECT_LT(budget->outer_size(), static_cast<std::size_t>(2 * processes));
  return budget;
}

// Under a budget that holds one list at a time, lists and single processes asked side by side, in
// one request and in several, each wait for the budget and all answer in full; the threads of a
// listed process come from the inner pool while its list holds the outer one.
TEST(ProcObjects, ListsTakeTheBudgetInTurn) {
  constexpr int kProcesses = 5;
  constexpr int kRequests = 4;
  zelk::test::TempDir root{"proc-budget"};
  write_processes(root, 100, kProcesses, true);
  const auto budget = one_list_at_a_time(kProcesses);
  const SysGraph graph = graph_over(root, budget);
  common::sync::Runtime rt;
  const std::string query =
      "{ a: procs { pid tasks { tid } } b: procs { pid tasks { tid } } "
      "c: proc(pid: 101) { pid tasks { tid } } }";
  auto answers = rt.block_on([&]() -> boost::asio::awaitable<std::vector<SysGraphResult>> {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<common::sync::JoinHandle<SysGraphResult>> running;
    for (int i = 0; i < kRequests; ++i) {
      running.push_back(common::sync::spawn(executor, graph.execute(query)));
    }
    std::vector<SysGraphResult> out;
    for (auto& r : running) {
      auto joined = co_await r.join();
      if (joined) out.push_back(std::move(*joined));
    }
    co_return out;
  }());
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kRequests));
  Json want_list = Json::array();
  for (int pid = 100; pid < 100 + kProcesses; ++pid) {
    want_list.push_back(Json{
        {"pid", pid}, {"tasks", Json::array({Json{{"tid", pid * 10}}, {{"tid", pid * 10 + 1}}})}});
  }
  // Listing order is the file system's: processes and threads are compared as sets.
  const auto shown = [](const Json& process) {
    std::set<int> tids;
    for (const auto& t : process["tasks"]) tids.insert(t["tid"].get<int>());
    return process["pid"].dump() + Json(tids).dump();
  };
  std::set<std::string> want;
  for (const auto& p : want_list) want.insert(shown(p));
  for (auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error().display();
    auto& data = (*answer)["data"];
    for (const char* key : {"a", "b"}) {
      std::set<std::string> got;
      for (const auto& p : data[key]) got.insert(shown(p));
      EXPECT_EQ(got, want) << key;
    }
    EXPECT_EQ(shown(data["c"]), shown(want_list[1]));
  }
}

// The answer of `query` on `schema` as JSON, under a time-out: null when none came in time.
Json answer_within(common::sync::Runtime& rt, const graphql::Schema& schema, std::string query,
                   common::sync::Duration limit) {
  graphql::Request request;
  request.query = std::move(query);
  auto answer =
      rt.block_on(common::sync::timeout(limit, graphql::execute(schema, std::move(request))));
  if (!answer) return nullptr;
  return answer->to_json();
}

// The process objects alone over a fixture tree, with the engine's options given.
std::unique_ptr<graphql::Schema> proc_schema(const zelk::test::TempDir& root,
                                             std::shared_ptr<const DescriptorBudget> budget,
                                             graphql::SchemaOptions options) {
  SysGraphPaths paths;
  paths.proc = root.path();
  SchemaParts parts;
  register_proc_objects(parts);
  auto schema = parts.build(SysGraphData::make(paths, std::move(budget)), options);
  EXPECT_TRUE(schema) << schema.error();
  return schema ? std::move(*schema) : nullptr;
}

// A list larger than its whole pool holds all of it and opens the rest beyond it only while the
// process stays under the ceiling (the open-file limit less the reserve); else it is one error,
// with nothing of it opened. A single process still fits either way.
TEST(ProcObjects, AListLargerThanItsPoolIsAnsweredWholeOrOneError) {
  constexpr int kProcesses = 5;
  zelk::test::TempDir root{"proc-over-pool"};
  write_processes(root, 100, kProcesses, true);
  const auto open = open_descriptors();
  ASSERT_TRUE(open);
  struct Case {
    const char* name;
    std::size_t ceiling;
    bool whole;
  };
  const Case cases[] = {
      {"no ceiling", 0, false},
      {"room under the ceiling", *open + 1000, true},
      {"the ceiling below what is open", 1, false},
  };
  common::sync::Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto budget =
        std::make_shared<const DescriptorBudget>(4, DescriptorBudget::kDefaultWaitLimit, c.ceiling);
    ASSERT_LT(budget->outer_size(), static_cast<std::size_t>(kProcesses));
    const auto schema = proc_schema(root, budget, {});
    ASSERT_TRUE(schema);
    const Json answer = answer_within(rt, *schema, "{ procs { pid } }", kProcTestPatience);
    if (c.whole) {
      EXPECT_FALSE(answer.contains("errors")) << answer.dump();
      EXPECT_EQ(answer["data"]["procs"].size(), static_cast<std::size_t>(kProcesses));
    } else {
      ASSERT_TRUE(answer.contains("errors")) << answer.dump();
      EXPECT_EQ(answer["data"], nullptr);
      ASSERT_EQ(answer["errors"].size(), 1u) << answer.dump();
      EXPECT_EQ(answer["errors"][0]["message"],
                "The answer needs 5 descriptors held at once, more than the " +
                    std::to_string(budget->outer_size()) + " it may hold.");
      EXPECT_EQ(answer["errors"][0]["path"], Json::array({"procs"}));
    }
    EXPECT_EQ(answer_within(rt, *schema, "{ proc(pid: 101) { pid } }", kProcTestPatience),
              (Json{{"data", {{"proc", {{"pid", 101}}}}}}));
  }
}

// Three lists of one request, of which only one fits the budget at a time, and whose answers
// together pass the field budget. Whichever order they take the budget in (the test tries many
// times), the request is answered (too large, as a run in order finds), and a single process
// after it.
TEST(ProcObjects, ListsPastTheFieldBudgetNeverWaitForEachOther) {
  constexpr int kProcesses = 5;
  constexpr int kTries = 30;
  zelk::test::TempDir root{"proc-field-budget"};
  write_processes(root, 100, kProcesses, false);
  const auto budget = one_list_at_a_time(kProcesses);
  graphql::SchemaOptions options;
  options.max_response_fields = 100;
  const auto schema = proc_schema(root, budget, options);
  ASSERT_TRUE(schema);
  // a: 11 fields, b and c 51 each: a and b fit, b and c do not.
  const std::string query =
      "{ a: procs { pid } b: procs { ...G } c: procs { ...G } }\n"
      "fragment G on Process { p1: pid p2: pid p3: pid p4: pid p5: pid p6: pid p7: pid p8: pid "
      "p9: pid }";
  const Json too_large = Json::array({"The response would hold more than 100 fields."});
  common::sync::Runtime rt;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const Json answer = answer_within(rt, *schema, query, kProcTestPatience);
    ASSERT_FALSE(answer.is_null()) << "try " << attempt << ": no answer";
    Json messages = Json::array();
    for (const auto& e : answer.value("errors", Json::array())) messages.push_back(e["message"]);
    EXPECT_EQ(messages, too_large) << "try " << attempt;
    EXPECT_EQ(answer_within(rt, *schema, "{ proc(pid: 101) { pid } }", kProcTestPatience),
              (Json{{"data", {{"proc", {{"pid", 101}}}}}}))
        << "try " << attempt;
  }
}

// A record of one process that cannot be read for want of descriptors is an error, which the
// engine records at the field's path, never a null standing for the answer. The fields are
// resolved alone under the limit: the sanitizers' checks of a whole request need descriptors of
// their own, which no room left would deny them.
TEST(ProcObjects, ARecordThatRunsOutOfDescriptorsIsAnError) {
  common::sync::Runtime rt;
  SysGraph graph;
  const graphql::Schema& schema = graph.schema();
  const graphql::Json no_args = graphql::Json::object();
  const graphql::ast::Field node;
  const std::any no_data;
  const std::shared_ptr<const void> nothing_read;
  const graphql::Resolved root;
  // The process as `proc` answers it: its directory held open. A process object keeps what it
  // read of its command line and io, so each resolve below is of an object of its own.
  const graphql::TypeDef& query = *schema.query_type();
  const graphql::FieldDef& proc = *query.field("proc");
  const graphql::Json pid = {{"pid", ::getpid()}};
  const auto process = [&] {
    return rt.block_on(proc.resolve(
        graphql::ResolveContext{schema, query, proc, root, pid, node, no_data, nothing_read}));
  };
  ASSERT_EQ(process().kind(), graphql::Resolved::Kind::Object);
  // The sanitizers check a virtual call through a pipe the first time they meet its type: meet
  // the error category of the failure while there is room for that pipe.
  ASSERT_FALSE(std::error_code(EMFILE, std::system_category()).message().empty());
  // Likewise the parked waiter's: a read handed to the reader threads parks its caller unless its
  // answer comes first. A wait given up, and one woken (notify_waiters stores no permit, so the
  // wait ends only once it has parked).
  common::sync::Notify never;
  ASSERT_FALSE(rt.block_on(common::sync::timeout(std::chrono::milliseconds(1), never.notified()))
                   .has_value());
  common::sync::Notify woken;
  auto parked = common::sync::spawn(rt.executor(), woken.notified());
  while (!parked.is_finished()) {
    woken.notify_waiters();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const graphql::TypeDef& type = *schema.type("Process");
  // The record fields, and the command line (an empty list is an answer too, of a kernel thread).
  for (const char* name : {"stat", "status", "schedstat", "io", "cmdline"}) {
    SCOPED_TRACE(name);
    const graphql::FieldDef& field = *type.field(name);
    // Resolved on `of`, made beforehand: under the limit nothing more could be opened.
    const auto resolve_on = [&](const graphql::Resolved& of) {
      return [&] {
        const graphql::ResolveContext ctx{schema,  type, field,   of,
                                          no_args, node, no_data, nothing_read};
        return field.resolve_sync ? field.resolve_sync(ctx) : rt.block_on(field.resolve(ctx));
      };
    };
    EXPECT_NE(resolve_on(process())().kind(), graphql::Resolved::Kind::Error);
    const graphql::Resolved fresh = process();
    const auto starved = zelk::test::with_room(0, resolve_on(fresh));
    ASSERT_TRUE(starved);
    ASSERT_EQ(starved->kind(), graphql::Resolved::Kind::Error);
    EXPECT_NE(starved->message().find("Too many open files"), std::string::npos)
        << starved->message();
  }
}

// Processes 100 to 104 of a fixture tree, each with a command line, of which `held` cannot be
// read; a graph over it has reader threads of its own.
class HeldReadProc : public ::testing::Test {
 protected:
  void SetUp() override {
    write_processes(root_, 100, kProcesses, false);
    for (int pid = 100; pid < 100 + kProcesses; ++pid) {
      root_.write(std::to_string(pid) + "/cmdline", std::string("x\0", 2));
    }
  }

  std::unique_ptr<SysGraph> graph(std::shared_ptr<const ReaderThreads> readers,
                                  std::shared_ptr<const DescriptorBudget> budget = nullptr) {
    return graph_with_readers(root_, std::move(readers), std::move(budget));
  }

  std::unique_ptr<HeldFile> hold(int pid) {
    return std::make_unique<HeldFile>(root_ / (std::to_string(pid) + "/cmdline"));
  }

  std::string file(int pid) const { return (root_ / (std::to_string(pid) + "/cmdline")).string(); }

  static constexpr int kProcesses = 5;
  // Long beside a read of a fixture file on a loaded machine, so that only the held files pass it.
  static constexpr std::chrono::milliseconds kDeadline{200};
  zelk::test::TempDir root_{"proc-held"};
  // Few blocking threads, as many as the lists that wait below: the store's kind of work and the
  // process lists need one of them.
  common::sync::Runtime rt_{common::sync::RuntimeOptions{.blocking_threads = 2}};
};

// A result as the tests below compare it: {"data": ...}, or {"errors": [messages]}.
Json shown(const SysGraphResult& r) {
  if (r) return Json{{"data", (*r)["data"]}};
  Json errors = Json::array();
  for (const auto& e : r.error().errors()) errors.push_back(e.message);
  return Json{{"errors", errors}};
}

// While reads of a command line wait in the kernel, as many of them as there are blocking
// threads, process lists without command lines and blocking-pool jobs are still answered; the
// reads waiting hold reader threads alone, no more of them than the bound.
TEST_F(HeldReadProc, ReadsThatWaitHoldNoBlockingThread) {
  const int pids[] = {102, 104};
  std::vector<std::unique_ptr<HeldFile>> held;
  for (const int pid : pids) held.push_back(hold(pid));
  const auto readers = std::make_shared<const ReaderThreads>(2, std::chrono::hours(1));
  const auto g = graph(readers);
  // Two requests whose reads of a command line wait, one on each held file.
  auto waiting = rt_.block_on(
      [&]() -> boost::asio::awaitable<std::vector<common::sync::JoinHandle<SysGraphResult>>> {
        const auto executor = co_await boost::asio::this_coro::executor;
        std::vector<common::sync::JoinHandle<SysGraphResult>> out;
        for (const int pid : pids) {
          out.push_back(common::sync::spawn(
              executor, g->execute("{ proc(pid: " + std::to_string(pid) + ") { pid cmdline } }")));
        }
        co_return out;
      }());
  // What is looked at while the reads wait is kept and checked once they are let go and the
  // requests joined, so that no request outlives the graph whatever fails.
  const bool reached = held[0]->wait_for_open() && held[1]->wait_for_open();
  std::optional<std::expected<SysGraphResult, common::sync::TimeoutError>> listed;
  std::optional<std::expected<int, common::sync::TimeoutError>> job;
  if (reached) {
    listed =
        rt_.block_on(common::sync::timeout(kProcTestPatience, g->execute("{ procs { pid } }")));
    job = rt_.block_on(
        common::sync::timeout(kProcTestPatience, common::sync::blocking([] { return 7; })));
  }
  const auto threads = readers->counts().threads;
  // Let go, the waiting requests end, with an empty command line.
  for (auto& h : held) h->release();
  std::vector<Json> ended;
  for (auto& w : waiting) {
    auto answer = rt_.block_on(common::sync::timeout(kProcTestPatience, w.join()));
    ended.push_back(answer && *answer ? shown(**answer) : Json("no answer"));
  }

  ASSERT_TRUE(reached) << "the reads did not reach the held file";
  ASSERT_TRUE(*listed) << "no process list while the reads wait";
  ASSERT_TRUE(**listed) << (*listed)->error().display();
  EXPECT_EQ((***listed)["data"]["procs"].size(), static_cast<std::size_t>(kProcesses));
  ASSERT_TRUE(*job) << "no blocking-pool job while the reads wait";
  EXPECT_EQ(**job, 7);
  EXPECT_EQ(threads, 2u);
  for (const auto& answer : ended) {
    ASSERT_TRUE(answer.contains("data")) << answer.dump();
    EXPECT_EQ(answer["data"]["proc"]["cmdline"], Json::array()) << answer.dump();
  }
}

// A read past its request's deadline is an error naming the process's file, which fails the list
// as a non-null field's error does; the list's descriptors are given back then, while the read
// still waits. The same file is not read again while that read waits, and once every reader thread
// waits past its deadline, such fields fail at once, with nothing queued or read.
TEST_F(HeldReadProc, AReadPastItsDeadlineFailsItsFieldAndHoldsNothing) {
  auto first = hold(102);
  auto second = hold(104);
  const auto readers = std::make_shared<const ReaderThreads>(2, kDeadline);
  // A budget of one list at a time, waited for at most as long as the test waits for answers.
  auto budget = std::make_shared<const DescriptorBudget>(8, kProcTestPatience);
  ASSERT_GE(budget->outer_size(), static_cast<std::size_t>(kProcesses));
  ASSERT_LT(budget->outer_size(), static_cast<std::size_t>(2 * kProcesses));
  const auto g = graph(readers, budget);
  const auto answer = [&](const char* query) {
    auto r = rt_.block_on(common::sync::timeout(kProcTestPatience, g->execute(query)));
    return r ? shown(*r) : Json("no answer");
  };
  const std::string late = "no answer within 200 ms";
  const std::string held_102 = "Read held up(" + file(102) + "): " + late;
  const std::string held_104 = "Read held up(" + file(104) + "): " + late;

  // Each held file the list reaches costs it a thread, both of them here, and ends the request at
  // its deadline: the processes not read by then (no third thread to read them) answer held up,
  // unread.
  const Json list = answer("{ procs { pid cmdline } }");
  ASSERT_TRUE(list.contains("errors")) << list.dump();
  bool named = false;
  for (const auto& m : list["errors"]) {
    const auto text = m.get<std::string>();
    named = named || text == held_102 || text == held_104;
    EXPECT_NE(text.find("): " + late), std::string::npos) << text;
  }
  EXPECT_TRUE(named) << list.dump();
  auto counts = readers->counts();
  EXPECT_EQ(counts.threads, 2u);
  EXPECT_EQ(counts.held_up, 2u);

  // The list's lease went back at the deadline: a list that needs the whole budget has it.
  const Json pids = answer("{ procs { pid } }");
  ASSERT_TRUE(pids.contains("data")) << pids.dump();
  EXPECT_EQ(pids["data"]["procs"].size(), static_cast<std::size_t>(kProcesses));

  // Both held files asked for again: neither is read a second time.
  for (const char* query : {"{ proc(pid: 102) { cmdline } }", "{ proc(pid: 104) { cmdline } }"}) {
    SCOPED_TRACE(query);
    const Json one = answer(query);
    ASSERT_TRUE(one.contains("errors")) << one.dump();
  }
  counts = readers->counts();
  EXPECT_EQ(counts.threads, 2u);
  EXPECT_EQ(counts.held_up, 2u);
  // A read counts as held up once it has lasted the deadline; they began after their request did,
  // so they have once as long again has passed since that request was answered.
  std::this_thread::sleep_for(kDeadline);

  // Every thread waits past its deadline: the fields fail at once, nothing queued, nothing read.
  for (const char* query : {"{ procs { pid cmdline } }", "{ proc(pid: 100) { io { rchar } } }",
                            "{ proc(pid: 101) { cmdline } }"}) {
    SCOPED_TRACE(query);
    const Json refused = answer(query);
    ASSERT_TRUE(refused.contains("errors")) << refused.dump();
    for (const auto& m : refused["errors"]) {
      EXPECT_NE(m.get<std::string>().find("): not read: every reader thread waits on a read with " +
                                          late),
                std::string::npos)
          << m;
    }
  }
  EXPECT_EQ(readers->counts().queued, counts.queued);
  EXPECT_EQ(readers->counts().reads, counts.reads);

  // One read returns: its thread takes reads again, and the file that still waits is not read a
  // second time, its field failing at once.
  first->release();
  const auto until = std::chrono::steady_clock::now() + kProcTestPatience;
  while (readers->counts().returned < counts.reads - 1 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(readers->counts().returned, counts.reads - 1);
  const Json again = answer("{ procs { pid cmdline } }");
  ASSERT_TRUE(again.contains("errors")) << again.dump();
  EXPECT_EQ(again["errors"], Json::array({"Read held up(" + file(104) +
                                          "): not read again: an earlier read has had " + late}));
  EXPECT_EQ(readers->counts().reads, counts.reads + kProcesses - 1);
  EXPECT_EQ(readers->counts().threads, 2u);
}

// The pids of the fixture as a list answers them, in its order.
std::vector<int> listed_pids(common::sync::Runtime& rt, const SysGraph& g) {
  std::vector<int> pids;
  const auto r = rt.block_on(g.execute("{ procs { pid } }"));
  EXPECT_TRUE(r) << r.error().display();
  if (!r) return pids;
  for (const auto& p : (*r)["data"]["procs"]) pids.push_back(p["pid"].get<int>());
  return pids;
}

// A process whose io never answers, listed first: the processes after it in the list are read
// on the other thread meanwhile and answered with their own counters, its field alone failing
// at the deadline. A second list that comes while that read is still under way answers its other
// processes at once and the held one as soon as the first read turns held up, not at its own
// deadline.
TEST_F(HeldReadProc, ReadableProcessesBehindAHeldUpOneAreAnswered) {
  for (int pid = 100; pid < 100 + kProcesses; ++pid) {
    root_.write(std::to_string(pid) + "/io",
                "rchar: " + std::to_string(pid) +
                    "\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: 5\nwrite_bytes: 6\n"
                    "cancelled_write_bytes: 7\n");
  }
  // Long beside a read of a fixture file on a loaded machine, and beside a timer's lateness.
  constexpr std::chrono::milliseconds kLong{2000};
  const auto readers = std::make_shared<const ReaderThreads>(2, kLong);
  const auto g = graph(readers);
  const auto order = listed_pids(rt_, *g);
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kProcesses));
  const int first = order.front();
  const std::string held_io = (root_ / (std::to_string(first) + "/io")).string();
  zelk::test::HeldFile held(held_io);
  const auto query = "{ procs { pid io { rchar } } }";
  auto lists = rt_.block_on(
      [&]() -> boost::asio::awaitable<std::vector<common::sync::JoinHandle<SysGraphResult>>> {
        const auto executor = co_await boost::asio::this_coro::executor;
        std::vector<common::sync::JoinHandle<SysGraphResult>> out;
        out.push_back(common::sync::spawn(executor, g->execute(query)));
        co_return out;
      }());
  ASSERT_TRUE(held.wait_for_open());
  // Half a deadline later, so that the first read turns held up half a deadline before the second
  // list's own deadline.
  std::this_thread::sleep_for(kLong / 2);
  lists.push_back(common::sync::spawn(rt_.executor(), g->execute(query)));
  std::vector<std::vector<std::string>> errors;
  for (auto& l : lists) {
    auto r = rt_.block_on(common::sync::timeout(kProcTestPatience, l.join()));
    ASSERT_TRUE(r && *r) << "no answer";
    // An error on a nullable field keeps the data: the answer's errors alone are shown.
    ASSERT_FALSE(**r);
    std::vector<std::string> texts;
    for (const auto& e : (**r).error().errors()) texts.push_back(e.message);
    errors.push_back(texts);
  }
  EXPECT_EQ(errors[0],
            std::vector<std::string>{"Read held up(" + held_io + "): no answer within 2000 ms"});
  EXPECT_EQ(errors[1], std::vector<std::string>{"Read held up(" + held_io +
                                                "): not read again: an earlier read has had no "
                                                "answer within 2000 ms"});
  // Once let go, the held process's file reads empty (no counters); the others answer theirs.
  held.release();
  const auto again = rt_.block_on(g->execute(query));
  ASSERT_TRUE(again) << again.error().display();
  for (const auto& p : (*again)["data"]["procs"]) {
    if (p["pid"] == first) {
      EXPECT_TRUE(p["io"].is_null()) << p.dump();
    } else {
      EXPECT_EQ(p["io"]["rchar"], p["pid"]) << p.dump();
    }
  }
  EXPECT_EQ(readers->counts().reads, 3u * kProcesses - 1);
  EXPECT_EQ(readers->counts().held_up, 1u);
}

// Four processes of one user whose command lines never answer, each asked for by a request of its
// own, and then a process of root and one of another user: the first user's reads hold two reader
// threads at most (its third and fourth are refused once those two have had no answer within the
// deadline), and the other users' processes are read, on threads of their own.
TEST_F(HeldReadProc, OneUsersProcessesThatNeverAnswerLeaveTheOthersRead) {
  constexpr int kOther = 105;
  write_processes(root_, kOther, 1, false);
  root_.write(std::to_string(kOther) + "/cmdline", std::string("y\0", 2));
  // A process's directory is owned by the user it runs as.
  const auto owned = [&](int pid, uid_t uid) {
    ASSERT_EQ(::chown((root_ / std::to_string(pid)).c_str(), uid, uid), 0);
  };
  std::vector<std::unique_ptr<HeldFile>> held;
  for (int pid = 100; pid < 104; ++pid) {
    owned(pid, 65534);
    held.push_back(hold(pid));
  }
  owned(104, 0);
  owned(kOther, 1000);
  const auto readers = std::make_shared<const ReaderThreads>(ReaderLimits{.deadline = kDeadline});
  const auto g = graph(readers);
  const auto answer = [&](const std::string& query) {
    auto r = rt_.block_on(common::sync::timeout(kProcTestPatience, g->execute(query)));
    return r ? shown(*r) : Json("no answer");
  };
  const std::string late = "no answer within 200 ms";
  for (int pid = 100; pid < 104; ++pid) {
    SCOPED_TRACE(pid);
    const Json one = answer("{ proc(pid: " + std::to_string(pid) + ") { cmdline } }");
    const std::string why =
        pid < 102 ? late : "not read: 2 reads for the processes of user 65534 have had " + late;
    EXPECT_EQ(one, (Json{{"errors", {"Read held up(" + file(pid) + "): " + why}}}));
  }
  EXPECT_EQ(readers->counts().reads, 2u);
  const Json others = answer(
      "{ a: proc(pid: 104) { cmdline } b: proc(pid: " + std::to_string(kOther) + ") { cmdline } }");
  EXPECT_EQ(others, Json::parse(R"({"data": {"a": {"cmdline": ["x"]}, "b": {"cmdline": ["y"]}}})"));
  EXPECT_EQ(readers->counts().reads, 4u);
  EXPECT_LE(readers->counts().threads, ReaderLimits{}.most);
  for (auto& h : held) h->release();
  (void)rt_.block_on(common::sync::testing::eventually(
      [&] { return readers->counts().returned == readers->counts().reads; }, kProcTestPatience));
}

// A user's container: sixteen processes that run as eight uids of the user's namespace, two each
// (eight owners of directories on the host, from the user's subordinate range), whose command
// lines never answer, each asked for by a request of its own; then a process of root and one of
// another user. The sixteen are the user's who made the namespace: they hold two reader threads at
// most (the others refused once those two have had no answer within the deadline), and the other
// users' processes are read, however many uids the container runs as.
TEST_F(HeldReadProc, AUsersProcessesUnderManyUidsOfItsNamespaceLeaveTheOthersRead) {
  constexpr uid_t kUser = 4242;
  constexpr uid_t kSubordinate = 200000;
  constexpr int kFirst = 110;
  constexpr int kHeld = 16;
  test::UserNamespace container(kUser, kSubordinate, {});
  ASSERT_GT(container.holder(), 0);
  const std::string ns = "/proc/" + std::to_string(container.holder()) + "/ns/user";
  constexpr int kOther = 105;
  write_processes(root_, kOther, 1, false);
  root_.write(std::to_string(kOther) + "/cmdline", std::string("y\0", 2));
  write_processes(root_, kFirst, kHeld, false);
  const auto owned = [&](int pid, uid_t uid) {
    ASSERT_EQ(::chown((root_ / std::to_string(pid)).c_str(), uid, uid), 0);
  };
  std::vector<std::unique_ptr<HeldFile>> held;
  for (int k = 0; k < kHeld; ++k) {
    const int pid = kFirst + k;
    const auto dir = root_ / std::to_string(pid);
    std::filesystem::create_directories(dir / "ns");
    std::filesystem::create_symlink(ns, dir / "ns/user");
    owned(pid, kSubordinate + k / 2);
    held.push_back(hold(pid));
  }
  owned(104, 0);
  owned(kOther, 1000);
  const auto readers = std::make_shared<const ReaderThreads>(ReaderLimits{.deadline = kDeadline});
  const auto g = graph(readers);
  const auto answer = [&](const std::string& query) {
    auto r = rt_.block_on(common::sync::timeout(kProcTestPatience, g->execute(query)));
    return r ? shown(*r) : Json("no answer");
  };
  const std::string late = "no answer within 200 ms";
  for (int pid = kFirst; pid < kFirst + kHeld; ++pid) {
    SCOPED_TRACE(pid);
    const Json one = answer("{ proc(pid: " + std::to_string(pid) + ") { cmdline } }");
    const std::string why = pid < kFirst + 2 ? late
                                             : "not read: 2 reads for the processes of user " +
                                                   std::to_string(kUser) + " have had " + late;
    EXPECT_EQ(one, (Json{{"errors", {"Read held up(" + file(pid) + "): " + why}}}));
  }
  EXPECT_EQ(readers->counts().reads, 2u);
  const Json others = answer(
      "{ a: proc(pid: 104) { cmdline } b: proc(pid: " + std::to_string(kOther) + ") { cmdline } }");
  EXPECT_EQ(others, Json::parse(R"({"data": {"a": {"cmdline": ["x"]}, "b": {"cmdline": ["y"]}}})"));
  for (auto& h : held) h->release();
  (void)rt_.block_on(common::sync::testing::eventually(
      [&] { return readers->counts().returned == readers->counts().reads; }, kProcTestPatience));
}

// A process list on a timer whose one process cannot be read answers every tick, waiting for that
// process once, not once more a tick.
TEST_F(HeldReadProc, ListsOnATimerAnswerEveryTickAndReadTheHeldFileOnce) {
  auto held = hold(103);
  const auto readers = std::make_shared<const ReaderThreads>(2, kDeadline);
  const auto g = graph(readers);
  auto stream = g->execute_stream("subscription { procs(interval_ms: 10) { pid cmdline } }");
  for (int tick = 0; tick < 4; ++tick) {
    SCOPED_TRACE(tick);
    auto item = rt_.block_on(common::sync::timeout(kProcTestPatience, stream->next()));
    ASSERT_TRUE(item) << "no event";
    ASSERT_TRUE(*item);
    const Json event = shown(**item);
    ASSERT_TRUE(event.contains("errors")) << event.dump();
    ASSERT_EQ(event["errors"].size(), 1u) << event.dump();
    EXPECT_NE(event["errors"][0].get<std::string>().find("Read held up(" + file(103) + "): "),
              std::string::npos)
        << event.dump();
  }
  stream.reset();
  EXPECT_EQ(readers->counts().held_up, 1u);
  EXPECT_GE(readers->counts().refused, 3u);
  EXPECT_LE(readers->counts().threads, 2u);
  const auto job = rt_.block_on(
      common::sync::timeout(kProcTestPatience, common::sync::blocking([] { return 7; })));
  ASSERT_TRUE(job);
  EXPECT_EQ(*job, 7);
}

// Files of a fixture tree whose reads are slow but end: each is a held file let go a set time
// after it is first opened (by a thread of its own that looks every few milliseconds), so that
// every read of it lasts at least that long, and no more of them than `allow` lets go so far.
// Counts the files opened and let go so far.
class SlowFiles {
 public:
  SlowFiles(std::vector<std::filesystem::path> paths, std::chrono::milliseconds slow,
            int allowed = std::numeric_limits<int>::max())
      : slow_(slow), allowed_(allowed) {
    for (auto& p : paths) files_.push_back(std::make_unique<HeldFile>(std::move(p)));
    opened_at_.resize(files_.size());
    watcher_ = std::thread([this] { watch(); });
  }
  SlowFiles(const SlowFiles&) = delete;
  SlowFiles& operator=(const SlowFiles&) = delete;
  ~SlowFiles() {
    stop_ = true;
    watcher_.join();
  }

  int opened() const { return opened_; }
  int released() const { return released_; }
  // From now on, as many files in all may be let go.
  void allow(int files) { allowed_ = files; }

 private:
  void watch() {
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < files_.size(); ++i) {
        if (!files_[i]) continue;
        if (!opened_at_[i] && files_[i]->opened()) {
          opened_at_[i] = now;
          ++opened_;
        }
        if (opened_at_[i] && now - *opened_at_[i] >= slow_ && released_ < allowed_) {
          files_[i].reset();  // let go: the reads under way end, later ones read an empty file
          ++released_;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  const std::chrono::milliseconds slow_;
  std::vector<std::unique_ptr<HeldFile>> files_;
  std::vector<std::optional<std::chrono::steady_clock::time_point>> opened_at_;
  std::atomic<int> allowed_;
  std::atomic<int> opened_ = 0;
  std::atomic<int> released_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread watcher_;
};

// Twenty processes whose command lines each take most of a deadline to read, and one (900) whose
// command line reads at once; a graph over them has reader threads of its own.
class SlowReadProc : public ::testing::Test {
 protected:
  static constexpr int kSlowProcesses = 20;
  static constexpr int kQuick = 900;
  static constexpr std::chrono::milliseconds kLong{1000};

  void SetUp() override {
    write_processes(root_, 100, kSlowProcesses, false);
    write_processes(root_, kQuick, 1, false);
    root_.write(std::to_string(kQuick) + "/cmdline", std::string("x\0", 2));
  }

  std::unique_ptr<SlowFiles> slow_command_lines(std::chrono::milliseconds slow,
                                                int allowed = std::numeric_limits<int>::max()) {
    std::vector<std::filesystem::path> paths;
    for (int pid = 100; pid < 100 + kSlowProcesses; ++pid) {
      paths.push_back(root_ / (std::to_string(pid) + "/cmdline"));
    }
    return std::make_unique<SlowFiles>(std::move(paths), slow, allowed);
  }

  std::unique_ptr<SysGraph> graph(std::shared_ptr<const ReaderThreads> readers) {
    return graph_with_readers(root_, std::move(readers));
  }

  zelk::test::TempDir root_{"proc-slow"};
  common::sync::Runtime rt_;
};

// Command lines that each take most of the deadline to read, twenty of them in one list: the
// request ends at its one deadline, its reads not begun by then answered held up, rather than
// after twenty reads each within its own deadline.
TEST_F(SlowReadProc, ManySlowReadsEndAtTheRequestsOneDeadline) {
  constexpr std::chrono::milliseconds kSlow{600};
  const auto readers = std::make_shared<const ReaderThreads>(4, kLong);
  const auto g = graph(readers);
  const auto slow = slow_command_lines(kSlow);
  const auto answer = rt_.block_on(
      common::sync::timeout(kProcTestPatience, g->execute("{ procs { pid cmdline } }")));
  const int opened = slow->opened();
  ASSERT_TRUE(answer) << "no answer";
  const Json shown_answer = shown(*answer);
  ASSERT_TRUE(shown_answer.contains("errors")) << shown_answer.dump().substr(0, 400);
  for (const auto& m : shown_answer["errors"]) {
    EXPECT_NE(m.get<std::string>().find("): no answer within 1000 ms"), std::string::npos) << m;
  }
  // A thread begins a read only once its last has taken kSlow: two fit in the deadline on each of
  // the four.
  EXPECT_LE(opened, 2 * 4);
  EXPECT_LE(readers->counts().reads, 2u * 4u + 1u);  // and the quick process's, when listed first
}

// A request of one quick read that comes while four large requests read slow command lines is
// answered with its value while they have read a few slow command lines at most, long before they
// could have read their lists: it is not queued behind their whole runs. The slow command lines
// are let go only as the test allows, as each is opened: none until the small request is queued,
// then four. Queued behind the large runs, the small request would wait for good.
TEST_F(SlowReadProc, ASmallRequestIsAnsweredWithinItsDeadlineBehindLargeOnes) {
  // A deadline none of the reads reaches: each slow read ends when it is let go.
  const auto readers = std::make_shared<const ReaderThreads>(4, kProcTestPatience);
  const auto g = graph(readers);
  const auto slow = slow_command_lines(std::chrono::milliseconds(0), 0);
  auto large = rt_.block_on(
      [&]() -> boost::asio::awaitable<std::vector<common::sync::JoinHandle<SysGraphResult>>> {
        const auto executor = co_await boost::asio::this_coro::executor;
        std::vector<common::sync::JoinHandle<SysGraphResult>> out;
        for (int i = 0; i < 4; ++i) {
          out.push_back(common::sync::spawn(executor, g->execute("{ procs { pid cmdline } }")));
        }
        co_return out;
      }());
  // Each large list has queued its one run of reads, and a slow read is under way.
  const bool large_queued = rt_.block_on(common::sync::testing::eventually(
      [&] { return readers->counts().queued == 4 && slow->opened() >= 1; }, kProcTestPatience));
  auto small_task = common::sync::spawn(
      rt_.executor(), g->execute("{ proc(pid: " + std::to_string(kQuick) + ") { pid cmdline } }"));
  const bool small_queued = rt_.block_on(common::sync::testing::eventually(
      [&] { return readers->counts().queued == 5; }, kProcTestPatience));
  slow->allow(4);
  const auto small = rt_.block_on(common::sync::timeout(kProcTestPatience, small_task.join()));
  slow->allow(std::numeric_limits<int>::max());
  for (auto& l : large) (void)rt_.block_on(common::sync::timeout(kProcTestPatience, l.join()));
  ASSERT_TRUE(large_queued) << "the large lists did not queue their reads";
  ASSERT_TRUE(small_queued) << "the small request did not queue its read";
  ASSERT_TRUE(small && *small) << "no answer while the large requests may read four slow files";
  const Json shown_small = shown(**small);
  ASSERT_TRUE(shown_small.contains("data")) << shown_small.dump();
  EXPECT_EQ(shown_small["data"]["proc"]["cmdline"], Json::array({"x"}));
}

// However many of one process's files a request asks for (its io and its threads' io, its io and
// its command line, the same process by a thread's id), their reads wait on that one process's
// locks: one read is begun, holding one thread, and the others answer held up at the request's
// deadline without a read of their own.
TEST(ProcObjects, OneProcessHoldsAtMostOneReaderThread) {
  struct Case {
    const char* name;
    std::vector<const char*> held;  // below the fixture's root
    const char* query;
  };
  const std::vector<Case> cases = {
      {"io of the process and of its threads",
       {"100/io", "100/task/1000/io", "100/task/1001/io"},
       "{ proc(pid: 100) { io { rchar } tasks { tid io { rchar } } } }"},
      {"io and command line",
       {"100/io", "100/cmdline"},
       "{ proc(pid: 100) { io { rchar } cmdline } }"},
      {"the process by a thread's id",
       {"1001/io", "100/io"},
       "{ a: proc(pid: 1001) { io { rchar } } b: proc(pid: 100) { io { rchar } } }"},
  };
  constexpr std::chrono::milliseconds kDeadline{200};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zelk::test::TempDir root{"proc-one"};
    write_processes(root, 100, 1, false);
    for (const char* tid : {"1000", "1001"}) {
      std::filesystem::create_directories(root / (std::string("100/task/") + tid));
    }
    // /proc answers a thread's id with a directory of its own, which says its thread group.
    write_processes(root, 1001, 1, false);
    root.write("1001/status", "Name:\tp\nTgid:\t100\nPid:\t1001\n");
    std::vector<std::unique_ptr<HeldFile>> held;
    for (const char* f : c.held) held.push_back(std::make_unique<HeldFile>(root / f));
    const auto readers = std::make_shared<const ReaderThreads>(4, kDeadline);
    common::sync::Runtime rt;
    {
      const auto g = graph_with_readers(root, readers);
      const auto r = rt.block_on(common::sync::timeout(kProcTestPatience, g->execute(c.query)));
      ASSERT_TRUE(r) << "no answer";
      // Every read asked for answers held up (an error on a nullable field keeps the data).
      const Json errors = r->has_value() ? Json::array() : shown(*r)["errors"];
      EXPECT_EQ(errors.size(), c.held.size()) << shown(*r).dump();
      for (const auto& m : errors) {
        EXPECT_NE(m.get<std::string>().find("Read held up("), std::string::npos) << m;
      }
      const Json answer = shown(*r);
      // One read begun, and so one thread held in the kernel.
      EXPECT_EQ(readers->counts().reads, 1u) << answer.dump();
      EXPECT_EQ(readers->counts().held_up, 1u);
    }
    for (auto& h : held) h->release();
    (void)rt.block_on(common::sync::testing::eventually(
        [&] { return readers->counts().returned == readers->counts().reads; }, kProcTestPatience));
  }
}

TEST(ProcObjects, SchemaShapes) {
  common::sync::Runtime rt;
  SysGraph graph;
  const auto d = run(rt, graph, R"({
    stat: __type(name: "Stat") { description fields { name description type { kind name ofType { name } } } }
    process: __type(name: "Process") { description fields { name description } }
    by: __type(name: "TasksBy") { isOneOf inputFields { name type { kind ofType { name } } } }
    status: __type(name: "Status") { fields { name } }
  })");
  ASSERT_TRUE(d.contains("stat")) << d.dump();
  const std::string record = "`zelkd::core::sys_graph::objects::proc::StatRecord`";
  EXPECT_EQ(d["stat"]["description"],
            "A struct representing Linux process statistics from `/proc/[pid]/stat`.\n\nThis "
            "struct wraps " +
                record +
                " and exposes fields commonly found in\n`/proc/<pid>/stat`, "
                "which provides raw kernel data about running processes.\nNote: Not all fields are "
                "available on all kernels.\n\nThe source of the accompanying documentation comes "
                "from " +
                record);
  const auto& fields = d["stat"]["fields"];
  ASSERT_EQ(fields.size(), 53u);
  EXPECT_EQ(fields[0]["name"], "pid");
  EXPECT_EQ(fields[2]["name"], "state");
  EXPECT_EQ(fields[2]["type"]["ofType"]["name"], "Char");
  EXPECT_EQ(fields[23]["name"], "rss");
  EXPECT_EQ(fields[24]["name"], "rss_bytes");
  EXPECT_EQ(fields[52]["name"], "exit_code");
  EXPECT_EQ(fields[52]["type"]["kind"], "SCALAR");
  EXPECT_EQ(fields[40]["name"], "rt_priority");
  EXPECT_EQ(fields[40]["description"],
            std::string("Real-time scheduling priority (1\u201399 for RT, 0 for non-RT)."));
  for (const auto& f : fields) EXPECT_FALSE(f["description"].is_null()) << f["name"];

  std::vector<std::string> names;
  for (const auto& f : d["process"]["fields"]) {
    names.push_back(f["name"]);
    EXPECT_TRUE(f["description"].is_null());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"pid", "uid", "root", "cwd", "cmdline", "exe",
                                             "schedstat", "stat", "io", "status", "tasks"}));
  EXPECT_EQ(d["process"]["description"], nullptr);
  EXPECT_EQ(d["by"]["isOneOf"], true);
  EXPECT_EQ(d["by"]["inputFields"][0]["name"], "tids");
  EXPECT_EQ(d["status"]["fields"].size(), 61u);
}

TEST(ProcObjects, SubscriptionsTickWithProcesses) {
  common::sync::Runtime rt;
  SysGraph graph;
  const std::string self = std::to_string(::getpid());
  auto procs = graph.execute_stream("subscription { procs(interval_ms: 10) { pid } }");
  for (int tick = 0; tick < 2; ++tick) {
    auto item = rt.block_on(procs->next());
    ASSERT_TRUE(item && *item);
    std::set<int> pids;
    for (const auto& p : (**item)["data"]["procs"]) pids.insert(p["pid"].get<int>());
    EXPECT_TRUE(pids.contains(::getpid()));
  }
  auto one = graph.execute_stream("subscription { proc(pid: " + self + ") { pid stat { pid } } }");
  auto item = rt.block_on(one->next());
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((**item)["data"]["proc"]["stat"]["pid"], ::getpid());

  auto bad = graph.execute_stream("subscription { proc(pid: 2147483648) { pid } }");
  auto refused = rt.block_on(bad->next());
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  ASSERT_EQ(refused->error().errors().size(), 1u);
  EXPECT_EQ(refused->error().errors()[0].message,
            "Only integers from -2147483648 to 2147483647 are accepted.");
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::proc
