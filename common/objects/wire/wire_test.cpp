/*
 * Checks the conversions by building a model value, converting it and comparing the result with a
 * message parsed from protobuf text format. Most tests run a table of cases and name the current
 * one with `SCOPED_TRACE`, so a failure points to its row. Text comparison goes by field name; one
 * schema test also pins the serialized bytes. Presence is checked apart from value where absent
 * and empty mean different things.
 */
#include "common/objects/wire/wire.hpp"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "common/protocol/test_bytes.hpp"

namespace common::objects::wire {
namespace {

using google::protobuf::util::MessageDifferencer;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Uses `EXPECT_TRUE` because the `ASSERT_` macros need a function returning void. A typo in the
// expected text is therefore reported with that text, and the test goes on with whatever was
// parsed.
template <typename Message>
Message parse_text(const std::string& text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// The message type is deduced from `actual`, so the expected text is parsed as the same type.
// `Equals` also compares presence where a field tracks it: `capacity: 0` does not equal a missing
// capacity.
template <typename Message>
void expect_wire(const Message& actual, const std::string& expected_text) {
  EXPECT_TRUE(MessageDifferencer::Equals(actual, parse_text<Message>(expected_text)))
      << actual.DebugString();
}

// Compiles only where `system_clock` ticks in nanoseconds or finer, as in libstdc++; a coarser
// clock would need an explicit cast.
system_clock::time_point at(std::int64_t nanos) {
  return system_clock::time_point(nanoseconds(nanos));
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ProgStatsToWire, DerivesDeltasAveragesAndRates) {
  struct Case {
    const char* name;
    bpf::ProgStats model;
    std::string expected;
  };
  // Current value before previous one, run counts before runtimes, then the period. The order
  // matters, since the first four parameters share a type and a swap would compile.
  const auto stats = [](std::uint64_t run_count, std::uint64_t prev_run_count,
                        std::uint64_t runtime, std::uint64_t prev_runtime,
                        unsigned __int128 period) {
    bpf::ProgStats s;
    s.run_count = run_count;
    s.prev_run_count = prev_run_count;
    s.runtime_ns = runtime;
    s.prev_runtime_ns = prev_runtime;
    // 1.5 seconds after the epoch, so both the seconds and the nanos of the timestamp are
    // non-zero.
    s.now = at(1'500'000'000);
    s.period_ns = period;
    return s;
  };
  const std::string stamp = "timestamp { seconds: 1 nanos: 500000000 } ";
  // Counters and rates left out of an expected text stand for 0. In "no new runs" the run delta is
  // 0, so the period average is 0, while the total average is 900 / 5 = 180 and the CPU share 800
  // / 1e9 * 100 = 0.00008. The saturating case reaches about 1.8e28 per second, far above the u64
  // range. The longest period is about 3.4e38 ns, which a double still holds, so the share is tiny
  // but not 0 and the event rate rounds to 0.
  const std::vector<Case> cases = {
      {"one second", stats(10, 4, 5000, 2000, 1'000'000'000),
       stamp + "runtime_ns: 5000 run_count: 10 period_average_runtime_ns: 500 "
               "total_average_runtime_ns: 500 runtime_delta: 3000 run_count_delta: 6 "
               "events_per_second: 6 cpu_time_percent: 0.0003"},
      {"no period", stats(10, 4, 5000, 2000, 0),
       stamp + "runtime_ns: 5000 run_count: 10 period_average_runtime_ns: 500 "
               "total_average_runtime_ns: 500 runtime_delta: 3000 run_count_delta: 6"},
      {"no runs", stats(0, 0, 0, 0, 1'000'000'000), stamp},
      {"no new runs", stats(5, 5, 900, 100, 1'000'000'000),
       stamp + "runtime_ns: 900 run_count: 5 total_average_runtime_ns: 180 runtime_delta: 800 "
               "cpu_time_percent: 0.00008"},
      {"half a run rounds away from zero", stats(1, 0, 0, 0, 2'000'000'000),
       stamp + "run_count: 1 run_count_delta: 1 events_per_second: 1"},
      // A restarted counter gives no delta instead of a wrapped one.
      {"counters went backwards", stats(4, 10, 2000, 5000, 1'000'000'000),
       stamp + "runtime_ns: 2000 run_count: 4 total_average_runtime_ns: 500"},
      {"rate beyond 64 bits saturates", stats(kMax, 0, 0, 0, 1),
       stamp + "run_count: 18446744073709551615 run_count_delta: 18446744073709551615 "
               "total_average_runtime_ns: 0 events_per_second: 18446744073709551615"},
      {"period beyond 64 bits", stats(1, 0, 1, 0, ~static_cast<unsigned __int128>(0)),
       stamp +
           "runtime_ns: 1 run_count: 1 total_average_runtime_ns: 1 period_average_runtime_ns: 1 "
           "runtime_delta: 1 run_count_delta: 1 cpu_time_percent: 2.938735877055719e-37"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wire = to_wire(c.model);
    auto expected = parse_text<types::v1::ProgStats>(c.expected);
    // Compared with a tolerance of a few units in the last place, because the computed double and
    // the one parsed from decimal text may differ slightly.
    EXPECT_DOUBLE_EQ(wire.cpu_time_percent(), expected.cpu_time_percent());
    // Copies the checked value over so that the exact comparison below covers the other fields. It
    // must come after the tolerant check, which would otherwise compare the value with itself.
    expected.set_cpu_time_percent(wire.cpu_time_percent());
    EXPECT_TRUE(MessageDifferencer::Equals(wire, expected)) << wire.DebugString();
  }
}

TEST(MapStatsToWire, RateFollowsTheTimeBetweenEvents) {
  struct Case {
    unsigned __int128 period;
    std::uint64_t rate;
  };
  // The rate is 1e9 / period, rounded: 3 ns gives 333'333'333.3 and drops the fraction, 2 s gives
  // 0.5 and goes up to 1, 3 s gives 0.33 and goes down to 0. A period of 0 skips the calculation.
  const Case cases[] = {
      {3, 333'333'333}, {0, 0}, {1, 1'000'000'000}, {2'000'000'000, 1}, {3'000'000'000, 0}};
  for (const auto& c : cases) {
    // Narrowed because standard streams have no output for a 128-bit integer; the periods in this
    // table fit.
    SCOPED_TRACE(static_cast<std::uint64_t>(c.period));
    bpf::MapStats stats;
    // The same count in each case shows that the rate does not depend on it.
    stats.event_count = 7;
    stats.now = at(2'000'000'001);
    stats.period_ns = c.period;
    const auto wire = to_wire(stats);
    EXPECT_EQ(wire.events_per_second(), c.rate);
    EXPECT_EQ(wire.event_count(), 7u);
    EXPECT_EQ(wire.timestamp().seconds(), 2);
    EXPECT_EQ(wire.timestamp().nanos(), 1);
  }
}

TEST(StatsToWire, TimeBeforeTheEpochLeavesTheTimestampOut) {
  bpf::ProgStats prog;
  // One nanosecond before the epoch is the closest time that must be refused.
  prog.now = at(-1);
  EXPECT_FALSE(to_wire(prog).has_timestamp());
  bpf::MapStats map;
  map.now = at(-1'000'000'000);
  // Set so the test can show that the rest of the record survives a refused timestamp.
  map.event_count = 3;
  const auto wire = to_wire(map);
  EXPECT_FALSE(wire.has_timestamp());
  EXPECT_EQ(wire.event_count(), 3u);
  // A default-constructed time point is the epoch itself, which still converts: the limit lies
  // just below zero.
  bpf::MapStats epoch;
  EXPECT_TRUE(to_wire(epoch).has_timestamp());
}

TEST(ProgToWire, CopiesFieldsAndMakesTextsUtf8) {
  bpf::Prog prog;
  prog.id = 7;
  // 0xFF can never occur in UTF-8, and 0xC3 opens a two-byte sequence that the end of the string
  // cuts off. Each becomes one U+FFFD, written in the expected text as the octal escapes of its
  // three bytes.
  prog.name = "bad\xFFname\xC3";
  prog.section = "tp/x";
  prog.prog_type = "tracepoint";
  prog.attach_type = "trace_raw_tp";
  prog.autoload = true;
  prog.log_level = 2;
  prog.flags = 8;
  prog.fd = -1;
  // A path may hold invalid bytes as well, and gets the same replacement as the names.
  prog.pinned_path = std::filesystem::path("/sys/fs/bpf/a/progs/p\xFF");
  expect_wire(to_wire(prog),
              "prog_id: 7 name: \"bad\\357\\277\\275name\\357\\277\\275\" section: \"tp/x\" "
              "prog_type: \"tracepoint\" attach_type: \"trace_raw_tp\" autoload: true "
              "log_level: 2 flags: 8 fd: -1 "
              "pinned_path: \"/sys/fs/bpf/a/progs/p\\357\\277\\275\"");

  bpf::Prog bare;
  // All-default statistics must still appear as a submessage, unlike the pin path, which was never
  // set.
  bare.stats = bpf::ProgStats{};
  const auto wire = to_wire(bare);
  EXPECT_FALSE(wire.has_pinned_path());
  EXPECT_TRUE(wire.has_stats());
  EXPECT_EQ(wire.fd(), -1);
}

// Wraps a definition as an inline type, the counterpart of passing a `TypeRef`.
schema::Type def(std::optional<std::string> name, schema::Kind kind) {
  return schema::TypeDef{std::move(name), std::move(kind)};
}

// Compares serialized bytes, so a changed field number fails here even though text comparison,
// which goes by name, would still pass. The type table has a single entry because protobuf does
// not promise an order for map entries.
TEST(SchemaToWire, MatchesTheWireLayout) {
  schema::Schema model;
  model.roots.push_back({"x", schema::TypeRef{1}});
  model.types.emplace(1, schema::TypeDef{"s", schema::Struct{}});
  EXPECT_EQ(common::protocol::test::record_hex(to_wire(model)),
            "0A 09 0A 01 78 12 04 0A 02 08 01 12 0B 08 01 12 07 0A 01 73 12 02 2A 00");
}

TEST(SchemaToWire, EveryKind) {
  struct Case {
    const char* name;
    schema::Kind kind;
    std::string expected;
  };
  // One member with an inline definition and one by reference, so the struct case takes both
  // branches of the type conversion.
  schema::Struct members;
  members.members.push_back({"a", def(std::nullopt, schema::Bool{})});
  members.members.push_back({"b", schema::TypeRef{9}});
  // Zero values without presence are left out of the texts: the unsigned integer shows no
  // `signed`, and the reference to id 0 is an empty `type_ref`. Capacity does track presence,
  // hence separate cases for none and for 0.
  const std::vector<Case> cases = {
      {"unknown", schema::Unknown{}, ""},
      {"void", schema::Void{}, "type_void {}"},
      {"bool", schema::Bool{}, "type_bool {}"},
      {"int", schema::Int{true, 4}, "type_int { signed: true size: 4 }"},
      {"unsigned int", schema::Int{false, 8}, "type_int { size: 8 }"},
      {"kernel pid", schema::KernelPid{schema::Int{true, 4}},
       "type_kernel_pid { inner { signed: true size: 4 } }"},
      {"array", schema::Array{def("char", schema::Int{true, 1}), 16},
       R"(type_array { elements { type_def { name: "char" kind { type_int { signed: true size: 1 } } } }
          capacity: 16 })"},
      {"array without capacity", schema::Array{schema::Type(schema::TypeRef{3}), std::nullopt},
       "type_array { elements { type_ref { id: 3 } } }"},
      {"array of capacity 0", schema::Array{schema::Type(schema::TypeRef{0}), 0},
       "type_array { elements { type_ref {} } capacity: 0 }"},
      {"struct", members,
       R"(type_struct { members { name: "a" type { type_def { kind { type_bool {} } } } }
          members { name: "b" type { type_ref { id: 9 } } } })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_wire(to_wire(c.kind), c.expected);
  }
  // The kind is always present on a definition, even when it has no member.
  const auto unknown = to_wire(schema::TypeDef{std::nullopt, schema::Unknown{}});
  EXPECT_TRUE(unknown.has_kind());
  EXPECT_FALSE(unknown.has_name());
  EXPECT_EQ(unknown.kind().kind_case(), types::v1::SchemaKind::KIND_NOT_SET);
  // An empty name counts as a name; only `nullopt` leaves the field unset.
  EXPECT_TRUE(to_wire(schema::TypeDef{"", schema::Void{}}).has_name());
}

TEST(MapToWire, DropsTheBindingAndConvertsTheRest) {
  bpf::Map map;
  map.id = 3;
  map.name = "events";
  map.map_type = "ringbuf";
  map.key_size = 0;
  map.value_size = 0;
  map.max_entries = 4096;
  // Set although the expected text has nothing for it, to show that a map with a binding converts
  // to the same record.
  map.binding = common::objects::blob::Binding{};
  map.pinned_path = std::filesystem::path("/sys/fs/bpf/a/maps/events");
  // Five events, sampled at the epoch, with no period: the timestamp is present but empty and the
  // rate stays 0.
  map.stats = bpf::MapStats{5, at(0), 0};
  schema::Schema model;
  // The root carries its type inline, so the expected schema has roots but no entries in `types`.
  model.roots.push_back({"pid", def(std::nullopt, schema::KernelPid{schema::Int{true, 4}})});
  map.schema = model;
  expect_wire(to_wire(map), R"(map_id: 3 name: "events" map_type: "ringbuf" max_entries: 4096
      pinned_path: "/sys/fs/bpf/a/maps/events" stats { timestamp {} event_count: 5 }
      schema { roots { name: "pid" type { type_def { kind { type_kernel_pid { inner { signed: true size: 4 } } } } } } })");
  // With its optional parts absent, a map must leave the fields unset rather than send empty
  // messages.
  bpf::Map bare;
  const auto wire = to_wire(bare);
  EXPECT_FALSE(wire.has_pinned_path());
  EXPECT_FALSE(wire.has_stats());
  EXPECT_FALSE(wire.has_schema());
}

TEST(InstallZelkStatusToWire, EveryState) {
  using State = install_zelk::InstallZelkState;
  struct Case {
    const char* name;
    State state;
    std::string expected;
  };
  // The failure texts omit `success` because false is its default. The last case shows that an
  // empty code and an empty message are both sent as present.
  const std::vector<Case> cases = {
      {"pending", State::Pending{}, "pending_state {}"},
      {"spawned", State::Spawned{}, "spawned_state {}"},
      {"preparing", State::Preparing{}, "preparing_state {}"},
      {"downloading", State::Downloading{10, 100},
       "downloading_state { received_bytes: 10 content_length: 100 }"},
      {"hashing", State::Hashing{}, "hashing_state {}"},
      {"decompressing", State::Decompressing{}, "decompressing_state {}"},
      {"installing", State::Installing{}, "installing_state {}"},
      {"success", State::ExitSuccess{}, "finished_state { success: true }"},
      {"failure without message", State::ExitFailure{"E_DIGEST", std::nullopt},
       R"(finished_state { code: "E_DIGEST" })"},
      {"failure with empty code", State::ExitFailure{"", ""},
       R"(finished_state { code: "" message: "" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 1'000'000'007 ns splits into 1 second and 7 nanos.
    const auto wire = to_wire(install_zelk::InstallZelkStatus(c.state, at(1'000'000'007)));
    // Must be an `ASSERT_`: the next line dereferences the result, which is undefined when it
    // holds an error.
    ASSERT_TRUE(wire.has_value()) << wire.error().display();
    expect_wire(*wire, "timestamp { seconds: 1 nanos: 7 } " + c.expected);
  }
  // Also covers the epoch itself, which an install status must accept.
  const auto failure =
      to_wire(install_zelk::InstallZelkStatus(State::ExitFailure{"X", std::nullopt}, at(0)));
  ASSERT_TRUE(failure.has_value());
  EXPECT_TRUE(failure->finished_state().has_code());
  EXPECT_FALSE(failure->finished_state().has_message());
}

TEST(BlobToWire, CarriesTheBlobWithoutPathFlagsOrBindings) {
  struct Case {
    const char* name;
    blob::BlobStatus status;
    std::optional<std::string> message;
    std::optional<std::string> registry_id;
    std::string expected;
  };
  // The pairs of `nullopt` and empty string check that message and registry id keep their
  // presence. The status is sent as a word, so a renamed word would show up here.
  const std::vector<Case> cases = {
      {"started", blob::BlobStatus::Started, std::nullopt, std::nullopt, R"(status: "Started")"},
      {"unknown", blob::BlobStatus::Unknown, "", "",
       R"(status: "Unknown" message: "" registry_id: "")"},
      {"starting", blob::BlobStatus::Starting, std::nullopt, "acme/x",
       R"(status: "Starting" registry_id: "acme/x")"},
      {"stopping", blob::BlobStatus::Stopping, std::nullopt, std::nullopt, R"(status: "Stopping")"},
      {"stopped", blob::BlobStatus::Stopped, std::nullopt, std::nullopt, R"(status: "Stopped")"},
      {"failure", blob::BlobStatus::Failure, "BLOB has been marked as broken.", std::nullopt,
       R"(status: "Failure" message: "BLOB has been marked as broken.")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blob::Blob model;
    model.id = "brave_otter";
    model.name = "opensnoop";
    model.object = "/pkgs/opensnoop/opensnoop.bpf.o";
    // The path, like the binding added below, has no counterpart in the expected text.
    model.path = "/pkgs/opensnoop";
    model.status = c.status;
    model.message = c.message;
    model.registry_id = c.registry_id;
    model.bindings.emplace("events", blob::Binding{});
    expect_wire(
        to_wire(std::move(model)),
        R"(zelk_id: "brave_otter" name: "opensnoop" object: "/pkgs/opensnoop/opensnoop.bpf.o" )" +
            c.expected);
  }

  blob::Blob with_records;
  bpf::Prog prog;
  prog.id = 7;
  prog.name = "p";
  prog.fd = 3;
  with_records.progs.emplace(7, prog);
  // A default program under key 0: its entry must still be sent, and -1 is the only value in it
  // that differs from a protobuf default.
  with_records.progs.emplace(0, bpf::Prog{});
  bpf::Map map;
  map.id = 4;
  map.name = "m";
  with_records.maps.emplace(4, map);
  // The order of the entries in this text does not matter, since map fields are compared by key.
  expect_wire(to_wire(std::move(with_records)), R"(status: "Unknown"
      progs { key: 7 value { prog_id: 7 name: "p" fd: 3 } } progs { key: 0 value { fd: -1 } }
      maps { key: 4 value { map_id: 4 name: "m" } })");
}

// Unlike the statistics, which drop such a time and keep the record, an install status fails as a
// whole and hands back the conversion error.
TEST(InstallZelkStatusToWire, BeforeTheEpochFails) {
  const auto wire =
      to_wire(install_zelk::InstallZelkStatus(install_zelk::InstallZelkState::Pending{},
                                              system_clock::time_point(-std::chrono::hours(24))));
  // Stops the test before `error()` is called, which is valid only when there is no value.
  ASSERT_FALSE(wire.has_value());
  EXPECT_EQ(wire.error().code(), "INVALID_TIMESTAMP");
}

}  // namespace
}  // namespace common::objects::wire
