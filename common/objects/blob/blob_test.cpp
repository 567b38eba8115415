#include "common/objects/blob/blob.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace common::objects::blob {
namespace {

using namespace std::chrono_literals;

Blob parsed_blob() {
  Blob b;
  b.id = "lumpy_plant";
  b.name = "probe";
  b.object = "/pkgs/probe/prog.o";
  b.path = "/pkgs/probe";
  b.status = BlobStatus::Stopped;
  return b;
}

Blob loaded_blob() {
  Blob b = parsed_blob();
  b.registry_id = "reg-1";
  b.message = "all good";
  b.flags = BlobFlags::BROKEN | BlobFlags::from_bits(0x20);
  b.status = BlobStatus::Started;
  Binding events{.name = "events", .kind = BindingKind::RingBuf, .opts = {}};
  events.opts.insert("size", 4096);
  b.bindings.emplace("events", events);
  bpf::Prog prog{.id = 42,
                 .name = "handle",
                 .section = "tp/sched/sched_switch",
                 .prog_type = "Tracepoint",
                 .attach_type = "CgroupInetIngress",
                 .autoload = true,
                 .log_level = 0,
                 .flags = 0,
                 .fd = 7,
                 .pinned_path = std::filesystem::path("/sys/fs/bpf/lumpy_plant/progs/handle"),
                 .stats = bpf::ProgStats{.runtime_ns = 5000,
                                         .run_count = 10,
                                         .prev_run_count = 0,
                                         .prev_runtime_ns = 0,
                                         .now = bpf::WallTime(1'700'000'000s + 5ns),
                                         .period_ns = 0}};
  b.progs.emplace(42, prog);
  bpf::Map map;
  map.id = 9;
  map.name = "events";
  map.map_type = "RingBuf";
  map.max_entries = 4096;
  map.binding = events;
  b.maps.emplace(9, map);
  return b;
}

std::string to_json_text(const Blob& b) {
  common::json::Writer w;
  auto r = write_json(w, b);
  EXPECT_TRUE(r.has_value());
  return w.take();
}

common::json::Value json(std::string_view text) {
  auto v = common::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : common::json::Value();
}

std::string read_error(std::string_view text) {
  auto r = read_blob(json(text));
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string("<no error>") : r.error().display();
}

constexpr std::string_view kParsedJson =
    R"({"id":"lumpy_plant","registry_id":null,"name":"probe","object":"/pkgs/probe/prog.o","path":"/pkgs/probe",)"
    R"("status":"STOPPED","flags":"","message":null,"bindings":{},"progs":{},"maps":{}})";

TEST(BlobJson, ParsedBlobIsWrittenWithNullsAndEmptyTables) {
  EXPECT_EQ(to_json_text(parsed_blob()), kParsedJson);
}

TEST(BlobJson, BrokenBlobIsWrittenAsBroken) {
  const Blob b = Blob::init_broken("mixed_daughter", std::nullopt, "/pkgs/gone");
  EXPECT_EQ(b.status, BlobStatus::Failure);
  EXPECT_EQ(b.flags, BlobFlags::BROKEN);
  EXPECT_EQ(
      to_json_text(b),
      R"j({"id":"mixed_daughter","registry_id":null,"name":"(BROKEN)","object":"(BROKEN)","path":"/pkgs/gone",)j"
      R"j("status":"FAILURE","flags":"BROKEN","message":"BLOB has been marked as broken.",)j"
      R"j("bindings":{},"progs":{},"maps":{}})j");
}

TEST(BlobJson, LoadedBlobRoundTrips) {
  const Blob b = loaded_blob();
  const std::string text = to_json_text(b);
  EXPECT_NE(text.find(R"("flags":"BROKEN | 0x20")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("progs":{"42":{"id":42,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("maps":{"9":{"id":9,)"), std::string::npos) << text;
  EXPECT_NE(
      text.find(R"("bindings":{"events":{"name":"events","kind":"RingBuf","opts":{"size":4096}}})"),
      std::string::npos)
      << text;
  auto back = read_blob(json(text));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, b);

  // The array form of the same record.
  auto as_object = json(text);
  common::json::Value as_array = common::json::Value::array();
  for (const auto& [key, value] : as_object.items()) as_array.push_back(value);
  auto from_array = read_blob(as_array);
  ASSERT_TRUE(from_array.has_value()) << from_array.error().display();
  EXPECT_EQ(*from_array, b);
}

TEST(BlobJson, ListsOfBlobs) {
  const std::vector<Blob> blobs = {parsed_blob(), loaded_blob()};
  common::json::Writer w;
  ASSERT_TRUE(write_json(w, std::span<const Blob>(blobs)).has_value());
  const std::string text = w.take();
  ASSERT_TRUE(text.starts_with(std::string("[") + std::string(kParsedJson) + ","));
  auto back = read_blobs(json(text));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, blobs);

