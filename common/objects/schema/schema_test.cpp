/*
 * Checks how symbol trees turn into a schema of root declarations plus a map of struct definitions
 * keyed by type id. One group of tests builds BTF with the fixture, sends it through SymTab to
 * Schema::from_sym_tab and compares the result with expected values written by hand. Another feeds
 * hand-made nodes to add_from_tree_node on one Schema, where order matters because a later node is
 * reconciled with the entry that earlier ones left. Warnings are read back through a log capture
 * that has to exist before the call that logs.
 */
#include "common/objects/schema/schema.hpp"

#include <gtest/gtest.h>

#include "common/log/logger.hpp"
#include "common/objects/schema/btf_fixture.hpp"

namespace common::objects::schema {
namespace {

using testing::BtfFixture;
using testing::Field;
using testing::SecVar;

TypeDef def(std::optional<std::string> name, Kind kind) {
  return TypeDef{std::move(name), std::move(kind)};
}

// Runs the whole path from BTF through the symbol table to the schema, so a failure in a test that
// uses it may come from either stage. The fixture hands out ids as int, hence the cast.
Schema from_btf(const BtfFixture& f, int type_id) {
  return Schema::from_sym_tab(
      SymTab::from_btf_type_id(f.btf(), static_cast<std::uint32_t>(type_id)));
}

TEST(Schema, DataSectionGivesInlineRoots) {
  BtfFixture f;
  const int counter = f.add_var("counter", f.s32());
  const int name = f.add_var("name", f.add_array(f.char_(), 8));
  const Schema s =
      from_btf(f, f.add_datasec(".data", 12, {SecVar{counter, 0, 4}, SecVar{name, 4, 8}}));

  // No struct occurs in the section, so nothing needs an entry by id: the int and the char array
  // are written out inside the roots.
  EXPECT_TRUE(s.types.empty());
  const std::vector<Declaration> expected = {
      {"counter", def("int", Int{true, 4})},
      {"name", def(std::nullopt, Array{Type{def("char", Int{true, 1})}, 8})},
  };
  EXPECT_EQ(s.roots, expected);
}

TEST(Schema, RingBufferStructIsDefinedOnceAndReferenced) {
  BtfFixture f;
  // Two typedefs stacked on a signed int. The expected member keeps the outer name pid_t, while
  // its kind becomes KernelPid around the Int.
  const int pid_t_id = f.add_typedef("pid_t", f.add_typedef("__kernel_pid_t", f.s32()));
  // Field offsets are in bits: comm at 32 starts at byte 4, right after pid, and 4 + 16 bytes give
  // the size of 20.
  const int ev = f.add_struct(
      "event", 20, {Field{"pid", pid_t_id, 0}, Field{"comm", f.add_array(f.char_(), 16), 32}});
  const Schema s = from_btf(f, ev);

  ASSERT_EQ(s.roots.size(), 1u);
  EXPECT_EQ(s.roots[0], (Declaration{"event", TypeRef{static_cast<std::uint32_t>(ev)}}));
  ASSERT_EQ(s.types.size(), 1u);
  const TypeDef expected =
      def("event", Struct{{
                       {"pid", def("pid_t", KernelPid{Int{true, 4}})},
                       {"comm", def(std::nullopt, Array{Type{def("char", Int{true, 1})}, 16})},
                   }});
  EXPECT_EQ(s.types.at(static_cast<std::uint32_t>(ev)), expected);
}

TEST(Schema, IntegerNamingAndLifting) {
  BtfFixture f;
  const int u32_t = f.add_typedef("__u32", f.u32());
  const int bool_t = f.add_int("_Bool", 1, BTF_INT_BOOL);
  // This integer carries the kernel name itself, with no typedef above it, and must still become
  // KernelPid.
  const int pid_direct = f.add_int("__kernel_pid_t", 4, BTF_INT_SIGNED);
  const int s = f.add_struct("s", 16,
                             {Field{"a", u32_t, 0}, Field{"b", f.u8(), 32}, Field{"c", bool_t, 40},
                              Field{"d", pid_direct, 64}});
  const Schema schema = from_btf(f, s);
  const auto& members =
      std::get<Struct>(schema.types.at(static_cast<std::uint32_t>(s)).kind).members;
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].ty, Type{def("__u32", Int{false, 4})});
  EXPECT_EQ(members[1].ty, Type{def("unsigned char", Int{false, 1})});
  EXPECT_EQ(members[2].ty, Type{def("_Bool", Bool{})});
  EXPECT_EQ(members[3].ty, Type{def("__kernel_pid_t", KernelPid{Int{true, 4}})})
      << "the type name lifts too";
}

TEST(Schema, ArraysOfStructsReferToOneDefinition) {
  BtfFixture f;
  const int point = f.add_struct("point", 8, {Field{"x", f.u32(), 0}, Field{"y", f.u32(), 32}});
  // Four 8-byte points fill bytes 0 to 31, so the member at bit 256 follows them and the empty
  // tail at bit 320 starts at byte 40, the end of the struct.
  const int s = f.add_struct("shape", 40,
                             {Field{"pts", f.add_array(point, 4), 0}, Field{"a", point, 256},
                              Field{"tail", f.add_array(f.u32(), 0), 320}});
  const Schema schema = from_btf(f, s);
  // point is used as an array element and as a plain member, yet adds one entry; the other entry
  // is shape.
  EXPECT_EQ(schema.types.size(), 2u);
  const auto& members =
      std::get<Struct>(schema.types.at(static_cast<std::uint32_t>(s)).kind).members;
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].ty,
            Type{def(std::nullopt, Array{Type{TypeRef{static_cast<std::uint32_t>(point)}}, 4})});
  EXPECT_EQ(members[1].ty, Type{TypeRef{static_cast<std::uint32_t>(point)}});
  EXPECT_EQ(members[2].ty,
            Type{def(std::nullopt, Array{Type{def(std::nullopt, Unknown{})}, std::nullopt})})
      << "a zero-element array has no element type or capacity";
  EXPECT_EQ(schema.types.at(static_cast<std::uint32_t>(point)),
            def("point", Struct{{{"x", def("unsigned int", Int{false, 4})},
                                 {"y", def("unsigned int", Int{false, 4})}}}));
}

