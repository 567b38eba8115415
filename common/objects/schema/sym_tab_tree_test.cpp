/*
 * Checks how SymTabTree::from_btf_type_id turns BTF types into nodes, what it leaves out, and how
 * it stays within its limits. The tests add types to a BtfFixture, hand one of the returned ids to
 * the builder together with that fixture's BTF, and compare names, offsets, kinds and permissions
 * in the resulting tree. Type ids are meaningful only within the fixture that made them, so
 * table-driven tests build their types afresh for each case. Where warnings matter, a CaptureSink
 * is set up before the build and its lines are read afterwards. Two tests also flatten the tree
 * through SymTabTestPeer, to tie node offsets and path lengths to the symbol table.
 */
#include "common/objects/schema/sym_tab_tree.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "common/log/logger.hpp"
#include "common/objects/schema/btf_fixture.hpp"
#include "common/objects/schema/sym_tab.hpp"
#include "common/objects/schema/sym_tab_test_peer.hpp"
#include "common/objects/schema/sym_tab_tree_test_peer.hpp"

namespace common::objects::schema {
namespace {

using testing::BtfFixture;
using testing::Field;
using testing::SecVar;

// Permissions depend on where the build starts: variables of the writable data section below come
// out as kRW, while members of a structure built directly start at kNone. Const gives kR in both
// settings.
constexpr SymPermissions kNone{0};
constexpr SymPermissions kR{SymPermissions::kRead};
constexpr SymPermissions kRW{SymPermissions::kReadWrite};

// Gives the node below the root for builds that start from a single type. The count is a non-fatal
// EXPECT, so with no children at(0) throws and the test fails instead of reading past the end. The
// result refers into `root`, which must outlive it.
const SymTabTree& top(const SymTabTree& root) {
  EXPECT_EQ(root.children.size(), 1u);
  return root.children.at(0);
}

// Covers the one shape here where the root has several children: a data section puts its variables
// directly below the root, without a node for the section itself.
TEST(SymTabTree, DataSectionVariablesSitAtTheirSectionOffsets) {
  BtfFixture f;
  const int a = f.add_var("a", f.s32());
  const int b = f.add_var("b", f.add_array(f.char_(), 4));
  const int c = f.add_var("c", f.add_const(f.u64()));
  // b is followed by padding up to c's 8-byte alignment.
  const int sec = f.add_datasec(".data", 16, {SecVar{a, 0, 4}, SecVar{b, 4, 4}, SecVar{c, 8, 8}});

  const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), sec);
  EXPECT_EQ(root.sym_type, SymType::Sentinel);
  ASSERT_EQ(root.children.size(), 3u);

  const SymTabTree& na = root.children[0];
  EXPECT_EQ(na.name, "a");
  EXPECT_EQ(na.offset, 0u);
  EXPECT_EQ(na.size, 4u);
  EXPECT_EQ(na.sym_type, SymType::Int);
  EXPECT_EQ(na.permissions, kRW);

  const SymTabTree& nb = root.children[1];
  EXPECT_EQ(nb.name, "b");
  EXPECT_EQ(nb.offset, 4u);
  EXPECT_EQ(nb.size, 4u);
  EXPECT_EQ(nb.sym_type, SymType::Array);
  // An array node carries the id of its element type, not of the array type, and has no type name.
  EXPECT_EQ(nb.type_id, static_cast<std::uint32_t>(f.char_()));
  EXPECT_FALSE(nb.type_name.has_value());
  ASSERT_EQ(nb.children.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(nb.children[i].name, std::to_string(i));
    // Element offsets count from the array, not from the section: the elements of b are at 0 to 3
    // although b itself starts at 4.
    EXPECT_EQ(nb.children[i].offset, i);
    EXPECT_EQ(nb.children[i].sym_type, SymType::Char);
    EXPECT_EQ(nb.children[i].permissions, kRW);
  }

  const SymTabTree& nc = root.children[2];
  EXPECT_EQ(nc.offset, 8u);
  EXPECT_EQ(nc.sym_type, SymType::UnsignedInt);
  // The const wrapped around u64 takes the write bit away from a variable that would otherwise be
  // "rw" like a.
  EXPECT_EQ(nc.permissions, kR);
}

TEST(SymTabTree, MembersSitAtTheirBtfOffsetsInPaddedAndPackedStructs) {
  // BTF gives member offsets in bits and the tree holds bytes: 32 bits become offset 4 in the
  // padded layout, 8 bits become 1 in the packed one. The builder has to take the recorded offset,
  // because aligning the u32 itself would put b at 4 in both.
  struct Case {
    const char* what;
    std::uint32_t struct_size;
    std::uint32_t b_bit_offset;
    std::uint64_t b_offset;
  };
  for (const Case& c : {Case{"padded", 8, 32, 4}, Case{"packed", 5, 8, 1}}) {
    SCOPED_TRACE(c.what);
    BtfFixture f;
    const int s = f.add_struct("s", c.struct_size,
                               {Field{"a", f.u8(), 0}, Field{"b", f.u32(), c.b_bit_offset}});
    const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), s);
    const SymTabTree& st = top(root);
    // A structure built directly has no member or variable name to use, so its node takes the name
    // of the type.
    EXPECT_EQ(st.name, "s");
    EXPECT_EQ(st.size, c.struct_size);
    ASSERT_EQ(st.children.size(), 2u);
    EXPECT_EQ(st.children[0].offset, 0u);
    EXPECT_EQ(st.children[1].offset, c.b_offset);
    EXPECT_EQ(st.children[1].size, 4u);
  }
}

