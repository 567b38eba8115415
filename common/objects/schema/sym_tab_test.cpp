/*
 * Exercises the record reader, the symbol table and the decoder on small BTF types built with the
 * fixture. A typical test declares a type, builds a SymTab from its id, checks paths and offsets
 * in the table, then lays out record bytes by hand and compares the decoded values. Field offsets
 * passed to add_struct are in bits, while section variables, table offsets and record positions
 * are in bytes. Further cases cut records short, because the kind of error depends on whether the
 * cut falls inside a field or before its start.
 */
#include "common/objects/schema/sym_tab.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "common/log/logger.hpp"
#include "common/objects/schema/btf_fixture.hpp"
#include "common/objects/schema/sym_tab_test_peer.hpp"

namespace common::objects::schema {
namespace {

using testing::BtfFixture;
using testing::Field;
using testing::SecVar;

// The arguments select the vector's iterator-range constructor, which converts the ints to bytes
// one by one; a braced list could not be handed over as int without that conversion.
std::vector<std::uint8_t> bytes(std::initializer_list<int> b) { return {b.begin(), b.end()}; }

// Copies the object as it lies in memory, in host byte order and with any padding bytes included.
template <typename T>
std::vector<std::uint8_t> raw(const T& v) {
  std::vector<std::uint8_t> out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

// The frame is built over the caller's buffer for this one call. The record returned holds
// converted values, so it does not depend on the buffer afterwards.
std::expected<DecodedRecord, RecordError> decode(const SymTab& tab,
                                                 const std::vector<std::uint8_t>& record) {
  DataFrame frame(record.data(), record.size());
  return tab.flatten_to_index_map(frame);
}

std::vector<std::string> paths(const DecodedRecord& r) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < r.size(); ++i) out.emplace_back(r.path(i));
  return out;
}

TEST(DataFrame, SeekAndRead) {
  const auto data = bytes({1, 2, 3, 4});
  DataFrame f(data.data(), data.size());
  EXPECT_TRUE(f.seek(4).has_value()) << "the end itself is a valid position";
  EXPECT_EQ(f.seek(5).error(), RecordError::SeekOutOfBounds);
  EXPECT_EQ(to_string(RecordError::SeekOutOfBounds), "Seek Out of Bounds");
  EXPECT_EQ(f.position(), 4u) << "a refused seek leaves the position";

  // Two of the four bytes remain, so a read into a larger buffer reports 2 and the next one, at
  // the end, reports 0.
  ASSERT_TRUE(f.seek(2));
  std::uint8_t buf[4] = {};
  EXPECT_EQ(f.read(buf), 2u);
  EXPECT_EQ(buf[0], 3);
  EXPECT_EQ(buf[1], 4);
  EXPECT_EQ(f.read(buf), 0u);

  // Three bytes remain where four are wanted. The failed exact read still leaves the position at
  // the end, unlike a refused seek.
  ASSERT_TRUE(f.seek(1));
  EXPECT_EQ(f.read_exact(std::span(buf, 4)).error(), RecordError::UnexpectedEnd);
  EXPECT_EQ(f.position(), 4u);
  ASSERT_TRUE(f.seek(4));
  EXPECT_TRUE(f.read_exact(std::span(buf, 0)).has_value()) << "reading nothing always succeeds";
  ASSERT_TRUE(f.seek(0));
  ASSERT_TRUE(f.read_exact(std::span(buf, 3)));
  EXPECT_EQ(f.position(), 3u);
  EXPECT_EQ(buf[2], 3);
}

TEST(SymTab, DataSectionTableAndPermissions) {
  BtfFixture f;
  const int a = f.add_var("a", f.s32());
  const int b = f.add_var("b", f.add_array(f.char_(), 4));
  const int sec = f.add_datasec(".data", 8, {SecVar{a, 0, 4}, SecVar{b, 4, 4}});
  const SymTab tab = SymTab::from_btf_type_id(f.btf(), sec);

  // One entry for the integer plus four for the array elements; the array itself has no entry of
  // its own.
  ASSERT_EQ(tab.table().size(), 5u);
  EXPECT_EQ(tab.table().at("a"), (SymInfo{0, 4, SymPermissions{3}, SymType::Int}));
  for (int i = 0; i < 4; ++i) {
    // An element's offset is the variable's place in the section plus its index: b.3 is at 4 + 3 =
    // 7.
    EXPECT_EQ(tab.table().at("b." + std::to_string(i)),
              (SymInfo{static_cast<std::uint64_t>(4 + i), 1, SymPermissions{3}, SymType::Char}));
  }
  EXPECT_EQ(tab.min_permissions(), SymPermissions{3});
  EXPECT_EQ(SymTab().min_permissions(), SymPermissions{0});

  BtfFixture g;
  const int cv = g.add_const(g.add_volatile(g.u32()));
  const int x = g.add_var("x", cv);
  const int y = g.add_var("y", cv);
  const int z = g.add_var("z", g.u32());
  const SymTab ro = SymTab::from_btf_type_id(
      g.btf(), g.add_datasec(".rodata", 8, {SecVar{x, 0, 4}, SecVar{y, 4, 4}}));
  EXPECT_EQ(ro.table().at("x").permissions.to_string(), "r-");
  EXPECT_EQ(ro.min_permissions(), SymPermissions{2});
  // The const variable now shares a .data section with a writable one. The minimum combines 2 and
  // 3 into 2, so one read-only leaf decides for the whole table.
  const SymTab mixed = SymTab::from_btf_type_id(
      g.btf(), g.add_datasec(".data", 8, {SecVar{x, 0, 4}, SecVar{z, 4, 4}}));
  EXPECT_EQ(mixed.min_permissions(), SymPermissions{2});
}

TEST(SymTab, RingBufferStructDecodesInRecordOrder) {
  BtfFixture f;
  const int u32_t = f.add_typedef("__u32", f.u32());
  const int ev = f.add_struct(
      "event", 20, {Field{"pid", u32_t, 0}, Field{"comm", f.add_array(f.char_(), 16), 32}});
  const SymTab tab = SymTab::from_btf_type_id(f.btf(), ev);

  const SymInfo pid = tab.table().at("event.pid");
  // Members of a structure taken directly by its id carry no permission bits, unlike the variables
  // of a data section.
  EXPECT_EQ(pid, (SymInfo{0, 4, SymPermissions{0}, SymType::UnsignedInt}));
  // The array starts at byte 4, so its last element is at 4 + 15 = 19.
  EXPECT_EQ(tab.table().at("event.comm.15").offset, 19u);

  std::vector<std::uint8_t> record = raw(std::uint32_t{4242});
  // The initializer fills the rest of the array with zeros, and those bytes decode as characters
  // too.
  const char comm[16] = "zelkd";
  record.insert(record.end(), comm, comm + 16);
  const auto r = decode(tab, record);
  ASSERT_TRUE(r) << to_string(r.error());
  // One integer and 16 characters: a char array is not joined into a string, and zero bytes do not
  // end it.
  ASSERT_EQ(r->size(), 17u);
  EXPECT_EQ(r->path(0), "event.pid");
  EXPECT_EQ(std::get<std::uint32_t>(r->value(0)), 4242u);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(r->path(i + 1), "event.comm." + std::to_string(i));
    EXPECT_EQ(std::get<char>(r->value(i + 1)), comm[i]);
  }
  ASSERT_NE(r->find("event.comm.1"), nullptr);
  EXPECT_EQ(std::get<char>(*r->find("event.comm.1")), 'e');
  EXPECT_EQ(r->find("event.nope"), nullptr);
}

