#include "daemon/core/blobs/scheduler/bpf/dyn_obj/event_encoder.hpp"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "common/protocol/envelope.hpp"
#include "daemon/core/blobs/scheduler/bpf/bind/bind.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/receiver.hpp"

namespace zelkd::core::blobs::scheduler::bpf::dyn_obj {

struct MapEventEncoderTestPeer {
  // Bytes a record needs to hold every value.
  static std::size_t record_size(const MapEventEncoder& encoder) { return encoder.record_size_; }
};

namespace {

using common::objects::schema::SymTab;
using common::protocol::MessageEnvelopeBuilder;
using Clock = std::chrono::system_clock;

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// One map's two ways to an event: the tree and its Struct, as the dumps and undecodable records
// still take it, and the encoder. What a subscriber finally sends (the envelope stamped with an id
// and an origin, then encoded) must not differ by a byte.
class TwoWays {
 public:
  TwoWays(const SymTab& tab, std::string blob_id, std::uint32_t map_id)
      : tab_(tab),
        plan_(DynObjPlan::prepare(tab)),
        endpoint_(std::make_shared<receiver::BpfReceiverEndpointInfo>(
                      receiver::BpfReceiverEndpointInfo{blob_id, "events", nullptr, map_id}),
                  nullptr, std::make_shared<std::atomic<bool>>(true)) {
    if (plan_) encoder_ = MapEventEncoder::prepare(*plan_, blob_id, map_id);
  }

  const MapEventEncoder* encoder() const { return encoder_.get(); }

  // Empty when the tree way refuses the record.
  std::string by_tree(std::span<const std::uint8_t> record, Clock::time_point now) const {
    common::objects::schema::DataFrame frame(record.data(), record.size());
    auto decoded = tab_.flatten_to_index_map(frame);
    if (!decoded) return {};
    auto event = endpoint_.make_event(plan_->build(*decoded), now);
    if (!event) return {};
    return hex(common::protocol::encode_to_vec(stamp(std::move(*event)).build()));
  }

  // Both of the encoded builder's ways out: `encode` and encoding what `build` gives.
  std::pair<std::string, std::string> by_encoder(std::span<const std::uint8_t> record,
                                                 Clock::time_point now) const {
    auto bytes = encoder_->encode(record, now);
    if (!bytes) return {};
    MessageEnvelopeBuilder builder;
    builder.set_encoded<messages::v1::ZelkMapEvent>(std::move(*bytes));
    MessageEnvelopeBuilder copy = builder;
    return {hex(stamp(std::move(builder)).encode()),
            hex(common::protocol::encode_to_vec(stamp(std::move(copy)).build()))};
  }

  void expect_same(std::span<const std::uint8_t> record, Clock::time_point now) const {
    const std::string tree = by_tree(record, now);
    ASSERT_FALSE(tree.empty());
    const auto [encoded, built] = by_encoder(record, now);
    EXPECT_EQ(encoded, tree);
    EXPECT_EQ(built, tree);
  }

 private:
  static MessageEnvelopeBuilder stamp(MessageEnvelopeBuilder b) {
    return std::move(b).message_id("abcdefghij").origin("host-1");
  }

