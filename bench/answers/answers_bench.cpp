// What a request can choose costs what its size says, on a runtime of one thread as the link's
// requests are served on one core. Prints one line:
//   answers: fields(names:) of 10000 names <A> ms (<a> us a name), 90000 <B> ms (<b> us a name,
//   <b/a> times a name), a 5 ms timer of the runtime at most <L> ms late meanwhile (a bare
//   thread's sleep <T> ms); an object literal of 11000 keys <C> ms, 33000 <D> ms (<d/c> times a
//   key); answers of 880001 fields at once: 4, <W> answered, <X> refused, peak resident set <R>
//   MiB more than before; 8, <W> answered, <X> refused, <R> MiB (budget 256 MiB)
// Names: the system graph over this host, one core's `fields` of that many distinct names, written
// for the link as the gateway's query is (SysGraph::execute_encoded); the time a name at 90,000
// should be about that at 10,000, and the timer (a task of the same runtime sleeping 5 ms at a
// time while the larger query runs) should wake within a few tens of milliseconds. Keys: the
// engine coercing an object literal of that many keys as a JSON object argument; the time a key
// at 33,000 should be about that at 11,000. Answers: four queries of 80,000 objects of eleven
// numbers each, side by side on four threads, kept until all have ended, then eight; what the
// answers take stays within the schema's budget for answers in flight (256 MiB): past it the
// oldest waits and the others are refused, and the resident set grows by about that much at most,
// the same for eight answers as for four. Each time is the median of three runs (fifteen for the
// literal) after one untimed run.

#include <malloc.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/runtime.hpp"
#include "common/sync/task.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/sys_graph/sys_graph.hpp"
#include "graphql/execution.hpp"
#include "graphql/schema.hpp"

namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using graphql::Json;
using graphql::ResolveContext;
using graphql::Resolved;

constexpr int kSmallNames = 10'000;
constexpr int kLargeNames = 90'000;
constexpr int kSmallKeys = 11'000;
constexpr int kLargeKeys = 33'000;
constexpr int kAnswers = 8;
constexpr int kItems = 80'000;
constexpr int kRuns = 3;
// The literal's runs are short, and the first ones on a pool thread pay for its allocator's arena.
constexpr int kKeyRuns = 15;

double in_ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename F>
double median_ms(F&& f, int runs = kRuns) {
  f();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    times.push_back(in_ms(Clock::now() - t0));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string names_query(int names) {
  // Short names: 90,000 of them stay within the document's megabyte.
  std::string q = "{ cpu { cores(core_nums: [0]) { fields(names: [";
  for (int i = 0; i < names; ++i) q += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
  return q + "]) } } }";
}

std::string literal_query(int keys) {
  std::string q = "{ keys(object: {";
  for (int i = 0; i < keys; ++i) q += " k" + std::to_string(i) + ":0";
  return q + " }) }";
}

// The latest wake-up of a task that sleeps 5 ms at a time until `done`, and the same for a bare
// thread outside the runtime (what the scheduler alone costs a wake-up).
awaitable<Clock::duration> lateness_until(const std::atomic<bool>& done) {
  constexpr auto kSleep = std::chrono::milliseconds(5);
  Clock::duration worst{};
  while (!done.load()) {
    const auto due = Clock::now() + kSleep;
    co_await common::sync::sleep(kSleep);
    worst = std::max(worst, Clock::now() - due);
  }
  co_return worst;
}

Clock::duration thread_lateness_until(const std::atomic<bool>& done) {
  constexpr auto kSleep = std::chrono::milliseconds(5);
  Clock::duration worst{};
  while (!done.load()) {
    const auto due = Clock::now() + kSleep;
    std::this_thread::sleep_for(kSleep);
    worst = std::max(worst, Clock::now() - due);
  }
  return worst;
}

// The process's resident set, and its peak since the last reset, in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

graphql::Schema engine_schema() {
  auto built = graphql::read_schema(R"(
    scalar JSONObject
    type Query { keys(object: JSONObject): Int  items(count: Int!): [Item!]! }
    type Item { id: Int! a: Int! b: Int! c: Int! d: Int! e: Int! f: Int! g: Int! h: Int! i: Int! j: Int! }
  )");
  if (!built) {
    std::cerr << built.error() << "\n";
    std::exit(1);
  }
  graphql::Schema schema = std::move(*built);
  auto& query = *schema.mutable_type("Query");
  query.fields[0].resolve_sync = [](const ResolveContext& c) {
    return Resolved::leaf(Json(c.args.at("object").size()));
  };
  query.fields[1].resolve_sync = [](const ResolveContext& c) {
    std::vector<Resolved> out;
    const auto count = c.args.at("count").get<std::int64_t>();
    out.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
      out.push_back(Resolved::object(std::make_shared<std::int64_t>(i)));
    return Resolved::list(std::move(out));
  };
  for (auto& field : schema.mutable_type("Item")->fields) {
    field.resolve_sync = [](const ResolveContext& c) {
      return Resolved::leaf(Json(c.parent_as<std::int64_t>()));
    };
  }
  if (!schema.finish()) std::exit(1);
  return schema;
}

}  // namespace

