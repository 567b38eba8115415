/*
 * Checks the exact text that the dump helpers produce: hex rows, the tree and JSON forms of a
 * DynObj, BTF type descriptions by depth, and quoted strings. Each test builds its input in memory
 * and compares finished lines or whole strings, so a change of spacing, order or escaping shows up
 * as a failure.
 */
#include "daemon/core/blobs/scheduler/bpf/dump/dump.hpp"

#include <bpf/btf.h>
#include <gtest/gtest.h>

namespace zelkd::core::blobs::scheduler::bpf::dump {
namespace {

using dyn_obj::DynObj;
using dyn_obj::DynObjValue;

TEST(HexDump, RowsOfSixteenWithPrintableColumn) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  // A hex row is 48 columns wide, three per byte: 6 bytes take 17 characters and 31 spaces of
  // padding, while 16 bytes need none. The seventeenth byte opens a second row, whose offset 0016
  // is decimal. A space counts as unprintable here and shows as a dot.
  std::vector<std::uint8_t> sixteen(16, 0x41);
  std::vector<std::uint8_t> seventeen(17, 0x20);
  const std::vector<Case> cases = {
      {{}, "=== Hex Dump (0 bytes) ===\n\n=== Hex Dump ==="},
      {{'h', 'e', 'l', 'l', 'o', 0},
       "=== Hex Dump (6 bytes) ===\n0000: 68 65 6C 6C 6F 00" + std::string(31, ' ') +
           " hello.\n=== Hex Dump ==="},
      {sixteen, "=== Hex Dump (16 bytes) ===\n0000: " +
                    [] {
                      std::string s;
                      for (int i = 0; i < 16; ++i) s += "41 ";
                      return s;
                    }() +
                    " AAAAAAAAAAAAAAAA\n=== Hex Dump ==="},
      {seventeen, "=== Hex Dump (17 bytes) ===\n0000: " +
                      [] {
                        std::string s;
                        for (int i = 0; i < 16; ++i) s += "20 ";
                        return s;
                      }() +
                      " ................\n0016: 20 " + std::string(45, ' ') +
                      " .\n=== Hex Dump ==="},
  };
  for (const auto& c : cases) EXPECT_EQ(hex_text(c.bytes), c.text);
}

TEST(DynObjDumps, TreeAndJsonFollowTheTreeOrder) {
  std::vector<std::pair<std::string, DynObjValue>> entries = {
      {"pid", DynObjValue{std::int32_t{7}}},
      {"comm.0", DynObjValue{char32_t{'b'}}},
      {"comm.1", DynObjValue{char32_t{'a'}}},
      {"comm.2", DynObjValue{char32_t{'s'}}},
      {"comm.3", DynObjValue{char32_t{'h'}}}};
  auto obj = DynObj::try_from(entries);
  ASSERT_TRUE(obj);
  EXPECT_EQ(dyn_obj_tree_lines(*obj),
            (std::vector<std::string>{"+ pid", "  - 7", "+ comm", "  - bash"}));
  EXPECT_EQ(dyn_obj_json_text(*obj),
            "=== DynObj ===\n{\n  \"pid\": 7,\n  \"comm\": \"bash\"\n}\n=== DynObj ===");
  // With no entries the root folds into an empty text, so the tree is a single leaf line with
  // nothing after the dash.
  auto leaf = DynObj::try_from(std::vector<std::pair<std::string, DynObjValue>>{});
  ASSERT_TRUE(leaf);
  EXPECT_EQ(dyn_obj_tree_lines(*leaf), (std::vector<std::string>{"- "}));
}

TEST(BtfTypeDump, KindsByDepth) {
  std::unique_ptr<struct btf, void (*)(struct btf*)> b(btf__new_empty(), btf__free);
  struct btf* btf = b.get();
  // BTF ids are handed out from 1 in the order of the add calls, so the pointer can name id 3
  // before that struct exists. Adding another type before `node` would break the link, which the
  // assertion below guards.
  const int u32 = btf__add_int(btf, "unsigned int", 4, 0);
  const int ptr = btf__add_ptr(btf, 3);  // the struct that follows: a list node
  const int node = btf__add_struct(btf, "node", 16);
  ASSERT_EQ(node, 3);
  btf__add_field(btf, "value", u32, 0, 0);
  btf__add_field(btf, "next", ptr, 64, 0);
  const int proto = btf__add_func_proto(btf, 0);
  std::vector<std::string> lines;
  // The pointer member shows its target's name, size and alignment but not its members, so the
  // self-reference does not recurse.
  for (const auto& l : btf_type_lines(btf, node, 1)) lines.push_back(l.text);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"  Name: \"node\"", "  Kind: Struct", "  Size: 16",
                                      "  Alignment: 8", "    Name: \"unsigned int\"",
                                      "    Kind: Int", "    Size: 4", "    Alignment: 4",
                                      "    Name: \"node\"", "    Size: 16", "    Alignment: 8"}));
  // Id 0 is void in BTF and needs no add call.
  const auto voids = btf_type_lines(btf, 0, 3);
  ASSERT_EQ(voids.size(), 2u);
  EXPECT_EQ(voids[0].text, "      Name: \"None\"");
  EXPECT_EQ(voids[1].text, "      Kind: Void");
  const auto fp = btf_type_lines(btf, proto, 0);
  ASSERT_EQ(fp.size(), 3u);
  EXPECT_TRUE(fp[2].warn);
  EXPECT_EQ(fp[2].text, "  FuncProto Not Implemented!");
}

TEST(Quoting, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quote_text("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u{1}\"");
}

}  // namespace
}  // namespace zelkd::core::blobs::scheduler::bpf::dump