// The compiler pads `struct { u8 a; u32 b; u64 c; }` to put b at 4 and c at 8; a packed struct puts
// them at 1 and 5. Both must decode the values the C side wrote.
TEST(SymTab, PaddedAndPackedStructsDecodeAsLaidOut) {
  struct Padded {
    std::uint8_t a;
    std::uint32_t b;
    std::uint64_t c;
  };
  struct __attribute__((packed)) Packed {
    std::uint8_t a;
    std::uint32_t b;
    std::uint64_t c;
  };
  // Pins the layout the compiler chose: 1 + 3 padding + 4 + 8 = 16 against 1 + 4 + 8 = 13. The
  // offsets given to check below rest on it.
  static_assert(sizeof(Padded) == 16 && sizeof(Packed) == 13);

  // Takes byte offsets and multiplies them by 8 for the fixture. The ASSERT macros return from
  // this lambda only, so the packed case still runs after a failure in the padded one.
  auto check = [](std::uint32_t size, std::uint32_t b_off, std::uint32_t c_off,
                  const std::vector<std::uint8_t>& rec) {
    BtfFixture f;
    const int s = f.add_struct(
        "s", size,
        {Field{"a", f.u8(), 0}, Field{"b", f.u32(), b_off * 8}, Field{"c", f.u64(), c_off * 8}});
    const SymTab tab = SymTab::from_btf_type_id(f.btf(), s);
    EXPECT_EQ(tab.table().at("s.b").offset, b_off);
    EXPECT_EQ(tab.table().at("s.c").offset, c_off);
    const auto r = decode(tab, rec);
    ASSERT_TRUE(r) << to_string(r.error());
    ASSERT_EQ(paths(*r), (std::vector<std::string>{"s.a", "s.b", "s.c"}));
    EXPECT_EQ(std::get<std::uint8_t>(r->value(0)), 7);
    EXPECT_EQ(std::get<std::uint32_t>(r->value(1)), 0xdeadbeefu);
    EXPECT_EQ(std::get<std::uint64_t>(r->value(2)), 0x0102030405060708u);
  };
  Padded padded{};
  std::memset(&padded, 0xaa, sizeof padded);  // padding bytes must not leak into values
  // The members are assigned after the fill, so bytes 1 to 3 keep 0xaa; reading b at a wrong
  // offset would pick them up.
  padded.a = 7;
  padded.b = 0xdeadbeef;
  padded.c = 0x0102030405060708;
  {
    SCOPED_TRACE("padded");
    check(16, 4, 8, raw(padded));
  }
  Packed packed{7, 0xdeadbeef, 0x0102030405060708};
  {
    SCOPED_TRACE("packed");
    check(13, 1, 5, raw(packed));
  }
}