  auto bad = read_blobs(json(std::string("[") + std::string(kParsedJson) + R"(,{"id":1}])"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "invalid type: integer `1`, expected a string");
}

TEST(BlobJson, PathThatIsNotUtf8CannotBeWritten) {
  Blob b = parsed_blob();
  b.path = std::filesystem::path("/pkgs/\xff");
  common::json::Writer w;
  auto r = write_json(w, b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(bpf::to_string(r.error()), "path contains invalid UTF-8 characters");

  Blob pinned = loaded_blob();
  pinned.progs.at(42).pinned_path = std::filesystem::path("/sys/fs/bpf/\xfe");
  common::json::Writer w2;
  auto r2 = write_json(w2, pinned);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error(), bpf::WriteError::PathNotUtf8);
}

TEST(BlobJson, ReaderAcceptsWhatTheDaemonWritesAndMore) {
  auto full = read_blob(json(kParsedJson));
  ASSERT_TRUE(full.has_value()) << full.error().display();
  EXPECT_EQ(*full, parsed_blob());

  auto without_optionals = read_blob(json(
      R"({"id":"lumpy_plant","name":"probe","object":"/pkgs/probe/prog.o","path":"/pkgs/probe",)"
      R"("status":"stopped","flags":"NONE","bindings":{},"progs":{},"maps":{},"owner":{"any":[1,2]}})"));
  ASSERT_TRUE(without_optionals.has_value()) << without_optionals.error().display();
  EXPECT_EQ(*without_optionals, parsed_blob());

  auto unknown_status = read_blob(json(
      R"({"id":"a","name":"b","object":"c","path":"d","status":"RUNNING","flags":"","bindings":{},"progs":{},"maps":{}})"));
  ASSERT_TRUE(unknown_status.has_value());
  EXPECT_EQ(unknown_status->status, BlobStatus::Unknown);
}

TEST(BlobJson, ReaderErrors) {
  // Every case differs from this complete record in one place.
  auto with = [](std::string_view replace, std::string_view by) {
    std::string text(kParsedJson);
    const auto pos = text.find(replace);
    EXPECT_NE(pos, std::string::npos) << replace;
    text.replace(pos, replace.size(), by);
    return text;
  };
  struct Case {
    std::string json;
    std::string message;
  };
  const std::vector<Case> cases = {
      {with(R"(,"maps":{})", ""), "missing field `maps`"},
      // Required keys are checked in field order, so id is named before maps.
      {R"({"name":"probe","object":"o","path":"p","status":"STOPPED","flags":"","bindings":{},"progs":{}})",
       "missing field `id`"},
      {R"({"bindings":[],"id":5})", "invalid type: sequence, expected a map"},
      {with(R"("status":"STOPPED")", R"("status":5)"),
       "invalid type: integer `5`, expected a string"},
      {with(R"("flags":"")", R"("flags":"BROKEN|")"), "encountered empty flag"},
      {with(R"("flags":"")", R"("flags":"broken")"), "unrecognized named flag `broken`"},
      {with(R"("flags":"")", R"("flags":"0xZZ")"), "invalid hex flag `0xZZ`"},
      {with(R"("flags":"")", R"("flags":1)"),
       "invalid type: integer `1`, expected a string value of `|` separated flags"},
      {with(R"("path":"/pkgs/probe")", R"("path":5)"),
       "invalid type: integer `5`, expected path string"},
      {with(R"("registry_id":null)", R"("registry_id":5)"),
       "invalid type: integer `5`, expected a string"},
      {with(R"("name":"probe")", R"("name":null)"), "invalid type: null, expected a string"},
      {with(R"("progs":{})", R"("progs":[])"), "invalid type: sequence, expected a map"},
      {with(R"("progs":{})", R"("progs":null)"), "invalid type: null, expected a map"},
      {with(R"("bindings":{})", R"("bindings":{"m":{"name":"m","kind":"ring_buf","opts":{}}})"),
       "unknown variant `ring_buf`, expected `Data` or `RingBuf`"},
      {with(R"("progs":{})", R"("progs":{"x7":{}})"),
       "invalid value: expected key to be a number in quotes"},
      {with(R"("progs":{})", R"("progs":{"7 ":{}})"),
       "invalid value: expected key to be a number in quotes"},
      {with(R"("progs":{})", R"("progs":{" 7":{}})"),
       "invalid value: expected key to be a number in quotes"},
      {with(R"("progs":{})", R"("progs":{"+7":{}})"),
       "invalid value: expected key to be a number in quotes"},
      {with(R"("progs":{})", R"("progs":{"07":{}})"),
       "invalid value: expected key to be a number in quotes"},
      {with(R"("progs":{})", R"("progs":{"":{}})"),
       "invalid value: expected key to be a number in quotes"},
      {with(R"("maps":{})", R"("maps":{"4294967296":{}})"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"("maps":{})", R"("maps":{"-1":{}})"), "invalid value: integer `-1`, expected u32"},
      {with(R"("maps":{})", R"("maps":{"1.5":{}})"),
       "invalid type: floating point `1.5`, expected u32"},
      {with(R"("maps":{})", R"("maps":{"1e3":{}})"),
       "invalid type: floating point `1000.0`, expected u32"},
      {with(R"("maps":{})", R"("maps":{"-0":{}})"),
       "invalid type: floating point `-0.0`, expected u32"},
      {with(R"("progs":{})", R"("progs":{"7":1})"),
       "invalid type: integer `1`, expected struct Prog"},
      {with(R"("maps":{})", R"("maps":{"7":"m"})"),
       "invalid type: string \"m\", expected struct Map"},
      {R"("blob")", "invalid type: string \"blob\", expected struct Blob"},
      {R"(["a",null,"b","c","d","STOPPED","",null,{},{}])",
       "invalid length 10, expected struct Blob with 11 elements"},
      {R"(["a",null,"b","c","d","STOPPED","",null,{},{},{},1])",
       "invalid length 12, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json), c.message) << c.json;
}

TEST(BlobJson, NumericKeysNameTheirIds) {
  const Blob b = loaded_blob();
  common::json::Writer w;
  ASSERT_TRUE(bpf::write_json(w, b.progs.at(42)).has_value());
  const std::string prog = w.take();
  std::string text(kParsedJson);
  text.replace(text.find(R"("progs":{})"), 10, R"("progs":{"7":)" + prog + R"(,"0":)" + prog + "}");
  auto r = read_blob(json(text));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->progs.size(), 2u);
  EXPECT_TRUE(r->has_prog(7));
  EXPECT_TRUE(r->has_prog(0));
  // The key names the entry; the record's own id is read as written.
  EXPECT_EQ(r->progs.at(7).id, 42u);
}

TEST(Blob, CloneIsDeep) {
  Blob original = loaded_blob();
  Blob copy = original.clone();
  EXPECT_EQ(copy, original);
  copy.bindings.at("events").opts.insert_or_assign("size", 1);
  copy.progs.at(42).stats->run_count = 99;
  copy.maps.clear();
  copy.message.reset();
  EXPECT_EQ(original.bindings.at("events").opts.get("size")->as_integer()->get(), 4096);
  EXPECT_EQ(original.progs.at(42).stats->run_count, 10u);
  EXPECT_EQ(original.maps.size(), 1u);
  EXPECT_EQ(original.message, "all good");
}

TEST(Blob, TableAccessAndClear) {
  Blob b = loaded_blob();
  EXPECT_TRUE(b.has_prog(42));
  EXPECT_FALSE(b.has_prog(43));
  ASSERT_NE(b.get_prog_mut(42), nullptr);
  b.get_prog_mut(42)->fd = 11;
  EXPECT_EQ(b.progs.at(42).fd, 11);
  EXPECT_EQ(b.get_prog_mut(43), nullptr);
  ASSERT_NE(b.get_map_mut(9), nullptr);
  EXPECT_EQ(b.get_map_mut(10), nullptr);
  b.clear();
  EXPECT_TRUE(b.progs.empty());
  EXPECT_TRUE(b.maps.empty());
  EXPECT_EQ(b.bindings.size(), 1u);
  EXPECT_EQ(b.name, "probe");
}

}  // namespace
}  // namespace common::objects::blob
