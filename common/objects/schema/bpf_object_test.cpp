// End to end through a real object: BTF as clang wrote it and libbpf opened it, the compiler's
// padding, and the initial data images of the data sections.

#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/logger.hpp"
#include "common/objects/schema/schema.hpp"

namespace common::objects::schema {
namespace {

// The record as the BPF program lays it out (same natural alignment on the BPF target and x86-64).
struct LayoutEvent {
  // At offset 0. Three padding bytes follow, because `pid` needs 4-byte alignment and so starts at
  // 4.
  std::uint8_t kind;
  std::uint32_t pid;
  std::uint64_t ts;
  // Takes offsets 16 to 21. Two padding bytes follow, so that `bytes` starts at 24, a multiple of
  // 8.
  char comm[6];
  std::uint64_t bytes;
  // At 32, with `tail` right behind it at 34. Five bytes of padding then round the struct up to
  // 40, a multiple of its 8-byte alignment.
  std::int16_t delta;
  std::uint8_t tail;
};
// Stops the build if the host compiler lays the struct out differently, since the tests use
// `offsetof` on it as the expected offsets of the BPF side.
static_assert(sizeof(LayoutEvent) == 40 && offsetof(LayoutEvent, pid) == 4 &&
              offsetof(LayoutEvent, bytes) == 24);

// Opens the compiled object anew for each test. It is only opened, not loaded into the kernel: BTF
// and the initial section images are available from that point on.
class BpfObject : public ::testing::Test {
 protected:
  void SetUp() override {
    obj_.reset(bpf_object__open_file(ZELK_SCHEMA_LAYOUT_BPF_PATH, nullptr));
    ASSERT_TRUE(obj_) << "cannot open " << ZELK_SCHEMA_LAYOUT_BPF_PATH;
    btf_ = bpf_object__btf(obj_.get());
    ASSERT_NE(btf_, nullptr);
  }

  // Looks up by name and kind together, since a struct and a typedef may share a name. A failed
  // lookup is reported but does not stop the test, because a function that returns a value cannot
  // use `ASSERT_GT`.
  std::uint32_t type_id(const char* name, std::uint32_t kind) const {
    const int id = btf__find_by_name_kind(btf_, name, kind);
    EXPECT_GT(id, 0) << name;
    return static_cast<std::uint32_t>(id);
  }

  // The initial image of the internal map of one data section.
  std::vector<std::uint8_t> initial_value(std::string_view section) const {
    struct bpf_map* map = nullptr;
    bpf_object__for_each_map(map, obj_.get()) {
      // libbpf puts a prefix taken from the object's name before the section name, hence the match
      // on the end. The leading dot matters: `.rodata` ends with `data` but not with `.data`.
      if (std::string_view(bpf_map__name(map)).ends_with(section)) {
        std::size_t size = 0;
        const void* data = bpf_map__initial_value(map, &size);
        if (data == nullptr) break;
        const auto* p = static_cast<const std::uint8_t*>(data);
        // Copies the bytes, so the result does not depend on memory that belongs to the object.
        return {p, p + size};
      }
    }
    ADD_FAILURE() << "no internal map for " << section;
    return {};
  }

