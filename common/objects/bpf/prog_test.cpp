/*
 * Checks the program records against worked examples. Name lookups, the arithmetic of statistics
 * samples and the JSON form in both directions run on values built by hand; the fixture at the end
 * compares a record with a program loaded into the kernel. JSON and error texts are compared as
 * whole strings, so a changed field order or wording fails here.
 */
#include "common/objects/bpf/prog.hpp"

#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/loaded_bpf_object.hpp"

namespace common::objects::bpf {
namespace {

namespace json = common::json;
using namespace std::chrono_literals;

const WallTime kT0 = WallTime(1'700'000'000s);

std::string to_json(const Prog& p) {
  json::Writer w;
  EXPECT_TRUE(write_json(w, p).has_value());
  return w.take();
}

TEST(TypeNames, FollowTheKernelNumbering) {
  struct Case {
    std::string_view (*lookup)(std::uint32_t);
    std::uint32_t number;
    std::string_view name;
  };
  // The bare numbers are the first past each list: program type 32 follows Syscall (31), attach
  // type 42 follows PerfEvent (41), map type 32 follows UserRingBuf (31). A list that grows has to
  // move its row here.
  const Case cases[] = {
      {prog_type_name, BPF_PROG_TYPE_UNSPEC, "Unspec"},
      {prog_type_name, BPF_PROG_TYPE_KPROBE, "Kprobe"},
      {prog_type_name, BPF_PROG_TYPE_XDP, "Xdp"},
      {prog_type_name, BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE, "RawTracepointWritable"},
      {prog_type_name, BPF_PROG_TYPE_SYSCALL, "Syscall"},
      {prog_type_name, 32, "Unknown"},
      {attach_type_name, BPF_CGROUP_INET_INGRESS, "CgroupInetIngress"},
      {attach_type_name, BPF_TRACE_FENTRY, "TraceFentry"},
      {attach_type_name, BPF_XDP, "Xdp"},
      {attach_type_name, BPF_PERF_EVENT, "PerfEvent"},
      {attach_type_name, 42, "Unknown"},
      {map_type_name, BPF_MAP_TYPE_ARRAY, "Array"},
      {map_type_name, BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE, "PercpuCgroupStorage"},
      {map_type_name, BPF_MAP_TYPE_RINGBUF, "RingBuf"},
      {map_type_name, BPF_MAP_TYPE_USER_RINGBUF, "UserRingBuf"},
      {map_type_name, 32, "Unknown"},
      {map_type_name, 0xffffffffu, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lookup(c.number), c.name);
  }
}

TEST(ProgStats, SamplesKeepTheLatestAndThePrevious) {
  Prog p;
  const ProgStats* s = p.push_stats_at(kT0, 10, 5000);
  ASSERT_NE(s, nullptr);
  // The initialiser follows the declaration order, where the current pair is runtime then count
  // but the previous pair is count then runtime. A first sample has nothing before it, so its
  // previous pair and period stay 0.
  EXPECT_EQ(*s, (ProgStats{5000, 10, 0, 0, kT0, 0}));

  s = p.push_stats_at(kT0 + 1500ms, 15, 8000);
  ASSERT_NE(s, nullptr);
  // The counters 10 and 5000 moved to the previous pair, and the period is the 1.5 s between the
  // samples in nanoseconds.
  EXPECT_EQ(*s, (ProgStats{8000, 15, 10, 5000, kT0 + 1500ms, 1'500'000'000}));

  EXPECT_EQ(p.push_stats_at(kT0 + 1s, 20, 9000), nullptr)
      << "a clock that went back refuses the sample";
  EXPECT_EQ(p.stats->run_count, 15u);
  EXPECT_EQ(p.stats->now, kT0 + 1500ms);

  // Uses the real clock, so the period is positive only on a machine whose clock is past kT0 + 1.5
  // s. The previous count is 15, not 20, because the refused sample left no trace.
  s = p.push_stats(16, 8100);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->prev_run_count, 15u);
  EXPECT_GT(s->period_ns, 0u);
}

TEST(ProgJson, WriterForm) {
  Prog p{.id = 42,
         .name = "probe",
         .section = "kprobe/x",
         .prog_type = "Kprobe",
         .attach_type = "CgroupInetIngress",
         .autoload = true,
         .log_level = 0,
         .flags = 8,
         .fd = 7,
         .pinned_path = std::nullopt,
         .stats = std::nullopt};
  // Ends in a comma after fd because only the two optional fields that follow differ between the
  // cases. The arrays are the bytes of each text: 112,114,111,98,101 is probe.
  const std::string base =
      R"({"id":42,"name":{"Unix":[112,114,111,98,101]},"section":{"Unix":[107,112,114,111,98,101,47,120]},)"
      R"("prog_type":{"Unix":[75,112,114,111,98,101]},"attach_type":{"Unix":[67,103,114,111,117,112,73,110,101,116,73,110,103,114,101,115,115]},)"
      R"("autoload":true,"log_level":0,"flags":8,"fd":7,)";
  EXPECT_EQ(to_json(p), base + R"("pinned_path":null,"stats":null})");

  p.pinned_path = "/sys/fs/bpf/brave_otter/progs/probe";
  // The period is 2^64 + 5, which a narrowing to 64 bits would write as 5.
  p.stats = ProgStats{5000, 10, 0, 0, kT0 + 250ms, (static_cast<unsigned __int128>(1) << 64) + 5};
  EXPECT_EQ(
      to_json(p),
      base + R"("pinned_path":"/sys/fs/bpf/brave_otter/progs/probe",)"
             R"("stats":{"runtime_ns":5000,"run_count":10,"prev_run_count":0,"prev_runtime_ns":0,)"
             R"("now":{"secs_since_epoch":1700000000,"nanos_since_epoch":250000000},)"
             R"("period_ns":18446744073709551621}})");
}

TEST(ProgJson, WriterRefusesWhatJsonCannotHold) {
  Prog p;
  // The byte 0xff occurs in no UTF-8 text, and a path is written as a JSON string, not as bytes.
  p.pinned_path = std::filesystem::path("/sys/fs/bpf/\xff");
  json::Writer w;
  auto r = write_json(w, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "path contains invalid UTF-8 characters");
  EXPECT_EQ(w.str(), "") << "nothing half written";

  // With the path gone, only the time, one second before the epoch, can cause the next refusal.
  p.pinned_path.reset();
  p.stats = ProgStats{};
  p.stats->now = WallTime(-1s);
  EXPECT_EQ(write_json(w, p).error(), WriteError::TimeBeforeEpoch);
}

TEST(ProgJson, RoundTripAndReaderForms) {
  Prog p{7,
         std::string("n\xff", 2),
         "socket",
         "SocketFilter",
         "CgroupInetIngress",
         false,
         1,
         2,
         3,
         "/p",
         ProgStats{1, 2, 3, 4, kT0 + 1ns, 5}};
  auto back = read_prog(*json::parse(to_json(p)));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, p) << "OS strings keep bytes that are not UTF-8";

  const std::string minimal =
      R"({"id":1,"name":{"Unix":[104,105]},"section":{"Unix":[]},"prog_type":{"Unix":[]},"attach_type":{"Unix":[]},)"
      R"("autoload":false,"log_level":0,"flags":0,"fd":3,"extra":true})";
  auto m = read_prog(*json::parse(minimal));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->name, "hi");
  EXPECT_FALSE(m->pinned_path.has_value());
  EXPECT_FALSE(m->stats.has_value());

  // Statistics may also come as an array in declaration order. The time is 1 s + 1500000000 ns =
  // 2.5 s.
  auto stats = read_prog_stats(*json::parse(
      R"([1, 2, 3, 4, {"secs_since_epoch": 1, "nanos_since_epoch": 1500000000}, 18446744073709551615])"));
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->now, WallTime(2500ms)) << "whole seconds are carried out of the nanoseconds";
  EXPECT_EQ(stats->period_ns, 18446744073709551615u);
}

TEST(ProgJson, ReaderErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Stops right after the name key, so each case supplies the name's value, any further fields and
  // the closing brace.
  const std::string prefix =
      R"({"id":1,"section":{"Unix":[]},"prog_type":{"Unix":[]},"attach_type":{"Unix":[]},)"
      R"("autoload":false,"log_level":0,"flags":0,"fd":3,"name":)";
  // The first time case overflows while carrying: 2^64 - 1 seconds plus the one second in
  // 1000000000 ns. The second has no carry, but 2^63 seconds exceed WallTime's signed nanoseconds.
  // The last period is 2^64, one more than the parser keeps as an integer, so it arrives as
  // floating point.
  const Case cases[] = {
      {R"("hi"})", "unknown variant `hi`, expected `Unix` or `Windows`"},
      {R"({"Windows":[104]}})", "cannot deserialize Windows OS string on Unix"},
      {R"("Unix"})", "invalid type: unit variant, expected newtype variant"},
      {R"({"Unix":[256]}})", "invalid value: integer `256`, expected u8"},
      {R"(5})", "invalid type: integer `5`, expected string or map"},
      {R"({"Unix":[1]},"stats":{"runtime_ns":1}})", "missing field `run_count`"},
      {R"({"Unix":[1]},"stats":{"runtime_ns":1,"run_count":1,"prev_run_count":1,"prev_runtime_ns":1,"period_ns":1,)"
       R"("now":{"secs_since_epoch":18446744073709551615,"nanos_since_epoch":1000000000}}})",
       "overflow deserializing SystemTime epoch offset"},
      {R"({"Unix":[1]},"stats":{"runtime_ns":1,"run_count":1,"prev_run_count":1,"prev_runtime_ns":1,"period_ns":1,)"
       R"("now":{"secs_since_epoch":9223372036854775808,"nanos_since_epoch":0}}})",
       "overflow deserializing SystemTime"},
      {R"({"Unix":[1]},"stats":{"runtime_ns":1,"run_count":1,"prev_run_count":1,"prev_runtime_ns":1,"now":[0,0],)"
       R"("period_ns":18446744073709551616}})",
       "invalid type: floating point `18446744073709551616.0`, expected u128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(prefix + c.text);
    ASSERT_TRUE(v) << v.error().display();
    auto r = read_prog(*v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_EQ(read_prog(*json::parse(R"({"id":1})")).error().display(), "missing field `name`");
}

// The test programs and maps, loaded into the kernel.
class ProgFromKernel : public zelk::test::LoadedBpfObject {
 protected:
  ProgFromKernel() : LoadedBpfObject(ZELK_BPF_RECORDS_PATH) {}
};

TEST_F(ProgFromKernel, RecordsWhatLibbpfAndTheKernelReport) {
  struct bpf_program* prog = program("count_packets");
  ASSERT_NE(prog, nullptr);
  auto p = Prog::from_bpf_program(prog, std::filesystem::path("/sys/fs/bpf/x/progs/count_packets"));
  ASSERT_TRUE(p);
  // The kernel also reads this struct: len tells it the buffer size, and non-zero count or pointer
  // fields would ask it to fill arrays, so it starts zeroed.
  struct bpf_prog_info info = {};
  std::uint32_t len = sizeof info;
  ASSERT_EQ(bpf_prog_get_info_by_fd(bpf_program__fd(prog), &info, &len), 0);
  EXPECT_EQ(p->id, info.id);
  EXPECT_GT(p->id, 0u);
  EXPECT_EQ(p->name, "count_packets");
  EXPECT_EQ(p->section, "socket");
  EXPECT_EQ(p->prog_type, "SocketFilter");
  EXPECT_EQ(p->attach_type, "CgroupInetIngress") << "no expected attach type reads as value 0";
  EXPECT_TRUE(p->autoload);
  EXPECT_EQ(p->fd, bpf_program__fd(prog));
  EXPECT_EQ(p->pinned_path, std::filesystem::path("/sys/fs/bpf/x/progs/count_packets"));
  EXPECT_FALSE(p->stats.has_value());
}

TEST_F(ProgFromKernel, ProgramWithoutDescriptorGivesNothing) {
  // Opening only parses the file; without a load the program has no descriptor to ask the kernel
  // about.
  struct bpf_object* unloaded = bpf_object__open_file(ZELK_BPF_RECORDS_PATH, nullptr);
  ASSERT_NE(unloaded, nullptr);
  // EXPECT rather than ASSERT, so a failure still reaches the close below.
  EXPECT_FALSE(Prog::from_bpf_program(bpf_object__find_program_by_name(unloaded, "count_packets"),
                                      std::nullopt));
  bpf_object__close(unloaded);
}

TEST(WriteErrorText, EveryVariant) {
  EXPECT_EQ(to_string(WriteError::PathNotUtf8), "path contains invalid UTF-8 characters");
  EXPECT_EQ(to_string(WriteError::TimeBeforeEpoch), "time is before the Unix epoch");
}

}  // namespace
}  // namespace common::objects::bpf
