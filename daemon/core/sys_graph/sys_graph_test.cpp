// The system graph as the gateway sees it: JSON maps with one key, error forms and their log lines,
// the roots' shape, context cells and their providers, and interval streams.

#include "daemon/core/sys_graph/sys_graph.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "common/log/logger.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/runtime.hpp"
#include "common/sync/select.hpp"
#include "common/sync/task.hpp"
#include "common/sync/test_support.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/sys_graph/streams/interval_stream.hpp"
#include "tests/support/temp_dir.hpp"

namespace zelkd::core::sys_graph {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;

common::sync::Runtime& runtime() {
  static common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 2});
  return rt;
}

std::string answer(const SysGraph& graph, std::string query) {
  auto result = runtime().block_on(graph.execute(std::move(query)));
  auto map = to_json_map(std::move(result));
  return map ? map->dump() : "<" + map.error().code() + ">";
}

// Every item of a stream, at most `limit` of them.
std::vector<std::string> stream(const SysGraph& graph, std::string query, int limit = 10) {
  return runtime().block_on([&]() -> awaitable<std::vector<std::string>> {
    auto s = graph.execute_stream(std::move(query));
    std::vector<std::string> out;
    while (static_cast<int>(out.size()) < limit) {
      auto item = co_await s->next();
      if (!item) break;
      auto map = to_json_map(std::move(*item));
      out.push_back(map ? map->dump() : "<" + map.error().code() + ">");
    }
    co_return out;
  }());
}

TEST(SysGraphErrorTest, CodesTextsAndDebugForms) {
  graphql::Error e{"boom", {{1, 2}}, {std::string("a")}, graphql::Json::object()};
  struct Case {
    SysGraphError error;
    std::string code;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {SysGraphError::empty(), "SYS_GRAPH_EMPTY", "Empty GraphQL Response.", "Empty"},
      {SysGraphError::missing_json_object(), "SYS_GRAPH_MISSING_JSON_OBJECT",
       "JSON Object Is Missing From The GraphQL Response.", "MissingJsonObject"},
      {SysGraphError::serde_json("bad"), "SYS_GRAPH_SERDE_JSON_ERROR",
       "JSON Serialization Error: bad", "SerdeJson(\"bad\")"},
      {SysGraphError::graphql({e}), "SYS_GRAPH_GRAPHQL_ERROR",
       "GraphQL Error: " + graphql::debug({e}), "GraphQL(" + graphql::debug({e}) + ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ConversionTest, ResponsesBecomeOneKeyMaps) {
  struct Case {
    std::string name;
    graphql::Response response;
    std::string map;  // dump, or <CODE>
  };
  graphql::Response data;
  data.data = graphql::Json::object();
  data.data["b"] = 1;
  data.data["a"] = "\xff";
  graphql::Response with_ext = data;
  with_ext.extensions["x"] = 1;
  graphql::Response partial = data;
  partial.errors.push_back({"bad field", {{2, 3}}, {std::string("a"), std::size_t{0}}, {}});
  const Case cases[] = {
      {"data only, keys sorted, text made UTF-8", data, R"({"data":{"a":"�","b":1}})"},
      {"extensions never travel", with_ext, R"({"data":{"a":"�","b":1}})"},
      {"partial data is dropped", partial,
       R"({"error":[{"locations":[{"column":3,"line":2}],"message":"bad field","path":["a",0]}]})"},
  };
  for (const auto& c : cases) {
    auto map = to_json_map(to_json_map(c.response));
    EXPECT_EQ(map ? map->dump() : "<" + map.error().code() + ">", c.map) << c.name;
  }
  for (auto error : {SysGraphError::empty(), SysGraphError::missing_json_object(),
                     SysGraphError::serde_json("x")}) {
    const auto code = error.code();
    auto passed = to_json_map(SysGraphResult(std::unexpected(std::move(error))));
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().code(), code);
  }
  JsonMap map = {{"data", {{"z", 1}}}};
  EXPECT_EQ(*to_json_map(SysGraphResult(map)), map);
}

TEST(SysGraphTest, RequestErrorsAnswerOneErrorKeyAndAreLogged) {
  SysGraph graph;
  struct Case {
    std::string query;
    std::string message;
  };
  const Case cases[] = {
      {"{ meminfo { ", ""},
      {"mutation { x }", "Schema is not configured for mutations."},
      {"subscription { kernel_stats { ctxt } }",
       "Subscriptions are not supported on this transport."},
      {"{ no_such_field }", "Cannot query field \"no_such_field\" on type \"Query\"."},
  };
  for (const auto& c : cases) {
    common::log::CaptureSink sink;
    auto map = runtime().block_on(graph.execute(c.query));
    ASSERT_FALSE(map) << c.query;
    auto converted = to_json_map(std::move(map));
    ASSERT_TRUE(converted);
    ASSERT_EQ(converted->size(), 1u);
    const auto& errors = converted->at("error");
    ASSERT_TRUE(errors.is_array() && !errors.empty()) << c.query;
    if (!c.message.empty()) EXPECT_EQ(errors[0]["message"], c.message) << converted->dump();
    EXPECT_TRUE(errors[0].contains("message"));
    const auto lines = sink.lines("zelkd::core::sys_graph");
    ASSERT_EQ(lines.size(), 1u) << c.query;
    EXPECT_TRUE(
        lines[0].message.starts_with("Failed to execute GraphQL statement. Received errors: "));
  }
  // Through the stream entry: one item, logged as a stream, then the end.
  common::log::CaptureSink sink;
  const auto items = stream(graph, "{ meminfo { ");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].starts_with(R"({"error":[{)")) << items[0];
  ASSERT_EQ(sink.lines("zelkd::core::sys_graph").size(), 1u);
  EXPECT_TRUE(sink.lines("zelkd::core::sys_graph")[0].message.starts_with(
      "Failed to execute GraphQL stream. Received errors: "));
}

