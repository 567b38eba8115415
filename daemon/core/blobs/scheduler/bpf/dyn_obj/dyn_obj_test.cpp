/*
 * Tests how flat entries become a tree and how that tree becomes JSON, display text and a protobuf
 * Struct, including the inputs that are refused. Small helpers spell a char array as one entry per
 * byte, the form the folding code expects. The final test decodes raw bytes through a BTF type
 * built in memory and requires DynObjPlan and DynObj::try_from to give the same JSON.
 */
#include "daemon/core/blobs/scheduler/bpf/dyn_obj/dyn_obj.hpp"

#include <bpf/btf.h>
#include <google/protobuf/arena.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstring>

#include "common/log/logger.hpp"
#include "daemon/core/blobs/scheduler/bpf/dyn_obj/dyn_obj_test_peer.hpp"

namespace zelkd::core::blobs::scheduler::bpf::dyn_obj {
namespace {

using Entries = std::vector<std::pair<std::string, DynObjValue>>;

DynObjValue ch(char c) { return DynObjValue{static_cast<char32_t>(static_cast<unsigned char>(c))}; }

// chars("s", "ab") gives "s.0" with 'a' and "s.1" with 'b'. The string's size sets the count, so
// callers pass an explicit length when the bytes contain a NUL.
Entries chars(const std::string& prefix, const std::string& bytes) {
  Entries out;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    out.emplace_back(prefix + "." + std::to_string(i), ch(bytes[i]));
  return out;
}

// The order of the two lists is kept, and it matters because the JSON text follows insertion
// order.
Entries join(Entries a, const Entries& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DynObj, FlatEntriesNestIntoTheExpectedJson) {
  struct Case {
    std::string name;
    Entries entries;
    std::string json;
  };
  // The char cases show that text ends at the first NUL, whatever bytes come after it. The matrix
  // case fixes that only the outer level becomes an array. In the replacement case "a" stays ahead
  // of "z" although its final leaf arrives last, since insert reuses the key's place.
  const std::vector<Case> cases = {
      {"struct with text",
       join({{"task.pid", DynObjValue{std::int32_t{7}}}},
            chars("task.comm", std::string("bash\0zzzzzzzzzzz", 16))),
       R"({"task":{"pid":7,"comm":"bash"}})"},
      {"index run becomes array",
       {{"v.0", DynObjValue{std::uint8_t{1}}},
        {"v.1", DynObjValue{std::uint8_t{2}}},
        {"v.2", DynObjValue{std::uint8_t{3}}}},
       R"({"v":[1,2,3]})"},
      {"rows of a matrix stay objects",
       {{"m.0.0", DynObjValue{std::uint8_t{1}}},
        {"m.0.1", DynObjValue{std::uint8_t{2}}},
        {"m.1.0", DynObjValue{std::uint8_t{3}}},
        {"m.1.1", DynObjValue{std::uint8_t{4}}}},
       R"({"m":[{"0":1,"1":2},{"0":3,"1":4}]})"},
      {"no index 0 is not an array",
       {{"a.1", DynObjValue{std::int64_t{1}}}, {"a.2", DynObjValue{std::int64_t{2}}}},
       R"({"a":{"1":1,"2":2}})"},
      {"leading NUL gives empty text", chars("s", std::string("\0ab", 3)), R"({"s":""})"},
      {"high bytes become latin-1 chars", chars("s", "\xe9"), "{\"s\":\"\xc3\xa9\"}"},
      {"later leaf replaces a branch in place",
       {{"a.b", DynObjValue{true}}, {"z", DynObjValue{false}}, {"a", DynObjValue{std::int8_t{-1}}}},
       R"({"a":-1,"z":false})"},
      {"plus and zero-padded keys read as indices",
       {{"k.+0", DynObjValue{std::uint16_t{5}}}, {"k.01", DynObjValue{std::uint16_t{6}}}},
       R"({"k":[5,6]})"},
  };
  for (const auto& c : cases) {
    auto obj = DynObj::try_from(c.entries);
    ASSERT_TRUE(obj) << c.name << ": " << obj.error().display();
    EXPECT_EQ(obj->to_json().dump(), c.json) << c.name;
  }
}

TEST(DynObj, InsertingBelowALeafFails) {
  // Both refusals return the same error kind, so only the logged text tells which check in insert
  // was hit.
  common::log::CaptureSink sink;
  struct Case {
    std::string name;
    Entries entries;
    std::string log;
  };
  // For "a.b" the walk reaches leaf "a" and stops when placing "b". For "a.b.c" it must still pass
  // through "a" to reach "b", so the check inside the loop fires.
  const std::vector<Case> cases = {
      {"last token",
       {{"a", DynObjValue{std::int64_t{1}}}, {"a.b", DynObjValue{std::int64_t{2}}}},
       "Existing leaf node encountered when trying to insert last token."},
      {"middle token",
       {{"a", DynObjValue{std::int64_t{1}}}, {"a.b.c", DynObjValue{std::int64_t{2}}}},
       "Existing leaf node encountered before inserting all tokens."},
  };
  for (const auto& c : cases) {
    // Without this, a message left from the previous case could satisfy the check.
    sink.clear();
    auto obj = DynObj::try_from(c.entries);
    ASSERT_FALSE(obj) << c.name;
    EXPECT_EQ(obj.error().kind(), DynObjError::Kind::Insert);
    EXPECT_NE(obj.error().display().find("into PrefixTrie."), std::string::npos);
    EXPECT_TRUE(sink.contains(c.log)) << c.name;
  }
}

TEST(DynObj, EmptyRecordHasNoObjectForm) {
  auto obj = DynObj::try_from(Entries{});
  ASSERT_TRUE(obj);
  // A branch without children counts as a char run, so the root is an empty text. That is why the
  // errors below are NotJsonObject and not Empty.
  ASSERT_TRUE(obj->root().is_leaf());
  EXPECT_EQ(std::get<std::string>(obj->root().leaf()->value), "");
  auto st = to_protobuf_struct(*obj);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "DynObj cannot be converted into a JSON object.");
  // Comes last because it gives the tree up.
  auto json = DynObjTestPeer::to_json_object(std::move(*obj));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().kind(), DynObjError::Kind::NotJsonObject);
}