TEST(SymTabTree, IntegerEncodingsChooseTheSymbolType) {
  struct Case {
    const char* name;
    std::uint32_t size;
    int encoding;
    SymType expected;
  };
  // One-byte integers need the most care: a signed one is a Char even without the char encoding,
  // while an unsigned one without any encoding flag stays an UnsignedInt. For wider integers the
  // signed flag alone separates Int from UnsignedInt.
  const Case cases[] = {
      {"int", 4, BTF_INT_SIGNED, SymType::Int},
      {"long", 8, BTF_INT_SIGNED, SymType::Int},
      {"signed char", 1, BTF_INT_SIGNED, SymType::Char},
      {"char", 1, BTF_INT_CHAR, SymType::Char},
      {"unsigned char", 1, 0, SymType::UnsignedInt},
      {"unsigned int", 4, 0, SymType::UnsignedInt},
      {"_Bool", 1, BTF_INT_BOOL, SymType::Bool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BtfFixture f;
    const int id = f.add_int(c.name, c.size, c.encoding);
    const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), id);
    const SymTabTree& n = top(root);
    EXPECT_EQ(n.sym_type, c.expected);
    EXPECT_EQ(n.size, c.size);
    EXPECT_EQ(n.type_name, std::optional<std::string>(c.name));
    // As the starting type, the integer supplies both the node's name and its type name.
    EXPECT_EQ(n.name, c.name);
  }
}

TEST(SymTabTree, TypedefChainsAreKeptOnIntegersOnly) {
  BtfFixture f;
  const int kernel_pid = f.add_typedef("__kernel_pid_t", f.s32());
  const int pid_t_id = f.add_typedef("pid_t", kernel_pid);
  const int inner = f.add_struct("inner", 4, {Field{"x", f.u32(), 0}});
  const int inner_td = f.add_typedef("inner_t", inner);
  // Has a typedef on both sides of the array: arr_t around it and byte_t on its element. The two
  // must be treated differently, which the checks on `arr` below rely on.
  const int arr_td = f.add_typedef("arr_t", f.add_array(f.add_typedef("byte_t", f.u8()), 2));
  const int ev = f.add_struct(
      "event", 12,
      {Field{"pid", pid_t_id, 0}, Field{"in", inner_td, 32}, Field{"arr", arr_td, 64}});

  const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), ev);
  const SymTabTree& e = top(root);
  ASSERT_EQ(e.children.size(), 3u);
  const SymTabTree& pid = e.children[0];
  // The chain runs from the outermost typedef inwards, so pid_t comes before the __kernel_pid_t it
  // stands for, and the type name is that of the integer at the end.
  ASSERT_EQ(pid.typedefs.size(), 2u);
  EXPECT_EQ(pid.typedefs[0], (Typedef{"pid_t", static_cast<std::uint32_t>(pid_t_id)}));
  EXPECT_EQ(pid.typedefs[1], (Typedef{"__kernel_pid_t", static_cast<std::uint32_t>(kernel_pid)}));
  EXPECT_EQ(pid.type_name, "int");

  // A chain that ends in a structure or array is dropped; members and elements start afresh.
  const SymTabTree& in = e.children[1];
  EXPECT_EQ(in.sym_type, SymType::Struct);
  EXPECT_TRUE(in.typedefs.empty());
  EXPECT_TRUE(in.children.at(0).typedefs.empty());
  const SymTabTree& arr = e.children[2];
  EXPECT_EQ(arr.sym_type, SymType::Array);
  EXPECT_TRUE(arr.typedefs.empty());
  ASSERT_EQ(arr.children.size(), 2u);
  // byte_t is kept because it leads from the element to an integer, whereas arr_t was dropped on
  // reaching the array.
  ASSERT_EQ(arr.children[1].typedefs.size(), 1u);
  EXPECT_EQ(arr.children[1].typedefs[0].name, "byte_t");
  EXPECT_EQ(arr.children[1].offset, 1u);

  const std::string dump = root.to_string();
  EXPECT_NE(dump.find("Typedefs: [pid_t(" + std::to_string(pid_t_id) + ") -> __kernel_pid_t(" +
                      std::to_string(kernel_pid) + ")]"),
            std::string::npos)
      << dump;
}

TEST(SymTabTree, ConstAndVolatilePassThroughAndConstMakesReadOnly) {
  BtfFixture f;
  const int cv = f.add_const(f.add_volatile(f.u32()));
  const int vol = f.add_volatile(f.u16());
  // The members are deliberately not listed in offset order: ro is second at bit 32 and vol third
  // at bit 16. Children keep the order of the member list, so index 1 has offset 4 and index 2 has
  // offset 2.
  const int s = f.add_struct(
      "event", 8, {Field{"plain", f.u16(), 0}, Field{"ro", cv, 32}, Field{"vol", vol, 16}});
  const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), s);
  const SymTabTree& e = top(root);
  EXPECT_EQ(e.permissions, kNone);
  ASSERT_EQ(e.children.size(), 3u);
  EXPECT_EQ(e.children[0].permissions, kNone);
  // Outside a data section const still adds the read bit, so ro is "r-" while its plain and
  // volatile neighbours stay "--".
  EXPECT_EQ(e.children[1].permissions, kR);
  EXPECT_EQ(e.children[1].offset, 4u);
  EXPECT_EQ(e.children[1].sym_type, SymType::UnsignedInt);
  EXPECT_EQ(e.children[2].permissions, kNone);
  EXPECT_EQ(e.children[2].offset, 2u);
}