// Errors of long texts: the answer keeps each whole, the log line shows them up to its length,
// each cut short, and says how many it left out.
TEST(SysGraphTest, ALogLineOfErrorsIsBoundedInLength) {
  constexpr int kFields = 90;
  std::string query = "{";
  for (int i = 0; i < kFields; ++i) query += " f" + std::to_string(i) + std::string(10'000, 'x');
  query += " }";
  SysGraph graph;
  common::log::CaptureSink sink;
  auto converted = to_json_map(runtime().block_on(graph.execute(query)));
  ASSERT_TRUE(converted);
  const auto& errors = converted->at("error");
  ASSERT_EQ(errors.size(), static_cast<std::size_t>(kFields));
  EXPECT_GT(errors[0]["message"].get<std::string>().size(), 10'000u);
  const auto lines = sink.lines("zelkd::core::sys_graph");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0].message;
  EXPECT_TRUE(line.starts_with("Failed to execute GraphQL statement. Received errors: [Error { "));
  EXPECT_LT(line.size(), std::size_t{80} << 10);
  EXPECT_TRUE(line.ends_with(" more")) << line.substr(line.size() - 200);
  EXPECT_NE(line.find("xxx...\""), std::string::npos);
}

TEST(SysGraphTest, ADocumentOfManyFaultsIsRefusedWithTheErrorsKeptOnOneLogLine) {
  // A hundred anonymous operations, each spreading a fragment that uses an undefined variable a
  // thousand times: each operation, and each use in each, is a fault.
  std::string query;
  for (int i = 0; i < 100; ++i) query += "{ ...X } ";
  query += "\nfragment X on Query { network_interfaces(names: [";
  for (int i = 0; i < 1000; ++i) query += " $a";
  query += " ]) { name } }";
  SysGraph graph;
  common::log::CaptureSink sink;
  auto converted = to_json_map(runtime().block_on(graph.execute(query)));
  ASSERT_TRUE(converted);
  const auto& errors = converted->at("error");
  ASSERT_EQ(errors.size(), 101u);
  EXPECT_EQ(errors[0]["message"], "This anonymous operation must be the only defined operation.");
  EXPECT_EQ(errors[100]["message"],
            "Too many validation errors, error limit reached. Validation aborted.");
  const auto lines = sink.lines("zelkd::core::sys_graph");
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0].message;
  EXPECT_TRUE(line.starts_with("Failed to execute GraphQL statement. Received errors: "));
  std::size_t logged = 0;
  for (auto at = line.find("Error { "); at != std::string::npos;
       at = line.find("Error { ", at + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, 101u);
}

TEST(SysGraphTest, RootsListTheirFieldsInOrder) {
  SysGraph graph;
  const auto query = answer(graph, R"({ __type(name: "Query") { fields { name description
      type { kind name } args { name defaultValue } } } })");
  const auto q = nlohmann::json::parse(query)["data"]["__type"]["fields"];
  std::vector<std::string> names;
  for (const auto& f : q) {
    names.push_back(f["name"]);
    EXPECT_TRUE(f["description"].is_null());
    // Only the entries to what may be missing from the host are nullable.
    const bool nullable = f["name"] == "nvidia" || f["name"] == "docker";
    EXPECT_EQ(f["type"]["kind"], nullable ? "OBJECT" : "NON_NULL") << f.dump();
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"kernel_stats", "meminfo", "load_average", "host",
                                      "network_interfaces", "network_interface_stats", "procs",
                                      "proc", "nvidia", "cpu", "hwmons", "docker"}));
  const auto sub = nlohmann::json::parse(answer(
      graph, R"({ __type(name: "Subscription") { fields { name args { name defaultValue } } } })"));
  names.clear();
  for (const auto& f : sub["data"]["__type"]["fields"]) {
    names.push_back(f["name"]);
    ASSERT_FALSE(f["args"].empty());
    // The two streams of one container take its name instead of a period.
    if (f["name"] == "docker_stats" || f["name"] == "docker_logs") {
      EXPECT_EQ(f["args"].front()["name"], "container_name");
      continue;
    }
    EXPECT_EQ(f["args"].back()["name"], "interval_ms");
    EXPECT_EQ(f["args"].back()["defaultValue"], "1000");
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"kernel_stats", "meminfo", "host", "load_average",
                                      "network_interface_stats", "procs", "proc", "nvidia",
                                      "hwmons", "cpu", "docker", "docker_stats", "docker_logs"}));
  // A unit scalar: no description and no specified-by URL.
  EXPECT_EQ(answer(graph, R"({ __type(name: "Kilohertz") { kind description specifiedByURL } })"),
            R"({"data":{"__type":{"description":null,"kind":"SCALAR","specifiedByURL":null}}})");
  EXPECT_EQ(answer(graph, R"({ __schema { mutationType { name } } })"),
            R"({"data":{"__schema":{"mutationType":null}}})");
}

