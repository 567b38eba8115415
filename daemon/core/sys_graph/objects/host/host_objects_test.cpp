// The host objects answered through the graph: fixture roots for exact values and failures, this
// host's own files for agreement, and the hwmon and NVML cells' providers.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "common/log/logger.hpp"
#include "common/sync/all_of.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/sys_graph/objects/host/readers.hpp"
#include "daemon/core/sys_graph/sys_graph.hpp"
#include "graphql/answer_bytes.hpp"
#include "pb_types/messages_v1.pb.h"
#include "tests/support/heap_calls.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::sys_graph::objects::host {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How long a test waits for an event before it gives up: only a test that would otherwise hang
// ends there, never one that a loaded machine holds up for seconds.
constexpr auto kHostTestPatience = std::chrono::minutes(2);

common::sync::Runtime& host_runtime() {
  static common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 2});
  return rt;
}

std::string host_answer(const SysGraph& graph, std::string query) {
  auto map = to_json_map(host_runtime().block_on(graph.execute(std::move(query))));
  return map ? map->dump() : "<" + map.error().code() + ">";
}

constexpr const char* kFixtureStat =
    "cpu  250 1 2 3 4 5 6\ncpu0 100 0 0 0\ncpu1 150 1 2 3\nctxt 18446744073709551615\n"
    "btime 1700000000\nprocesses 77\n";
constexpr const char* kCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineX\nmodel name\t: Chip\nphysical id\t: +3\n"
    "flags\t\t: fpu  vme\tde\ncpu MHz\t\t: 100.0\n\n"
    "processor\t: 2\nvendor_id\t: GenuineX\nmodel name\t: Chip\nphysical id\t: -1\n"
    "flags\t\t: \ncpu MHz\t\t: 200.0\n\n";

// A fake host: /proc files and a CPU directory with cpufreq entries of every shape.
struct Fixture {
  zelk::test::TempDir dir;
  SysGraph graph;

  Fixture() : graph(make()) {}
  SysGraphPaths make() {
    dir.write("proc/stat", kFixtureStat);
    dir.write("proc/meminfo", [] {
      std::string s;
      for (const auto& e : objects::host::kMeminfoTable) {
        if (e.required) s += std::string(e.key) + ": 16384 kB\n";
      }
      return s + "HugePages_Total: 512\n";
    }());
    dir.write("proc/loadavg", "0.07 0.15 0.10 1/523 12345\n");
    dir.write("proc/uptime", "125.50 480.25\n");
    dir.write("proc/cpuinfo", kCpuinfo);
    dir.write("cpu/cpu0/cpufreq/scaling_driver", "  acpi-cpufreq\n");
    dir.write("cpu/cpu0/cpufreq/scaling_min_freq", "+0400000\n");
    dir.write("cpu/cpu0/cpufreq/scaling_max_freq", "18446744073709551616\n");
    // no scaling_cur_freq
    dir.write("cpu/policy1/scaling_driver", "\n");
    dir.write("cpu/policy1/scaling_min_freq", "-0\n");
    dir.write("cpu/policy1/scaling_cur_freq", "2400000");
    dir.write("cpu/policy1/scaling_max_freq", "1.5\n");
    fs::create_directories(dir / "cpu/cpu1");
    fs::create_symlink(dir / "cpu/policy1", dir / "cpu/cpu1/cpufreq");
    fs::create_directories(dir / "cpu/cpu2");
    fs::create_symlink(dir / "cpu/nowhere", dir / "cpu/cpu2/cpufreq");
    dir.write("cpu/cpu3", "a plain file is still a core entry");
    dir.write("cpu/cpu4/cpufreq", "a plain file passes the cpufreq check");
    return SysGraphPaths{dir / "proc", dir / "cpu", dir / "hwmon"};
  }
};

// Streams of one field share a reading only within the millisecond it began: every later tick
// reads the file again, so a change (or a missing file) shows in the next event of every stream.
TEST(HostObjectsTest, SubscriptionTicksReadAfreshAndShareOnlyOneMoment) {
  Fixture f;
  const std::string q = "subscription { kernel_stats(interval_ms: 5) { processes } }";
  auto a = f.graph.execute_stream(q);
  auto b = f.graph.execute_stream(q);
  auto next = [](SysGraphStream& s) -> awaitable<std::string> {
    auto item = co_await s.next();
    if (!item) co_return "<end>";
    auto map = to_json_map(std::move(*item));
    co_return map ? map->dump() : "<" + map.error().code() + ">";
  };
  auto processes = [](std::string n) {
    return R"({"data":{"kernel_stats":{"processes":)" + n + "}}}";
  };
  runtime().block_on([&]() -> awaitable<void> {
    EXPECT_EQ(co_await next(*a), processes("77"));
    EXPECT_EQ(co_await next(*b), processes("77"));
    std::string stat = kFixtureStat;
    stat.replace(stat.find("processes 77"), 12, "processes 78");
    f.dir.write("proc/stat", stat);
    // Past the moment in which the readings above began.
    co_await common::sync::sleep(2ms);
    EXPECT_EQ(co_await next(*a), processes("78"));
    EXPECT_EQ(co_await next(*b), processes("78"));
    fs::remove(f.dir / "proc/stat");
    co_await common::sync::sleep(2ms);
    for (auto* s : {a.get(), b.get()}) {
      const auto item = co_await next(*s);
      EXPECT_NE(item.find("File not found: " + (f.dir / "proc/stat").string()), std::string::npos)
          << item;
    }
    f.dir.write("proc/stat", kFixtureStat);
    co_await common::sync::sleep(2ms);
    EXPECT_EQ(co_await next(*a), processes("77"));
    EXPECT_EQ(co_await next(*b), processes("77"));
  }());
}