TEST(SymTabTree, UnsupportedKindsAreSkippedWithWarnings) {
  common::log::CaptureSink capture;
  BtfFixture f;
  const int e = f.add_enum("color");
  const int p = f.add_ptr(f.u32());
  const int u = f.add_union("both", 4, {Field{"x", f.u32(), 0}});
  const int s = f.add_struct(
      "s", 24,
      {Field{"c", e, 0}, Field{"p", p, 64}, Field{"u", u, 128}, Field{"last", f.u32(), 160}});
  const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), s);
  const SymTabTree& st = top(root);
  // A member of an unsupported kind costs just that member. The one after them keeps its recorded
  // place, bit 160 or byte 20, since offsets are not summed up from the nodes that were built.
  ASSERT_EQ(st.children.size(), 1u);
  EXPECT_EQ(st.children[0].name, "last");
  EXPECT_EQ(st.children[0].offset, 20u);

  const auto lines = capture.lines("common::objects::sym_tab::tree");
  // One warning per skipped member, in member order. The messages name the kind and not the
  // member.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "Kind: Enum Not Implemented.");
  EXPECT_EQ(lines[1].message, "Kind: Ptr Not Implemented.");
  EXPECT_EQ(lines[2].message, "Kind: Union Not Implemented.");
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
}

// An array needs the size of its element to place each one. Without it the whole array is left
// out, and the first warning comes from the sizing while the second comes from the array that
// asked for it.
TEST(SymTabTree, ArraysOfUnsizedElementsAreSkippedWithTwoWarnings) {
  struct Case {
    const char* kind;
    int (*make)(BtfFixture&);
  };
  const Case cases[] = {
      {"Ptr", [](BtfFixture& f) { return f.add_ptr(f.u32()); }},
      {"Const", [](BtfFixture& f) { return f.add_const(f.u32()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    common::log::CaptureSink capture;
    BtfFixture f;
    const int elem = c.make(f);
    const int s =
        f.add_struct("s", 36, {Field{"arr", f.add_array(elem, 4), 0}, Field{"n", f.u32(), 256}});
    const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), s);
    ASSERT_EQ(top(root).children.size(), 1u);
    EXPECT_EQ(top(root).children[0].name, "n");
    const auto lines = capture.lines("common::objects::sym_tab::tree");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, std::string("Unable to compute size for type: ") + c.kind);
    EXPECT_EQ(lines[1].message, std::string("Array's contained type: ") + c.kind +
                                    " is not implemented or does not have a size.");
  }
}

TEST(SymTabTree, ArraysOfArraysAndFlexibleArrays) {
  BtfFixture f;
  // Two rows of three u16: a row is 3 * 2 = 6 bytes and the whole is 12, so row 1 is at 6. Its
  // element 2 is at 4 within the row, which makes 6 + 4 = 10 bytes from the start of the matrix.
  const int matrix = f.add_array(f.add_array(f.u16(), 3), 2);
  const int s =
      f.add_struct("s", 12, {Field{"m", matrix, 0}, Field{"tail", f.add_array(f.u32(), 0), 96}});
  const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), s);
  const SymTabTree& st = top(root);
  ASSERT_EQ(st.children.size(), 2u);
  const SymTabTree& m = st.children[0];
  EXPECT_EQ(m.size, 12u);
  ASSERT_EQ(m.children.size(), 2u);
  EXPECT_EQ(m.children[1].sym_type, SymType::Array);
  EXPECT_EQ(m.children[1].offset, 6u);
  ASSERT_EQ(m.children[1].children.size(), 3u);
  EXPECT_EQ(m.children[1].children[2].offset, 4u);

  // A zero-length array is kept as a node of size 0 without children, at bit 96 / 8 = 12, which is
  // the end of the structure. It is neither skipped nor an error.
  const SymTabTree& tail = st.children[1];
  EXPECT_EQ(tail.sym_type, SymType::Array);
  EXPECT_EQ(tail.size, 0u);
  EXPECT_EQ(tail.offset, 12u);
  EXPECT_TRUE(tail.children.empty());
}

TEST(SymTabTree, UnnamedMemberHoldsItsOwnMembers) {
  BtfFixture f;
  const int anon = f.add_struct("", 8, {Field{"x", f.u32(), 0}, Field{"y", f.u32(), 32}});
  const int s = f.add_struct("s", 12, {Field{"a", f.u32(), 0}, Field{"", anon, 32}});
  const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), s);
  const SymTabTree& st = top(root);
  ASSERT_EQ(st.children.size(), 2u);
  // The members of an unnamed structure are not lifted into the parent. The empty-named node stays
  // in between, so y is at 4 inside it and at 4 + 4 = 8 from the start of s.
  const SymTabTree& n = st.children[1];
  EXPECT_EQ(n.name, "");
  EXPECT_EQ(n.offset, 4u);
  EXPECT_FALSE(n.type_name.has_value());
  ASSERT_EQ(n.children.size(), 2u);
  EXPECT_EQ(n.children[1].name, "y");
  EXPECT_EQ(n.children[1].offset, 4u);
}