TEST(SysGraphTest, AliasesNameTheAnswer) {
  SysGraph graph;
  const auto map = nlohmann::json::parse(
      answer(graph, "{ a: host { page_size } b: host { ticks_per_second } }"));
  EXPECT_EQ(map["data"]["a"]["page_size"], static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(map["data"]["b"]["ticks_per_second"],
            static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
}

TEST(IntervalTest, ArgumentBounds) {
  struct Case {
    graphql::Json args;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {graphql::Json::object(), 1000},
      {{{"interval_ms", 1}}, 1},
      {{{"interval_ms", 86400000}}, 86400000},
      {{{"interval_ms", 0}}, std::nullopt},
      {{{"interval_ms", 86400001}}, std::nullopt},
      {{{"interval_ms", std::numeric_limits<std::uint64_t>::max()}}, std::nullopt},
      {{{"interval_ms", -1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto period = interval_of(c.args);
    if (c.ms) {
      ASSERT_TRUE(period) << c.args.dump();
      EXPECT_EQ(period->count(), *c.ms);
    } else {
      EXPECT_FALSE(period) << c.args.dump();
    }
  }
}

TEST(IntervalTest, MissedTicksComeBackToBackOnTheSameSchedule) {
  runtime().block_on([]() -> awaitable<void> {
    IntervalTimer timer(co_await boost::asio::this_coro::executor, 200ms);
    const auto start = timer.due();
    co_await timer.tick();  // due at once
    EXPECT_EQ(timer.due(), start + 200ms);
    co_await common::sync::sleep(700ms);  // three and a half periods without a pull
    // At least three ticks are overdue now, more when the machine stalled the test: each overdue
    // tick completes without waiting for a deadline and the schedule never moves.
    int overdue = 0;
    while (timer.due() <= std::chrono::steady_clock::now() && overdue < 100) {
      co_await timer.tick();
      ++overdue;
      EXPECT_EQ(timer.due(), start + (overdue + 1) * 200ms);
    }
    EXPECT_GE(overdue, 3);
    // On schedule again: the next tick waits for its deadline.
    const auto due = timer.due();
    co_await timer.tick();
    EXPECT_GE(std::chrono::steady_clock::now(), due);
  }());
}

// A puller whose step is slower than its period stays behind, so every tick is due at once. Each
// tick still yields: a select's other branch on the same strand runs and ends the loop.
TEST(IntervalTest, ATickDueAtOnceStillLetsItsNeighboursRun) {
  runtime().block_on([]() -> awaitable<void> {
    IntervalTimer timer(co_await boost::asio::this_coro::executor, 1ms);
    int ticks = 0;
    auto behind = [&]() -> awaitable<void> {
      // Bounded so that a loop that never yields ends the test rather than hanging it.
      while (ticks < 2000) {
        co_await timer.tick();
        ++ticks;
        std::this_thread::sleep_for(2ms);  // a blocking step, longer than the period
      }
    };
    auto neighbour = []() -> awaitable<void> { co_await common::sync::sleep(20ms); };
    const auto ended = co_await common::sync::select(behind(), neighbour());
    EXPECT_EQ(ended.index(), 1u) << "the neighbour never ran during " << ticks << " ticks";
  }());
}

// A stream behind its schedule takes its missed ticks back to back, but each after a turn through
// the executor: on a runtime of one thread, a task queued while the stream catches up runs before
// the backlog is through, rather than after it.
TEST(IntervalTest, CatchingUpLetsOtherTasksRun) {
  common::sync::Runtime single(common::sync::RuntimeOptions{.worker_threads = 1});
  single.block_on([]() -> awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    IntervalTimer timer(executor, 1ms);
    co_await timer.tick();               // due at once
    co_await common::sync::sleep(60ms);  // some sixty ticks missed
    std::atomic<bool> other_ran{false};
    auto other = common::sync::spawn(executor, [](std::atomic<bool>& ran) -> awaitable<void> {
      ran = true;
      co_return;
    }(other_ran));
    int missed = 0;
    bool ran_during_backlog = false;
    while (timer.due() <= std::chrono::steady_clock::now() && missed < 1000) {
      co_await timer.tick();
      ++missed;
      if (other_ran) ran_during_backlog = true;
      if (ran_during_backlog) break;
    }
    EXPECT_TRUE(ran_during_backlog) << "after " << missed << " missed ticks";
    (void)co_await other.join();
  }());
}

// Timers of many streams share one hub per io_context: each still keeps its own schedule, never
// completes before its deadline, and one whose tick is abandoned (its task aborted, the timer
// destroyed mid-wait) leaves the others running.
TEST(IntervalTest, TimersSharingOneHubEachKeepTheirOwnSchedule) {
  runtime().block_on([]() -> awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto abandoned = common::sync::spawn(executor, []() -> awaitable<void> {
      IntervalTimer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
      co_await timer.tick();  // due at once
      co_await timer.tick();  // a day away: aborted while it waits
    }());
    std::vector<common::sync::JoinHandle<int>> tasks;
    for (int i = 0; i < 24; ++i) {
      const auto period = std::chrono::milliseconds(2 + (i % 4) * 3);
      tasks.push_back(
          common::sync::spawn(executor, [](std::chrono::milliseconds period) -> awaitable<int> {
            IntervalTimer timer(co_await boost::asio::this_coro::executor, period);
            const auto start = timer.due();
            int early = 0;
            for (int k = 0; k < 8; ++k) {
              co_await timer.tick();
              if (std::chrono::steady_clock::now() < start + k * period) ++early;
              if (timer.due() != start + (k + 1) * period) ++early;
            }
            co_return early;
          }(period)));
      if (i == 5) abandoned.abort();
    }
    for (auto& task : tasks) {
      auto early = co_await task.join();
      EXPECT_TRUE(early.has_value());
      if (early) EXPECT_EQ(*early, 0);
    }
    // The hub still serves a timer made after all that.
    IntervalTimer late(executor, 3ms);
    const auto start = late.due();
    co_await late.tick();
    co_await late.tick();
    EXPECT_GE(std::chrono::steady_clock::now(), start + 3ms);
  }());
}

// A tick after the first is taken on the timer's grain: a twentieth of the period from 1 to 5 ms,
// on one grid, so that timers made at different moments whose deadlines fall in one grain wake
// together. The first tick is still taken at once, a later one never before its deadline nor a
// grain after it, and the schedule itself does not move.
TEST(IntervalTest, LaterTicksAreTakenOnTheGrainOfTheirPeriod) {
  struct Case {
    std::chrono::milliseconds period;
    std::chrono::milliseconds grain;
  };
  const Case cases[] = {
      {1ms, 1ms},
      {19ms, 1ms},
      {40ms, 2ms},
      {100ms, 5ms},
      {99ms, 4ms},
      {1000ms, 5ms},
      {std::chrono::hours(24), 5ms},
  };
  for (const auto& c : cases) EXPECT_EQ(IntervalTimer::grain_of(c.period), c.grain);

  runtime().block_on([]() -> awaitable<void> {
    const auto executor = co_await boost::asio::this_coro::executor;
    // Made a few hundred microseconds apart: their deadlines differ, their wake-ups mostly do not.
    std::vector<std::unique_ptr<IntervalTimer>> timers;
    for (int i = 0; i < 6; ++i) {
      timers.push_back(std::make_unique<IntervalTimer>(executor, 100ms));
      std::this_thread::sleep_for(300us);
    }
    std::vector<std::chrono::steady_clock::time_point> starts;
    for (auto& timer : timers) {
      starts.push_back(timer->due());
      EXPECT_EQ(timer->wake_at(), timer->due()) << "the first tick waits for no grain";
      co_await timer->tick();
    }
    std::set<std::chrono::steady_clock::time_point> wake_ups;
    for (int k = 1; k <= 3; ++k) {
      for (std::size_t i = 0; i < timers.size(); ++i) {
        auto& timer = *timers[i];
        const auto deadline = timer.due();
        EXPECT_EQ(deadline, starts[i] + k * 100ms) << "the schedule moved";
        const auto at = timer.wake_at();
        EXPECT_GE(at, deadline);
        EXPECT_LT(at - deadline, 5ms);
        EXPECT_EQ(at.time_since_epoch() % 5ms, std::chrono::steady_clock::duration::zero());
        if (k == 1) wake_ups.insert(at);
        co_await timer.tick();
        EXPECT_GE(std::chrono::steady_clock::now(), at) << "a tick came before its wake-up";
      }
    }
    // Deadlines spread over less than one grain share at most two of its points; a slow machine
    // that spread them further still shares them, a point per grain of the spread.
    const auto spread = starts.back() - starts.front();
    EXPECT_LE(wake_ups.size(), static_cast<std::size_t>(spread / 5ms) + 2)
        << "over a spread of " << std::chrono::duration<double, std::milli>(spread).count()
        << " ms";
  }());
}

TEST(SysGraphTest, SubscriptionIntervalRefusalIsOneErrorThenTheEnd) {
  SysGraph graph;
  for (const char* q : {"subscription { kernel_stats(interval_ms: 0) { ctxt } }",
                        "subscription { meminfo(interval_ms: 86400001) { mem_total } }",
                        "subscription { cpu(interval_ms: -1) { num_cores } }"}) {
    const auto items = stream(graph, q);
    ASSERT_EQ(items.size(), 1u) << q;
    EXPECT_TRUE(items[0].starts_with(R"({"error":[{)")) << items[0];
  }
  const auto items = stream(graph, "subscription { kernel_stats(interval_ms: 0) { ctxt } }");
  EXPECT_NE(items[0].find("interval_ms must be from 1 to 86400000 milliseconds"), std::string::npos)
      << items[0];
  EXPECT_NE(items[0].find(R"("path":["kernel_stats"])"), std::string::npos) << items[0];
}

TEST(SysGraphTest, SubscriptionYieldsOneEventPerTickUnderItsAlias) {
  SysGraph graph;
  const auto items = stream(graph, "subscription { k: kernel_stats(interval_ms: 5) { btime } }", 3);
  ASSERT_EQ(items.size(), 3u);
  for (const auto& item : items) {
    const auto map = nlohmann::json::parse(item);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_TRUE(map["data"]["k"]["btime"].is_number_unsigned()) << item;
  }
}

// A stream outlives the graph it was made from, as a subscription's stream does when the daemon
// stops and the graph's owner goes before the workers that hold the streams: each kind of stream
// (one field, several side by side, snapshot fields whose streams share one answer, a document
// large enough to be read on the blocking pool) still answers its next events and then goes
// without touching what the graph let go.
TEST(SysGraphTest, StreamsOutliveTheirGraph) {
  std::string many;
  for (int i = 0; i < 400; ++i) {
    many += "a" + std::to_string(i) + ": kernel_stats(interval_ms: 5) { btime ctxt processes } ";
  }
  const struct {
    const char* name;
    std::string query;
  } cases[] = {
      {"one field", "subscription { h: host(interval_ms: 5) { page_size } }"},
      {"fields side by side",
       "subscription { h: host(interval_ms: 5) { page_size } l: load_average(interval_ms: 5) { one "
       "} }"},
      {"snapshot fields sharing one answer",
       "subscription { a: kernel_stats(interval_ms: 5) { btime } b: kernel_stats(interval_ms: 5) { "
       "btime } }"},
      {"a document read on the blocking pool", "subscription { " + many + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = std::make_unique<SysGraph>();
    std::unique_ptr<SysGraphStream> s = graph->execute_stream(c.query);
    const auto next = [&] {
      return runtime().block_on([&]() -> awaitable<std::string> {
        auto item = co_await s->next();
        if (!item) co_return "<end>";
        auto map = to_json_map(std::move(*item));
        co_return map ? std::string(map->contains("data") ? "data" : map->dump()) : "<error>";
      }());
    };
    EXPECT_EQ(next(), "data");
    graph.reset();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(next(), "data");
    s.reset();
  }
}

// A provider that fails while `fail` is set and counts its calls.
struct CountingProvider {
  using Value = int;
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(true);
  awaitable<std::optional<int>> provide() const {
    const int n = ++*calls;
    if (*fail) co_return std::nullopt;
    co_return n;
  }
};

TEST(ContextTest, FailedProvideIsRetriedAndSuccessIsKept) {
  CountingProvider provider;
  SysGraphContext<CountingProvider> cell(provider);
  runtime().block_on([&]() -> awaitable<void> {
    EXPECT_FALSE(co_await cell.get());
    EXPECT_FALSE(co_await cell.get());
    EXPECT_EQ(*provider.calls, 2);
    *provider.fail = false;
    auto first = co_await cell.get();
    EXPECT_TRUE(first);
    EXPECT_EQ(*provider.calls, 3);
    auto second = co_await cell.get();
    EXPECT_EQ(second, first);  // the same handle, not provided again
    EXPECT_EQ(*provider.calls, 3);
  }());
}

// A provider whose first call waits at a gate and then answers `first_ok`; later calls answer
// `later_ok` at once.
struct GatedProvider {
  using Value = int;
  struct Shared {
    std::atomic<int> calls{0};
    common::sync::Notify gate;
    bool first_ok = true;
    bool later_ok = true;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  awaitable<std::optional<int>> provide() const {
    const int n = ++shared->calls;
    if (n == 1) {
      co_await shared->gate.notified();
      if (!shared->first_ok) co_return std::nullopt;
      co_return n;
    }
    if (!shared->later_ok) co_return std::nullopt;
    co_return n;
  }
};

TEST(ContextTest, RacingFirstAccessesStoreInTurnAndTheLastStoreWins) {
  struct Case {
    bool first_ok;
    bool later_ok;
    std::optional<int> first_sees;   // the value the slow first access answers
    std::optional<int> second_sees;  // the value the quick second access answers
    int calls_after_next_access;     // a failed last store leaves the cell to provide again
  };
  const Case cases[] = {
      {true, true, 1, 2, 2},
      {false, true, std::nullopt, 2, 3},
      {true, false, 1, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    GatedProvider provider;
    provider.shared->first_ok = c.first_ok;
    provider.shared->later_ok = c.later_ok;
    SysGraphContext<GatedProvider> cell(provider);
    auto first = common::sync::spawn(runtime().executor(), cell.get());
    ASSERT_TRUE(runtime().block_on(
        common::sync::testing::eventually([&] { return provider.shared->calls.load() == 1; })));
    auto second = runtime().block_on(cell.get());
    EXPECT_EQ(second ? std::optional(*second) : std::nullopt, c.second_sees);
    provider.shared->gate.notify_one();
    auto first_value = runtime().block_on(first.join());
    ASSERT_TRUE(first_value);
    EXPECT_EQ(*first_value ? std::optional(**first_value) : std::nullopt, c.first_sees);
    (void)runtime().block_on(cell.get());
    EXPECT_EQ(provider.shared->calls.load(), c.calls_after_next_access);
  }
}

struct EnvVar {
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ContextTest, DockerClientNeedsAUsableAddress) {
  zelk::test::TempDir dir;
  const auto socket_path = (dir / "docker.sock").string();
  struct Case {
    std::string host;
    // The client's error text; empty when the client is made.
    std::string error;
  };
  const Case before[] = {
      {"unix://" + socket_path, "Socket not found: " + socket_path},
      {"ftp://example", "URI scheme is not supported: ftp://example"},
      {"tcp://127.0.0.1:2375", ""},
      {"http://localhost:2375", ""},
      {"tcp://[::1]", ""},
      {"tcp://", "Malformed Docker endpoint tcp://: it names no host"},
      {"tcp://10.1.2.3:2375",
       "Plain HTTP to the Docker daemon is only allowed to loopback hosts: tcp://10.1.2.3:2375"},
      {"tcp://127.0.0.1:2375/path",
       "Malformed Docker endpoint tcp://127.0.0.1:2375/path: it has a path"},
  };
  for (const auto& c : before) {
    EnvVar env("DOCKER_HOST", c.host);
    auto client = common::clients::DockerClient::from_env();
    EXPECT_EQ(client ? std::string() : client.error().display(), c.error) << c.host;
  }
  EnvVar env("DOCKER_HOST", "unix://" + socket_path);
  SysGraphContext<DockerContextProvider> cell;
  common::log::CaptureSink sink;
  runtime().block_on([&]() -> awaitable<void> { EXPECT_FALSE(co_await cell.get()); }());
  runtime().block_on([&]() -> awaitable<void> { EXPECT_FALSE(co_await cell.get()); }());
  const auto lines = sink.lines("zelkd::core::sys_graph::contexts::providers::docker");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message,
            "The Docker context provider failed to connect to the docker daemon. Received error: "
            "Socket not found: " +
                socket_path);
  // Once the socket exists the next access fills the cell.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  runtime().block_on([&]() -> awaitable<void> {
    auto client = co_await cell.get();
    EXPECT_TRUE(client && client->endpoint() == "unix://" + socket_path);
  }());
  ::close(fd);
}

TEST(ContextTest, DockerProviderLogLineKeepsTheEndpointOnOneLine) {
  EnvVar env("DOCKER_HOST", "ftp://engine\nFORGED line\x1b[31m");
  SysGraphContext<DockerContextProvider> cell;
  common::log::CaptureSink sink;
  runtime().block_on([&]() -> awaitable<void> { EXPECT_FALSE(co_await cell.get()); }());
  const auto lines = sink.lines("zelkd::core::sys_graph::contexts::providers::docker");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "The Docker context provider failed to connect to the docker daemon. Received error: "
            "URI scheme is not supported: ftp://engine\\nFORGED line\\x1b[31m");
}

}  // namespace
}  // namespace zelkd::core::sys_graph