TEST(SymTab, NestedStructsAndDataSectionsUseAbsoluteOffsets) {
  BtfFixture f;
  // y is at bit 64, byte 8, which leaves a 4-byte gap after x. In outer, the nested struct
  // likewise starts at byte 8.
  const int inner = f.add_struct("inner", 16, {Field{"x", f.u32(), 0}, Field{"y", f.u64(), 64}});
  const int outer = f.add_struct("outer", 24, {Field{"tag", f.u8(), 0}, Field{"in", inner, 64}});
  const int c = f.add_var("c", f.char_());
  const int v = f.add_var("v", outer);
  const int sec = f.add_datasec(".bss", 32, {SecVar{c, 0, 1}, SecVar{v, 8, 24}});
  const SymTab tab = SymTab::from_btf_type_id(f.btf(), sec);
  // Three levels add up: the variable at 8, the nested struct at 8 within it and x at 0 give 16; y
  // lies 8 further on.
  EXPECT_EQ(tab.table().at("v.in.x").offset, 16u);
  EXPECT_EQ(tab.table().at("v.in.y").offset, 24u);

  // A non-zero fill makes the gaps visible: a value read from padding would come out as 0xee
  // bytes, not as an innocent zero.
  std::vector<std::uint8_t> rec(32, 0xee);
  rec[0] = 'z';
  rec[8] = 9;
  const std::uint32_t x = 77;
  // A value beyond 32 bits shows that all eight bytes are read, because the low four alone would
  // give 0.
  const std::uint64_t y = 1ull << 40;
  std::memcpy(&rec[16], &x, 4);
  std::memcpy(&rec[24], &y, 8);
  const auto r = decode(tab, rec);
  ASSERT_TRUE(r);
  EXPECT_EQ(paths(*r), (std::vector<std::string>{"c", "v.tag", "v.in.x", "v.in.y"}));
  EXPECT_EQ(std::get<char>(*r->find("c")), 'z');
  EXPECT_EQ(std::get<std::uint8_t>(*r->find("v.tag")), 9);
  EXPECT_EQ(std::get<std::uint32_t>(*r->find("v.in.x")), 77u);
  EXPECT_EQ(std::get<std::uint64_t>(*r->find("v.in.y")), 1ull << 40);
}