TEST(SymTabTree, BitfieldsAreSkippedWithAWarning) {
  common::log::CaptureSink capture;
  {
    SCOPED_TRACE("bit offsets without a width, and integers narrower than their bytes");
    BtfFixture f;
    // A separate integer type, because the patch below changes the type itself and n has to keep a
    // full-width u32.
    const int three_bits = f.add_int("unsigned int", 4, 0);
    const int s = f.add_struct(
        "s", 8, {Field{"a", three_bits, 0}, Field{"b", f.u16(), 0}, Field{"n", f.u32(), 32}});
    // libbpf's writer makes neither; patch in the way older BTF encodes bitfields: a narrowed
    // integer type, and a member offset that is not on a byte.
    auto* int_type = const_cast<struct btf_type*>(btf__type_by_id(f.btf(), three_bits));
    *reinterpret_cast<std::uint32_t*>(int_type + 1) = 3;
    auto* st = const_cast<struct btf_type*>(btf__type_by_id(f.btf(), s));
    // Index 1 is b. Bit 3 is not a multiple of 8, so the member has no byte offset that a node
    // could hold.
    btf_members(st)[1].offset = 3;
    const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), s);
    ASSERT_EQ(top(root).children.size(), 1u);
    EXPECT_EQ(top(root).children[0].name, "n");
    EXPECT_TRUE(capture.contains("covers 3 bits at bit 0"));
    EXPECT_TRUE(capture.contains("Bitfield member \"b\""));
  }
  BtfFixture f;
  // Here the fourth value of a Field gives the bitfield width: lo takes 3 bits at bit 0 and hi 5
  // bits at bit 3. Even lo is skipped, although it starts on a byte.
  const int s = f.add_struct(
      "s", 8, {Field{"lo", f.u32(), 0, 3}, Field{"hi", f.u32(), 3, 5}, Field{"n", f.u32(), 32}});
  const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), s);
  ASSERT_EQ(top(root).children.size(), 1u);
  EXPECT_EQ(top(root).children[0].name, "n");
  EXPECT_EQ(top(root).children[0].offset, 4u);
  // The sink also holds the lines of the first half, so these checks look for names that were not
  // used there.
  EXPECT_TRUE(capture.contains("Bitfield member \"lo\""));
  EXPECT_TRUE(capture.contains("Bitfield member \"hi\""));
}

TEST(SymTabTree, OutsideBtfIsBoundedInDepthAndNodes) {
  {
    SCOPED_TRACE("typedef chain deeper than the bound");
    common::log::CaptureSink capture;
    BtfFixture f;
    // Ten typedefs above u32 exceed a depth of 5 but stay well within the default of 64, so the
    // same BTF loses the member in the first build and keeps it in the second.
    int t = f.u32();
    for (int i = 0; i < 10; ++i) t = f.add_typedef("t" + std::to_string(i), t);
    const int s = f.add_struct("s", 8, {Field{"deep", t, 0}, Field{"ok", f.u32(), 32}});
    const SymTabTree shallow =
        SymTabTree::from_btf_type_id(f.btf(), s, BuildLimits{.max_depth = 5});
    ASSERT_EQ(top(shallow).children.size(), 1u);
    EXPECT_EQ(top(shallow).children[0].name, "ok");
    EXPECT_TRUE(capture.contains("nested deeper than 5 levels"));
    const SymTabTree deep = SymTabTree::from_btf_type_id(f.btf(), s);
    EXPECT_EQ(top(deep).children.size(), 2u);
  }
  {
    SCOPED_TRACE("huge array of elements nested too deep");
    common::log::CaptureSink capture;
    BtfFixture f;
    // Sizing an element takes 5 levels; building one below the array takes 7.
    int t = f.u32();
    for (int i = 0; i < 4; ++i) t = f.add_typedef("t" + std::to_string(i), t);
    // With 0xffffffff elements, finding out element by element that the type is nested too deep
    // would take billions of steps. The expected result is the array node without children and a
    // single warning, so a failure of one element has to settle it for all.
    const int s = f.add_struct("s", 4, {Field{"many", f.add_array(t, 0xffffffffu), 0}});
    const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), s, BuildLimits{.max_depth = 5});
    ASSERT_EQ(top(root).children.size(), 1u);
    EXPECT_TRUE(top(root).children[0].children.empty());
    EXPECT_EQ(capture.lines("common::objects::sym_tab::tree").size(), 1u)
        << "warned once, not once per element";
  }
  {
    SCOPED_TRACE("array larger than the node budget");
    common::log::CaptureSink capture;
    BtfFixture f;
    const int s = f.add_struct(
        "s", 4, {Field{"huge", f.add_array(f.u8(), 1u << 30), 0}, Field{"n", f.u32(), 0}});
    const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), s);
    // 1 << 30 elements are far over the default 1 << 18 nodes. In contrast to the array above,
    // which stays as an empty node, one that does not fit the budget is left out together with its
    // own node.
    ASSERT_EQ(top(root).children.size(), 1u);
    EXPECT_EQ(top(root).children[0].name, "n");
    EXPECT_TRUE(capture.contains("more than the"));
  }
  {
    SCOPED_TRACE("nested arrays multiply");
    BtfFixture f;
    // No single dimension is large, but the nodes multiply: 1 + 64 + 4,096 + 262,144 = 266,305,
    // over the default of 262,144. The budget has to see the product before the elements are
    // built.
    const int cube = f.add_array(f.add_array(f.add_array(f.u8(), 64), 64), 64);  // 266,305 nodes
    const int s = f.add_struct("s", 262144, {Field{"cube", cube, 0}});
    const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), s);
    EXPECT_TRUE(top(root).children.empty());
    // The root and s are left, because node_count includes the root.
    EXPECT_EQ(root.node_count(), 2u);
    const SymTabTree roomy =
        SymTabTree::from_btf_type_id(f.btf(), s, BuildLimits{.max_nodes = 300000});
    EXPECT_EQ(roomy.node_count(), 1u + 1u + 1u + 64u + 64u * 64u + 64u * 64u * 64u);
  }
  {
    SCOPED_TRACE("budget counts the whole tree");
    common::log::CaptureSink capture;
    BtfFixture f;
    const int s =
        f.add_struct("s", 24,
                     {Field{"a", f.add_array(f.u8(), 8), 0}, Field{"b", f.add_array(f.u8(), 8), 64},
                      Field{"c", f.add_array(f.u8(), 8), 128}});
    // s, a and its 8 elements take 10 nodes; b and c need 9 more each and are left out whole.
    const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), s, BuildLimits{.max_nodes = 12});
    ASSERT_EQ(top(root).children.size(), 1u);
    EXPECT_EQ(top(root).children[0].name, "a");
    EXPECT_EQ(top(root).children[0].children.size(), 8u);
    EXPECT_EQ(capture.lines("common::objects::sym_tab::tree").size(), 1u)
        << "one warning, not one per refusal";
    // Exactly enough: 1 for s and 3 * (1 + 8) for the arrays make 28. The root is not charged,
    // otherwise 29 would be needed and c would be missing.
    const SymTabTree fits = SymTabTree::from_btf_type_id(f.btf(), s, BuildLimits{.max_nodes = 28});
    EXPECT_EQ(top(fits).children.size(), 3u);
  }
}