  struct Close {
    void operator()(struct bpf_object* o) const { bpf_object__close(o); }
  };
  std::unique_ptr<struct bpf_object, Close> obj_;
  // Borrowed from `obj_`, which frees it on close. It must not be freed here or used after `obj_`
  // is reset.
  const struct btf* btf_ = nullptr;
};

// Follows one record from BTF to symbol table, then to decoded values and finally to the schema.
// Array elements are symbols of their own, so `comm.5` is expected at 16 + 5 = 21.
TEST_F(BpfObject, PaddedRingBufferRecordDecodes) {
  const SymTab tab = SymTab::from_btf_type_id(btf_, type_id("layout_event", BTF_KIND_STRUCT));
  EXPECT_EQ(tab.table().at("layout_event.kind").offset, offsetof(LayoutEvent, kind));
  EXPECT_EQ(tab.table().at("layout_event.pid").offset, offsetof(LayoutEvent, pid));
  EXPECT_EQ(tab.table().at("layout_event.ts").offset, offsetof(LayoutEvent, ts));
  EXPECT_EQ(tab.table().at("layout_event.comm.5").offset, offsetof(LayoutEvent, comm) + 5);
  EXPECT_EQ(tab.table().at("layout_event.bytes").offset, offsetof(LayoutEvent, bytes));
  EXPECT_EQ(tab.table().at("layout_event.delta").offset, offsetof(LayoutEvent, delta));
  EXPECT_EQ(tab.table().at("layout_event.tail").offset, offsetof(LayoutEvent, tail));
  EXPECT_EQ(tab.table().at("layout_event.tail").permissions.to_string(), "r-");
  EXPECT_EQ(tab.table().at("layout_event.pid").permissions.to_string(), "--");

  LayoutEvent ev;
  // Has to come before the assignments, which then overwrite the field bytes and leave 0xaa in the
  // gaps.
  std::memset(&ev, 0xaa, sizeof ev);  // padding that must not show up anywhere
  ev.kind = 3;
  ev.pid = 31337;
  ev.ts = 1'700'000'000'123'456'789ull;
  std::memcpy(ev.comm, "zelkd", 6);
  // Does not fit in 32 bits, so reading only the low four bytes would give 0. In the same way, 200
  // in `tail` would come out as -56 if it were read as signed.
  ev.bytes = 1ull << 33;
  ev.delta = -12;
  ev.tail = 200;
  std::vector<std::uint8_t> record(sizeof ev);
  std::memcpy(record.data(), &ev, sizeof ev);

  DataFrame frame(record.data(), record.size());
  const auto r = tab.flatten_to_index_map(frame);
  ASSERT_TRUE(r) << to_string(r.error());
  // Twelve leaves: six for the elements of `comm` and one for each of the other six fields.
  // Padding adds none.
  ASSERT_EQ(r->size(), 12u);
  EXPECT_EQ(r->path(0), "layout_event.kind");
  EXPECT_EQ(std::get<std::uint8_t>(r->value(0)), 3);
  EXPECT_EQ(std::get<std::uint32_t>(*r->find("layout_event.pid")), 31337u);
  EXPECT_EQ(std::get<std::uint64_t>(*r->find("layout_event.ts")), ev.ts);
  EXPECT_EQ(std::get<char>(*r->find("layout_event.comm.0")), 'z');
  EXPECT_EQ(std::get<char>(*r->find("layout_event.comm.5")), '\0');
  EXPECT_EQ(std::get<std::uint64_t>(*r->find("layout_event.bytes")), 1ull << 33);
  EXPECT_EQ(std::get<std::int16_t>(*r->find("layout_event.delta")), -12);
  EXPECT_EQ(std::get<std::uint8_t>(*r->find("layout_event.tail")), 200);
  EXPECT_EQ(r->path(11), "layout_event.tail");

  const Schema schema = Schema::from_sym_tab(tab);
  const auto& members =
      std::get<Struct>(schema.types.at(type_id("layout_event", BTF_KIND_STRUCT)).kind).members;
  // Seven here against twelve above, because the schema keeps `comm` as one array member instead
  // of a symbol per element.
  ASSERT_EQ(members.size(), 7u);
  const Type u32_type = TypeDef{"__u32", Int{false, 4}};
  // The outer type has no name because a BTF array carries none, while its element is the named
  // type `char`.
  const Type comm_type = TypeDef{std::nullopt, Array{Type{TypeDef{"char", Int{true, 1}}}, 6}};
  const Type s16_type = TypeDef{"__s16", Int{true, 2}};
  EXPECT_EQ(members[1].ty, u32_type);
  EXPECT_EQ(members[3].ty, comm_type);
  EXPECT_EQ(members[5].ty, s16_type);
}

// Decodes whole sections instead of a record: each section's variables are the symbols and its
// initial image is the data.
TEST_F(BpfObject, DataSectionsDecodeTheirInitialImages) {
  const SymTab data = SymTab::from_btf_type_id(btf_, type_id(".data", BTF_KIND_DATASEC));
  EXPECT_EQ(data.min_permissions().to_string(), "rw");
  EXPECT_EQ(data.table().at("data_counter").offset % 8, 0u) << "the compiler aligns the counter";
  // Must outlive `frame`, which keeps only a pointer to these bytes and a length.
  const auto image = initial_value(".data");
  DataFrame frame(image.data(), image.size());
  const auto r = data.flatten_to_index_map(frame);
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(std::get<char>(*r->find("data_flag")), 'z');
  EXPECT_EQ(std::get<std::uint64_t>(*r->find("data_counter")), 0x1122334455667788ull);
  EXPECT_EQ(std::get<std::int32_t>(*r->find("data_level")), -7);

  const SymTab ro = SymTab::from_btf_type_id(btf_, type_id(".rodata", BTF_KIND_DATASEC));
  EXPECT_EQ(ro.min_permissions().to_string(), "r-");
  const auto ro_image = initial_value(".rodata");
  DataFrame ro_frame(ro_image.data(), ro_image.size());
  const auto rr = ro.flatten_to_index_map(ro_frame);
  ASSERT_TRUE(rr) << to_string(rr.error());
  EXPECT_EQ(std::get<std::uint16_t>(*rr->find("ro_port")), 8080);
  EXPECT_EQ(std::get<std::uint64_t>(*rr->find("ro_limit")), 77u);

  // .bss holds a struct variable: its members sit at the variable's offset plus their own.
  const SymTab bss = SymTab::from_btf_type_id(btf_, type_id(".bss", BTF_KIND_DATASEC));
  const std::uint64_t base = bss.table().at("last_event.kind").offset;
  // The struct holds 64-bit members, so it must start at a multiple of 8 wherever the compiler
  // puts it in the section.
  EXPECT_EQ(base % 8, 0u);
  EXPECT_EQ(bss.table().at("last_event.bytes").offset, base + offsetof(LayoutEvent, bytes));
  EXPECT_EQ(bss.table().at("last_event.tail").offset, base + offsetof(LayoutEvent, tail));
  const auto bss_image = initial_value(".bss");
  DataFrame bss_frame(bss_image.data(), bss_image.size());
  const auto rb = bss.flatten_to_index_map(bss_frame);
  ASSERT_TRUE(rb) << to_string(rb.error());
  // Variables in `.bss` start out as zero, so this shows that the image is found and is long
  // enough to be decoded.
  EXPECT_EQ(std::get<std::uint64_t>(*rb->find("bss_large")), 0u);

  const Schema schema = Schema::from_sym_tab(data);
  // One root for each of `data_flag`, `data_counter` and `data_level`. None of them is a struct,
  // so the type table stays empty.
  ASSERT_EQ(schema.roots.size(), 3u);
  EXPECT_TRUE(schema.types.empty());
}

// Gives the value as it lies in host memory, so a search in an image works only if the BPF target
// has the same byte order. `T` must be trivially copyable.
template <typename T>
std::vector<std::uint8_t> bytes_of(T v) {
  std::vector<std::uint8_t> out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

// The one place of `value` in `image`, or nothing when it is not there exactly once.
std::optional<std::size_t> only_place(const std::vector<std::uint8_t>& image,
                                      const std::vector<std::uint8_t>& value) {
  std::optional<std::size_t> found;
  // Moves on by one byte after a match, so overlapping matches count as well: `{1,1}` in `{1,1,1}`
  // is found at 0 and again at 1, and the result is nothing.
  for (auto it = image.begin();
       (it = std::search(it, image.end(), value.begin(), value.end())) != image.end(); ++it) {
    if (found) return std::nullopt;
    found = static_cast<std::size_t>(it - image.begin());
  }
  return found;
}

// clang writes every data-section variable at offset 0, in a section of size 0, into the object
// file's BTF; libbpf fills in the offsets when it opens the object. Built from the opened object's
// BTF, each variable sits where its initial value is in the section's image; BTF read from the file
// gives no layout at all, and its sections are skipped with a warning rather than decoded wrong.
TEST_F(BpfObject, DataSectionOffsetsComeFromTheOpenedObject) {
  struct Case {
    const char* section;
    const char* var;
    std::vector<std::uint8_t> value;
  };
  const Case cases[] = {
      {".data", "data_counter", bytes_of(std::uint64_t{0x1122334455667788})},
      {".data", "data_level", bytes_of(std::int32_t{-7})},
      {".rodata", "ro_port", bytes_of(std::uint16_t{8080})},
      {".rodata", "ro_limit", bytes_of(std::uint64_t{77})},
  };
  // A second copy of the BTF, parsed straight from the file without opening the object. Unlike
  // `btf_` it is owned here, so it needs its own `btf__free`.
  std::unique_ptr<struct btf, void (*)(struct btf*)> file_btf(
      btf__parse_elf(ZELK_SCHEMA_LAYOUT_BPF_PATH, nullptr), btf__free);
  ASSERT_TRUE(file_btf) << "cannot read the BTF of " << ZELK_SCHEMA_LAYOUT_BPF_PATH;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.section) + " " + c.var);
    // Finds the expected offset from the bytes alone, independent of any BTF. A second occurrence
    // would leave open which one is the variable, so it fails the test.
    const auto place = only_place(initial_value(c.section), c.value);
    ASSERT_TRUE(place) << "the initial value is not in the image exactly once";