TEST(HostObjectsTest, FixtureAnswers) {
  Fixture f;
  struct Case {
    std::string query;
    std::string answer;
  };
  const Case cases[] = {
      {"{ kernel_stats { total { user_ms nice_ms iowait_ms irq_ms steal_ms guest_nice_ms } "
       "cpu_time { user_ms iowait_ms } ctxt btime processes procs_running procs_blocked } }",
       R"({"data":{"kernel_stats":{"btime":1700000000,"cpu_time":[{"iowait_ms":null,"user_ms":1000},{"iowait_ms":null,"user_ms":1500}],"ctxt":18446744073709551615,"processes":77,"procs_blocked":null,"procs_running":null,"total":{"guest_nice_ms":null,"iowait_ms":40,"irq_ms":50,"nice_ms":10,"steal_ms":null,"user_ms":2500}}}})"},
      {"{ meminfo { mem_total mem_available hugepages_total direct_map_4k __typename } }",
       R"({"data":{"meminfo":{"__typename":"Meminfo","direct_map_4k":null,"hugepages_total":512,"mem_available":null,"mem_total":16777216}}})"},
      {"{ load_average { one five fifteen cur max latest_pid } }",
       R"({"data":{"load_average":{"cur":1,"fifteen":0.10000000149011612,"five":0.15000000596046448,"latest_pid":12345,"max":523,"one":0.07000000029802322}}})"},
      {"{ host { uptime { uptime idle } boot_time_secs } }",
       R"({"data":{"host":{"boot_time_secs":1700000000,"uptime":{"idle":480.25,"uptime":125.5}}}})"},
      {"{ cpu { num_cores cores { core_num model_name vendor_id physical_id flags } } }",
       R"({"data":{"cpu":{"cores":[{"core_num":0,"flags":["fpu","vme","de"],"model_name":"Chip","physical_id":3,"vendor_id":"GenuineX"},{"core_num":1,"flags":[],"model_name":"Chip","physical_id":null,"vendor_id":"GenuineX"}],"num_cores":2}}})"},
      {"{ cpu { cores(core_nums: [3, 1, 3, 999]) { core_num model_name info } } }",
       R"({"data":{"cpu":{"cores":[{"core_num":3,"info":null,"model_name":null},{"core_num":1,"info":{"cpu MHz":"200.0","flags":"","model name":"Chip","physical id":"-1","processor":"2","vendor_id":"GenuineX"},"model_name":"Chip"},{"core_num":3,"info":null,"model_name":null},{"core_num":999,"info":null,"model_name":null}]}}})"},
      {"{ cpu { cores(core_nums: []) { core_num } } }", R"({"data":{"cpu":{"cores":[]}}})"},
      {"{ cpu { cores(core_nums: null) { core_num } } }",
       R"({"data":{"cpu":{"cores":[{"core_num":0},{"core_num":1}]}}})"},
      {R"({ cpu { cores(core_nums: [0]) { fields(names: ["model name", "model_name", "vendor_id", "model name"]) } } })",
       R"({"data":{"cpu":{"cores":[{"fields":{"model name":"Chip","model_name":null,"vendor_id":"GenuineX"}}]}}})"},
      {R"({ cpu { cores(core_nums: [7]) { fields(names: "vendor_id") } } })",
       R"({"data":{"cpu":{"cores":[{"fields":{"vendor_id":null}}]}}})"},
      {"{ cpu { cores(core_nums: [0, 1, 2, 3, 4, 5]) { core_num cpufreq { scaling_driver "
       "scaling_min_freq scaling_cur_freq scaling_max_freq } } } }",
       R"({"data":{"cpu":{"cores":[{"core_num":0,"cpufreq":{"scaling_cur_freq":null,"scaling_driver":"acpi-cpufreq","scaling_max_freq":null,"scaling_min_freq":400000}},{"core_num":1,"cpufreq":{"scaling_cur_freq":2400000,"scaling_driver":"","scaling_max_freq":null,"scaling_min_freq":null}},{"core_num":2,"cpufreq":null},{"core_num":3,"cpufreq":null},{"core_num":4,"cpufreq":{"scaling_cur_freq":null,"scaling_driver":null,"scaling_max_freq":null,"scaling_min_freq":null}},{"core_num":5,"cpufreq":null}]}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_answer(f.graph, c.query), c.answer) << c.query;
}

// A core's fields of many names, each given twice, on two cores asked for twice each: every name
// answers once, with the core's value or null, and the answer written for the link carries the
// same. While its bytes are kept the answer holds them of the graph's budget twice: as they are,
// with no room to spare, and in the frame the link copies them into. Once they go the budget is
// empty. The same holds of an answer small enough to be written on the runtime.
TEST(HostObjectsTest, ManyFieldNamesAnswerEachOnceAndTheirBytesHoldTheBudget) {
  Fixture f;
  constexpr int kNames = 6'000;
  std::string names = R"(["vendor_id", "model name")";
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kNames; ++i) names += ", \"name " + std::to_string(i) + "\"";
  }
  names += R"(, "model name"])";
  const std::string query =
      "{ cpu { cores(core_nums: [1, 0, 1, 0]) { core_num fields(names: " + names + ") } } }";

  const auto map = nlohmann::json::parse(host_answer(f.graph, query));
  const auto& cores = map["data"]["cpu"]["cores"];
  ASSERT_EQ(cores.size(), 4u) << map.dump().substr(0, 300);
  for (std::size_t i = 0; i < cores.size(); ++i) {
    const auto& fields = cores[i]["fields"];
    EXPECT_EQ(cores[i]["core_num"], i % 2 == 0 ? 1 : 0);
    ASSERT_EQ(fields.size(), static_cast<std::size_t>(kNames + 2)) << i;
    EXPECT_EQ(fields["vendor_id"], "GenuineX");
    EXPECT_EQ(fields["model name"], "Chip");
    EXPECT_TRUE(fields["name 0"].is_null());
    EXPECT_TRUE(fields["name 5999"].is_null());
  }

  const graphql::AnswerBudget& budget = f.graph.schema().query_answers();
  auto written = host_runtime().block_on(f.graph.execute_encoded(query));
  messages::v1::SysGraphExecResponse reply;
  ASSERT_TRUE(reply.ParseFromString(written.bytes));
  const auto& data = reply.result().fields().at("data").struct_value();
  const auto& listed = data.fields().at("cpu").struct_value().fields().at("cores").list_value();
  ASSERT_EQ(listed.values_size(), 4);
  EXPECT_EQ(listed.values(3).struct_value().fields().at("fields").struct_value().fields_size(),
            kNames + 2);
  const auto held_twice = [&](EncodedAnswer& answer, const std::string& what) {
    ASSERT_TRUE(answer.held) << what;
    EXPECT_EQ(answer.bytes.capacity(), answer.bytes.size()) << what;
    EXPECT_EQ(budget.held(), 2 * answer.bytes.size()) << what;
    answer = EncodedAnswer();
    EXPECT_EQ(budget.held(), 0u) << what;
  };
  held_twice(written, "many names");
  auto small = host_runtime().block_on(f.graph.execute_encoded(
      R"({ cpu { cores(core_nums: [0]) { fields(names: ["vendor_id", "model name"]) } } })"));
  ASSERT_LT(small.bytes.size(), 1024u);
  held_twice(small, "two names");
}