// The depth bound is met on every path through a self-referencing type, and such a type multiplies:
// each bound is warned about once per tree, not once per symbol it skips.
TEST(SymTabTree, EachBoundIsWarnedOncePerTree) {
  struct Case {
    const char* what;
    BuildLimits limits;
    int (*make)(BtfFixture&);
    std::size_t max_lines;  // one per bound, plus warnings that name each skipped symbol
  };
  const Case cases[] = {
      {"a struct that holds itself three times",
       {},
       [](BtfFixture& f) {
         // btf__type_cnt counts void as well, so it equals the id the next added type will get.
         // The fields can then refer to the structure before it exists, provided no other type is
         // added in between.
         const int self = static_cast<int>(btf__type_cnt(f.btf()));
         // Three self-references give 3^n nodes at level n, which at level 12 is 531,441 and
         // already over the default node budget. Depth alone cannot keep such a type small.
         return f.add_struct("loop", 12,
                             {Field{"a", self, 0}, Field{"b", self, 32}, Field{"c", self, 64}});
       },
       3},
      {"many members nested too deep", BuildLimits{.max_depth = 3},
       [](BtfFixture& f) {
         // Five typedefs and the integer are more than 3 levels, so all 100 members run into the
         // same bound and must share one warning.
         int t = f.u32();
         for (int i = 0; i < 5; ++i) t = f.add_typedef("t" + std::to_string(i), t);
         std::vector<Field> members;
         for (std::uint32_t i = 0; i < 100; ++i) {
           members.push_back(Field{"m" + std::to_string(i), t, i * 32});
         }
         return f.add_struct("s", 400, members);
       },
       1},
      {"many arrays whose elements are nested too deep to size", BuildLimits{.max_depth = 3},
       [](BtfFixture& f) {
         int t = f.u32();
         for (int i = 0; i < 5; ++i) t = f.add_typedef("t" + std::to_string(i), t);
         const int arr = f.add_array(t, 2);
         std::vector<Field> members;
         for (std::uint32_t i = 0; i < 100; ++i) {
           members.push_back(Field{"m" + std::to_string(i), arr, i * 64});
         }
         return f.add_struct("s", 800, members);
       },
       1 + 100},  // and "Array's contained type: ..." for each array
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    common::log::CaptureSink capture;
    BtfFixture f;
    const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), c.make(f), c.limits);
    // The extra 1 is the root, which the budget does not charge.
    EXPECT_LE(root.node_count(), c.limits.max_nodes + 1);
    const auto lines = capture.lines("common::objects::sym_tab::tree");
    EXPECT_LE(lines.size(), c.max_lines);
    std::size_t too_deep = 0, over_budget = 0, over_text = 0;
    for (const auto& line : lines) {
      // The comparison yields a bool that adds 0 or 1, so each counter is the number of lines
      // about that bound.
      too_deep += line.message.find("nested deeper than") != std::string::npos;
      over_budget += line.message.find("symbols, more than the") != std::string::npos;
      over_text += line.message.find("bytes of symbol text") != std::string::npos;
    }
    EXPECT_EQ(too_deep, 1u);
    EXPECT_LE(over_budget, 1u);
    EXPECT_LE(over_text, 1u);
  }
}

// Every element of an array of structures is the same subtree under its own index and offset.
TEST(SymTabTree, ArrayElementsRepeatTheirTypeAtTheirOwnOffsets) {
  BtfFixture f;
  const int pid = f.add_typedef("pid_t", f.s32());
  // A 12-byte element with pid at 0, y at 4 and c at 8, mixing a typedef, a nested array and a
  // const so that each of these has to survive the repetition.
  const int pair = f.add_struct("pair", 12,
                                {Field{"pid", pid, 0}, Field{"y", f.add_array(f.u16(), 2), 32},
                                 Field{"c", f.add_const(f.u8()), 64}});
  // Eleven elements take the index from one digit to two, so names of different length occur in
  // one array.
  const int s = f.add_struct("s", 4 + 12 * 11,
                             {Field{"n", f.u32(), 0}, Field{"arr", f.add_array(pair, 11), 32}});
  const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), s);
  ASSERT_EQ(top(root).children.size(), 2u);
  const SymTabTree& arr = top(root).children[1];
  ASSERT_EQ(arr.children.size(), 11u);
  const SymTabTree& first = arr.children[0];
  EXPECT_EQ(first.type_name, "pair");
  ASSERT_EQ(first.children.size(), 3u);
  EXPECT_EQ(first.children[0].typedefs.size(), 1u);
  EXPECT_EQ(first.children[1].children.size(), 2u);
  EXPECT_EQ(first.children[2].permissions, kR);
  for (std::size_t i = 0; i < arr.children.size(); ++i) {
    SCOPED_TRACE(i);
    // A copy, so that name and offset can be set to those of element 0. The defaulted operator==
    // then compares everything else, down through the nested children.
    SymTabTree e = arr.children[i];
    EXPECT_EQ(e.name, std::to_string(i));
    EXPECT_EQ(e.offset, 12 * i);
    e.name = first.name;
    e.offset = first.offset;
    EXPECT_EQ(e, first);
  }
  const auto table = SymTabTestPeer::to_symbol_table(root);
  // The table has entries for leaves and not for the structures and arrays above them: n, plus
  // pid, y.0, y.1 and c for each of 11 elements, which makes 45.
  EXPECT_EQ(table.size(), 1u + 11u * 4u);
  // Offsets in the table are the sum along the path: arr at 4, element 3 at 3 * 12 = 36 and pid at
  // 0 give 40.
  EXPECT_EQ(table.at("s.arr.3.pid").offset, 4u + 36u);
  // arr 4, element 10 at 120, y at 4 and its element 1 at 2 give 130.
  EXPECT_EQ(table.at("s.arr.10.y.1").offset, 4u + 120u + 4u + 2u);
  EXPECT_EQ(table.at("s.arr.10.c").offset, 4u + 120u + 8u);
}