TEST(SymTab, AccessHelpersByTypeAndSize) {
  struct Case {
    SymType type;
    std::uint64_t size;
    std::optional<SymAccessKind> kind;
  };
  // Integers are matched by exact size, with 16 and 3 as misses, whereas Char at 4 and Bool at 2
  // still get a kind. Struct, Array and Sentinel have none.
  const Case cases[] = {
      {SymType::Int, 1, SymAccessKind::Int8},
      {SymType::Int, 2, SymAccessKind::Int16},
      {SymType::Int, 4, SymAccessKind::Int32},
      {SymType::Int, 8, SymAccessKind::Int64},
      {SymType::Int, 16, std::nullopt},
      {SymType::UnsignedInt, 1, SymAccessKind::UInt8},
      {SymType::UnsignedInt, 2, SymAccessKind::UInt16},
      {SymType::UnsignedInt, 4, SymAccessKind::UInt32},
      {SymType::UnsignedInt, 8, SymAccessKind::UInt64},
      {SymType::UnsignedInt, 3, std::nullopt},
      {SymType::Char, 1, SymAccessKind::Char},
      {SymType::Char, 4, SymAccessKind::Char},
      {SymType::Bool, 1, SymAccessKind::Bool},
      {SymType::Bool, 2, SymAccessKind::Bool},
      {SymType::Struct, 4, std::nullopt},
      {SymType::Array, 4, std::nullopt},
      {SymType::Sentinel, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.type)) + " " + std::to_string(c.size));
    EXPECT_EQ(access_kind_for(c.type, c.size), c.kind);
    std::unordered_map<std::string, SymInfo> table{{"x", SymInfo{0, c.size, {}, c.type}}};
    // The tree is empty while the table has an entry, so the constructor finds no matching leaf
    // and orders the fields from the table alone.
    const SymTab tab(SymTabTree{}, table);
    const auto helper = tab.get_sym_access_helper("x");
    EXPECT_EQ(helper.has_value(), c.kind.has_value());
    if (helper) {
      EXPECT_EQ(helper->access_kind, *c.kind);
    }
  }
  const SymTab empty;
  EXPECT_FALSE(empty.get_sym_access_helper("x").has_value());
}

TEST(SymTab, ReadAndWriteHelpers) {
  const SymAccessHelper i16{SymInfo{0, 2, {}, SymType::Int}, SymAccessKind::Int16};
  // -2 as a 16-bit value is 0xfffe, so the low byte 0xfe comes first.
  EXPECT_EQ(SymAccessHelper::write_helper(std::int16_t{-2}), bytes({0xfe, 0xff}));
  EXPECT_EQ(SymAccessHelperTestPeer::read(i16, bytes({0xfe, 0xff})),
            AccessHelperIOKind(std::int16_t{-2}));
  // One byte too few and one too many are both refused; the length has to equal the width of the
  // kind.
  EXPECT_FALSE(SymAccessHelperTestPeer::read(i16, bytes({0xfe})).has_value());
  EXPECT_FALSE(SymAccessHelperTestPeer::read(i16, bytes({0xfe, 0xff, 0})).has_value());

  // One value for each alternative, in index order. Several need their full width, such as -70000,
  // which does not fit 16 bits, so a conversion through a narrower type would change them.
  const AccessHelperIOKind values[] = {
      AccessHelperIOKind(std::in_place_index<0>, 'q'),
      AccessHelperIOKind(true),
      AccessHelperIOKind(std::int8_t{-5}),
      AccessHelperIOKind(std::int16_t{-300}),
      AccessHelperIOKind(std::int32_t{-70000}),
      AccessHelperIOKind(std::int64_t{-(1ll << 40)}),
      AccessHelperIOKind(std::uint8_t{250}),
      AccessHelperIOKind(std::uint16_t{65000}),
      AccessHelperIOKind(std::uint32_t{4000000000u}),
      AccessHelperIOKind(std::uint64_t{1ull << 63}),
  };
  for (const auto& v : values) {
    const SymAccessKind kind = access_kind_of(v);
    SCOPED_TRACE(to_string(kind));
    const auto encoded = SymAccessHelper::write_helper(v);
    EXPECT_EQ(encoded.size(), width(kind));
    const SymAccessHelper helper{SymInfo{}, kind};
    EXPECT_EQ(SymAccessHelperTestPeer::read(helper, encoded), v);
  }
  const SymAccessHelper b{SymInfo{}, SymAccessKind::Bool};
  // Any non-zero byte reads as true, so reading and writing are not exact inverses for bytes: 2
  // would be written back as 1.
  EXPECT_EQ(SymAccessHelperTestPeer::read(b, bytes({2})), AccessHelperIOKind(true));
  EXPECT_EQ(SymAccessHelper::write_helper(false), bytes({0}));
}