// `fields(names:)` of `count` names (by default as many as the document's 1 MiB holds), each long
// enough to take heap of its own, on `cores` cores.
std::string many_names_query(int cores, int count = 36'000) {
  std::string names = "[";
  for (int i = 0; i < count; ++i)
    names += fmt::format("{}\"long field name {:06}\"", i ? "," : "", i);
  names += "]";
  std::string nums;
  for (int i = 0; i < cores; ++i) nums += i ? ", 0" : "0";
  return "{ cpu { cores(core_nums: [" + nums + "]) { fields(names: " + names + ") } } }";
}

// Many cores of many names each, looked up side by side off the runtime (a blocking pool of 16
// threads), are counted before they are looked up: the answer is refused past its 64 MiB while the
// heap has grown by no more than that beyond what one core's answer of the same document takes,
// at its highest. Counted only once made, they were made by the pool's threads at once before the
// count refused.
TEST(HostObjectsTest, ManyCoresOfManyFieldNamesAreCountedBeforeTheyAreMade) {
  if (!zelk::test::heap_calls_counted())
    GTEST_SKIP() << "this build has no allocator hooks to count with";
  Fixture f;
  common::sync::Runtime runtime(
      common::sync::RuntimeOptions{.worker_threads = 2, .blocking_threads = 16});
  const auto query = [](int cores) { return many_names_query(cores); };
  // The most the heap grew by over its level before the query, while it was answered.
  const auto peak_growth = [&](const std::string& q) {
    zelk::test::reset_heap_peak();
    const std::int64_t before = zelk::test::heap_in_use();
    auto result = runtime.block_on(f.graph.execute(q));
    const std::int64_t most = zelk::test::heap_peak();
    return std::pair{static_cast<std::size_t>(std::max<std::int64_t>(most - before, 0)),
                     std::move(result)};
  };
  const auto [one, answered] = peak_growth(query(1));
  ASSERT_TRUE(answered) << answered.error().display().substr(0, 500);
  const auto [many, refused] = peak_growth(query(64));
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().errors().size(), 1u);
  EXPECT_EQ(refused.error().errors()[0].message,
            "The response would hold more than 67108864 bytes.");
  const std::size_t limit = f.graph.schema().options().max_response_bytes;
  EXPECT_LT(many, one + limit) << "one core's answer grew the heap by " << (one >> 20)
                               << " MiB, 64 cores' by " << (many >> 20) << " MiB";
}