// The text an array's elements are charged is what building each of them would charge, their
// longer index names included: a budget of exactly the whole tree's text builds it all, one byte
// less leaves the array out.
TEST(SymTabTree, TextBudgetChargesEveryElementExactly) {
  // A node's text as the builder counts it: its path with a "." before each name, its type name
  // and its typedef names.
  struct Text {
    // Paths grow on the way down: s costs ".s" = 2, arr ".s.arr" = 6, element 0 of arr 8 and
    // element 10 already 9. Type and typedef names are added to the node's own charge but not to
    // the path passed to its children.
    static std::uint64_t of(const SymTabTree& n, std::uint64_t parent_path) {
      const std::uint64_t path = parent_path + 1 + n.name.size();
      std::uint64_t bytes = path + (n.type_name ? n.type_name->size() : 0);
      for (const auto& td : n.typedefs) bytes += td.name ? td.name->size() : 0;
      for (const auto& c : n.children) bytes += of(c, path);
      return bytes;
    }
  };
  // The counts lie around the points where index names get longer: 10 elements end at "9", 11 add
  // the first two-digit "10", 100 end at "99", and 1001 reach the four-digit "1000". A charge that
  // assumed one length for all elements would be off here.
  for (const std::uint32_t count : {1u, 9u, 10u, 11u, 100u, 1001u}) {
    SCOPED_TRACE(count);
    BtfFixture f;
    const int elem = f.add_typedef("u8_t", f.u8());
    const int s = f.add_struct(
        "s", 4 + count, {Field{"a", f.u32(), 0}, Field{"arr", f.add_array(elem, count), 32}});
    const SymTabTree full = SymTabTree::from_btf_type_id(f.btf(), s);
    ASSERT_EQ(top(full).children.size(), 2u);
    ASSERT_EQ(top(full).children[1].children.size(), count);
    // Counting starts at s with an empty parent path, because the root costs no text.
    const std::uint64_t need = Text::of(top(full), 0);
    EXPECT_EQ(SymTabTree::from_btf_type_id(f.btf(), s, BuildLimits{.max_text_bytes = need}), full);
    const SymTabTree short_one =
        SymTabTree::from_btf_type_id(f.btf(), s, BuildLimits{.max_text_bytes = need - 1});
    ASSERT_EQ(top(short_one).children.size(), 1u);
    // a comes before the array and is already paid for, so it stays when the array no longer fits.
    EXPECT_EQ(top(short_one).children[0].name, "a");
  }
}