TEST(SymTab, DecodingSkipsInaccessibleLeavesAndFailsOnWideChars) {
  BtfFixture f;
  // No 16-byte access kind exists, so this member is in the table but cannot appear in a decoded
  // record.
  const int wide_int = f.add_int("__int128", 16, BTF_INT_SIGNED);
  const int s = f.add_struct("s", 24,
                             {Field{"n", f.u32(), 0}, Field{"big", wide_int, 64},
                              Field{"tail", f.add_array(f.u8(), 0), 192}});
  const SymTab tab = SymTab::from_btf_type_id(f.btf(), s);
  // The empty array leaves a leaf of size 0 at bit 192, byte 24, under its own name and without an
  // element index.
  EXPECT_EQ(tab.table().at("s.tail"), (SymInfo{24, 0, SymPermissions{}, SymType::Array}));
  const auto r = decode(tab, std::vector<std::uint8_t>(24, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(paths(*r), (std::vector<std::string>{"s.n"}));

  common::log::CaptureSink capture;
  BtfFixture g;
  // Two bytes with the character encoding: the symbol gets the kind Char, whose width is 1, and is
  // therefore marked as not decodable.
  const int wchar = g.add_int("wchar", 2, BTF_INT_CHAR);
  const int w = g.add_struct("w", 4, {Field{"a", g.u16(), 0}, Field{"wc", wchar, 16}});
  const SymTab wtab = SymTab::from_btf_type_id(g.btf(), w);
  // Looking up the helper still succeeds for such a symbol; only decoding a whole record fails on
  // it.
  EXPECT_EQ(wtab.get_sym_access_helper("w.wc")->access_kind, SymAccessKind::Char);
  const auto bad = decode(wtab, bytes({1, 0, 2, 0}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), RecordError::InvalidData);
  EXPECT_EQ(to_string(bad.error()), "Invalid Data");
  const auto lines = capture.lines("common::objects::sym_tab");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Failed to read helper for symbol w.wc.");
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  // The wide character needs bytes 2 and 3 and the record ends after byte 2, so reading fails
  // before the check for decodability is reached.
  EXPECT_EQ(decode(wtab, bytes({1, 0, 2})).error(), RecordError::UnexpectedEnd)
      << "a short record reports the reader's error before the decoding one";
}

TEST(SymTab, ShortAndLongRecords) {
  BtfFixture f;
  const int s = f.add_struct("s", 16, {Field{"a", f.u32(), 0}, Field{"b", f.u64(), 64}});
  const SymTab tab = SymTab::from_btf_type_id(f.btf(), s);
  // The second field covers bytes 8 to 15. With 12 bytes, the seek to 8 works and the read finds
  // only four.
  EXPECT_EQ(decode(tab, std::vector<std::uint8_t>(12)).error(), RecordError::UnexpectedEnd);
  // With 6 bytes the first field is read, but position 8 lies past the end, so the seek itself
  // fails.
  EXPECT_EQ(decode(tab, std::vector<std::uint8_t>(6)).error(), RecordError::SeekOutOfBounds);
  // Seeking to 0 is valid even in an empty record, since the end counts as a position; the read
  // that follows is what fails.
  EXPECT_EQ(decode(tab, {}).error(), RecordError::UnexpectedEnd);
  const auto longer = decode(tab, std::vector<std::uint8_t>(64, 0));
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->size(), 2u);
}

// Touching elements are read in one go; the values, and where a short record fails, must be the
// same as reading them one by one.
TEST(SymTab, LongArraysDecodeWholeAndFailWhereTheRecordEnds) {
  BtfFixture f;
  // The 300 two-byte values take bytes 0 to 599, more than the decoder's 256-byte buffer, so the
  // run needs several reads. The characters follow at 4800 / 8 = 600, and n is at 608 after three
  // bytes of padding.
  const int s =
      f.add_struct("s", 612,
                   {Field{"v", f.add_array(f.u16(), 300), 0},
                    Field{"c", f.add_array(f.char_(), 5), 4800}, Field{"n", f.u32(), 4864}});
  const SymTab tab = SymTab::from_btf_type_id(f.btf(), s);
  std::vector<std::uint8_t> rec(612, 0);
  for (std::uint16_t i = 0; i < 300; ++i) std::memcpy(&rec[2 * i], &i, 2);
  std::memcpy(&rec[600], "abcde", 5);
  rec[608] = 0x2a;
  const auto r = decode(tab, rec);
  ASSERT_TRUE(r);
  // 300 integers, 5 characters and n make 306 values, so the last character has index 304 and n
  // has 305.
  ASSERT_EQ(r->size(), 306u);
  for (std::uint16_t i = 0; i < 300; ++i) ASSERT_EQ(std::get<std::uint16_t>(r->value(i)), i) << i;
  EXPECT_EQ(std::get<char>(r->value(304)), 'e');
  EXPECT_EQ(r->path(305), "s.n");
  EXPECT_EQ(std::get<std::uint32_t>(r->value(305)), 0x2au);

  // The record stops after the first byte of the last array element, in the final chunk of the
  // run.
  EXPECT_EQ(decode(tab, std::vector<std::uint8_t>(rec.begin(), rec.begin() + 599)).error(),
            RecordError::UnexpectedEnd);
  EXPECT_EQ(decode(tab, std::vector<std::uint8_t>(rec.begin(), rec.begin() + 603)).error(),
            RecordError::UnexpectedEnd);
  // Here the characters are complete and the record ends in the padding, so the seek to 608 fails
  // before anything of n is read.
  EXPECT_EQ(decode(tab, std::vector<std::uint8_t>(rec.begin(), rec.begin() + 606)).error(),
            RecordError::SeekOutOfBounds);
  // Two of the four bytes of n are present: the seek succeeds and the read comes up short.
  EXPECT_EQ(decode(tab, std::vector<std::uint8_t>(rec.begin(), rec.begin() + 610)).error(),
            RecordError::UnexpectedEnd);
}

TEST(SymTab, UnnamedMembersAddNoSegmentAndLaterDuplicatesWin) {
  BtfFixture f;
  // The unnamed struct has an x of its own. Placed at byte 4 of s, it yields the path s.x a second
  // time, now at offset 4.
  const int anon = f.add_struct("", 8, {Field{"x", f.u32(), 0}, Field{"y", f.u32(), 32}});
  const int s =
      f.add_struct("s", 16, {Field{"x", f.u16(), 0}, Field{"", anon, 32}, Field{"z", f.u8(), 96}});
  const SymTab tab = SymTab::from_btf_type_id(f.btf(), s);
  // Four leaves but three paths, because the two called s.x collapse into one.
  EXPECT_EQ(tab.table().size(), 3u);
  EXPECT_EQ(tab.table().at("s.x"), (SymInfo{4, 4, SymPermissions{}, SymType::UnsignedInt}));
  EXPECT_EQ(tab.table().at("s.y").offset, 8u);

  std::vector<std::uint8_t> rec(16, 0);
  // This byte belongs to the first x, whose path was taken over. The 1 must not turn up; the value
  // expected for s.x is the 2 written at byte 4.
  rec[0] = 1;
  rec[4] = 2;
  rec[8] = 3;
  rec[12] = 4;
  const auto r = decode(tab, rec);
  ASSERT_TRUE(r);
  EXPECT_EQ(paths(*r), (std::vector<std::string>{"s.x", "s.y", "s.z"}));
  EXPECT_EQ(std::get<std::uint32_t>(r->value(0)), 2u);

  // A nameless top structure contributes no segment either.
  const SymTab top = SymTab::from_btf_type_id(f.btf(), anon);
  EXPECT_TRUE(top.table().contains("x"));
  EXPECT_TRUE(top.table().contains("y"));
}

TEST(SymTab, DecodedRecordOutlivesItsTable) {
  BtfFixture f;
  const int s = f.add_struct("s", 4, {Field{"n", f.u32(), 0}});
  DecodedRecord kept;
  {
    const SymTab tab = SymTab::from_btf_type_id(f.btf(), s);
    // The table is destroyed at the end of this block. The record keeps the path text alive
    // through its shared pointer to the layout, so the checks below do not read freed memory.
    kept = *decode(tab, raw(std::uint32_t{5}));
  }
  EXPECT_EQ(kept.path(0), "s.n");
  EXPECT_EQ(kept.entries(),
            (std::vector<std::pair<std::string, AccessHelperIOKind>>{{"s.n", std::uint32_t{5}}}));
}

TEST(RecordErrorText, EveryVariant) {
  EXPECT_EQ(to_string(RecordError::SeekOutOfBounds), "Seek Out of Bounds");
  EXPECT_EQ(to_string(RecordError::UnexpectedEnd), "Unexpected End of Record");
  EXPECT_EQ(to_string(RecordError::InvalidData), "Invalid Data");
}

}  // namespace
}  // namespace common::objects::schema