  const SymTab& tab_;
  std::shared_ptr<const DynObjPlan> plan_;
  receiver::BpfReceiverEndpoint endpoint_;
  std::shared_ptr<const MapEventEncoder> encoder_;
};

// A record of every kind of leaf: signed and unsigned integers of each width, a bool, a lone char,
// texts (one filling its whole array), a 2-D array, an array of structs, a nested struct, and
// member names out of key order.
struct Member {
  const char* name;
  int type;
  std::uint32_t bit_offset;
};

// BTF written in memory with libbpf's writer.
struct Btf {
  std::unique_ptr<struct btf, void (*)(struct btf*)> owned{btf__new_empty(), btf__free};
  struct btf* get() const { return owned.get(); }
  int integer(const char* name, std::size_t size, int encoding) const {
    return btf__add_int(get(), name, size, encoding);
  }
  int array(int elem, std::uint32_t count) const {
    return btf__add_array(get(), integer("unsigned int", 4, 0), elem, count);
  }
  int structure(const char* name, std::uint32_t size, std::initializer_list<Member> members) const {
    const int id = btf__add_struct(get(), name, size);
    for (const auto& m : members) btf__add_field(get(), m.name, m.type, m.bit_offset, 0);
    return id;
  }
};

// A record of every kind of leaf: signed and unsigned integers of each width, a bool, a lone char,
// texts (one filling its whole array), a 2-D array, an array of structs, a nested struct, and
// member names out of key order.
struct Layout {
  Btf btf;
  int rec = 0;
  std::size_t size = 80;