// Members that add no node (unsupported kinds, bitfields, typedefs of void, types nested too deep)
// still cost a look and often a warning: a structure of many of them, used many times, must not
// multiply into unbounded work and log lines.
TEST(SymTabTree, SkippedMembersCountAgainstTheBudget) {
  struct Case {
    const char* what;
    Field (*member)(BtfFixture&, std::uint32_t i);
  };
  const Case cases[] = {
      {"enum members",
       [](BtfFixture& f, std::uint32_t) { return Field{"e", f.add_enum("color"), 0}; }},
      {"bitfield members",
       [](BtfFixture& f, std::uint32_t i) { return Field{"b", f.u32(), i % 32, 1}; }},
      {"members of a typedef of void",
       [](BtfFixture& f, std::uint32_t) { return Field{"v", f.add_typedef("nothing_t", 0), 0}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    common::log::CaptureSink capture;
    BtfFixture f;
    std::vector<Field> skipped;
    for (std::uint32_t i = 0; i < 256; ++i) skipped.push_back(c.member(f, i));
    const int inner = f.add_struct("inner", 4, skipped);
    std::vector<Field> uses;
    for (std::uint32_t i = 0; i < 256; ++i) uses.push_back(Field{"in", inner, i * 32});
    const int outer = f.add_struct("outer", 1024, uses);

    // 256 x 256 members are looked at in all, far past the budget.
    const SymTabTree root =
        SymTabTree::from_btf_type_id(f.btf(), outer, BuildLimits{.max_nodes = 1000});
    EXPECT_LE(root.node_count(), 1000u);
    // Each use of inner costs 1 for its node and 256 for its members. With 1 for outer, three uses
    // take 1 + 3 * 257 = 772 of 1000, and a fourth would need 1029.
    EXPECT_GE(top(root).children.size(), 3u) << "what fits is still built";
    // At most one warning for each of the 1000 symbols looked at, plus the one about the budget
    // itself.
    EXPECT_LE(capture.lines("common::objects::sym_tab::tree").size(), 1001u);
    EXPECT_TRUE(capture.contains("more than the"));
  }
}

// Bytes of text the tree's nodes hold: names, type names and typedef names.
std::uint64_t tree_text(const SymTabTree& n) {
  std::uint64_t bytes = n.name.size() + (n.type_name ? n.type_name->size() : 0);
  for (const auto& td : n.typedefs) bytes += td.name ? td.name->size() : 0;
  for (const auto& c : n.children) bytes += tree_text(c);
  return bytes;
}

// A path repeats every name above it, and every element of an array copies its type's names, so
// a long name from a package's BTF multiplies; the text is bounded like the node count.
TEST(SymTabTree, LongNamesAreBoundedByTheTextBudget) {
  // Repeated 1000 times this is 40,960,000 bytes, over the default limit of 33,554,432. A name of
  // 32 KiB would come to 32,768,000 and fit, so the length matters to the test.
  const std::string long_name(40 * 1024, 'x');
  struct Case {
    const char* what;
    int (*array_of_1000)(BtfFixture&, const std::string& long_name);
  };
  const Case cases[] = {
      {"a long member name above an array",
       [](BtfFixture& f, const std::string& n) {
         // The long name is stored once in the tree, yet it is part of the path of all 1000
         // elements. That is why paths have to be charged and not just stored names.
         const int inner = f.add_struct("inner", 1000, {Field{"a", f.add_array(f.u8(), 1000), 0}});
         return f.add_struct("holder", 1000, {Field{n, inner, 0}});
       }},
      {"a long structure tag on every element",
       [](BtfFixture& f, const std::string& n) {
         return f.add_array(f.add_struct(n, 1, {Field{"x", f.u8(), 0}}), 1000);
       }},
      {"a long typedef name on every element",
       [](BtfFixture& f, const std::string& n) {
         return f.add_array(f.add_typedef(n, f.u8()), 1000);
       }},
  };
  const std::uint64_t limit = BuildLimits{}.max_text_bytes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    common::log::CaptureSink capture;
    BtfFixture f;
    const int big = c.array_of_1000(f, long_name);
    // big takes 1000 bytes in each case, so n follows it at byte 1000, given here in bits.
    const int s = f.add_struct("s", 2000, {Field{"big", big, 0}, Field{"n", f.u32(), 1000 * 8}});
    const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), s);
    EXPECT_LE(tree_text(root), limit);
    std::uint64_t key_bytes = 0;
    // Sums the keys of the flat table, where the long member name of the first case is repeated in
    // full for each element. The sum over the tree above would not show that growth.
    for (const auto& [path, info] : SymTabTestPeer::to_symbol_table(root)) key_bytes += path.size();
    EXPECT_LE(key_bytes, limit);
    // Fatal on purpose, because calling back() on an empty vector is undefined.
    ASSERT_FALSE(top(root).children.empty());
    // n comes after the refused member, so a refusal must not use up the budget or end the walk
    // through the structure.
    EXPECT_EQ(top(root).children.back().name, "n") << "what fits is still built";
    EXPECT_TRUE(capture.contains("bytes of symbol text"));
  }
}

// An array's elements are admitted whole or not at all, for text as for symbols.
TEST(SymTabTree, TextBudgetAdmitsArraysWhole) {
  BtfFixture f;
  const int s =
      f.add_struct("s", 8, {Field{"a", f.u32(), 0}, Field{"arr", f.add_array(f.u8(), 4), 32}});
  const SymTabTree full = SymTabTree::from_btf_type_id(f.btf(), s);
  ASSERT_EQ(top(full).children.size(), 2u);
  std::size_t whole = 0, left_out = 0;
  // Steps through the limits one byte at a time so that no budget exists at which a partly filled
  // array slips through. The upper end is above tree_text because paths make the charge larger
  // than the stored names.
  for (std::uint64_t limit = 0; limit <= 2 * tree_text(full) + 64; ++limit) {
    SCOPED_TRACE(limit);
    const SymTabTree root =
        SymTabTree::from_btf_type_id(f.btf(), s, BuildLimits{.max_text_bytes = limit});
    EXPECT_LE(tree_text(root), limit);
    // The smallest limits do not even admit s, and top() would report a failure on an empty root.
    if (root.children.empty()) continue;
    bool has_arr = false;
    for (const auto& c : top(root).children) {
      if (c.name != "arr") continue;
      has_arr = true;
      EXPECT_EQ(c.children.size(), 4u);
    }
    // Both operands are lvalues of the same type, so the conditional selects which counter is
    // incremented.
    ++(has_arr ? whole : left_out);
  }
  // Without these two counts the loop would also pass if the array were present at all limits or
  // at none.
  EXPECT_GT(whole, 0u) << "a generous budget builds the whole array";
  EXPECT_GT(left_out, 0u) << "a tight one leaves it out";
}

// Skips are warned once per symbol, so a long name in each line would multiply the log.
TEST(SymTabTree, WarningsShortenLongNames) {
  const std::string long_name(10 * 1024, 'y');
  struct Case {
    const char* what;
    BuildLimits limits;
    int (*make)(BtfFixture&, const std::string& long_name);
  };
  // Each case leads to a different warning that contains the symbol's name: a bitfield, the depth
  // bound, the node budget and the text budget.
  const Case cases[] = {
      {"bitfield member",
       {},
       [](BtfFixture& f, const std::string& n) {
         return f.add_struct("s", 4, {Field{n, f.u32(), 0, 3}});
       }},
      {"member nested too deep", BuildLimits{.max_depth = 1},
       [](BtfFixture& f, const std::string& n) {
         return f.add_struct("s", 4,
                             {Field{n, f.add_typedef("t", f.add_typedef("u", f.u32())), 0}});
       }},
      {"symbol past the budget", BuildLimits{.max_nodes = 1},
       [](BtfFixture& f, const std::string& n) {
         return f.add_struct("s", 4, {Field{n, f.u32(), 0}});
       }},
      {"symbol past the text budget", BuildLimits{.max_text_bytes = 100},
       [](BtfFixture& f, const std::string& n) {
         return f.add_struct("s", 4, {Field{n, f.u32(), 0}});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    common::log::CaptureSink capture;
    BtfFixture f;
    SymTabTree::from_btf_type_id(f.btf(), c.make(f, long_name), c.limits);
    const auto lines = capture.lines("common::objects::sym_tab::tree");
    // Makes sure a warning was written, since the loop below would pass without checking anything
    // on an empty list.
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
      EXPECT_LT(line.message.size(), 400u) << line.message.substr(0, 200);
      // The run of y followed by dots shows that the line still names the symbol, but cut short. A
      // message that dropped the name altogether would pass the length check and fail here.
      EXPECT_NE(line.message.find("yyyy..."), std::string::npos) << line.message.substr(0, 200);
    }
  }
}

TEST(SymTabTree, MissingTypeIdGivesTheBareRoot) {
  BtfFixture f;
  f.u32();
  const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), 999);
  EXPECT_TRUE(root.children.empty());
  // Equality with a default tree is stricter than having no children: the root must also keep its
  // empty name, zero sizes and Sentinel kind.
  EXPECT_EQ(root, SymTabTree{});
}