int main() {
  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});

  // Names of one core's fields, written for the link.
  const zelkd::core::sys_graph::SysGraph graph;
  auto names_ms = [&](const std::string& text) {
    return median_ms([&] {
      auto answer = runtime.block_on(graph.execute_encoded(text));
      if (answer.bytes.empty()) std::abort();
    });
  };
  const std::string small_names = names_query(kSmallNames);
  const std::string large_names = names_query(kLargeNames);
  const double small_names_ms = names_ms(small_names);
  std::atomic<bool> done = false;
  auto timer = common::sync::spawn(runtime.executor(), lateness_until(done));
  Clock::duration bare{};
  std::thread bare_thread([&] { bare = thread_lateness_until(done); });
  const double large_names_ms = names_ms(large_names);
  done = true;
  bare_thread.join();
  auto late = runtime.block_on(timer.join());
  if (!late) std::abort();
  const double lateness_ms = in_ms(*late);
  const double bare_ms = in_ms(bare);

  // Keys of an object literal, coerced as an argument.
  const graphql::Schema schema = engine_schema();
  auto literal_ms = [&](int keys) {
    const std::string text = literal_query(keys);
    return median_ms(
        [&] {
          graphql::Request request;
          request.query = text;
          auto r = runtime.block_on(graphql::execute(schema, std::move(request)));
          if (!r.ok() || r.data["keys"] != keys) std::abort();
        },
        kKeyRuns);
  };
  const double small_keys_ms = literal_ms(kSmallKeys);
  const double large_keys_ms = literal_ms(kLargeKeys);

  // Large answers at once, kept until all have ended: as many as fit the budget, then twice that.
  struct AtOnce {
    int answers;
    std::size_t answered = 0;
    std::size_t refused = 0;
    double grown_mib = 0;
  };
  AtOnce at_once[] = {{kAnswers / 2}, {kAnswers}};
  for (AtOnce& run : at_once) {
    common::sync::Runtime wide(common::sync::RuntimeOptions{.worker_threads = 4});
    // What an earlier run freed is given back first, so that each starts from the same place.
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before_kib = status_kib("VmRSS:");
    std::vector<common::sync::JoinHandle<graphql::Response>> requests;
    for (int i = 0; i < run.answers; ++i) {
      graphql::Request request;
      request.query = "{ items(count: " + std::to_string(kItems) + ") { id a b c d e f g h i j } }";
      requests.push_back(
          common::sync::spawn(wide.executor(), graphql::execute(schema, std::move(request))));
    }
    std::vector<graphql::Response> kept;
    for (auto& r : requests) {
      auto joined = wide.block_on(r.join());
      if (!joined) std::abort();
      (joined->ok() ? run.answered : run.refused) += 1;
      if (!joined->ok()) std::cerr << "refused: " << joined->errors[0].message << "\n";
      kept.push_back(std::move(*joined));
    }
    run.grown_mib = static_cast<double>(status_kib("VmHWM:") - before_kib) / 1024;
  }

  std::fprintf(stderr, "names: %d in %.1f ms, %d in %.1f ms; keys: %d in %.1f ms, %d in %.1f ms\n",
               kSmallNames, small_names_ms, kLargeNames, large_names_ms, kSmallKeys, small_keys_ms,
               kLargeKeys, large_keys_ms);
  const double small_per_name = 1000 * small_names_ms / kSmallNames;
  const double large_per_name = 1000 * large_names_ms / kLargeNames;
  const AtOnce& half = at_once[0];
  const AtOnce& all = at_once[1];
  std::printf(
      "answers: fields(names:) of %d names %.1f ms (%.2f us a name), %d %.1f ms (%.2f us a name, "
      "%.2f times a name), a 5 ms timer of the runtime at most %.1f ms late meanwhile (a bare "
      "thread's sleep %.1f ms); an object literal of %d keys %.1f ms, %d %.1f ms (%.2f times a "
      "key); answers of %d fields at once: %d, %zu answered, %zu refused, peak resident set %.0f "
      "MiB more than before; %d, %zu answered, %zu refused, %.0f MiB (budget 256 MiB)\n",
      kSmallNames, small_names_ms, small_per_name, kLargeNames, large_names_ms, large_per_name,
      large_per_name / small_per_name, lateness_ms, bare_ms, kSmallKeys, small_keys_ms, kLargeKeys,
      large_keys_ms, (large_keys_ms / kLargeKeys) / (small_keys_ms / kSmallKeys), 1 + kItems * 11,
      half.answers, half.answered, half.refused, half.grown_mib, all.answers, all.answered,
      all.refused, all.grown_mib);
  return 0;
}