TEST(DynObj, ValueDisplayTexts) {
  struct Case {
    DynObjValue value;
    std::string text;
  };
  DynObjValue::Array arr;
  for (std::uint8_t i = 1; i <= 3; ++i) arr.push_back(DynObjNode{DynObjValue{i}});
  // The char cases sit on the edges of the printed range: 0x1f is escaped, while 0x7f and 0x80 are
  // printed, the latter as its two UTF-8 bytes C2 80.
  const std::vector<Case> cases = {
      {DynObjValue{std::int16_t{-5}}, "-5"},
      {DynObjValue{std::uint64_t{18446744073709551615ull}}, "18446744073709551615"},
      {DynObjValue{char32_t{0x7f}}, "'\x7f'"},
      {DynObjValue{char32_t{0x80}}, "'\xc2\x80'"},
      {DynObjValue{char32_t{0x1f}}, "'\\x1f'"},
      {DynObjValue{char32_t{10}}, "'\\x0a'"},
      {DynObjValue{true}, "true"},
      {DynObjValue{std::string("bash")}, "bash"},
      {DynObjValue{arr}, "[1, 2, 3]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.to_string(), c.text);
}

TEST(DynObj, StructFollowsTheJsonObjectForm) {
  // The "event.comm" chars come after "other", so they also check that insert goes back to the
  // existing "event" branch instead of starting a second one.
  auto obj = DynObj::try_from(join({{"event.pid", DynObjValue{std::uint32_t{7}}},
                                    {"event.ok", DynObjValue{true}},
                                    {"other", DynObjValue{std::int64_t{-3}}}},
                                   chars("event.comm", std::string("sh\0", 3))));
  ASSERT_TRUE(obj);
  auto st = to_protobuf_struct(*obj);
  ASSERT_TRUE(st);
  const auto& event = st->fields().at("event").struct_value().fields();
  EXPECT_DOUBLE_EQ(event.at("pid").number_value(), 7.0);
  EXPECT_TRUE(event.at("ok").bool_value());
  EXPECT_EQ(event.at("comm").string_value(), "sh");
  EXPECT_DOUBLE_EQ(st->fields().at("other").number_value(), -3.0);
  auto json = DynObjTestPeer::to_json_object(std::move(*obj));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->at("event").at("comm"), "sh");
}

// The ring buffer gives its tree up to the event: texts move into a Struct on the event's arena.
// The result must not differ from a copy made from a tree that is kept.
TEST(DynObj, StructFromAGivenUpTreeEqualsTheCopiedOne) {
  // Long enough not to fit the inline buffer of the common std::string implementations, so moving
  // it hands over a heap buffer.
  const std::string path = "/usr/lib/x86_64-linux-gnu/libc.so.6";
  auto obj = DynObj::try_from(join(join({{"event.pid", DynObjValue{std::uint32_t{7}}},
                                         {"event.counters.0", DynObjValue{std::uint64_t{1}}},
                                         {"event.counters.1", DynObjValue{std::uint64_t{2}}},
                                         {"other", DynObjValue{std::int64_t{-3}}}},
                                        chars("event.comm", std::string("sh\0", 3))),
                                   chars("event.path", path + std::string(1, '\0'))));
  ASSERT_TRUE(obj);
  // The copy has to be made first, as the tree's texts are gone once it has been given up below.
  auto kept = to_protobuf_struct(*obj);
  ASSERT_TRUE(kept);
  google::protobuf::Arena arena;
  // The arena owns this message, so it is not deleted here.
  auto* given = google::protobuf::Arena::CreateMessage<google::protobuf::Struct>(&arena);
  ASSERT_TRUE(fill_protobuf_struct(std::move(*obj), *given));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*kept, *given));
  const auto& event = given->fields().at("event").struct_value().fields();
  EXPECT_EQ(event.at("path").string_value(), path);
  EXPECT_EQ(event.at("counters").list_value().values(1).number_value(), 2.0);

  // A text root has no keys to become fields, and giving the tree up does not change that refusal.
  DynObj leaf(".", DynObjNode{DynObjValue{std::string("x")}});
  EXPECT_EQ(fill_protobuf_struct(std::move(leaf), *given).error().kind(),
            DynObjError::Kind::NotJsonObject);
}

