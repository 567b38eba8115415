// Parsing one object of 1,000,000 keys (about 20 MB, as a container with a million labels would
// answer) beside one of 100,000 keys. An object that builds in linear time costs the same per key
// at both sizes, so the ratio of the per-key times stays near 1. Summary line:
//   json: 1000000 keys <ms>; 100000 keys <ms>; time per key ratio <R>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "bench/support/summary.hpp"
#include "common/json/reader.hpp"

namespace {

std::string object_of(std::size_t keys) {
  std::string text = "{";
  for (std::size_t i = 0; i < keys; ++i) {
    if (i) text += ',';
    text += "\"com.example.label." + std::to_string(i) + "\":\"value " + std::to_string(i) + "\"";
  }
  return text + "}";
}

void BM_ParseObject(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  const std::string text = object_of(keys);
  for (auto _ : state) {
    auto v = common::json::parse(text);
    if (!v || v->size() != keys) {
      state.SkipWithError("the object did not parse whole");
      return;
    }
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseObject)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3);
// The same case at a tenth of the keys, under a name of its own: the summary takes each name's
// first figures only.
BENCHMARK(BM_ParseObject)
    ->Name("BM_ParseSmallObject")
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  const auto figures = zelk_bench::run_benchmarks(argc, argv);
  auto ms = [&](const char* name) {
    const auto it = figures.find(name);
    return it == figures.end() ? NAN : it->second.ns_per_item / 1e6;
  };
  const double large = ms("BM_ParseObject");
  const double small = ms("BM_ParseSmallObject");
  std::printf("json: 1000000 keys %.1f ms; 100000 keys %.1f ms; time per key ratio %.2f\n", large,
              small, (large / 1'000'000) / (small / 100'000));
  return 0;
}
