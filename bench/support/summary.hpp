#pragma once
// A benchmark executable prints exactly one summary line on standard output; Google Benchmark's
// own table goes to standard error. `run_benchmarks` runs what is registered (command-line flags
// still apply) and answers each case's figures by its function name (the first instance, for a
// case registered with several arguments).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace zelk_bench {

struct Figures {
  double ns_per_item = NAN;  // real time per processed item (per iteration if none was set)
  double items_per_second = NAN;
};

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Without colours: the table goes to standard error, often into a log or the same pipe as the
  // summary line, where escape sequences would only be noise in front of that line.
  CollectingReporter() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const std::string name = run.run_name.function_name;
      if (figures.contains(name)) continue;
      Figures f;
      const double seconds = run.real_accumulated_time;
      double items = static_cast<double>(run.iterations);
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
        f.items_per_second = it->second.value;
        items = f.items_per_second * seconds;
      } else {
        f.items_per_second = items / seconds;
      }
      f.ns_per_item = seconds * 1e9 / items;
      figures.emplace(name, f);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  std::map<std::string, Figures> figures;
};

inline std::map<std::string, Figures> run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  CollectingReporter reporter;
  reporter.SetOutputStream(&std::cerr);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return std::move(reporter.figures);
}

// A figure for the summary line: rounded, or "n/a" when its case did not run.
inline std::string figure(const std::map<std::string, Figures>& figures, const std::string& name,
                          double Figures::* field) {
  auto it = figures.find(name);
  if (it == figures.end() || std::isnan(it->second.*field)) return "n/a";
  const double value = it->second.*field;
  char text[64];
  std::snprintf(text, sizeof text, value < 100 ? "%.1f" : "%.0f", value);
  return text;
}

}  // namespace zelk_bench
