// Decoding a typical event record (pid, tgid, timestamp, comm[16], a 256-byte path, four counters)
// into its path -> value list, beside a plain memcpy of the same records. Both report records per
// second on one core; their ratio is the cost of decoding. Summary line:
//   decode: <N> rec/s for a 320-byte record; memcpy <M> rec/s

#include <benchmark/benchmark.h>
#include <bpf/btf.h>

#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "bench/support/summary.hpp"
#include "common/objects/schema/sym_tab.hpp"

namespace {

using common::objects::schema::DataFrame;
using common::objects::schema::SymTab;

// Builds type information for this struct by hand, makes a symbol table from it and times how fast
// the table flattens records into values. The struct and the BTF must describe the same layout,
// since the decoder sees raw bytes and the BTF alone. A second benchmark copies the same records
// with memcpy, and main prints both rates, looked up by benchmark name.
struct Event {
  std::uint32_t pid;
  std::uint32_t tgid;
  std::uint64_t ts;
  char comm[16];
  char path[256];
  std::uint64_t counters[4];
};

// The fields fill it without padding: 4 + 4 + 8 + 16 + 256 + 32 = 320.
static_assert(sizeof(Event) == 320, "the summary line names a 320-byte record");

constexpr std::size_t kRecords = 1024;

// libbpf's writer returns a type id, or a negative error. Stopping here keeps an error from being
// used as the id of a member type.
int must(int id) {
  if (id < 0) throw std::runtime_error("BTF writer refused a type");
  return id;
}

// The BTF a package's compiler would emit for Event.
std::unique_ptr<struct btf, void (*)(struct btf*)> event_btf(std::uint32_t* event_id) {
  std::unique_ptr<struct btf, void (*)(struct btf*)> b(btf__new_empty(), btf__free);
  struct btf* btf = b.get();
  const int u32 = must(btf__add_int(btf, "unsigned int", 4, 0));
  const int u64 = must(btf__add_int(btf, "long long unsigned int", 8, 0));
  const int s32 = must(btf__add_int(btf, "int", 4, BTF_INT_SIGNED));
  const int chr = must(btf__add_int(btf, "char", 1, BTF_INT_SIGNED));
  // Two typedefs deep, so decoding pid has to follow pid_t to __kernel_pid_t to int.
  const int pid_t_id =
      must(btf__add_typedef(btf, "pid_t", must(btf__add_typedef(btf, "__kernel_pid_t", s32))));
  const int u64_t = must(btf__add_typedef(btf, "__u64", u64));
  // The arguments are the index type, the element type and the number of elements.
  const int comm = must(btf__add_array(btf, u32, chr, 16));
  const int path = must(btf__add_array(btf, u32, chr, 256));
  const int counters = must(btf__add_array(btf, u32, u64_t, 4));
  *event_id = static_cast<std::uint32_t>(must(btf__add_struct(btf, "event", sizeof(Event))));
  // BTF wants offsets in bits: path starts at byte 32, so at bit 256. The last 0 marks an ordinary
  // member, not a bit-field. Fields join the type added last, so the member types had to be added
  // before the struct.
  btf__add_field(btf, "pid", pid_t_id, offsetof(Event, pid) * 8, 0);
  btf__add_field(btf, "tgid", pid_t_id, offsetof(Event, tgid) * 8, 0);
  btf__add_field(btf, "ts", u64_t, offsetof(Event, ts) * 8, 0);
  btf__add_field(btf, "comm", comm, offsetof(Event, comm) * 8, 0);
  btf__add_field(btf, "path", path, offsetof(Event, path) * 8, 0);
  btf__add_field(btf, "counters", counters, offsetof(Event, counters) * 8, 0);
  return b;
}

std::vector<Event> records() {
  std::vector<Event> out(kRecords);
  // A fixed seed gives the same records on every run.
  std::mt19937_64 rng(7);
  for (auto& e : out) {
    e.pid = static_cast<std::uint32_t>(rng());
    e.tgid = e.pid;
    e.ts = rng();
    std::memset(e.comm, 0, sizeof e.comm);
    std::memcpy(e.comm, "zelkd", 5);
    std::memset(e.path, 0, sizeof e.path);
    // Copies the 35 characters of the path; the remaining 221 bytes stay zero and end the string.
    std::memcpy(e.path, "/usr/lib/x86_64-linux-gnu/libc.so.6", 35);
    for (auto& c : e.counters) c = rng();
  }
  return out;
}

void BM_DecodeEvent(benchmark::State& state) {
  std::uint32_t event_id = 0;
  auto btf = event_btf(&event_id);
  // The table is built once, outside the timed loop, so the figure covers decoding alone.
  const SymTab tab = SymTab::from_btf_type_id(btf.get(), event_id);
  const auto recs = records();
  std::size_t i = 0;
  std::size_t fields = 0;
  for (auto _ : state) {
    DataFrame frame(&recs[i], sizeof(Event));
    auto decoded = tab.flatten_to_index_map(frame);
    if (!decoded) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError("decode failed");
      break;
    }
    fields = decoded->size();
    benchmark::DoNotOptimize(decoded);
    // Cycles through 1024 records, 320 KiB in all, instead of decoding a single one over and over.
    i = (i + 1) % kRecords;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["fields"] = static_cast<double>(fields);
}
BENCHMARK(BM_DecodeEvent);

void BM_MemcpyEvent(benchmark::State& state) {
  const auto recs = records();
  Event out;
  std::size_t i = 0;
  for (auto _ : state) {
    std::memcpy(&out, &recs[i], sizeof(Event));
    // Together with the clobber below, this keeps the compiler from dropping a copy whose result
    // is never read.
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    i = (i + 1) % kRecords;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MemcpyEvent);

}  // namespace

int main(int argc, char** argv) {
  // The names looked up below must match the registered benchmark functions.
  const auto figures = zelk_bench::run_benchmarks(argc, argv);
  using zelk_bench::figure;
  using zelk_bench::Figures;
  std::cout << "decode: " << figure(figures, "BM_DecodeEvent", &Figures::items_per_second)
            << " rec/s for a " << sizeof(Event) << "-byte record; memcpy "
            << figure(figures, "BM_MemcpyEvent", &Figures::items_per_second) << " rec/s\n";
  return 0;
}