// The engine's answer to `query` on the graph, as it is built before it is written for the link.
graphql::Response engine_answer(common::sync::Runtime& runtime, const SysGraph& graph,
                                const std::string& query) {
  return runtime.block_on([&]() -> awaitable<graphql::Response> {
    graphql::Request request;
    request.query = query;
    request.data = graph.data().readers->request();
    co_return co_await graphql::execute(graph.schema(), std::move(request));
  }());
}

// A built answer whose caller goes while it waits for the bytes to write it (the budget holds
// too few: its link closes, its deadline passes) lets go of it off the runtime: on a runtime of
// one thread, that thread frees few of the answer's blocks from the cut until they have gone. Its
// share of the budget is held until they have gone. The answer is large enough to be written off
// the runtime, and quick to build: its wait to be written ends when its wait while it was built
// would, two seconds after the request.
TEST(HostObjectsTest, AnAnswerCutShortWhileItWaitsToBeWrittenIsLetGoOffTheRuntime) {
  if (!zelk::test::heap_calls_counted()) GTEST_SKIP() << "this build counts no heap calls";
  Fixture f;
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
  graphql::AnswerBudget& budget = f.graph.schema().query_answers();
  const std::string query = many_names_query(32, 1000);
  // The answer as the engine builds it, before it is written: the bytes it counts, and the heap
  // blocks its values hold (as many as letting it go here frees).
  std::size_t built = 0;
  std::int64_t blocks = 0;
  {
    auto answer = engine_answer(runtime, f.graph, query);
    ASSERT_TRUE(answer.errors.empty()) << answer.errors[0].message;
    ASSERT_TRUE(answer.held);
    built = answer.held->bytes();
    const std::uint64_t frees = zelk::test::frees_here();
    answer = graphql::Response();
    blocks = static_cast<std::int64_t>(zelk::test::frees_here() - frees);
  }
  ASSERT_GT(built, std::size_t{1} << 20) << "the answer is not large";
  ASSERT_GT(blocks, 20'000) << "the answer holds few blocks";
  ASSERT_EQ(budget.held(), 0u);
  // Room to build the answer, not to write it.
  auto blocker = budget.share();
  ASSERT_TRUE(blocker.grow(budget.limit() - built * 3 / 2));
  auto answer = common::sync::spawn(runtime.executor(), [&]() -> awaitable<void> {
    (void)co_await f.graph.execute_encoded(query);
    ADD_FAILURE() << "the answer was written";
  });
  const auto limit = std::chrono::steady_clock::now() + kHostTestPatience;
  while (budget.waiting() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(budget.waiting(), 1u) << "the answer does not wait to be written";
  bool gone = false;
  std::int64_t let_go_here = 0;
  runtime.block_on([&]() -> awaitable<void> {
    const std::uint64_t frees = zelk::test::frees_here();
    answer.abort();
    // What the answer held goes, and its share of the budget last.
    gone = co_await common::sync::testing::eventually(
        [&] { return budget.held() == blocker.bytes(); }, kHostTestPatience);
    let_go_here = static_cast<std::int64_t>(zelk::test::frees_here() - frees);
  }());
  EXPECT_TRUE(gone) << "the answer's share is still held";
  EXPECT_LT(let_go_here, blocks / 2) << "the runtime's thread freed " << let_go_here
                                     << " blocks of the " << blocks << " the answer held";
  (void)runtime.block_on(answer.join());
  blocker.shrink_to(0);
  EXPECT_EQ(budget.held(), 0u);
}

// What the engine went through on a runtime's one thread while a query ran: the most between two
// of its turns, and the whole. A task of the test takes each turn the engine gives (each of its
// posts goes behind whatever the engine queued) and reads there the values the engine walked or
// read on the thread: a count of its work, the same on a slow machine as on a quick one.
struct ThreadWork {
  std::size_t most = 0;
  std::size_t whole = 0;
  std::size_t turns = 0;
  std::optional<std::string> failed;
};

ThreadWork work_between_turns(common::sync::Runtime& runtime, const SysGraph& graph,
                              std::string query) {
  return runtime.block_on([&]() -> awaitable<ThreadWork> {
    using graphql::internal::answer_bytes::values_on_this_thread;
    ThreadWork work;
    bool done = false;
    const auto executor = co_await boost::asio::this_coro::executor;
    // Named, so that the coroutines' captures outlive them.
    const auto take_turns = [&]() -> awaitable<void> {
      std::size_t last = values_on_this_thread();
      const std::size_t first = last;
      while (!done) {
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        const std::size_t now = values_on_this_thread();
        work.most = std::max(work.most, now - last);
        last = now;
        ++work.turns;
      }
      work.whole = last - first;
    };
    const auto answer = [&]() -> awaitable<void> {
      auto result = co_await graph.execute(std::move(query));
      if (!result) work.failed = result.error().display().substr(0, 300);
      done = true;
    };
    std::vector<awaitable<void>> branches;
    branches.push_back(take_turns());
    branches.push_back(answer());
    co_await common::sync::all_of(std::move(branches));
    co_return work;
  }());
}

// `aliases` aliases of `fields(names:)`, each of `count` names, on every core; with `fragment`, the
// names are written once in a fragment that `aliases` aliases of the cores spread.
std::string aliased_names_query(int aliases, int count, bool fragment) {
  std::string names = "[";
  for (int i = 0; i < count; ++i) names += fmt::format("{}\"n{}\"", i ? "," : "", i);
  names += "]";
  std::string q = "{ cpu { ";
  for (int a = 0; a < aliases; ++a) {
    if (fragment) {
      q += fmt::format("c{}: cores(core_nums: [0]) {{ ...F }} ", a);
    } else {
      q += (a == 0 ? "cores { " : "") + fmt::format("f{}: fields(names: {}) ", a, names);
    }
  }
  q += fragment ? "} }" : "} } }";
  if (fragment) q += " fragment F on CpuCore { fields(names: " + names + ") }";
  return q;
}

// A field whose arguments are many values, and whose answer is as large, takes its turn by the
// work it did: on a runtime of one thread, no stretch between the engine's turns goes through more
// than about one such field's values beside a turn's own share (4,096), whatever the count of
// fields. What the blocking pool built for a field (past 4,095 names) is counted there, not walked
// again on the runtime. Each row is a query of the most the document's 100,000 tokens let in.
TEST(HostObjectsTest, AFieldTakesItsTurnByTheWorkItDid) {
  Fixture f;
  common::sync::Runtime runtime(
      common::sync::RuntimeOptions{.worker_threads = 1, .blocking_threads = 4});
  // One field of 4,095 names goes through its arguments and its answer's members once each.
  constexpr std::size_t kOneFieldsWork = 2 * 4'096;
  // Beside a turn's share, and the few fields around it.
  constexpr std::size_t kMostBetweenTurns = kOneFieldsWork + 4'096 + 64;
  struct Row {
    const char* name;
    std::string query;
    // The most the whole query may go through on the runtime's thread (none: no bound).
    std::optional<std::size_t> whole;
  };
  const std::vector<Row> rows = {
      {"24 aliases of 4,095 names on each core, built on the runtime",
       aliased_names_query(24, 4'095, false), std::nullopt},
      {"2 aliases of 40,000 names on each core, built on the pool",
       aliased_names_query(2, 40'000, false), 4'096},
      {"200 cores each of the same 5,000 names, built on the pool",
       aliased_names_query(200, 5'000, true), 4'096},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ThreadWork work = work_between_turns(runtime, f.graph, row.query);
    ASSERT_FALSE(work.failed) << *work.failed;
    EXPECT_LE(work.most, kMostBetweenTurns)
        << "of " << work.whole << " values gone through in " << work.turns << " turns";
    if (row.whole) EXPECT_LE(work.whole, *row.whole) << "walked again on the runtime";
  }
}

// An answer written for the link holds no more in the heap, at its highest while it is written,
// than the share of the budget it took for that: the answer's count twice, as it is and as the
// bytes it is written into, which are taken at once. Grown as they were written, the bytes held up
// to twice their length, and three times while they moved, beside the answer: an answer of long
// texts, whose bytes come close to its count, passed its share by half of it. The figure is the
// heap's bytes in use as the allocator's hooks count every block.
TEST(HostObjectsTest, AnAnswerWrittenForTheLinkHoldsNoMoreThanItsShare) {
  if (!zelk::test::heap_calls_counted())
    GTEST_SKIP() << "this build has no allocator hooks to count with";
  Fixture f;
  // Fields of long texts: 200 values of 2,000 bytes, on 20 cores, under 4 aliases.
  std::string cpuinfo = "processor\t: 0\n";
  std::string names = "[";
  for (int i = 0; i < 200; ++i) {
    cpuinfo += fmt::format("key{:04}\t: {}\n", i, std::string(2000, 'v'));
    names += fmt::format("{}\"key{:04}\"", i ? "," : "", i);
  }
  f.dir.write("proc/cpuinfo", cpuinfo + "\n");
  names += "]";
  std::string aliases;
  for (int a = 0; a < 4; ++a) aliases += fmt::format(" a{}: fields(names: {})", a, names);
  std::string cores;
  for (int i = 0; i < 20; ++i) cores += i ? ", 0" : "0";
  const std::string query = "{ cpu { cores(core_nums: [" + cores + "]) {" + aliases + " } } }";
  // What the request holds besides its answer and the answer's bytes: the host's cpuinfo as read
  // (under half a MiB) and its record, the document and its arguments, the frames.
  constexpr std::size_t kMargin = std::size_t{2} << 20;
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
  // The answer as the engine counts it.
  std::size_t built = 0;
  {
    auto answer = engine_answer(runtime, f.graph, query);
    ASSERT_TRUE(answer.errors.empty()) << answer.errors[0].message;
    ASSERT_TRUE(answer.held);
    built = answer.held->bytes();
  }
  ASSERT_GT(built, std::size_t{16} << 20) << "the answer is not large";
  zelk::test::reset_heap_peak();
  const std::int64_t before = zelk::test::heap_in_use();
  auto written = runtime.block_on(f.graph.execute_encoded(query));
  const auto most =
      static_cast<std::size_t>(std::max<std::int64_t>(zelk::test::heap_peak() - before, 0));
  ASSERT_GT(written.bytes.size(), built / 2) << "the answer's bytes are not close to its count";
  ASSERT_TRUE(written.held);
  EXPECT_LE(most, 2 * built + kMargin)
      << "the answer counts " << (built >> 10) << " KiB; the heap grew by " << (most >> 10)
      << " KiB at its highest while it was built and written";
  written = EncodedAnswer();
  EXPECT_EQ(f.graph.schema().query_answers().held(), 0u);
}

TEST(HostObjectsTest, ArgumentsOutsideTheirRangeAreRefused) {
  Fixture f;
  for (const char* q : {"{ cpu { cores(core_nums: [-1]) { core_num } } }",
                        "{ cpu { cores { fields { model_name } } } }"}) {
    const auto map = nlohmann::json::parse(host_answer(f.graph, q));
    ASSERT_TRUE(map.contains("error")) << q << map.dump();
  }
}

TEST(HostObjectsTest, ReadFailuresAreFieldErrorsWithTheirPath) {
  Fixture f;
  const auto proc = (f.dir / "proc").string();
  fs::remove(f.dir / "proc/meminfo");
  fs::remove(f.dir / "proc/uptime");
  fs::remove(f.dir / "proc/cpuinfo");
  f.dir.write("proc/loadavg", "1 2 3 523 6\n");
  struct Case {
    std::string query;
    std::string message;
    std::string path;
  };
  const Case cases[] = {
      {"{ m: meminfo { mem_total } }", "File not found: " + proc + "/meminfo", "m"},
      {"{ cpu { num_cores } }", "File not found: " + proc + "/cpuinfo", "cpu"},
      {"{ load_average { one } }",
       "Internal error: load_average: column 4 (max)\na value is missing", "load_average"},
  };
  for (const auto& c : cases) {
    const auto map = nlohmann::json::parse(host_answer(f.graph, c.query));
    ASSERT_EQ(map.size(), 1u);
    ASSERT_TRUE(map.contains("error")) << map.dump();
    ASSERT_EQ(map["error"].size(), 1u) << map.dump();
    EXPECT_EQ(map["error"][0]["message"], c.message);
    EXPECT_EQ(map["error"][0]["path"], nlohmann::json::array({c.path}));
  }
  // A failing uptime fails the whole Host; page_size alone reads nothing and answers.
  const auto host =
      nlohmann::json::parse(host_answer(f.graph, "{ host { page_size uptime { idle } } }"));
  EXPECT_EQ(host["error"][0]["message"], "File not found: " + proc + "/uptime");
  EXPECT_EQ(host["error"][0]["path"], nlohmann::json::parse(R"(["host","uptime"])"));
  EXPECT_EQ(host_answer(f.graph, "{ host { page_size } }"),
            R"({"data":{"host":{"page_size":)" + std::to_string(::sysconf(_SC_PAGESIZE)) + "}}}");
}

TEST(HostObjectsTest, SubscriptionTickErrorsDoNotEndTheStream) {
  Fixture f;
  fs::remove(f.dir / "proc/meminfo");
  const auto proc = (f.dir / "proc").string();
  host_runtime().block_on([&]() -> awaitable<void> {
    auto s = f.graph.execute_stream("subscription { meminfo(interval_ms: 1) { mem_total } }");
    for (int i = 0; i < 3; ++i) {
      auto item = co_await s->next();
      EXPECT_TRUE(item.has_value());
      if (!item) co_return;
      auto map = to_json_map(std::move(*item));
      EXPECT_EQ(map->at("error")[0]["message"], "File not found: " + proc + "/meminfo");
    }
    f.dir.write("proc/meminfo", "MemTotal: 1 kB\n");  // still short of the required lines
    auto item = co_await s->next();
    EXPECT_TRUE(item && !item->has_value());
  }());
}

// The boot-time cache keeps what it read from one /proc root: a graph over another root that
// resolves on the same thread answers its own file. One worker thread makes both share the cache.
TEST(HostObjectsTest, BootTimeIsCachedPerProcRoot) {
  common::sync::Runtime one(common::sync::RuntimeOptions{.worker_threads = 1});
  Fixture first;
  Fixture second;
  std::string stat = kFixtureStat;
  stat.replace(stat.find("btime 1700000000"), 16, "btime 1700000500");
  second.dir.write("proc/stat", stat);
  auto boot_time = [&](const SysGraph& graph) {
    auto map = to_json_map(one.block_on(graph.execute("{ host { boot_time_secs } }")));
    return map ? map->dump() : "<" + map.error().code() + ">";
  };
  auto answer = [](std::string secs) {
    return R"({"data":{"host":{"boot_time_secs":)" + secs + "}}}";
  };
  EXPECT_EQ(boot_time(first.graph), answer("1700000000"));
  EXPECT_EQ(boot_time(second.graph), answer("1700000500"));
  EXPECT_EQ(boot_time(first.graph), answer("1700000000"));
  // Within one root the value stays the one first read, whatever the file says later.
  first.dir.write("proc/stat", stat);
  EXPECT_EQ(boot_time(first.graph), answer("1700000000"));
}

// What the live host says at one moment. The files may change while a test runs, so an answer is
// checked against readings taken before and after it: the wall clock can be stepped (moving
// "btime"), a memory balloon changes MemTotal and a thermal limit lowers scaling_max_freq.
struct HostReading {
  std::uint64_t btime = 0;
  std::uint64_t mem_total_kb = 0;
  struct Core {
    bool has_cpufreq = false;
    std::optional<std::string> driver;
    std::optional<std::uint64_t> max_khz;
  };
  std::map<int, Core> cores;  // every cpuN directory of sysfs

  static HostReading take() {
    HostReading r;
    const auto stats = objects::host::read_kernel_stats("/proc/stat");
    EXPECT_TRUE(stats);
    if (stats) r.btime = stats->btime;
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    meminfo >> key >> r.mem_total_kb;
    EXPECT_EQ(key, "MemTotal:");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/devices/system/cpu", ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("cpu") || name.size() == 3 ||
          name.find_first_not_of("0123456789", 3) != std::string::npos)
        continue;
      Core core;
      core.has_cpufreq = fs::exists(entry.path() / "cpufreq", ec);
      std::ifstream driver(entry.path() / "cpufreq/scaling_driver");
      if (std::string text; driver >> text) core.driver = text;
      std::ifstream max(entry.path() / "cpufreq/scaling_max_freq");
      if (std::uint64_t khz = 0; max >> khz) core.max_khz = khz;
      r.cores[std::stoi(name.substr(3))] = std::move(core);
    }
    return r;
  }
};

// The answer lies between the readings taken before and after it.
::testing::AssertionResult between(const nlohmann::json& answer, std::uint64_t before,
                                   std::uint64_t after) {
  if (!answer.is_number_unsigned())
    return ::testing::AssertionFailure() << "not an unsigned number: " << answer.dump();
  const auto v = answer.get<std::uint64_t>();
  if (v >= std::min(before, after) && v <= std::max(before, after))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << v << " is outside the readings around it: " << before
                                       << " before, " << after << " after";
}

TEST(HostObjectsTest, ThisHostAgreesWithItsFiles) {
  SysGraph graph;
  const auto before = HostReading::take();
  const auto map = nlohmann::json::parse(
      host_answer(graph,
                  "{ kernel_stats { btime cpu_time { idle_ms } } meminfo { mem_total } "
                  "cpu { num_cores cores { core_num } } host { boot_time_secs ticks_per_second } "
                  "load_average { max } }"));
  const auto after = HostReading::take();
  ASSERT_TRUE(map.contains("data")) << map.dump();
  const auto& d = map["data"];
  EXPECT_TRUE(between(d["kernel_stats"]["btime"], before.btime, after.btime));
  EXPECT_TRUE(between(d["host"]["boot_time_secs"], before.btime, after.btime));
  EXPECT_TRUE(
      between(d["meminfo"]["mem_total"], before.mem_total_kb * 1024, after.mem_total_kb * 1024));
  const auto stats = objects::host::read_kernel_stats("/proc/stat");
  ASSERT_TRUE(stats);
  EXPECT_EQ(d["kernel_stats"]["cpu_time"].size(), stats->cpu_time.size());
  EXPECT_EQ(d["host"]["ticks_per_second"], static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ(d["cpu"]["num_cores"], online);
  EXPECT_EQ(d["cpu"]["cores"].size(), static_cast<std::size_t>(online));
  // Each core's frequency object is there exactly when sysfs has its cpufreq entry, and says what
  // the files say.
  const auto first = HostReading::take();
  const auto cores = nlohmann::json::parse(host_answer(
      graph, "{ cpu { cores { core_num cpufreq { scaling_driver scaling_max_freq } } } }"));
  const auto last = HostReading::take();
  ASSERT_TRUE(cores.contains("data")) << cores.dump();
  for (const auto& core : cores["data"]["cpu"]["cores"]) {
    const int n = core["core_num"].get<int>();
    ASSERT_TRUE(first.cores.contains(n) && last.cores.contains(n))
        << "no sysfs directory for " << n;
    const auto& was = first.cores.at(n);
    const auto& is = last.cores.at(n);
    EXPECT_EQ(was.has_cpufreq, is.has_cpufreq) << n << ": cpufreq came or went during the test";
    EXPECT_EQ(!core["cpufreq"].is_null(), was.has_cpufreq) << core.dump();
    if (!was.has_cpufreq || core["cpufreq"].is_null()) continue;
    if (was.driver && was.driver == is.driver)
      EXPECT_EQ(core["cpufreq"]["scaling_driver"], *was.driver) << core.dump();
    if (was.max_khz && is.max_khz)
      EXPECT_TRUE(between(core["cpufreq"]["scaling_max_freq"], *was.max_khz, *is.max_khz))
          << core.dump();
  }
}

TEST(HwmonsTest, ReadingTable) {
  struct Case {
    std::string name;
    std::function<void(const zelk::test::TempDir&)> make;
    std::optional<std::vector<std::uint16_t>> indexes;  // nothing: the read fails
  };
  const Case cases[] = {
      {"empty", [](const auto&) {}, std::vector<std::uint16_t>{}},
      {"two monitors",
       [](const auto& d) {
         d.write("hwmon/hwmon3/name", "coretemp\n");
         d.write("hwmon/hwmon0/name", "acpitz\n");
       },
       std::vector<std::uint16_t>{0, 3}},
      {"plain file skipped", [](const auto& d) { d.write("hwmon/hwmon5", "x"); },
       std::vector<std::uint16_t>{}},
      {"other name skipped", [](const auto& d) { d.write("hwmon/other/name", "x"); },
       std::vector<std::uint16_t>{}},
      {"letter", [](const auto& d) { d.write("hwmon/hwmonx/name", "x"); }, std::nullopt},
      {"no index", [](const auto& d) { d.write("hwmon/hwmon/name", "x"); }, std::nullopt},
      {"too large", [](const auto& d) { d.write("hwmon/hwmon65536/name", "x"); }, std::nullopt},
      {"largest", [](const auto& d) { d.write("hwmon/hwmon65535/name", "x"); },
       std::vector<std::uint16_t>{65535}},
  };
  for (const auto& c : cases) {
    zelk::test::TempDir d;
    fs::create_directories(d / "hwmon");
    c.make(d);
    const auto set = read_hwmons(d / "hwmon");
    if (!c.indexes) {
      EXPECT_FALSE(set) << c.name;
      continue;
    }
    ASSERT_TRUE(set) << c.name << ": " << set.error().display();
    std::vector<std::uint16_t> got;
    for (const auto& [index, monitor] : *set) got.push_back(index);
    EXPECT_EQ(got, *c.indexes) << c.name;
  }
  zelk::test::TempDir d;
  d.write("hwmon/hwmon1/name", "nvme\n");
  fs::create_directories(d / "devices/nvme0");
  fs::create_symlink(d / "devices/nvme0", d / "hwmon/hwmon1/device");
  const auto set = read_hwmons(d / "hwmon");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->at(1).name, "nvme");
  EXPECT_EQ(sysfs::device_path_of(set->at(1).path), fs::canonical(d / "devices/nvme0"));
}

TEST(HwmonsTest, ProviderLogsFailuresAndKeepsAnEmptySet) {
  zelk::test::TempDir d;
  d.write("bad/hwmonx/name", "x");
  fs::create_directories(d / "empty");
  common::log::CaptureSink sink;
  SysGraphContext<HwmonsContextProvider> bad(HwmonsContextProvider{d / "bad"});
  SysGraphContext<HwmonsContextProvider> empty(HwmonsContextProvider{d / "empty"});
  host_runtime().block_on([&]() -> awaitable<void> {
    EXPECT_FALSE(co_await bad.get());
    auto set = co_await empty.get();
    EXPECT_TRUE(set && set->empty());
    d.write("empty/hwmon2/name", "late");
    auto again = co_await empty.get();
    EXPECT_TRUE(again && again->empty());  // read once, at the first success
  }());
  const auto lines = sink.lines("zelkd::core::sys_graph::contexts::providers::hwmons");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with(
      "The hwmons context provider failed to parse the corresponding sysfs entries. Received "
      "error: "));
}

TEST(NvmlTest, MissingLibraryIsLoggedAtEveryAccess) {
  common::log::CaptureSink sink;
  SysGraphContext<NvmlContextProvider> cell(NvmlContextProvider{"libzelk-no-such-nvml.so.1"});
  host_runtime().block_on([&]() -> awaitable<void> {
    EXPECT_FALSE(co_await cell.get());
    EXPECT_FALSE(co_await cell.get());
  }());
  const auto lines = sink.lines("zelkd::core::sys_graph::contexts::providers::nvml");
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_TRUE(l.message.starts_with(
        "The NVML context provider failed to initialize the NVML library. Received error: "))
        << l.message;
  }
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::host