    const SymTab opened = SymTab::from_btf_type_id(btf_, type_id(c.section, BTF_KIND_DATASEC));
    ASSERT_TRUE(opened.table().contains(c.var));
    EXPECT_EQ(opened.table().at(c.var).offset, *place);

    // Created before the table is built from the file's BTF, so that the warning given during that
    // build is caught.
    common::log::CaptureSink capture;
    // Looked up again in `file_btf`, as a type id has meaning only within the BTF it came from.
    const int sec = btf__find_by_name_kind(file_btf.get(), c.section, BTF_KIND_DATASEC);
    ASSERT_GT(sec, 0);
    const SymTab from_file =
        SymTab::from_btf_type_id(file_btf.get(), static_cast<std::uint32_t>(sec));
    if (btf__type_by_id(file_btf.get(), static_cast<std::uint32_t>(sec))->size == 0) {
      EXPECT_TRUE(from_file.table().empty());
      EXPECT_TRUE(capture.contains("has size 0 but holds variables"));
    } else {
      // A compiler that lays the section out itself: then the file's offsets must agree.
      EXPECT_EQ(from_file.table().at(c.var).offset, *place);
    }
  }
}

TEST_F(BpfObject, TreeDumpShowsCompilerOffsets) {
  const SymTab data = SymTab::from_btf_type_id(btf_, type_id(".data", BTF_KIND_DATASEC));
  const std::string dump = data.tree().to_string();
  // Taken from the table rather than written as a number, because the compiler decides the order
  // and the gaps of the variables.
  const std::uint64_t counter = data.table().at("data_counter").offset;
  EXPECT_NE(dump.find("  " + std::to_string(counter) + ": Sym: \"data_counter\""),
            std::string::npos)
      << dump;
  // Compares only up to the opening parenthesis, so the test does not depend on what the dump
  // prints after it.
  EXPECT_NE(dump.find("Typedefs: [__u64("), std::string::npos) << dump;
}

}  // namespace
}  // namespace common::objects::schema