TEST(SymTabTree, NamesThatAreNotUtf8AreShownLossily) {
  BtfFixture f;
  const int s = f.add_struct("s", 4, {Field{"bad\xff", f.u32(), 0}});
  const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), s);
  // The byte 0xff cannot occur in UTF-8 and becomes U+FFFD, encoded as ef bf bd. For a symbol name
  // this has already happened in the node, while a Typedef keeps its raw bytes and replaces them
  // when printed.
  EXPECT_EQ(top(root).children.at(0).name, "bad\xef\xbf\xbd");
  EXPECT_EQ((Typedef{std::string("x\xff"), 7}).to_string(), "x\xef\xbf\xbd(7)");
  EXPECT_EQ((Typedef{std::nullopt, 7}).to_string(), "ANONYMOUS(7)");
}

TEST(SymTabTree, TreeDumpFormat) {
  BtfFixture f;
  const int pid = f.add_typedef("pid_t", f.s32());
  const int s =
      f.add_struct("ev\"t", 8, {Field{"pid", pid, 0}, Field{"ro", f.add_const(f.u16()), 32}});
  const SymTabTree root = SymTabTree::from_btf_type_id(f.btf(), s);
  // The number before "Sym" is the offset within the parent, so ro shows 4. The symbol name is
  // quoted and escaped, but the type name is printed as it is, hence ev"t appears in both forms.
  // The ids are those of the types reached at the end: pid shows the id of s32 and ro that of u16,
  // not those of the typedef or the const.
  const std::string expected =
      "0: Sym: \"\" ID: 0, Kind: Sentinel Name: <none>, Permissions: --, Size: 0 Typedefs: []\n"
      "  0: Sym: \"ev\\\"t\" ID: " +
      std::to_string(s) +
      ", Kind: Struct Name: ev\"t, Permissions: --, Size: 8 Typedefs: []\n"
      "    0: Sym: \"pid\" ID: " +
      std::to_string(f.s32()) +
      ", Kind: Int Name: int, Permissions: --, Size: 4 Typedefs: [pid_t(" + std::to_string(pid) +
      ")]\n"
      "    4: Sym: \"ro\" ID: " +
      std::to_string(f.u16()) +
      ", Kind: UnsignedInt Name: unsigned short, Permissions: r-, Size: 2 Typedefs: []\n";
  EXPECT_EQ(root.to_string(), expected);
}

TEST(SymTabTree, TreeDumpEscapesNames) {
  struct Case {
    const char* name;
    const char* shown;
  };
  // The expected text is escaped twice, once for C++ and once for the dump: a newline in the name
  // must appear as a backslash followed by n, so a name cannot break the one-line-per-node layout.
  const Case cases[] = {
      {"back\\slash", "\"back\\\\slash\""},
      {"new\nline", "\"new\\nline\""},
      {"tab\there", "\"tab\\there\""},
      {"q\"uote", "\"q\\\"uote\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BtfFixture f;
    const int s = f.add_struct("s", 4, {Field{c.name, f.u32(), 0}});
    const std::string dump = SymTabTree::from_btf_type_id(f.btf(), s).to_string();
    // The trailing " ID: " ties the match to the closing quote, so extra characters after the name
    // would be noticed.
    EXPECT_NE(dump.find(std::string("0: Sym: ") + c.shown + " ID: "), std::string::npos) << dump;
  }
}

TEST(SymTabTree, PermissionTexts) {
  EXPECT_EQ(SymPermissions{3}.to_string(), "rw");
  EXPECT_EQ(SymPermissions{2}.to_string(), "r-");
  EXPECT_EQ(SymPermissions{1}.to_string(), "-w");
  EXPECT_EQ(SymPermissions{0}.to_string(), "--");
}

TEST(SymTabTree, BtfTypeSize) {
  BtfFixture f;
  const int arr = f.add_array(f.add_typedef("u32_t", f.u32()), 5);
  // An array is sized as count times element size, looking through the typedef: 5 * 4 = 20.
  EXPECT_EQ(SymTabTreeTestPeer::btf_type_size(f.btf(), arr), 20u);
  // A structure's size is the one recorded in BTF, 12 here even without members.
  EXPECT_EQ(SymTabTreeTestPeer::btf_type_size(f.btf(), f.add_struct("s", 12, {})), 12u);
  // Volatile gives no size although u32 lies below it, in contrast to tree building, which passes
  // through it.
  EXPECT_EQ(SymTabTreeTestPeer::btf_type_size(f.btf(), f.add_volatile(f.u32())), std::nullopt);
}

}  // namespace
}  // namespace common::objects::schema
