/*
 * Tests the map record from three sides: event counting against a scripted clock, the JSON form
 * against exact texts, and the record of a map that is really loaded into the kernel. The JSON
 * tests share one fully filled sample, which is written, read back and compared as a whole, and is
 * also spoiled on purpose to see the writer refuse it.
 */
#include "common/objects/bpf/map.hpp"

#include <bpf/bpf.h>
#include <gtest/gtest.h>

#include "tests/support/loaded_bpf_object.hpp"

namespace common::objects::bpf {
namespace {

namespace json = common::json;
namespace schema = common::objects::schema;
using common::objects::blob::Binding;
using common::objects::blob::BindingKind;
using namespace std::chrono_literals;

// A whole second, so an offset of 1 ns shows up alone in nanos_since_epoch.
const WallTime kMapT0 = WallTime(1'700'000'000s);

std::string to_json(const Map& m) {
  json::Writer w;
  // A refused record fails the test that called this helper, though the helper still returns what
  // was written.
  EXPECT_TRUE(write_json(w, m).has_value());
  return w.take();
}

TEST(MapStats, CountsEveryEventAndMeasuresThePeriod) {
  Map m;
  // The first call reads the clock three times: to create the statistics, to measure the period
  // and to store the time. The period is therefore 10 ns, from the first reading to the second,
  // and the stored time is the third.
  std::vector<WallTime> clock = {kMapT0, kMapT0 + 10ns, kMapT0 + 20ns};
  std::size_t reads = 0;
  // at() throws past the end of the list, so each list also limits how often a call may read the
  // clock.
  auto now = [&] { return clock.at(reads++); };
  // The reference points into `m`, so it shows the values of later calls too; its checks must come
  // before the next call.
  const MapStats& first = m.count_event_with(now);
  EXPECT_EQ(first.event_count, 1u);
  EXPECT_EQ(first.period_ns, 10u)
      << "the few nanoseconds between the clock readings of the first call";
  EXPECT_EQ(first.now, kMapT0 + 20ns);

  // The statistics exist now, so two readings are enough. The period runs from the stored T0 + 20
  // ns to T0 + 1 s, which is 999,999,980 ns.
  clock = {kMapT0 + 1s, kMapT0 + 1s + 5ns};
  reads = 0;
  const MapStats& second = m.count_event_with(now);
  EXPECT_EQ(second.event_count, 2u);
  EXPECT_EQ(second.period_ns, 1'000'000'000u - 20u);
  EXPECT_EQ(second.now, kMapT0 + 1s + 5ns);

  // T0 lies before the stored time, so no period results and the clock is not read a second time.
  clock = {kMapT0};
  reads = 0;
  const MapStats& back = m.count_event_with(now);
  EXPECT_EQ(back.event_count, 3u) << "a clock that went back still counts the event";
  EXPECT_EQ(back.period_ns, 1'000'000'000u - 20u);
  EXPECT_EQ(back.now, kMapT0 + 1s + 5ns);
  EXPECT_EQ(reads, 1u);

  // With the real clock the period cannot be foretold, so the count alone is checked.
  Map fresh;
  EXPECT_EQ(fresh.count_event().event_count, 1u);
}

// Every optional member is set, so the round trip covers the nested writers and readers as well.
Map sample_map() {
  Map m;
  m.id = 9;
  m.name = "events";
  m.map_type = "RingBuf";
  m.key_size = 0;
  m.value_size = 0;
  m.max_entries = 4096;
  Binding b;
  b.name = "events";
  b.kind = BindingKind::RingBuf;
  b.opts.insert("btf_struct", "event");
  m.binding = b;
  m.pinned_path = "/sys/fs/bpf/brave_otter/maps/events";
  m.stats = MapStats{3, kMapT0 + 1ns, 12};
  schema::Schema s;
  // The root below refers to this type by its id, 5, which becomes the text key "5" in JSON.
  s.types.emplace(
      5, schema::TypeDef{
             "event", schema::Struct{{{"pid", schema::TypeDef{"__u32", schema::Int{false, 4}}}}}});
  s.roots.push_back({"event", schema::TypeRef{5}});
  m.schema = s;
  return m;
}

TEST(MapJson, WriterFormAndRoundTrip) {
  // No optional member is set: the writer must put null for each of them and not leave the key
  // out.
  Map bare;
  bare.id = 1;
  bare.name = "counts";
  bare.map_type = "Array";
  bare.key_size = 4;
  bare.value_size = 8;
  bare.max_entries = 4;
  EXPECT_EQ(
      to_json(bare),
      R"({"id":1,"name":"counts","map_type":"Array","key_size":4,"value_size":8,"max_entries":4,)"
      R"("binding":null,"pinned_path":null,"stats":null,"schema":null})");

  const Map m = sample_map();
  EXPECT_EQ(
      to_json(m),
      R"({"id":9,"name":"events","map_type":"RingBuf","key_size":0,"value_size":0,"max_entries":4096,)"
      R"("binding":{"name":"events","kind":"RingBuf","opts":{"btf_struct":"event"}},)"
      R"("pinned_path":"/sys/fs/bpf/brave_otter/maps/events",)"
      R"("stats":{"event_count":3,"now":{"secs_since_epoch":1700000000,"nanos_since_epoch":1},"period_ns":12},)"
      R"("schema":{"types":{"5":{"name":"event","kind":"Struct","members":[)"
      R"({"name":"pid","type":{"name":"__u32","kind":"Int","signed":false,"size":4}}]}},)"
      R"("roots":[{"name":"event","type":{"id":5}}]}})");

  // Comparing whole records also catches a member that the reader stores in the wrong place.
  for (const Map& original : {bare, m}) {
    auto back = read_map(*json::parse(to_json(original)));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, original);
  }
}

// A ring's troubles, records held at its head and bytes skipped, are written beside the event
// count only when there were any, so the statistics of a ring without read as they always did, and
// are read back; their values are counts like the event count's.
TEST(MapJson, ARingsTroublesAreWrittenOnlyWhenThereWereAny) {
  struct Case {
    const char* name;
    std::uint64_t held;
    std::uint64_t lost;
    const char* json;
  };
  const Case cases[] = {
      {"none", 0, 0,
       R"({"event_count":3,"now":{"secs_since_epoch":1700000000,"nanos_since_epoch":1},"period_ns":12})"},
      {"held records", 2, 0,
       R"({"event_count":3,"held_records":2,"now":{"secs_since_epoch":1700000000,"nanos_since_epoch":1},"period_ns":12})"},
      {"lost bytes", 0, 720,
       R"({"event_count":3,"lost_bytes":720,"now":{"secs_since_epoch":1700000000,"nanos_since_epoch":1},"period_ns":12})"},
      {"both", 1, 8,
       R"({"event_count":3,"held_records":1,"lost_bytes":8,"now":{"secs_since_epoch":1700000000,"nanos_since_epoch":1},"period_ns":12})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The braces fill event_count, now and period_ns; the two ring counts come after them in the
    // struct and start at 0.
    MapStats stats{3, kMapT0 + 1ns, 12};
    stats.held_records = c.held;
    stats.lost_bytes = c.lost;
    json::Writer w;
    ASSERT_TRUE(write_json(w, stats));
    // The exact text fixes the place of the optional fields as well as their presence.
    EXPECT_EQ(w.str(), c.json);
    auto back = read_map_stats(*json::parse(c.json));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, stats);
  }
  // The three basic fields are valid here, so the error comes from the second pass, which reads
  // the ring counts as unsigned.
  EXPECT_EQ(read_map_stats(
                *json::parse(R"({"event_count":1,"held_records":-1,"now":[1,2],"period_ns":3})"))
                .error()
                .display(),
            "invalid value: integer `-1`, expected u64");
  // The array form has no place for the ring counts, so they must come back as 0.
  auto array = read_map_stats(*json::parse(R"([1,[1,2],3])"));
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(*array, (MapStats{1, WallTime(1s + 2ns), 3}));
}

TEST(MapJson, ReaderRules) {
  // The schema is null while the binding is missing altogether; both must read as empty.
  auto r = read_map(*json::parse(
      R"({"id":1,"name":"m","map_type":"Hash","key_size":4,"value_size":4,"max_entries":1,"schema":null})"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->schema.has_value());
  EXPECT_FALSE(r->binding.has_value());

  EXPECT_EQ(
      read_map(*json::parse(R"({"id":1,"name":"m","map_type":"Hash","key_size":4,"value_size":4})"))
          .error()
          .display(),
      "missing field `max_entries`");
  // An object may leave out the last four fields, but an array has to bring all ten elements, null
  // or not.
  EXPECT_EQ(read_map(*json::parse(R"([1,"m","Hash",4,4,1,null,null,null])")).error().display(),
            "invalid length 9, expected struct Map with 10 elements");
  // An optional schema that is present must still be complete.
  EXPECT_EQ(
      read_map(*json::parse(R"({"id":1,"name":"m","map_type":"Hash","key_size":4,"value_size":4,)"
                            R"("max_entries":1,"schema":{"types":{}}})"))
          .error()
          .display(),
      "missing field `roots`");
  auto stats = read_map_stats(*json::parse(R"({"event_count":1,"now":[1,2],"period_ns":3})"));
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, (MapStats{1, WallTime(1s + 2ns), 3}));

  // One nanosecond before the epoch is enough to be refused, and the writer must then hold no part
  // of the record.
  Map bad = sample_map();
  bad.stats->now = WallTime(-1ns);
  json::Writer w;
  EXPECT_EQ(write_json(w, bad).error(), WriteError::TimeBeforeEpoch);
  EXPECT_EQ(w.str(), "");
}

// The test programs and maps, loaded into the kernel.
class MapFromKernel : public zelk::test::LoadedBpfObject {
 protected:
  MapFromKernel() : LoadedBpfObject(ZELK_BPF_RECORDS_PATH) {}
};

TEST_F(MapFromKernel, RecordsTheKernelsDescriptionAndTheBinding) {
  struct bpf_map* counts = map("record_counts");
  ASSERT_NE(counts, nullptr);
  Binding binding;
  binding.name = "record_counts";
  binding.kind = BindingKind::Data;
  auto m = Map::from_bpf_map(counts, binding, std::nullopt);
  ASSERT_TRUE(m);
  // The kernel gives out ids at load time, so the expected id is asked for here and not written
  // down.
  struct bpf_map_info info = {};
  std::uint32_t len = sizeof info;
  ASSERT_EQ(bpf_map_get_info_by_fd(bpf_map__fd(counts), &info, &len), 0);
  EXPECT_EQ(m->id, info.id);
  EXPECT_EQ(m->name, "record_counts");
  EXPECT_EQ(m->map_type, "Array");
  EXPECT_EQ(m->key_size, 4u);
  EXPECT_EQ(m->value_size, 8u);
  EXPECT_EQ(m->max_entries, 4u);
  EXPECT_EQ(m->binding, binding);
  // The kernel's description fills none of these three, and the caller passed no path.
  EXPECT_FALSE(m->stats || m->schema || m->pinned_path);

  // The path is stored without being looked at, so nothing has to be pinned there.
  auto ring =
      Map::from_bpf_map(map("record_events"), std::nullopt, "/sys/fs/bpf/x/maps/record_events");
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->map_type, "RingBuf");
  EXPECT_EQ(ring->max_entries, 4096u);
  EXPECT_NE(ring->id, m->id);
}

}  // namespace
}  // namespace common::objects::bpf
