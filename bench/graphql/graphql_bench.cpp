// Prints one line:
//   graphql: parse+validate <N> us, execute <M> us for a 2 KiB query returning 1000 objects of
//   10 fields; json writer <W> us; plan 3000 aliased fields <A> us (<a> ns per field), 30000
//   <B> us (<b> ns per field, <b/a> times); refuse 100 operations x 1000 usages (<t> tokens)
//   <C> us, 1000 x 10000 (<t> tokens) <D> us (<d> times per token); answer fan-out of 800
//   fragments (<t> tokens) <E> us, 8000 (<t> tokens) <G> us (<g> times per token); aliases: 2 of
//   cmdline on 1000 processes <o2> opens, <P> ms, 1 <o1> opens, <Q> ms (<o2/o1> times the opens);
//   arguments: tasks(by:) of 99900 ids under every process (<n>) <R> ms, under one <S> ms (<R/S>
//   times); merge: 400 fields of 150-value arguments sharing one key (<t> tokens) <U> us, distinct
//   keys (<t> tokens) <V> us (<u> times per token)
// N: parse and validate the query text; M: execute the validated request into a JSON tree; W:
// write the same 1000 objects straight from their structs with the project's JSON writer; A and
// B: parse, validate and plan (group the root fields) a document of that many aliased fields,
// whose time per field should not grow with the document. C and D: parse and validate, to its
// refusal, a document of that many anonymous operations each spreading one fragment that uses an
// undefined variable that many times; E and G: parse, validate and execute a document of ten root
// fields (one process each) spreading one fragment that spreads that many fragments of one
// aliased field. The time per token of the larger of each pair over the smaller should not grow
// with the document. Aliases: the system graph's process list over a /proc of that many fixture
// processes, each command line asked by two aliases against one, with the opens of the command-line
// files counted (inotify): a second alias should open nothing more (1.00). Arguments: the system
// graph's threads of every process of the host filtered by one list of that many ids (none of a
// thread), against the same document's list under one process (this one): the list should be read
// once, not once per process, so that what is left is the other processes' thread listings. Merge:
// parse and validate a document of that many fields with equal arguments and one response key
// (every pair compared for merging), against the same fields under distinct keys: each field's
// arguments should be printed once, not once per pair. Each figure is the median of many runs on
// one thread (the system graph's after as many untimed runs).

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/writer.hpp"
#include "common/sync/runtime.hpp"
#include "daemon/core/sys_graph/sys_graph.hpp"
#include "graphql/executor.hpp"
#include "graphql/lexer.hpp"
#include "graphql/parser.hpp"
#include "graphql/schema.hpp"
#include "graphql/validation.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using graphql::Json;
using graphql::ResolveContext;
using graphql::Resolved;

constexpr int kRows = 1000;
constexpr int kRuns = 60;
// Documents of aliased fields planned, the larger within the parser's token bound (three tokens a
// field), and the runs of each.
constexpr int kSmallPlan = 3000;
constexpr int kLargePlan = 30000;
constexpr int kPlanRuns = 15;
// Documents whose cost grew faster than their text: operations x usages of an undefined variable,
// and fragments spread by one fragment, each pair ten times apart.
constexpr int kSmallOperations = 100;
constexpr int kSmallUsages = 1000;
constexpr int kLargeOperations = 1000;
constexpr int kLargeUsages = 10000;
constexpr int kSmallFanOut = 800;
constexpr int kLargeFanOut = 8000;
// The system graph's costs: fixture processes whose command line two aliases ask for, the ids of
// one thread filter (within the parser's token bound), and fields of equal arguments sharing a
// response key, within the validation's step bound.
constexpr int kAliasProcesses = 1000;
constexpr int kGraphRuns = 5;
constexpr int kFilterIds = 99900;
// The filter's first id: above the largest process id the kernel gives (2^22), so no thread is
// kept and the figure is the filter's own cost, not that of the threads it would open.
constexpr int kFirstFilterId = 4194305;
constexpr int kMergeFields = 400;
constexpr int kMergeValues = 150;

struct Row {
  std::int64_t id;
  std::string name;
  std::string state;
  std::uint64_t rss;
  std::uint64_t vsize;
  double cpu;
  bool kernel;
  std::int64_t ppid;
  std::int64_t threads;
  std::string cmdline;
};

std::vector<Row> make_rows() {
  std::vector<Row> rows;
  for (int i = 0; i < kRows; ++i) {
    rows.push_back({i, "worker-" + std::to_string(i), "S", 4096ull * (i + 1), 1ull << 32, 0.5 * i,
                    i % 7 == 0, i / 3, 1 + i % 16, "/usr/bin/worker --id " + std::to_string(i)});
  }
  return rows;
}