// A record layout with a struct array, a char array and a 2-D array: the plan made once per map
// must give the same tree as nesting each record's entries one by one.
TEST(DynObjPlan, BuildsTheSameTreeAsTheGeneralWay) {
  std::unique_ptr<struct btf, void (*)(struct btf*)> b(btf__new_empty(), btf__free);
  struct btf* btf = b.get();
  const int u32 = btf__add_int(btf, "unsigned int", 4, 0);
  const int chr = btf__add_int(btf, "char", 1, BTF_INT_SIGNED);
  const int u8 = btf__add_int(btf, "unsigned char", 1, 0);
  const int comm = btf__add_array(btf, u32, chr, 8);
  const int row = btf__add_array(btf, u32, u8, 2);
  const int grid = btf__add_array(btf, u32, row, 2);
  // btf__add_field appends to the struct added last, so the fields of each struct must follow it
  // before another type is added.
  const int pair = btf__add_struct(btf, "pair", 8);
  btf__add_field(btf, "a", u32, 0, 0);
  btf__add_field(btf, "b", u32, 32, 0);
  const int pairs = btf__add_array(btf, u32, pair, 2);
  // Field offsets are in bits: comm at 32 is byte 4, grid at 96 is byte 12 and pairs at 128 is
  // byte 16. The two pairs end at byte 32, so the last four of the 36 bytes belong to no field.
  const int rec = btf__add_struct(btf, "rec", 36);
  btf__add_field(btf, "id", u32, 0, 0);
  btf__add_field(btf, "comm", comm, 32, 0);
  btf__add_field(btf, "grid", grid, 96, 0);
  btf__add_field(btf, "pairs", pairs, 128, 0);
  ASSERT_GT(rec, 0);
  const auto tab = common::objects::schema::SymTab::from_btf_type_id(btf, rec);
  const auto plan = DynObjPlan::prepare(tab);
  ASSERT_NE(plan, nullptr);
  std::vector<std::uint8_t> bytes(36);
  // The largest value is 35 * 7 = 245, so nothing wraps and each byte is different, which makes a
  // mixed-up value index visible.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  // Byte 4 is where comm starts. The "kd" after the NUL must not appear in the text.
  std::memcpy(bytes.data() + 4, "zel\0kd", 6);
  common::objects::schema::DataFrame frame(bytes.data(), bytes.size());
  const auto decoded = tab.flatten_to_index_map(frame);
  ASSERT_TRUE(decoded);
  const auto general = DynObj::try_from(*decoded);
  ASSERT_TRUE(general);
  // The plan and the record come from the same table, as the stored value indices require.
  const auto planned = plan->build(*decoded);
  // Comparing the dumped text also checks the order of the keys.
  EXPECT_EQ(planned.to_json().dump(), general->to_json().dump());
  EXPECT_EQ(planned.to_json()["rec"]["comm"], "zel");
}

}  // namespace
}  // namespace zelkd::core::blobs::scheduler::bpf::dyn_obj