TEST(Schema, ArraysOfEmptyElementsDoNotDivideByZero) {
  BtfFixture f;
  const int empty = f.add_struct("empty", 0, {});
  // Both members take zero bytes and have zero-size elements, so total size divided by element
  // size would be 0 / 0. The declared counts 3 and 5 must survive.
  const int s = f.add_struct("s", 4,
                             {Field{"es", f.add_array(empty, 3), 0},
                              Field{"zz", f.add_array(f.add_array(f.u8(), 0), 5), 0}});
  const Schema schema = from_btf(f, s);
  const auto& members =
      std::get<Struct>(schema.types.at(static_cast<std::uint32_t>(s)).kind).members;
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(std::get<Array>(members[0].ty.def()->kind).capacity, 3u);
  EXPECT_EQ(std::get<Array>(members[1].ty.def()->kind).capacity, 5u);
}

// Trees made by hand: two nodes with one type id but different contents are what the reconciliation
// has to settle; BTF from one object never produces them.
SymTabTree struct_node(std::string name, std::uint32_t id, std::optional<std::string> type_name,
                       std::vector<std::string> member_names) {
  SymTabTree n;
  n.name = std::move(name);
  n.type_id = id;
  n.type_name = std::move(type_name);
  n.sym_type = SymType::Struct;
  // The leaves share type id 1 and keep the default offset, so only their names and number vary.
  // The size grows by 4 per member: x and y give 8.
  for (auto& m : member_names) {
    SymTabTree leaf;
    leaf.name = m;
    leaf.type_id = 1;
    leaf.type_name = "int";
    leaf.sym_type = SymType::Int;
    leaf.size = 4;
    n.children.push_back(leaf);
    n.size += 4;
  }
  return n;
}

TEST(Schema, DisagreeingStructInstancesBecomeUnknown) {
  common::log::CaptureSink capture;
  Schema s;
  EXPECT_EQ(s.add_from_tree_node(struct_node("a", 9, std::nullopt, {"x"})),
            (Declaration{"a", TypeRef{9}}));
  s.add_from_tree_node(struct_node("b", 9, "pair", {"x"}));
  EXPECT_EQ(s.types.at(9).name, "pair") << "a name found later fills in";
  EXPECT_TRUE(std::holds_alternative<Struct>(s.types.at(9).kind));
  // A nameless instance that follows the named one does not count as a disagreement.
  s.add_from_tree_node(struct_node("c", 9, std::nullopt, {"x"}));
  EXPECT_TRUE(capture.lines("common::objects::schema").empty()) << "agreeing instances are quiet";

  // One member against two under the same id cannot be settled, so the kind drops to Unknown with
  // a single warning.
  s.add_from_tree_node(struct_node("d", 9, "pair", {"x", "y"}));
  EXPECT_TRUE(std::holds_alternative<Unknown>(s.types.at(9).kind));
  auto lines = capture.lines("common::objects::schema");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].message.starts_with("While building `Schema`, found instance of struct whose kind "
                                   "differs from previous instance of itself"));
  EXPECT_NE(lines[0].message.find("prev_type="), std::string::npos);
  EXPECT_NE(lines[0].message.find("found_type="), std::string::npos);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);

  // The capture has not been cleared since that warning, so a count that is still 1 shows this
  // further shape logged nothing.
  s.add_from_tree_node(struct_node("e", 9, "pair", {"z"}));
  EXPECT_EQ(capture.lines("common::objects::schema").size(), 1u)
      << "an Unknown entry does not warn again";

  capture.clear();
  Schema t;
  t.add_from_tree_node(struct_node("a", 4, "one", {"x"}));
  // Equal members but different type names also cost the entry its kind, although the first name
  // stays.
  t.add_from_tree_node(struct_node("b", 4, "two", {"x"}));
  EXPECT_TRUE(std::holds_alternative<Unknown>(t.types.at(4).kind));
  EXPECT_EQ(t.types.at(4).name, "one");
  lines = capture.lines("common::objects::schema");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].message.starts_with("While building `Schema`, found instance of struct whose name "
                                   "differs from previous instance of itself"));
}

TEST(Schema, DeepCopiesAreIndependent) {
  Schema a;
  a.roots.push_back({"arr", def(std::nullopt, Array{Type{def("int", Int{true, 4})}, 2})});
  Schema b = a;
  // Changes the copy only. The element type is reached through a dereference, so a shallow copy
  // would let this write show up in the original too.
  std::get<Array>(std::get<TypeDef>(b.roots[0].ty.value).kind).elements = Type{TypeRef{3}};
  EXPECT_NE(a, b);
  EXPECT_EQ(*std::get<Array>(a.roots[0].ty.def()->kind).elements, Type{def("int", Int{true, 4})});
  EXPECT_NE(Kind(KernelPid{Int{true, 4}}), Kind(Int{true, 4}));
}

}  // namespace
}  // namespace common::objects::schema
