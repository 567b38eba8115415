// Container statistics samples: records captured from a real Engine (API 1.41 on a cgroup v1 host:
// a busy container with memory, CPU and pids limits, a paused one and an exited one), hand-written
// records for what that Engine does not send, and answers that do not decode.

#include "daemon/core/sys_graph/objects/docker/stats/stats.hpp"

#include <gtest/gtest.h>

#include "daemon/core/sys_graph/objects/docker/record/test_schema.hpp"

namespace zelkd::core::sys_graph::objects::docker {
namespace {

using testing::record;
using testing::sorted;

// GET /containers/busy/stats?stream=false: two samples a second apart, so `precpu_stats` is a real
// reading. The container spins under a half-CPU quota with 16 MiB in /dev/shm and three sleepers.
constexpr std::string_view kBusy =
    R"({"read":"2026-12-14T04:27:28.622741382Z","preread":"2026-12-14T04:27:27.607421384Z",)"
    R"("pids_stats":{"current":4,"limit":64},"blkio_stats":{"io_service_bytes_recursive":[],)"
    R"("io_serviced_recursive":[],"io_queue_recursive":[],"io_service_time_recursive":[],)"
    R"("io_wait_time_recursive":[],"io_merged_recursive":[],"io_time_recursive":[],)"
    R"("sectors_recursive":[]},"num_procs":0,"storage_stats":{},"cpu_stats":{"cpu_usage":)"
    R"({"total_usage":15902716757,"percpu_usage":[2370364196,1941540061,1995498879,1777466436,)"
    R"(1432272068,2081662793,2023053077,2280859247],"usage_in_kernelmode":180000000,)"
    R"("usage_in_usermode":15720000000},"system_cpu_usage":87949310000000,"online_cpus":8,)"
    R"("throttling_data":{"periods":319,"throttled_periods":307,"throttled_time":11928422173}},)"
    R"("precpu_stats":{"cpu_usage":{"total_usage":15392519232,"percpu_usage":[2370364196,)"
    R"(1941540061,1955352884,1733879492,1316650054,2081662793,2023053077,1970016675],)"
    R"("usage_in_kernelmode":170000000,"usage_in_usermode":15210000000},)"
    R"("system_cpu_usage":87941270000000,"online_cpus":8,"throttling_data":{"periods":309,)"
    R"("throttled_periods":297,"throttled_time":11526007630}},"memory_stats":{"usage":17551360,)"
    R"("max_usage":19451904,"stats":{"active_anon":24576,"active_file":0,"cache":16777216,)"
    R"("dirty":0,"hierarchical_memory_limit":67108864,"hierarchical_memsw_limit":134217728,)"
    R"("inactive_anon":16977920,"inactive_file":0,"mapped_file":0,"pgfault":1667,)"
    R"("pgmajfault":0,"pgpgin":5327,"pgpgout":1176,"rss":225280,"rss_huge":0,)"
    R"("total_active_anon":24576,"total_active_file":0,"total_cache":16777216,"total_dirty":0,)"
    R"("total_inactive_anon":16977920,"total_inactive_file":0,"total_mapped_file":0,)"
    R"("total_pgfault":1667,"total_pgmajfault":0,"total_pgpgin":5327,"total_pgpgout":1176,)"
    R"("total_rss":225280,"total_rss_huge":0,"total_unevictable":0,"total_writeback":0,)"
    R"("unevictable":0,"writeback":0},"limit":67108864},"name":"/busy",)"
    R"("id":"6c494bb9ca47ff60856cc8692b69e8e8060888ce4ce6513ef5dbc737256c31ec"})";

// GET /containers/paused/stats?stream=false&one-shot=true of a paused container without a pids
// limit: the Engine leaves out `limit`, and a one-shot sample defaults `preread` and
// `precpu_stats`.
constexpr std::string_view kStatsPaused =
    R"({"read":"2026-12-14T04:27:29.630137116Z","preread":"0001-01-01T00:00:00Z",)"
    R"("pids_stats":{"current":1},"num_procs":0,"storage_stats":{},"cpu_stats":{"cpu_usage":)"
    R"({"total_usage":209589954,"percpu_usage":[13256033,282850,34903950,0,41209569,2296563,)"
    R"(113078143,4562846],"usage_in_kernelmode":90000000,"usage_in_usermode":110000000},)"
    R"("system_cpu_usage":87957330000000,"online_cpus":8,"throttling_data":{"periods":0,)"
    R"("throttled_periods":0,"throttled_time":0}},"precpu_stats":{"cpu_usage":{"total_usage":0,)"
    R"("usage_in_kernelmode":0,"usage_in_usermode":0},"throttling_data":{"periods":0,)"
    R"("throttled_periods":0,"throttled_time":0}},"memory_stats":{},"name":"/paused",)"
    R"("id":"6baf763ba16f3169fa734c60cac2e99d4d193507bdff1de8490135837636daf2"})";

// GET /containers/exited/stats?stream=false&one-shot=true of a container that has exited.
constexpr std::string_view kStatsExited =
    R"({"read":"0001-01-01T00:00:00Z","preread":"0001-01-01T00:00:00Z","pids_stats":{},)"
    R"("blkio_stats":{"io_service_bytes_recursive":null,"io_serviced_recursive":null,)"
    R"("io_queue_recursive":null,"io_service_time_recursive":null,"io_wait_time_recursive":null,)"
    R"("io_merged_recursive":null,"io_time_recursive":null,"sectors_recursive":null},)"
    R"("num_procs":0,"storage_stats":{},"cpu_stats":{"cpu_usage":{"total_usage":0,)"
    R"("usage_in_kernelmode":0,"usage_in_usermode":0},"throttling_data":{"periods":0,)"
    R"("throttled_periods":0,"throttled_time":0}},"precpu_stats":{"cpu_usage":{"total_usage":0,)"
    R"("usage_in_kernelmode":0,"usage_in_usermode":0},"throttling_data":{"periods":0,)"
    R"("throttled_periods":0,"throttled_time":0}},"memory_stats":{},"name":"/exited",)"
    R"("id":"9cc923b734f561c9dab4d169cfefbb7d0d1e59d4b6ed75dc7811581717176483"})";

// This selection follows a field name directly, so it carries its own braces. It serves both
// `cpu_stats` and `precpu_stats`, which answer the same set of members. A member added to the CPU
// types belongs here, and then in the expected texts of the cases that use it, or their
// comparisons fail.
constexpr std::string_view kCpu =
    "{ cpu_usage { total_usage percpu_usage usage_in_kernelmode usage_in_usermode } "
    "system_cpu_usage online_cpus throttling_data { periods throttled_periods throttled_time } }";
// `stats` has no braces after it because it is answered as one JSON object whose keys come from
// the record, not from the schema. The other members are plain values, and one that the sample
// lacks answers null: the Windows case gets null for `usage` and `limit`, while the captured busy
// sample gets null for `commitbytes`.
constexpr std::string_view kMemory =
    "{ usage max_usage stats failcnt limit commitbytes commitpeakbytes privateworkingset }";
// One selection fits all eight block I/O lists, since their entries share a type. Each of the four
// members may be missing from an entry: `{}` answers four nulls and still takes its place in the
// list.
constexpr std::string_view kEntry = "{ major minor op value }";
// `interface_name` is not a member of the record's entries: it is the key under which the entry
// stands in the `networks` map. The map is answered as a list, so `{"eth1":{}}` gives one item
// whose `interface_name` is "eth1" and whose other members are null.
constexpr std::string_view kNetwork =
    "{ interface_name rx_bytes rx_packets rx_errors rx_dropped tx_bytes tx_packets tx_errors "
    "tx_dropped endpoint_id instance_id }";

// Every field of a sample, nested types included.
std::string all_fields() {
  // The text of the eight list selections, built first so that it can be set between the braces of
  // `blkio_stats` below.
  std::string blkio;
  for (const char* list :
       {"io_service_bytes_recursive", "io_serviced_recursive", "io_queue_recursive",
        "io_service_time_recursive", "io_wait_time_recursive", "io_merged_recursive",
        "io_time_recursive", "sectors_recursive"}) {
    // Each turn appends, for example, `io_time_recursive { major minor op value } `. The space at
    // the end keeps the next list's name apart from this closing brace.
    blkio += std::string(list) + " " + std::string(kEntry) + " ";
  }
  // `r` is the field under which the test query reaches the sample, and `stats_data` wraps the
  // expected value in the same name. The case with every member absent and the busy capture both
  // use this query, so a field left out here is checked by neither of them.
  return "{ r { name id read preread pids_stats { current limit } blkio_stats { " + blkio +
         "} num_procs cpu_stats " + std::string(kCpu) + " precpu_stats " + std::string(kCpu) +
         " storage_stats { read_count_normalized read_size_bytes write_count_normalized "
         "write_size_bytes } memory_stats " +
         std::string(kMemory) + " networks " + std::string(kNetwork) + " } }";
}

// The sample `json` (checked first, as the producers do) queried with `query`.
std::string stats_answer(std::string_view json, const std::string& query) {
  // The decoded record is held through a pointer, which both the check and the parent object made
  // from it use. The query therefore reads the same record that was checked, not a second parse of
  // the text.
  auto decoded = record(json);
  // A refused sample comes back as text, such as "decode: invalid type: ...", in place of an
  // answer. It cannot equal an expected `{"data":...}` text, so the caller's comparison fails and
  // prints the reason, and no query runs on a record that did not pass.
  if (auto ok = check_container_stats(*decoded); !ok) return "decode: " + ok.error();
  // The answer is put through `sorted` here and the expected text in `stats_data`, so a case may
  // write its members in another order than the query does. The busy case relies on this: it
  // expects `stats` as the last member of `memory_stats`, while `kMemory` asks for it third.
  return sorted(testing::run_query(register_container_stats, "ContainerStats",
                                   container_stats_of(decoded), query));
}

// Takes only the value of `r`, so `{"networks":[]}` becomes `{"data":{"r":{"networks":[]}}}`. The
// whole answer is compared with this text, so anything beside `data` in it, such as a list of
// errors, also fails the case.
std::string stats_data(const std::string& r) { return sorted(R"({"data":{"r":)" + r + "}}"); }

// Three captures show how absent, null and empty differ once answered. The busy sample is queried
// for every field; the paused and exited ones only for the members in which they differ from it.
// The expected values repeat what was sent: a zero time such as "0001-01-01T00:00:00Z" and the
// defaulted zeros of `precpu_stats` are passed on, not turned into null.
TEST(ContainerStatsTest, CapturedSamplesAnswerEveryMemberAsTheEngineSentIt) {
  const std::string busy = stats_answer(kBusy, all_fields());
  // Lists sent as `[]` must answer `[]`. The exited sample below sends null for the same lists and
  // must answer null, and the paused one has no `blkio_stats` at all, so there the whole object is
  // null.
  const std::string empty_blkio =
      R"("blkio_stats":{"io_service_bytes_recursive":[],"io_serviced_recursive":[],)"
      R"("io_queue_recursive":[],"io_service_time_recursive":[],"io_wait_time_recursive":[],)"
      R"("io_merged_recursive":[],"io_time_recursive":[],"sectors_recursive":[]})";
  // The capture has `"storage_stats":{}`: the object is present, so it answers as an object with
  // each member null. Null for the object itself would mean that the member was missing or sent as
  // null.
  const std::string null_storage =
      R"("storage_stats":{"read_count_normalized":null,"read_size_bytes":null,)"
      R"("write_count_normalized":null,"write_size_bytes":null})";
  // The two CPU readings differ, so a mix-up between `cpu_stats` and `precpu_stats` would show.
  // The totals are 15902716757 and 15392519232, which is 510197525 ns of CPU in the 1.015 s
  // between `preread` and `read`, about the half CPU of the quota. Both totals are above
  // 4294967295, so they would not survive 32 bits. The expected `stats` is taken from the captured
  // record itself instead of being written out again. `failcnt` and `networks` are null because
  // the capture does not have them.
  EXPECT_EQ(
      busy,
      stats_data(
          R"({"name":"/busy","id":"6c494bb9ca47ff60856cc8692b69e8e8060888ce4ce6513ef5dbc737256c31ec",)"
          R"("read":"2026-12-14T04:27:28.622741382Z","preread":"2026-12-14T04:27:27.607421384Z",)"
          R"("pids_stats":{"current":4,"limit":64},)" +
          empty_blkio + R"(,"num_procs":0,)" +
          R"("cpu_stats":{"cpu_usage":{"total_usage":15902716757,"percpu_usage":[2370364196,)"
          R"(1941540061,1995498879,1777466436,1432272068,2081662793,2023053077,2280859247],)"
          R"("usage_in_kernelmode":180000000,"usage_in_usermode":15720000000},)"
          R"("system_cpu_usage":87949310000000,"online_cpus":8,"throttling_data":{"periods":319,)"
          R"("throttled_periods":307,"throttled_time":11928422173}},)"
          R"("precpu_stats":{"cpu_usage":{"total_usage":15392519232,"percpu_usage":[2370364196,)"
          R"(1941540061,1955352884,1733879492,1316650054,2081662793,2023053077,1970016675],)"
          R"("usage_in_kernelmode":170000000,"usage_in_usermode":15210000000},)"
          R"("system_cpu_usage":87941270000000,"online_cpus":8,"throttling_data":{"periods":309,)"
          R"("throttled_periods":297,"throttled_time":11526007630}},)" +
          null_storage +
          R"(,"memory_stats":{"usage":17551360,"max_usage":19451904,"failcnt":null,)"
          R"("limit":67108864,"commitbytes":null,"commitpeakbytes":null,)"
          R"("privateworkingset":null,"stats":)" +
          sorted(std::string(record(kBusy)->at("memory_stats").at("stats").dump())) +
          R"(},"networks":null})"));

  // A paused container's one-shot sample: no pids limit, no block I/O, an empty memory record and
  // the Engine's defaulted previous reading, all as sent.
  EXPECT_EQ(
      stats_answer(kStatsPaused,
                   "{ r { preread pids_stats { current limit } blkio_stats { io_time_recursive "
                   "{ op } } memory_stats " +
                       std::string(kMemory) + " precpu_stats " + std::string(kCpu) + " } }"),
      stats_data(R"({"preread":"0001-01-01T00:00:00Z","pids_stats":{"current":1,"limit":null},)"
                 R"("blkio_stats":null,"memory_stats":{"usage":null,"max_usage":null,"stats":null,)"
                 R"("failcnt":null,"limit":null,"commitbytes":null,"commitpeakbytes":null,)"
                 R"("privateworkingset":null},"precpu_stats":{"cpu_usage":{"total_usage":0,)"
                 R"("percpu_usage":null,"usage_in_kernelmode":0,"usage_in_usermode":0},)"
                 R"("system_cpu_usage":null,"online_cpus":null,"throttling_data":{"periods":0,)"
                 R"("throttled_periods":0,"throttled_time":0}}})"));

  // An exited container: null lists under a present block I/O record, an empty PIDs record.
  EXPECT_EQ(
      stats_answer(kStatsExited,
                   "{ r { read pids_stats { current limit } blkio_stats { "
                   "io_service_bytes_recursive { op } sectors_recursive { value } } } }"),
      stats_data(R"({"read":"0001-01-01T00:00:00Z","pids_stats":{"current":null,"limit":null},)"
                 R"("blkio_stats":{"io_service_bytes_recursive":null,"sectors_recursive":null}})"));
}

// Small records, each for one or a few rules. A member that is absent or null answers null; a
// present but empty object answers with null members; an empty list or map stays empty; and zero
// and "" are values, never null, so a pids `limit` of 0 answers 0. Order is kept as sent: `eth1`
// comes before `eth0` because the record has it first, and a repeated block I/O entry is answered
// twice.
TEST(ContainerStatsTest, HandWrittenSamplesFollowTheNullAndIntegerRules) {
  // 2^64 - 1, the largest unsigned 64-bit value. It does not fit a signed 64-bit integer, and a
  // double would round it to 18446744073709551616, so it comes back digit for digit only if the
  // counters stay unsigned integers all the way. The 32-bit members use 4294967295, their own
  // largest value, and 2147483648 is the first number past a signed 32-bit integer.
  constexpr std::string_view kMax = "18446744073709551615";
  // A `std::string` copy, since the records below are joined with `+` from raw literals and this
  // number.
  const std::string max(kMax);
  // One row is one sample, one query and the answer expected. The texts are owned strings because
  // many rows are joined from pieces at run time; a view of such a temporary would dangle once the
  // array is built.
  const struct {
    const char* name;
    std::string record;
    std::string query;
    std::string expected;  // the value of `r`
  } cases[] = {
      {"every member absent", "{}", all_fields(),
       R"({"name":null,"id":null,"read":null,"preread":null,"pids_stats":null,)"
       R"("blkio_stats":null,"num_procs":null,"cpu_stats":null,"precpu_stats":null,)"
       R"("storage_stats":null,"memory_stats":null,"networks":null})"},
      {"members sent as null", R"({"name":null,"networks":null,"cpu_stats":null})",
       "{ r { name networks { interface_name } cpu_stats { online_cpus } } }",
       R"({"name":null,"networks":null,"cpu_stats":null})"},
      {"texts exactly as sent", R"({"name":"","read":"not a time","preread":"yesterday"})",
       "{ r { name read preread } }", R"({"name":"","read":"not a time","preread":"yesterday"})"},
      {"largest counters everywhere",
       R"({"num_procs":4294967295,"pids_stats":{"current":)" + max + R"(,"limit":0},)" +
           R"("cpu_stats":{"cpu_usage":{"total_usage":)" + max + R"(,"percpu_usage":[)" + max +
           R"(,0],"usage_in_kernelmode":0,"usage_in_usermode":)" + max +
           R"(},"system_cpu_usage":)" + max + R"(,"online_cpus":4294967295,)" +
           R"("throttling_data":{"periods":)" + max + R"(,"throttled_periods":2147483648,)" +
           R"("throttled_time":)" + max + R"(}},"storage_stats":{"read_count_normalized":)" + max +
           R"(,"read_size_bytes":1048576,"write_count_normalized":0,"write_size_bytes":)" + max +
           "}}",
       "{ r { num_procs pids_stats { current limit } cpu_stats " + std::string(kCpu) +
           " storage_stats { read_count_normalized read_size_bytes write_count_normalized "
           "write_size_bytes } } }",
       R"({"num_procs":4294967295,"pids_stats":{"current":)" + max + R"(,"limit":0},)" +
           R"("cpu_stats":{"cpu_usage":{"total_usage":)" + max + R"(,"percpu_usage":[)" + max +
           R"(,0],"usage_in_kernelmode":0,"usage_in_usermode":)" + max +
           R"(},"system_cpu_usage":)" + max + R"(,"online_cpus":4294967295,)" +
           R"("throttling_data":{"periods":)" + max + R"(,"throttled_periods":2147483648,)" +
           R"("throttled_time":)" + max + R"(}},"storage_stats":{"read_count_normalized":)" + max +
           R"(,"read_size_bytes":1048576,"write_count_normalized":0,"write_size_bytes":)" + max +
           "}}"},
      {"per-core list keeps zeros, repeats and order; an empty one stays a list",
       R"({"cpu_stats":{"cpu_usage":{"percpu_usage":[5,0,5]}},)"
       R"("precpu_stats":{"cpu_usage":{"percpu_usage":[]}}})",
       "{ r { cpu_stats { cpu_usage { percpu_usage total_usage } } "
       "precpu_stats { cpu_usage { percpu_usage } } } }",
       R"({"cpu_stats":{"cpu_usage":{"percpu_usage":[5,0,5],"total_usage":null}},)"
       R"("precpu_stats":{"cpu_usage":{"percpu_usage":[]}}})"},
      {"Windows memory and a 100-nanosecond CPU count pass unchanged",
       R"({"memory_stats":{"commitbytes":4096,"commitpeakbytes":8192,"privateworkingset":0},)"
       R"("cpu_stats":{"cpu_usage":{"total_usage":250}}})",
       "{ r { memory_stats " + std::string(kMemory) +
           " cpu_stats { cpu_usage { total_usage } throttling_data { periods } } } }",
       R"({"memory_stats":{"usage":null,"max_usage":null,"stats":null,"failcnt":null,)"
       R"("limit":null,"commitbytes":4096,"commitpeakbytes":8192,"privateworkingset":0},)"
       R"("cpu_stats":{"cpu_usage":{"total_usage":250},"throttling_data":null}})"},
      {"memory.stat keys as sent, an empty map an empty object",
       R"({"memory_stats":{"failcnt":)" + max + R"(,"stats":{"rss":8192,"cache":4096,)" +
           R"("a.b-c":)" + max + R"(,"":0}},"precpu_stats":{},"cpu_stats":{"cpu_usage":{}}})",
       "{ r { memory_stats { failcnt stats } precpu_stats " + std::string(kCpu) +
           " cpu_stats { cpu_usage { total_usage percpu_usage } } } }",
       R"({"memory_stats":{"failcnt":)" + max + R"(,"stats":{"rss":8192,"cache":4096,)" +
           R"("a.b-c":)" + max + R"(,"":0}},"precpu_stats":{"cpu_usage":null,)" +
           R"("system_cpu_usage":null,"online_cpus":null,"throttling_data":null},)" +
           R"("cpu_stats":{"cpu_usage":{"total_usage":null,"percpu_usage":null}}})"},
      {"empty memory.stat", R"({"memory_stats":{"stats":{}}})", "{ r { memory_stats { stats } } }",
       R"({"memory_stats":{"stats":{}}})"},
      {"block I/O entries in the record's order, duplicates kept",
       R"({"blkio_stats":{"io_service_bytes_recursive":[{"major":8,"minor":0,"op":"Read",)"
       R"("value":4096},{"major":8,"minor":0,"op":"Write","value":0},{"major":8,"minor":0,)"
       R"("op":"Read","value":4096},{},{"op":"","value":)" +
           max + R"(,"major":)" + max + R"(}],"sectors_recursive":[{"op":"read","value":8}]}})",
       "{ r { blkio_stats { io_service_bytes_recursive " + std::string(kEntry) +
           " again: io_service_bytes_recursive { __typename } sectors_recursive " +
           std::string(kEntry) + " io_serviced_recursive { op } } } }",
       R"({"blkio_stats":{"io_service_bytes_recursive":[{"major":8,"minor":0,"op":"Read",)"
       R"("value":4096},{"major":8,"minor":0,"op":"Write","value":0},{"major":8,"minor":0,)"
       R"("op":"Read","value":4096},{"major":null,"minor":null,"op":null,"value":null},)"
       R"({"major":)" +
           max + R"(,"minor":null,"op":"","value":)" + max +
           R"(}],"again":[{"__typename":"ContainerBlkioStatEntry"},)" +
           R"({"__typename":"ContainerBlkioStatEntry"},{"__typename":"ContainerBlkioStatEntry"},)" +
           R"({"__typename":"ContainerBlkioStatEntry"},{"__typename":"ContainerBlkioStatEntry"}],)" +
           R"("sectors_recursive":[{"major":null,"minor":null,"op":"read","value":8}],)" +
           R"("io_serviced_recursive":null}})"},
      {"networks: one item per interface in the map's order, key as interface_name",
       R"({"networks":{"eth1":{},"eth0":{"rx_bytes":)" + max +
           R"(,"rx_packets":2147483648,"rx_errors":0,"rx_dropped":1,"tx_bytes":5,)" +
           R"("tx_packets":6,"tx_errors":7,"tx_dropped":8,"endpoint_id":"",)" +
           R"("instance_id":"inst"}}})",
       "{ r { networks " + std::string(kNetwork) + " names: networks { interface_name } } }",
       R"({"networks":[{"interface_name":"eth1","rx_bytes":null,"rx_packets":null,)"
       R"("rx_errors":null,"rx_dropped":null,"tx_bytes":null,"tx_packets":null,)"
       R"("tx_errors":null,"tx_dropped":null,"endpoint_id":null,"instance_id":null},)"
       R"({"interface_name":"eth0","rx_bytes":)" +
           max + R"(,"rx_packets":2147483648,"rx_errors":0,"rx_dropped":1,"tx_bytes":5,)" +
           R"("tx_packets":6,"tx_errors":7,"tx_dropped":8,"endpoint_id":"",)" +
           R"("instance_id":"inst"}],"names":[{"interface_name":"eth1"},)" +
           R"({"interface_name":"eth0"}]})"},
      {"networks present but empty", R"({"networks":{}})", "{ r { networks { interface_name } } }",
       R"({"networks":[]})"},
  };
  for (const auto& c : cases) {
    // EXPECT and not ASSERT, so a failing row does not hide those after it; the row's name tells
    // which one failed.
    EXPECT_EQ(stats_answer(c.record, c.query), stats_data(c.expected)) << c.name;
  }
}

// The refusals are compared word for word, path included. Members and map keys are joined by dots
// and list items given by index from 0: in `[1,-2]` the bad item is `percpu_usage[1]`. A record
// that is wrong as a whole has no path. Null is refused as a list's entry or a map's value, as in
// `networks.eth0`, although a member sent as null is accepted and answers null.
TEST(ContainerStatsTest, SamplesThatDoNotDecodeAreRefusedWithTheMembersPath) {
  const struct {
    std::string record;
    // The full text. Its start depends on how the number was read: 4294967296 is still an integer,
    // only too large for u32, so it is an "invalid value"; 18446744073709551616 is one past the
    // largest u64, is read as floating point and so is an "invalid type". Text is not converted
    // either: "64" is refused where a number is expected.
    std::string error;
  } cases[] = {
      {R"([])", "invalid type: sequence, expected struct ContainerStats"},
      {R"({"name":7})", "invalid type: integer `7`, expected a string at `name`"},
      {R"({"num_procs":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at `num_procs`"},
      {R"({"num_procs":-1})", "invalid value: integer `-1`, expected u32 at `num_procs`"},
      {R"({"pids_stats":{"current":18446744073709551616}})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at "
       "`pids_stats.current`"},
      {R"({"pids_stats":{"limit":"64"}})",
       "invalid type: string \"64\", expected u64 at `pids_stats.limit`"},
      {R"({"cpu_stats":{"online_cpus":1.5}})",
       "invalid type: floating point `1.5`, expected u32 at `cpu_stats.online_cpus`"},
      {R"({"precpu_stats":{"cpu_usage":{"percpu_usage":[1,-2]}}})",
       "invalid value: integer `-2`, expected u64 at `precpu_stats.cpu_usage.percpu_usage[1]`"},
      {R"({"cpu_stats":{"throttling_data":[]}})",
       "invalid type: sequence, expected struct ContainerThrottlingData at "
       "`cpu_stats.throttling_data`"},
      {R"({"memory_stats":{"stats":{"rss":"1"}}})",
       "invalid type: string \"1\", expected u64 at `memory_stats.stats.rss`"},
      {R"({"memory_stats":{"stats":[]}})",
       "invalid type: sequence, expected a map at `memory_stats.stats`"},
      {R"({"blkio_stats":{"io_time_recursive":[{"op":"Read"},null]}})",
       "invalid type: null, expected struct ContainerBlkioStatEntry at "
       "`blkio_stats.io_time_recursive[1]`"},
      {R"({"blkio_stats":{"sectors_recursive":{}}})",
       "invalid type: map, expected a sequence at `blkio_stats.sectors_recursive`"},
      {R"({"networks":[]})", "invalid type: sequence, expected a map at `networks`"},
      {R"({"networks":{"eth0":null}})",
       "invalid type: null, expected struct ContainerNetworkStats at `networks.eth0`"},
      {R"({"networks":{"eth0":{"tx_bytes":true}}})",
       "invalid type: boolean `true`, expected u64 at `networks.eth0.tx_bytes`"},
  };
  for (const auto& c : cases) {
    // The check is called directly, not through `stats_answer`, so the error is compared without
    // the "decode: " that helper puts before it.
    auto decoded = record(c.record);
    auto ok = check_container_stats(*decoded);
    // ASSERT, because `error()` may be read only when the check has failed. It ends the whole
    // test, so the rows after a wrongly accepted record are not tried in that run.
    ASSERT_FALSE(ok) << c.record;
    EXPECT_EQ(ok.error(), c.error) << c.record;
  }
}

// A per-core list far longer than the captured ones must be answered in full, with no cut and no
// shift. The answer is parsed and probed instead of compared as text, so a failure prints two
// numbers and not the whole list.
TEST(ContainerStatsTest, HugeListsAnswerWhole) {
  constexpr std::size_t kCores = 20'000;
  std::string percpu;
  // Builds "0,1,2,...,19999": the comma goes before each number but the first, and each value
  // equals its own index, which the last check relies on.
  for (std::size_t i = 0; i < kCores; ++i) percpu += (i ? "," : "") + std::to_string(i);
  const std::string json = R"({"cpu_stats":{"cpu_usage":{"percpu_usage":[)" + percpu + "]}}}";
  auto decoded = record(json);
  // Stops here if the record is refused, so that the query below runs only on a sample that passed
  // the check, the order `stats_answer` keeps too.
  ASSERT_TRUE(check_container_stats(*decoded));
  // This local hides the helper function of the same name for the rest of the test. It holds the
  // parsed answer, not sorted text; an answer that is not JSON makes `parse` throw, which fails
  // the test.
  auto stats_answer = nlohmann::json::parse(
      testing::run_query(register_container_stats, "ContainerStats", container_stats_of(decoded),
                         "{ r { cpu_stats { cpu_usage { percpu_usage } } } }"));
  // A member missing on the way is created as null by `[]` on this non-const value, and null has
  // size 0, so a failed answer shows up in the size check below as 0 against 20000.
  const auto& list = stats_answer["data"]["r"]["cpu_stats"]["cpu_usage"]["percpu_usage"];
  // ASSERT, since `list` is a const reference and indexing it past its end is undefined: item
  // 19999 may be read only once the length is known to be right.
  ASSERT_EQ(list.size(), kCores);
  // Item 19999 must hold 19999. Together with the length, this shows that the end of the list
  // arrived in its own place.
  EXPECT_EQ(list[kCores - 1], kCores - 1);
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