graphql::Schema make_schema(const std::vector<Row>& rows) {
  auto built = graphql::read_schema(R"(
    type Query { processes(limit: Int = 100, pids: [Int!]): [Process!]! count(pids: [Int!]): Int }
    type Process {
      pid: Int! name: String! state: String! rss: Int! vsize: Int! cpu: Float!
      kernel: Boolean! ppid: Int! threads: Int! cmdline: String!
    }
  )");
  if (!built) {
    std::cerr << built.error() << "\n";
    std::exit(1);
  }
  graphql::Schema schema = std::move(*built);
  auto& process = *schema.mutable_type("Process");
  auto bind = [&](const char* name, auto get) {
    for (auto& f : process.fields) {
      if (f.name == name) {
        f.resolve_sync = [get](const ResolveContext& c) {
          return Resolved::leaf(get(c.parent_as<Row>()));
        };
      }
    }
  };
  bind("pid", [](const Row& r) { return r.id; });
  bind("name", [](const Row& r) { return r.name; });
  bind("state", [](const Row& r) { return r.state; });
  bind("rss", [](const Row& r) { return r.rss; });
  bind("vsize", [](const Row& r) { return r.vsize; });
  bind("cpu", [](const Row& r) { return r.cpu; });
  bind("kernel", [](const Row& r) { return r.kernel; });
  bind("ppid", [](const Row& r) { return r.ppid; });
  bind("threads", [](const Row& r) { return r.threads; });
  bind("cmdline", [](const Row& r) { return r.cmdline; });
  auto& query = *schema.mutable_type("Query");
  query.fields[0].resolve_sync = [&rows](const ResolveContext& c) {
    const auto limit = static_cast<std::size_t>(c.args.at("limit").get<std::int64_t>());
    std::vector<Resolved> out;
    out.reserve(std::min(limit, rows.size()));
    for (std::size_t i = 0; i < rows.size() && i < limit; ++i) {
      out.push_back(
          Resolved::object(std::shared_ptr<const void>(std::shared_ptr<const void>(), &rows[i])));
    }
    return Resolved::list(std::move(out));
  };
  if (!schema.finish()) std::exit(1);
  return schema;
}

// About 2 KiB: an operation with a variable, a fragment, aliases and directives.
std::string make_query() {
  std::string q =
      "# Process table of the host, as a dashboard asks for it.\n"
      "query ProcessTable($limit: Int = 1000, $withCommand: Boolean = true) {\n"
      "  processes(limit: $limit) {\n"
      "    ...ProcessIdentity\n"
      "    ...ProcessUsage\n"
      "    commandLineOfTheProcess: cmdline @include(if: $withCommand)\n"
      "  }\n"
      "}\n"
      "fragment ProcessIdentity on Process {\n"
      "  processIdentifier: pid\n"
      "  parentProcessIdentifier: ppid\n"
      "  shortNameOfTheProcess: name\n"
      "  schedulerStateOfTheProcess: state\n"
      "  runsInsideTheKernel: kernel\n"
      "}\n"
      "fragment ProcessUsage on Process {\n"
      "  residentSetSizeInBytes: rss\n"
      "  virtualMemorySizeInBytes: vsize\n"
      "  cpuUsageAsAPercentage: cpu\n"
      "  numberOfThreadsRunning: threads\n"
      "}\n";
  // The rest is commentary, as generated clients leave in their documents.
  while (q.size() < 2048) {
    q += "# ............................................................................\n";
  }
  return q.substr(0, 2048);
}

// A query of `fields` aliased fields, one line: as generated documents come.
std::string aliased_fields(int fields) {
  std::string q = "{";
  for (int i = 0; i < fields; ++i) q += " f" + std::to_string(i) + ": __typename";
  return q + " }";
}

// `operations` anonymous operations, each spreading one fragment that uses `$a`, which none
// defines, `usages` times: refused with an error for each operation and one per use, as many as
// are kept.
std::string undefined_usages(int operations, int usages) {
  std::string q;
  for (int i = 0; i < operations; ++i) q += "{ ...X } ";
  q += "\nfragment X on Query { processes(pids: [";
  for (int i = 0; i < usages; ++i) q += " $a";
  return q + " ]) { pid } }\n";
}