  Layout() {
    const Btf& b = btf;
    const int chr = b.integer("char", 1, BTF_INT_SIGNED);
    const int s8 = b.integer("signed char", 1, BTF_INT_SIGNED);
    const int u8 = b.integer("unsigned char", 1, 0);
    const int s16 = b.integer("short", 2, BTF_INT_SIGNED);
    const int u16 = b.integer("unsigned short", 2, 0);
    const int s32 = b.integer("int", 4, BTF_INT_SIGNED);
    const int u32 = b.integer("unsigned int", 4, 0);
    const int s64 = b.integer("long", 8, BTF_INT_SIGNED);
    const int u64 = b.integer("unsigned long", 8, 0);
    const int boolean = b.integer("_Bool", 1, BTF_INT_BOOL);
    const int comm = b.array(chr, 16);
    const int tiny = b.array(chr, 3);
    const int row = b.array(u8, 2);
    const int grid = b.array(row, 2);
    const int pair = b.structure("pair", 8, {{"b", u32, 0}, {"a", s32, 32}});
    const int pairs = b.array(pair, 2);
    const int inner = b.structure("inner", 10, {{"z", u16, 0}, {"text", tiny, 16}});
    rec = b.structure("rec", static_cast<std::uint32_t>(size),
                      {{"zeta", u64, 0},
                       {"alpha", s64, 64},
                       {"comm", comm, 128},
                       {"neg8", s8, 256},
                       {"neg16", s16, 272},
                       {"ok", boolean, 288},
                       {"c", chr, 296},
                       {"grid", grid, 304},
                       {"pairs", pairs, 336},
                       {"inner", inner, 464},
                       {"u8", u8, 560},
                       {"s32", s32, 576},
                       {"u32", u32, 608}});
  }
};

TEST(MapEventEncoder, EqualsTheTreeWayForRandomAndChosenRecords) {
  Layout layout;
  const auto tab = SymTab::from_btf_type_id(layout.btf.get(), layout.rec);
  struct Ids {
    const char* blob_id;
    std::uint32_t map_id;
  };
  const Ids ids[] = {{"bench", 1}, {"", 0}, {"a-much-longer-blob-identifier", 300000}};
  const Clock::time_point times[] = {
      Clock::time_point{},
      Clock::time_point{std::chrono::nanoseconds{1}},
      Clock::time_point{std::chrono::seconds{1}},
      Clock::time_point{std::chrono::seconds{1'765'000'000} +
                        std::chrono::nanoseconds{123'456'789}},
  };
  std::mt19937_64 rng(42);
  std::vector<std::vector<std::uint8_t>> records;
  for (int i = 0; i < 120; ++i) {
    std::vector<std::uint8_t> r(layout.size);
    for (auto& b : r) b = static_cast<std::uint8_t>(rng());
    // Many random texts end early; keep some that run to their array's end.
    if (i % 3 == 0) r[16 + rng() % 16] = 0;
    records.push_back(std::move(r));
  }
  struct Text {
    const char* name;
    std::string comm;
  };
  const Text texts[] = {
      {"empty", std::string(16, '\0')},
      {"ascii", std::string("mkdir\0\0\0\0\0\0\0\0\0\0\0", 16)},
      {"latin-1", std::string("caf\xe9 \xff\xa0\0", 8) + std::string(8, 'x')},
      {"utf-8 bytes", std::string("na\xc3\xafve \xe2\x82\xac\0", 11) + std::string(5, '\0')},
      {"whole array, no NUL", std::string("0123456789abcdef")},
      {"NUL then more", std::string("ab\0cd", 5) + std::string(11, 'z')},
  };
  for (const auto& t : texts) {
    std::vector<std::uint8_t> r(layout.size, 0);
    std::memcpy(r.data() + 16, t.comm.data(), 16);
    r[37] = static_cast<std::uint8_t>(t.name[0]) | 0x80;  // a lone high char
    r[60] = 'h';
    r[61] = 0xe9;  // the nested short text
    records.push_back(std::move(r));
  }
  TwoWays probe(tab, "x", 1);
  ASSERT_NE(probe.encoder(), nullptr);
  EXPECT_EQ(MapEventEncoderTestPeer::record_size(*probe.encoder()), 80u);
  for (const auto& id : ids) {
    TwoWays ways(tab, id.blob_id, id.map_id);
    for (const auto& now : times) {
      for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(std::string(id.blob_id) + " record " + std::to_string(i));
        ways.expect_same(records[i], now);
      }
    }
  }
}

// What the encoder does not take, the tree way answers for: a short record, a time before the
// epoch, a layout with no object form.
TEST(MapEventEncoder, LeavesToTheTreeWayWhatItCannotTake) {
  Layout layout;
  const auto tab = SymTab::from_btf_type_id(layout.btf.get(), layout.rec);
  TwoWays ways(tab, "b", 1);
  ASSERT_NE(ways.encoder(), nullptr);
  const std::vector<std::uint8_t> whole(layout.size, 0);
  const std::vector<std::uint8_t> longer(layout.size + 9, 0x41);
  EXPECT_TRUE(ways.encoder()->encode(whole, Clock::now()).has_value());
  ways.expect_same(longer, Clock::now());
  const std::vector<std::uint8_t> shorter(layout.size - 1, 0);
  EXPECT_FALSE(ways.encoder()->encode(shorter, Clock::now()).has_value());
  EXPECT_TRUE(ways.by_tree(shorter, Clock::now()).empty());
  const Clock::time_point before_epoch{-std::chrono::seconds{1}};
  EXPECT_FALSE(ways.encoder()->encode(whole, before_epoch).has_value());
  EXPECT_TRUE(ways.by_tree(whole, before_epoch).empty());

  // A record that is a bare text has no object form.
  Btf b;
  const int text = b.array(b.integer("char", 1, BTF_INT_SIGNED), 4);
  const auto text_tab = SymTab::from_btf_type_id(b.get(), text);
  const auto plan = DynObjPlan::prepare(text_tab);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(MapEventEncoder::prepare(*plan, "b", 1), nullptr);
}

SymTab ring_buf_tab(const char* object, const char* record_struct) {
  std::unique_ptr<struct btf, void (*)(struct btf*)> btf(btf__parse(object, nullptr), btf__free);
  EXPECT_NE(btf, nullptr) << object;
  common::objects::blob::Binding binding{
      "events", common::objects::blob::BindingKind::RingBuf,
      toml::parse(std::string("btf_struct = '") + record_struct + "'")};
  auto tab = bind::ring_buf_sym_tab(btf.get(), "events", binding);
  EXPECT_TRUE(tab.has_value());
  return tab ? std::move(*tab) : SymTab();
}

// The benchmark's 320-byte record and the example package's record, as their programs write them.
TEST(MapEventEncoder, EqualsTheTreeWayForTheShippedRecords) {
  struct Case {
    const char* name;
    const char* object;
    const char* record_struct;
    std::vector<std::uint8_t> record;
  };
  std::vector<std::uint8_t> bench(320, 0);
  const std::uint32_t pid = 4242;
  std::memcpy(bench.data(), &pid, 4);
  std::memcpy(bench.data() + 4, &pid, 4);
  const std::uint64_t ts = 987654321012345;
  std::memcpy(bench.data() + 8, &ts, 8);
  std::memcpy(bench.data() + 16, "zelkd", 5);
  std::memcpy(bench.data() + 32, "/usr/lib/x86_64-linux-gnu/libc.so.6", 35);
  const std::uint64_t counters[4] = {4242, 8484, 12726, 1u << 20};
  std::memcpy(bench.data() + 288, counters, sizeof counters);
  std::vector<std::uint8_t> exec(28, 0);
  const std::uint32_t ids[3] = {15402, 16974, 0};
  std::memcpy(exec.data(), ids, sizeof ids);
  std::memcpy(exec.data() + 12, "mkdir", 5);
  const Case cases[] = {
      {"benchmark", ZELK_SCHED_RINGBUF_BENCH_BPF, "event", bench},
      {"example package", ZELK_EXAMPLE_EXEC_EVENTS_BPF, "exec_event", exec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SymTab tab = ring_buf_tab(c.object, c.record_struct);
    TwoWays ways(tab, "exec_events", 1);
    ASSERT_NE(ways.encoder(), nullptr);
    EXPECT_EQ(MapEventEncoderTestPeer::record_size(*ways.encoder()), c.record.size());
    ways.expect_same(c.record, Clock::now());
    ways.expect_same(c.record, Clock::time_point{});
  }
}

// Records captured from a real ring, filled by the benchmark's program in the kernel.
TEST(MapEventEncoder, EqualsTheTreeWayForRecordsFromAKernelRing) {
  if (geteuid() != 0) GTEST_SKIP() << "loading a BPF program needs root";
  struct bpf_object* obj = bpf_object__open_file(ZELK_SCHED_RINGBUF_BENCH_BPF, nullptr);
  ASSERT_NE(obj, nullptr);
  // A small ring: a few thousand records are enough.
  bpf_map__set_max_entries(bpf_object__find_map_by_name(obj, "events"), 1 << 20);
  ASSERT_EQ(bpf_object__load(obj), 0);
  const int map_fd = bpf_map__fd(bpf_object__find_map_by_name(obj, "events"));
  const int prog_fd = bpf_program__fd(bpf_object__find_program_by_name(obj, "produce"));
  LIBBPF_OPTS(bpf_test_run_opts, opts);
  ASSERT_EQ(bpf_prog_test_run_opts(prog_fd, &opts), 0);
  std::vector<std::vector<std::uint8_t>> records;
  struct ring_buffer* rb = ring_buffer__new(
      map_fd,
      [](void* ctx, void* data, std::size_t size) -> int {
        auto* out = static_cast<std::vector<std::vector<std::uint8_t>>*>(ctx);
        const auto* p = static_cast<const std::uint8_t*>(data);
        out->emplace_back(p, p + size);
        return 0;
      },
      &records, nullptr);
  ASSERT_NE(rb, nullptr);
  while (ring_buffer__consume(rb) > 0) {
  }
  ring_buffer__free(rb);
  const SymTab tab = ring_buf_tab(ZELK_SCHED_RINGBUF_BENCH_BPF, "event");
  bpf_object__close(obj);
  ASSERT_GT(records.size(), 1000u);
  TwoWays ways(tab, "bench", 1);
  ASSERT_NE(ways.encoder(), nullptr);
  const auto now = Clock::now();
  for (std::size_t i = 0; i < records.size(); i += 7) {
    SCOPED_TRACE(i);
    ways.expect_same(records[i], now);
  }
}

}  // namespace
}  // namespace zelkd::core::blobs::scheduler::bpf::dyn_obj
