/*
 * Exercises option writing, page rounding and protection text without loading a BPF object.
 * section builds type data in memory and anonymous_slab joins the resulting symbol table to one
 * zeroed page, so write_opts can be judged by its result, the captured log and the raw bytes. The
 * rounding and text tests call their functions directly with fixed inputs.
 */
#include "daemon/core/blobs/scheduler/bpf/slabs/data_sec.hpp"

#include <bpf/btf.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "common/log/logger.hpp"

namespace zelkd::core::blobs::scheduler::bpf::slabs {

// Befriended by the zone, which has no public way to read the mapped bytes back.
struct SafeMappedZonePtrTestPeer {
  static const void* address(const SafeMappedZonePtr& zone) { return zone.addr_; }
};

namespace {

using common::objects::schema::SymTab;

// A data section laid out as a compiler would: one variable of each kind, and two placed at the
// end of an 8 KiB section so a one-page zone cannot hold them.
std::shared_ptr<const SymTab> section() {
  // The type data is freed when this function returns, while the table built from it lives on in
  // the slab.
  std::unique_ptr<struct btf, void (*)(struct btf*)> b(btf__new_empty(), btf__free);
  struct btf* btf = b.get();
  const int u8 = btf__add_int(btf, "unsigned char", 1, 0);
  const int s16 = btf__add_int(btf, "short", 2, BTF_INT_SIGNED);
  const int s32 = btf__add_int(btf, "int", 4, BTF_INT_SIGNED);
  const int u32 = btf__add_int(btf, "unsigned int", 4, 0);
  const int u64 = btf__add_int(btf, "long long unsigned int", 8, 0);
  const int boolean = btf__add_int(btf, "_Bool", 1, BTF_INT_BOOL);
  struct Var {
    const char* name;
    int type;
    std::uint32_t offset;
    std::uint32_t size;
  };
  // Offsets respect alignment up to "flag": byte 1 is padding before the two-byte "delta". "edge"
  // covers bytes 4094 to 4097, so it starts inside a 4096-byte zone and ends outside, while "far"
  // starts beyond it.
  const Var vars[] = {{"level", u8, 0, 1},  {"delta", s16, 2, 2},     {"count", s32, 4, 4},
                      {"big", u64, 8, 8},   {"flag", boolean, 16, 1}, {"edge", u32, 4094, 4},
                      {"far", u32, 5000, 4}};
  std::vector<int> ids;
  for (const auto& v : vars)
    ids.push_back(btf__add_var(btf, v.name, BTF_VAR_GLOBAL_ALLOCATED, v.type));
  // Added after the variables because libbpf attaches each entry below to the last type added,
  // which must be the section. ids and vars share one order, so index i pairs them.
  const int sec = btf__add_datasec(btf, ".data", 8192);
  for (std::size_t i = 0; i < std::size(vars); ++i)
    btf__add_datasec_var_info(btf, ids[i], vars[i].offset, vars[i].size);
  return std::make_shared<const SymTab>(
      SymTab::from_btf_type_id(btf, static_cast<std::uint32_t>(sec)));
}

DataSecSlab anonymous_slab(int prot) {
  // The page itself is always writable; prot is only what the zone is told. A PROT_READ case
  // therefore tests the zone's own check and not a page fault. The zone takes ownership and unmaps
  // the page.
  void* addr = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(addr, MAP_FAILED);
  std::memset(addr, 0, 4096);
  return DataSecSlab(std::make_unique<SafeMappedZonePtr>("test.data", 4096, addr, prot), section());
}

toml::table opts(const std::string& text) { return toml::parse(text); }

TEST(DataSecSlab, OptionsAreCheckedBeforeTheyAreWritten) {
  struct Case {
    std::string option;
    int prot;
    std::string error;  // empty: written
    std::string log;
  };
  const int rw = PROT_READ | PROT_WRITE;
  // Values sit on or just past a limit: 255 fits UInt8, -32768 is the lowest Int16, and 2147483648
  // is one above the highest Int32. "edge" passes the seek and fails in the write; "far" already
  // fails in the seek.
  const std::vector<Case> cases = {
      {"level = 255", rw, "", "Successfully wrote opt: level = 255"},
      {"level = 300", rw, "Type conversion error. From: UInt8",
       "Unable to convert value: 300. Received error: out of range integral type conversion "
       "attempted"},
      {"big = -1", rw, "Type conversion error. From: UInt64", "Unable to convert value: -1."},
      {"count = 2147483648", rw, "Type conversion error. From: Int32", "Unable to convert value"},
      {"delta = -32768", rw, "", "Successfully wrote opt: delta = -32768"},
      {"flag = true", rw, "Invalid binding option value: Boolean(true)",
       "Invalid bind option value: Boolean(true)"},
      {"level = 1.5", rw, "Invalid binding option value: Float(1.5)", "Invalid bind option value"},
      {"level = \"x\"", rw, "Invalid binding option value: String(\"x\")", "Invalid bind option"},
      {"flag = 1", rw, "Invalid symbol access kind. Kind: Bool",
       "Invalid symbol access kind: Bool"},
      {"missing = 1", rw, "Missing symbol access helper: `missing`",
       "Failed to write opts. Symbol missing not found."},
      {"level = 1", PROT_READ,
       "IO error: IoError { kind: PermissionDenied, message: \"Write Access Denied\" }",
       "Write Access Denied"},
      {"edge = 1", rw, "IO error: IoError { kind: WriteZero, message: \"Out of Bounds Write\" }",
       "Unable to write to segment at offset 4094."},
      {"far = 1", rw, "IO error: IoError { kind: InvalidInput, message: \"Seek Out of Bounds\" }",
       "Unable to write to segment at offset 5000."},
  };
  common::log::CaptureSink sink;
  for (const auto& c : cases) {
    // Clearing the sink and making a new slab keep one case's messages, bytes and position from
    // satisfying the next.
    sink.clear();
    auto slab = anonymous_slab(c.prot);
    auto r = slab.write_opts(opts(c.option));
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r) << c.option << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.option;
      EXPECT_EQ(r.error().display(), c.error) << c.option;
    }
    EXPECT_TRUE(sink.contains(c.log)) << c.option;
  }
}