// Ten root fields of one process each, spreading one fragment that spreads `fragments` fragments
// of one aliased field.
std::string fan_out(int fragments) {
  std::string q = "{";
  for (int i = 0; i < 10; ++i) q += " a" + std::to_string(i) + ": processes(limit: 1) { ...A }";
  q += " }\nfragment A on Process {";
  for (int i = 0; i < fragments; ++i) q += " ...B" + std::to_string(i);
  q += " }\n";
  for (int i = 0; i < fragments; ++i) {
    q += "fragment B" + std::to_string(i) + " on Process { b" + std::to_string(i) + ": pid }\n";
  }
  return q;
}

// `fields` fields of equal arguments (`values` integers), under one response key or distinct ones.
std::string merged_fields(int fields, int values, bool shared) {
  std::string list = "[";
  for (int i = 0; i < values; ++i) list += " " + std::to_string(i);
  list += " ]";
  std::string q = "{";
  for (int i = 0; i < fields; ++i) {
    q += " x" + (shared ? std::string() : std::to_string(i)) + ": count(pids: " + list + ")";
  }
  return q + " }";
}

// A /proc of `processes` fixture processes (a stat line and a command line each), removed when
// it goes, with the opens of its files counted.
class FixtureProc {
 public:
  explicit FixtureProc(int processes) {
    std::string dir = (std::filesystem::temp_directory_path() / "zelk-bench-procXXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    root_ = dir;
    watch_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch_ < 0) std::abort();
    for (int pid = 100; pid < 100 + processes; ++pid) {
      const auto d = root_ / std::to_string(pid);
      std::filesystem::create_directory(d);
      std::ofstream(d / "stat") << pid
                                << " (p) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 "
                                   "22 23 24 25 26 27 28 29 30 31 32 33 34\n";
      std::ofstream(d / "cmdline") << "/usr/bin/worker" << '\0' << "--id" << '\0' << pid << '\0';
      // Closes too, so that two opens of one file in a row are not merged into one event.
      if (::inotify_add_watch(watch_, d.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) std::abort();
    }
  }
  ~FixtureProc() {
    ::close(watch_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  FixtureProc(const FixtureProc&) = delete;
  FixtureProc& operator=(const FixtureProc&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // Opens of files named `name` since the last count.
  std::size_t opens(std::string_view name) {
    std::size_t n = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = ::read(watch_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len != 0 && (event->mask & IN_OPEN) != 0 && name == event->name) ++n;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return n;
  }

 private:
  std::filesystem::path root_;
  int watch_ = -1;
};

std::size_t tokens_of(std::string_view text) {
  graphql::Lexer lexer(text, std::numeric_limits<std::size_t>::max());
  for (std::size_t n = 0;; ++n) {
    auto token = lexer.next();
    if (!token) std::abort();
    if (token->kind == graphql::TokenKind::End) return n;
  }
}

template <typename F>
double median_us(F&& f, int runs = kRuns) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const auto rows = make_rows();
  const graphql::Schema schema = make_schema(rows);
  const std::string query = make_query();

  const double parse_us = median_us([&] {
    auto doc = graphql::parse(query, schema.options().parse);
    if (!doc || !graphql::validate(schema, *doc).empty()) std::abort();
  });

  common::sync::Runtime runtime(common::sync::RuntimeOptions{.worker_threads = 1});
  std::vector<double> exec_times;
  std::size_t objects = 0;
  std::size_t fields = 0;
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < kRuns; ++i) {
      graphql::Request request;
      request.query = query;
      auto prepared = graphql::internal::prepare(schema, std::move(request));
      if (!prepared) std::abort();
      const auto t0 = Clock::now();
      graphql::Response r = co_await graphql::internal::run(schema, std::move(*prepared));
      exec_times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!r.ok()) std::abort();
      const Json& list = r.data["processes"];
      objects = list.size();
      fields = list.empty() ? 0 : list[0].size();
    }
  }());
  std::sort(exec_times.begin(), exec_times.end());
  const double exec_us = exec_times[exec_times.size() / 2];

  std::size_t written = 0;
  const double writer_us = median_us([&] {
    common::json::Writer w;
    w.begin_object().key("data").begin_object().key("processes").begin_array();
    for (const Row& r : rows) {
      w.begin_object()
          .field("commandLineOfTheProcess", r.cmdline)
          .field("cpuUsageAsAPercentage", r.cpu)
          .field("numberOfThreadsRunning", r.threads)
          .field("parentProcessIdentifier", r.ppid)
          .field("processIdentifier", r.id)
          .field("residentSetSizeInBytes", r.rss)
          .field("runsInsideTheKernel", r.kernel)
          .field("schedulerStateOfTheProcess", r.state)
          .field("shortNameOfTheProcess", r.name)
          .field("virtualMemorySizeInBytes", r.vsize)
          .end_object();
    }
    w.end_array().end_object().end_object();
    written = w.str().size();
  });

  // Parse, validate and plan, as a request is before anything of it runs.
  auto plan_us = [&](int fields) {
    const std::string text = aliased_fields(fields);
    return median_us(
        [&] {
          graphql::Request request;
          request.query = text;
          auto prepared = graphql::internal::prepare(schema, std::move(request));
          if (!prepared) std::abort();
          graphql::internal::Executor exec(schema, *prepared);
          const auto& grouped =
              exec.collect_root(*schema.query_type(), (*prepared)->operation->selection_set);
          if (grouped.groups.size() != static_cast<std::size_t>(fields)) std::abort();
        },
        kPlanRuns);
  };
  const double small_plan_us = plan_us(kSmallPlan);
  const double large_plan_us = plan_us(kLargePlan);
  const double small_ns = 1000 * small_plan_us / kSmallPlan;
  const double large_ns = 1000 * large_plan_us / kLargePlan;

  // A document parsed and validated, and whether it is refused as it should be (a refused one's
  // answer is ready once validation ends).
  auto prepare_us = [&](const std::string& text, bool refused) {
    return median_us(
        [&] {
          graphql::Request request;
          request.query = text;
          auto prepared = graphql::internal::prepare(schema, std::move(request));
          if (prepared.has_value() == refused || (refused && prepared.error().errors.empty()))
            std::abort();
        },
        kPlanRuns);
  };
  // Two documents prepared alike, and the time per token of the first against the second's.
  struct PerToken {
    std::size_t tokens[2];
    double us[2];
    double ratio;
  };
  auto per_token = [&](const std::string& first, const std::string& second, bool refused) {
    PerToken p{{tokens_of(first), tokens_of(second)},
               {prepare_us(first, refused), prepare_us(second, refused)},
               0};
    p.ratio =
        (p.us[0] / static_cast<double>(p.tokens[0])) / (p.us[1] / static_cast<double>(p.tokens[1]));
    return p;
  };
  const std::string small_refused = undefined_usages(kSmallOperations, kSmallUsages);
  const std::string large_refused = undefined_usages(kLargeOperations, kLargeUsages);
  const PerToken refuse = per_token(large_refused, small_refused, true);

  // A fan-out answered whole: parsed, validated and executed.
  auto answer_us = [&](const std::string& text, int fragments) {
    std::vector<double> times;
    runtime.block_on([&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kPlanRuns; ++i) {
        const auto t0 = Clock::now();
        graphql::Request request;
        request.query = text;
        auto prepared = graphql::internal::prepare(schema, std::move(request));
        if (!prepared) std::abort();
        graphql::Response r = co_await graphql::internal::run(schema, std::move(*prepared));
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (!r.ok() || r.data.size() != 10 ||
            r.data["a0"][0].size() != static_cast<std::size_t>(fragments)) {
          std::abort();
        }
      }
    }());
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  const std::string small_fan_out = fan_out(kSmallFanOut);
  const std::string large_fan_out = fan_out(kLargeFanOut);
  const std::size_t small_fan_out_tokens = tokens_of(small_fan_out);
  const std::size_t large_fan_out_tokens = tokens_of(large_fan_out);
  const double small_fan_out_us = answer_us(small_fan_out, kSmallFanOut);
  const double large_fan_out_us = answer_us(large_fan_out, kLargeFanOut);
  const double fan_out_ratio = (large_fan_out_us / static_cast<double>(large_fan_out_tokens)) /
                               (small_fan_out_us / static_cast<double>(small_fan_out_tokens));

  // A system-graph query run to its answer; aborts on an error. The runs are timed after as many
  // untimed ones: a large document is read on a blocking-pool thread, and a thread's first such
  // documents pay for the pages its allocator's arena grows into (three times the time of a
  // document it has held before), which is no cost of the query.
  auto graph_ms = [&](const zelkd::core::sys_graph::SysGraph& graph, const std::string& text,
                      std::size_t* listed) {
    for (int i = 0; i < kGraphRuns; ++i) {
      if (!runtime.block_on(graph.execute(text))) std::abort();
    }
    std::vector<double> times;
    for (int i = 0; i < kGraphRuns; ++i) {
      const auto t0 = Clock::now();
      auto r = runtime.block_on(graph.execute(text));
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!r || (*r)["data"].is_null()) {
        std::cerr << "graphql bench: the system-graph query failed\n";
        std::abort();
      }
      if (listed) *listed = (*r)["data"].begin()->size();
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };

  // Two aliases of a batched field against one, by opens of the files read and by time.
  double two_aliases_ms = 0;
  double one_alias_ms = 0;
  std::size_t two_aliases_opens = 0;
  std::size_t one_alias_opens = 0;
  {
    FixtureProc proc(kAliasProcesses);
    zelkd::core::sys_graph::SysGraphPaths paths;
    paths.proc = proc.root();
    const zelkd::core::sys_graph::SysGraph graph(paths);
    // The opens of one run each, counted before the event queue could fill; then the times.
    const std::string two = "{ procs { pid a: cmdline b: cmdline } }";
    const std::string one = "{ procs { pid a: cmdline } }";
    std::size_t listed = 0;
    proc.opens("cmdline");
    runtime.block_on(graph.execute(two));
    two_aliases_opens = proc.opens("cmdline");
    runtime.block_on(graph.execute(one));
    one_alias_opens = proc.opens("cmdline");
    two_aliases_ms = graph_ms(graph, two, &listed);
    proc.opens("cmdline");
    one_alias_ms = graph_ms(graph, one, nullptr);
    proc.opens("cmdline");
    if (listed != static_cast<std::size_t>(kAliasProcesses) || one_alias_opens == 0) std::abort();
  }

  // One large thread filter under every process of the host against the same under one.
  std::string ids = "[";
  for (int i = 0; i < kFilterIds; ++i) ids += (i ? "," : "") + std::to_string(kFirstFilterId + i);
  ids += "]";
  const zelkd::core::sys_graph::SysGraph host_graph;
  std::size_t host_processes = 0;
  const double every_process_ms =
      graph_ms(host_graph, "{ procs { tasks(by: {tids: " + ids + "}) { tid } } }", &host_processes);
  const double one_process_ms = graph_ms(host_graph,
                                         "{ proc(pid: " + std::to_string(::getpid()) +
                                             ") { tasks(by: {tids: " + ids + "}) { tid } } }",
                                         nullptr);

  // Fields sharing one response key against distinct keys: parsed and validated.
  const std::string shared_keys = merged_fields(kMergeFields, kMergeValues, true);
  const std::string distinct_keys = merged_fields(kMergeFields, kMergeValues, false);
  const PerToken merge = per_token(shared_keys, distinct_keys, false);

  std::cerr << "query " << query.size() << " bytes; answer " << objects << " objects of " << fields
            << " fields; writer output " << written << " bytes; medians of " << kRuns << " runs\n";
  std::printf(
      "graphql: parse+validate %.0f us, execute %.0f us for a 2 KiB query returning %zu objects "
      "of %zu fields; json writer %.0f us; plan %d aliased fields %.0f us (%.0f ns per field), "
      "%d %.0f us (%.0f ns per field, %.2f times); refuse %d operations x %d usages (%zu tokens) "
      "%.0f us, %d x %d (%zu tokens) %.0f us (%.2f times per token); answer fan-out of %d "
      "fragments (%zu tokens) %.0f us, %d (%zu tokens) %.0f us (%.2f times per token); aliases: 2 "
      "of cmdline on %d processes %zu opens, %.1f ms, 1 %zu opens, %.1f ms (%.2f times the opens); "
      "arguments: tasks(by:) of %d ids under every process (%zu) %.1f ms, under one %.1f ms (%.2f "
      "times); merge: %d fields of %d-value arguments sharing one key (%zu tokens) %.0f us, "
      "distinct keys (%zu tokens) %.0f us (%.2f times per token)\n",
      parse_us, exec_us, objects, fields, writer_us, kSmallPlan, small_plan_us, small_ns,
      kLargePlan, large_plan_us, large_ns, large_ns / small_ns, kSmallOperations, kSmallUsages,
      refuse.tokens[1], refuse.us[1], kLargeOperations, kLargeUsages, refuse.tokens[0],
      refuse.us[0], refuse.ratio, kSmallFanOut, small_fan_out_tokens, small_fan_out_us,
      kLargeFanOut, large_fan_out_tokens, large_fan_out_us, fan_out_ratio, kAliasProcesses,
      two_aliases_opens, two_aliases_ms, one_alias_opens, one_alias_ms,
      static_cast<double>(two_aliases_opens) / static_cast<double>(one_alias_opens), kFilterIds,
      host_processes, every_process_ms, one_process_ms, every_process_ms / one_process_ms,
      kMergeFields, kMergeValues, merge.tokens[0], merge.us[0], merge.tokens[1], merge.us[1],
      merge.ratio);
  return 0;
}