TEST(DataSecSlab, WrittenValuesLandAtTheirOffsetsInHostOrder) {
  auto slab = anonymous_slab(PROT_READ | PROT_WRITE);
  // Each value needs its symbol's exact type: 200 exceeds a signed byte, 70000 exceeds 16 bits and
  // 9000000000 exceeds 32, while -2 shows that the sign survives.
  ASSERT_TRUE(slab.write_opts(opts("level = 200\ndelta = -2\ncount = 70000\nbig = 9000000000")));
  const auto* base =
      static_cast<const std::uint8_t*>(SafeMappedZonePtrTestPeer::address(slab.zone()));
  std::int16_t delta = 0;
  std::int32_t count = 0;
  std::uint64_t big = 0;
  // Copying out reads the bytes in host order without casting the byte pointer to wider types.
  std::memcpy(&delta, base + 2, 2);
  std::memcpy(&count, base + 4, 4);
  std::memcpy(&big, base + 8, 8);
  EXPECT_EQ(base[0], 200);
  EXPECT_EQ(delta, -2);
  EXPECT_EQ(count, 70000);
  EXPECT_EQ(big, 9000000000ull);
}

TEST(CeilPageSize, RoundsUpToWholePages) {
  struct Case {
    std::uint64_t size;
    std::uint64_t page;
    std::uint64_t expected;
  };
  // An exact multiple stays as it is. The zeros have three causes: an empty size, a page size of
  // 3000 that is no power of two, and a sum that would overflow.
  const std::vector<Case> cases = {{20, 4096, 4096},     {4096, 4096, 4096}, {4097, 4096, 8192},
                                   {0, 4096, 0},         {1, 65536, 65536},  {10, 3000, 0},
                                   {UINT64_MAX, 4096, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(ceil_page_size(c.size, c.page), c.expected) << c.size << " on " << c.page;
}

TEST(ProtText, NamesEachFlag) {
  EXPECT_EQ(prot_text(PROT_READ | PROT_WRITE), "PROT_READ | PROT_WRITE");
  EXPECT_EQ(prot_text(PROT_READ), "PROT_READ");
  // Write alone must come without the leading separator it gets after PROT_READ.
  EXPECT_EQ(prot_text(PROT_WRITE), "PROT_WRITE");
  EXPECT_EQ(prot_text(0), "0x0");
}

}  // namespace
}  // namespace zelkd::core::blobs::scheduler::bpf::slabs
