// Record tables: one small table family (a box with a lid, a list of items and an enum) checked
// against decoded answers and answered through a real schema.

#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/sync/runtime.hpp"
#include "graphql/execution.hpp"

namespace zelkd::core::sys_graph::objects::docker {
namespace {

// Runs small constexpr tables through the record code and compares each outcome as one string.
// record_answer and shelf parse a JSON text, check it against a table, register that table in a
// fresh schema and run a GraphQL query on a shared runtime. A failure at some step comes back as
// text starting with "parse:", "decode:" or "schema:", so one comparison shows how far the record
// got. The tables point at each other by address, so a nested table stands before the one that
// uses it. The last two tests call the address parser and the description trimmer directly.
constexpr EnumValue kColours[] = {{"", "EMPTY"}, {"red", "RED"}, {"blue", "BLUE"}};
// The white space around the description is deliberate, as the schema test expects plain "A
// colour." back. With no unknown-text setting given, a text outside the list is refused by the
// check, even "RED", because matching is on the first member "red".
constexpr EnumTable kColour{"ColourEnum", "\n  A colour.  \n", kColours};
// An unlisted text is answered as the value named last, so "green" reads as EMPTY.
constexpr EnumTable kShade{"ShadeEnum", "A shade.", kColours, UnknownText::Fallback, "EMPTY"};
// An unlisted text is answered as null, so "pink" passes the check and reads as null.
constexpr EnumTable kTint{"TintEnum", "A tint.", kColours, UnknownText::Null};

// The two members differ in nullability: a lid without Open is refused as a missing field, while a
// lid without Size answers null for it.
constexpr Field kLidFields[] = {
    {"open", "Boolean!", "Whether it is open.", "Open", Kind::Bool},
    {"size", "Bytes", "\nSize.\n\nIn bytes.", "Size", Kind::U64},
};
constexpr ObjectTable kLid{"Lid", "A lid.", kLidFields};

// Enum fields pass nullptr for the nested object table because the enum table is the next
// argument. An empty description shows as null in introspection, which the schema test checks on
// shade.
constexpr Field kBoxFields[] = {
    {"id", "String", "The id.", "Id", Kind::Text},
    {"count", "Int", "How many.", "Count", Kind::I64},
    {"colour", "ColourEnum", "Its colour.", "Colour", Kind::Enum, nullptr, &kColour},
    {"shade", "ShadeEnum", "", "Shade", Kind::Enum, nullptr, &kShade},
    {"tint", "TintEnum", "", "Tint", Kind::Enum, nullptr, &kTint},
    {"tags", "[String!]", "", "Tags", Kind::TextList},
    {"labels", "JSONObject", "", "Labels", Kind::TextMap},
    {"ports", "JSONObject", "", "Ports", Kind::KeySet},
    {"lid", "Lid", "", "Lid", Kind::Object, &kLid},
    {"lids", "[Lid!]", "", "Lids", Kind::ObjectList, &kLid},
};
constexpr ObjectTable kBox{"Box", "A box from the Engine.", kBoxFields};

// The first value has a description with a leading newline to be trimmed, the second leaves it out
// and must show null.
constexpr EnumValue kHinges[] = {{"", "EMPTY", "\nNo hinge."}, {"left", "LEFT"}};
constexpr EnumTable kHinge{"HingeEnum", "A hinge.", kHinges};
constexpr Field kCrateFields[] = {
    {"port", "Int", "", "Port", Kind::U16},
    {"opts", "[[String!]!]", "", "Opts", Kind::TextLists},
    {"hinge", "HingeEnum", "", "Hinge", Kind::Enum, nullptr, &kHinge},
};
// Carries the type name "Box" again because record_answer's root field is always of type Box. The
// two tables do not clash, since each call registers just one of them in its own schema.
constexpr ObjectTable kCrate{"Box", "A crate.", kCrateFields};

// Built on the first call and then shared by the tests here, so they do not start a worker thread
// per query.
common::sync::Runtime& runtime() {
  static common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 1});
  return rt;
}

// A schema whose root field `box` answers the record `json`, checked first as the client does.
std::string record_answer(const std::string& json, const std::string& query,
                          const ObjectTable& table = kBox) {
  auto parsed = common::json::parse(json);
  if (!parsed) return "parse: " + parsed.error().display();
  // The check covers the whole record before any schema exists, so a bad member is reported even
  // when the query does not ask for it.
  if (auto ok = check_record(*parsed, table); !ok) return "decode: " + ok.error();
  // The record moves into shared ownership because the resolver's lambda keeps a copy of the
  // pointer for as long as the schema may call it. From here on parsed holds a moved-from value.
  auto record = std::make_shared<const Json>(std::move(*parsed));
  SchemaParts parts;
  // Only the top table is registered here, yet the queries reach Lid and the enums, so registering
  // a table has to bring in the tables it refers to.
  register_object(parts, table);
  parts.query_field(
      QueryField::Docker, "box: Box",
      [record](const graphql::ResolveContext&) -> boost::asio::awaitable<graphql::Resolved> {
        co_return object_of(record, *record);
      });
  auto schema = parts.build(std::any{});
  if (!schema) return "schema: " + schema.error();
  graphql::Request request;
  request.query = query;
  auto response = runtime().block_on(graphql::execute(**schema, std::move(request)));
  return response.to_json().dump();
}

// Both answers with their objects' keys sorted: the engine's key order is not what is checked.
std::string sorted_keys(const std::string& json) {
  // The false argument makes a bad text yield a discarded value instead of an exception, so
  // strings such as "decode: ..." pass through unchanged. Sorting comes from nlohmann::json
  // keeping object keys in order; arrays keep theirs, so list order is still compared.
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  return parsed.is_discarded() ? json : parsed.dump();
}

TEST(DockerRecordTest, FieldsAnswerTheirMembersUnchangedAndAbsentOnesAsNull) {
  // Count is the lowest i64 and Size the highest u64, values that a detour through double would
  // not keep exactly. Extra has no field in the table and must be ignored, and the empty Tags list
  // must stay a list rather than become null.
  const std::string record =
      R"({"Id":"","Count":-9223372036854775808,"Colour":"","Shade":"green","Tint":"pink",)"
      R"("Tags":[],"Labels":{"a":"1","":"x"},"Ports":{"80/tcp":{}},"Extra":[1,"two"],)"
      R"("Lid":{"Open":false,"Size":18446744073709551615},"Lids":[{"Open":true},{"Open":false}]})";
  EXPECT_EQ(sorted_keys(record_answer(
                record,
                "{ box { id count colour shade tint tags labels ports lid { open size } "
                "lids { open size } } }")),
            sorted_keys(R"({"data":{"box":{"id":"","count":-9223372036854775808,"colour":"EMPTY",)"
                        R"("shade":"EMPTY","tint":null,"tags":[],"labels":{"a":"1","":"x"},)"
                        R"("ports":{"80/tcp":{}},"lid":{"open":false,"size":18446744073709551615},)"
                        R"("lids":[{"open":true,"size":null},{"open":false,"size":null}]}}})"));
  // Id and Lid are explicit nulls while the other queried members are absent; both cases must read
  // as null.
  EXPECT_EQ(sorted_keys(record_answer(
                R"({"Id":null,"Lid":null})",
                "{ box { id count colour tags labels lid { open } lids { open } } }")),
            sorted_keys(R"({"data":{"box":{"id":null,"count":null,"colour":null,"tags":null,)"
                        R"("labels":null,"lid":null,"lids":null}}})"));
}

TEST(DockerRecordTest, AnswersThatDoNotDecodeAreRefusedWithTheMembersPath) {
  // The expected texts separate a wrong type from a wrong range: 1.5 is an invalid type for i64,
  // whereas 18446744073709551615 is an integer too large for it and so an invalid value. The path
  // joins members with dots and list positions in brackets, with map keys written as they are, and
  // a failure at the root has no path. A null is refused as an item of Lids although a null Lid is
  // accepted.
  const struct {
    const char* record;
    const char* error;
  } cases[] = {
      {R"([])", "decode: invalid type: sequence, expected struct Box"},
      {R"({"Id":5})", "decode: invalid type: integer `5`, expected a string at `Id`"},
      {R"({"Count":1.5})", "decode: invalid type: floating point `1.5`, expected i64 at `Count`"},
      {R"({"Count":18446744073709551615})",
       "decode: invalid value: integer `18446744073709551615`, expected i64 at `Count`"},
      {R"({"Colour":"RED"})",
       "decode: unknown variant `RED`, expected one of ``, `red`, `blue` at `Colour`"},
      {R"({"Tags":["a",1]})", "decode: invalid type: integer `1`, expected a string at `Tags[1]`"},
      {R"({"Labels":{"a":1}})",
       "decode: invalid type: integer `1`, expected a string at `Labels.a`"},
      {R"({"Ports":{"80/tcp":{"x":1}}})",
       "decode: invalid type: map, expected an empty map at `Ports.80/tcp`"},
      {R"({"Lid":{}})", "decode: missing field `Open` at `Lid`"},
      {R"({"Lid":{"Open":true,"Size":-1}})",
       "decode: invalid value: integer `-1`, expected u64 at `Lid.Size`"},
      {R"({"Lids":[{"Open":true},null]})",
       "decode: invalid type: null, expected struct Lid at `Lids[1]`"},
      {R"({"Lids":[{"Open":true},{"Open":"yes"}]})",
       "decode: invalid type: string \"yes\", expected a boolean at `Lids[1].Open`"},
  };
  for (const auto& c : cases) {
    // Only id is queried, so the errors about other members must come from the check and not from
    // resolving a field.
    EXPECT_EQ(record_answer(c.record, "{ box { id } }"), c.error) << c.record;
  }
}

TEST(DockerRecordTest, SchemaShowsTrimmedDescriptionsAndFieldsInTableOrder) {
  // The three lookups use aliases t, l and e so that they fit in one query. The empty record is
  // enough because box is never selected. After sorting, "description" comes before "name" in each
  // object, and the expected fragments are written that way.
  const std::string got = sorted_keys(record_answer(
      "{}",
      R"({ t: __type(name: "Box") { description fields { name description } } )"
      R"(l: __type(name: "Lid") { fields { name description type { name ofType { name } } } } )"
      R"(e: __type(name: "ColourEnum") { description enumValues { name } } })"));
  // Stops after shade, since a fragment in table order up to the first empty description is all
  // that is compared.
  EXPECT_NE(got.find(R"("t":{"description":"A box from the Engine.","fields":[{"description":)"
                     R"("The id.","name":"id"},{"description":"How many.","name":"count"},)"
                     R"({"description":"Its colour.","name":"colour"},{"description":null,)"
                     R"("name":"shade"})"),
            std::string::npos)
      << got;
  // A non-null type is a nameless wrapper, so "Boolean!" shows a null name with Boolean inside,
  // while the nullable Bytes has its name directly. Trimming must leave the blank line inside the
  // text of size.
  EXPECT_NE(
      got.find(R"("l":{"fields":[{"description":"Whether it is open.","name":"open",)"
               R"("type":{"name":null,"ofType":{"name":"Boolean"}}},{"description":)"
               R"("Size.\n\nIn bytes.","name":"size","type":{"name":"Bytes","ofType":null}}]})"),
      std::string::npos)
      << got;
  EXPECT_NE(got.find(R"("e":{"description":"A colour.","enumValues":[{"name":"EMPTY"},)"
                     R"({"name":"RED"},{"name":"BLUE"}]})"),
            std::string::npos)
      << got;
}

// Port numbers, arrays of string arrays and enum values with descriptions of their own.
TEST(DockerRecordTest, PortsNestedTextListsAndDescribedEnumValues) {
  // 65535 is the highest u16, and the empty list in the middle of Opts must survive as an item.
  EXPECT_EQ(
      sorted_keys(record_answer(R"({"Port":65535,"Opts":[["ro"],[],["size","1m"]],"Hinge":""})",
                                "{ box { port opts hinge } }", kCrate)),
      sorted_keys(R"({"data":{"box":{"port":65535,"opts":[["ro"],[],["size","1m"]],)"
                  R"("hinge":"EMPTY"}}})"));
  // One past each end of the u16 range, 65536 and -1, is refused. A bad text in the nested lists
  // is located by both positions, as in Opts[1][1].
  const struct {
    const char* record;
    const char* error;
  } cases[] = {
      {R"({"Port":65536})", "decode: invalid value: integer `65536`, expected u16 at `Port`"},
      {R"({"Port":-1})", "decode: invalid value: integer `-1`, expected u16 at `Port`"},
      {R"({"Opts":["ro"]})",
       "decode: invalid type: string \"ro\", expected a sequence at `Opts[0]`"},
      {R"({"Opts":[["a"],["b",2]]})",
       "decode: invalid type: integer `2`, expected a string at `Opts[1][1]`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(record_answer(c.record, "{ box { port } }", kCrate), c.error) << c.record;
  }
  const std::string got = record_answer(
      "{}", R"({ __type(name: "HingeEnum") { enumValues { name description } } })", kCrate);
  // Compared without sorted_keys, so this line also depends on the key order of the response's own
  // JSON, where description precedes name although the query asks for name first.
  EXPECT_EQ(got, R"({"data":{"__type":{"enumValues":[{"description":"No hinge.","name":"EMPTY"},)"
                 R"({"description":null,"name":"LEFT"}]}}})");
}

// A keyed table listed from an Engine map, a two-form table and address members.
constexpr EnumValue kMoods[] = {{"", "EMPTY", "No mood."}, {"calm", "CALM", "\n Calm. \n"}};
constexpr EnumTable kMood{"MoodEnum", "A mood.", kMoods};

// The key field names no Engine member because its value is the slot's key in the parent map, so a
// slot stored under "z" answers "z".
constexpr Field kSlotFields[] = {
    {"key", "String!", "", "", Kind::MapKey},
    {"count", "Int", "", "Count", Kind::U64},
    {"addr", "IpAddr", "", "Addr", Kind::IpAddr},
    {"addrs", "[IpAddr!]", "", "Addrs", Kind::IpAddrList},
};
// Parent::Keyed fits the MapKey field: a slot's own JSON does not hold its key, so the key has to
// come along from the parent.
constexpr ObjectTable kSlot{"Slot", "", kSlotFields, Parent::Keyed};

// The final true marks label as inspect-only: in a summary it is neither checked nor answered.
// Slots is a JSON object in the record but a list in the schema.
constexpr Field kShelfFields[] = {
    {"label", "String", "", "Label", Kind::Text, nullptr, nullptr, true},
    {"mood", "MoodEnum", "", "Mood", Kind::Enum, nullptr, &kMood},
    {"sizes", "JSONObject", "", "Sizes", Kind::U64Map},
    {"slots", "[Slot!]", "", "Slots", Kind::ObjectMap, &kSlot},
};
constexpr ObjectTable kShelf{"Shelf", "", kShelfFields, Parent::Form};

// Works like record_answer, except that the record form goes both to the check and to the
// resolver. Successful answers come back with sorted keys, so callers sort the expected text as
// well, while errors come back as plain text.
std::string shelf(const std::string& json, RecordForm form, const std::string& query) {
  auto parsed = common::json::parse(json);
  if (!parsed) return "parse: " + parsed.error().display();
  if (auto ok = check_record(*parsed, kShelf, form); !ok) return "decode: " + ok.error();
  auto record = std::make_shared<const Json>(std::move(*parsed));
  SchemaParts parts;
  register_object(parts, kShelf);
  parts.query_field(
      QueryField::Docker, "shelf: Shelf",
      [record, form](const graphql::ResolveContext&) -> boost::asio::awaitable<graphql::Resolved> {
        // A Parent::Form table reads its record through a FormNode, which carries the form beside
        // the shared record so that label can tell a summary from an inspect.
        co_return graphql::Resolved::object(
            std::make_shared<const FormNode>(FormNode{record, form}));
      });
  auto schema = parts.build(std::any{});
  if (!schema) return "schema: " + schema.error();
  graphql::Request request;
  request.query = query;
  return sorted_keys(
      runtime().block_on(graphql::execute(**schema, std::move(request))).to_json().dump());
}

TEST(DockerRecordTest, KeyedFormAndAddressKindsAnswerThroughTheirParents) {
  // The slots stand in the order z, a, b so that the answers show the record's order kept rather
  // than an alphabetical one. Slot b has an address with a leading zero, which the check accepts
  // as a string and which fails only when addr is resolved.
  const std::string record =
      R"({"Label":"top","Mood":"calm","Sizes":{"a":18446744073709551615,"":0},)"
      R"("Slots":{"z":{"Count":1,"Addr":"10.1.2.3","Addrs":["::1","1.2.3.4"]},"a":{},)"
      R"("b":{"Addr":"1.2.3.04"}}})";
  // The first two queries leave out addr, so the bad address in slot b does no harm there. In the
  // third, column 29 is where the outer addr starts in the query, so editing the text before it
  // moves the number, and path index 2 is slot b.
  const struct {
    RecordForm form;
    const char* query;
    const char* expected;
  } cases[] = {
      {RecordForm::Inspect, "{ shelf { label mood sizes slots { key count addrs { addr } } } }",
       R"({"data":{"shelf":{"label":"top","mood":"CALM","sizes":{"a":18446744073709551615,"":0},)"
       R"("slots":[{"key":"z","count":1,"addrs":[{"addr":"::1"},{"addr":"1.2.3.4"}]},)"
       R"({"key":"a","count":null,"addrs":null},{"key":"b","count":null,"addrs":null}]}}})"},
      // A summary record answers null for inspect-only members; the others read as usual.
      {RecordForm::Summary, "{ shelf { label mood slots { key } } }",
       R"({"data":{"shelf":{"label":null,"mood":"CALM","slots":[{"key":"z"},{"key":"a"},)"
       R"({"key":"b"}]}}})"},
      // An address that does not parse fails its slot, so the non-null list item fails the list.
      {RecordForm::Inspect, "{ shelf { label slots { key addr { addr } } } }",
       R"({"data":{"shelf":{"label":"top","slots":null}},"errors":[{"message":)"
       R"("invalid IP address syntax","locations":[{"line":1,"column":29}],)"
       R"("path":["shelf","slots",2]}]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shelf(record, c.form, c.query), sorted_keys(c.expected)) << c.query;

  // Introspection shows enum value descriptions, trimmed.
  EXPECT_NE(shelf("{}", RecordForm::Inspect,
                  R"({ __type(name: "MoodEnum") { enumValues { name description } } })")
                .find(R"([{"description":"No mood.","name":"EMPTY"},)"
                      R"({"description":"Calm.","name":"CALM"}])"),
            std::string::npos);

  // The Slots cases use the summary form to show that slots are checked in that form too.
  const struct {
    const char* record;
    RecordForm form;
    const char* error;
  } refused[] = {
      {R"({"Label":1})", RecordForm::Inspect,
       "decode: invalid type: integer `1`, expected a string at `Label`"},
      {R"({"Sizes":{"a":-1}})", RecordForm::Inspect,
       "decode: invalid value: integer `-1`, expected u64 at `Sizes.a`"},
      {R"({"Slots":{"k":[]}})", RecordForm::Summary,
       "decode: invalid type: sequence, expected struct Slot at `Slots.k`"},
      {R"({"Slots":{"k":{"Addrs":[1]}}})", RecordForm::Summary,
       "decode: invalid type: integer `1`, expected a string at `Slots.k.Addrs[0]`"},
  };
  for (const auto& c : refused) EXPECT_EQ(shelf(c.record, c.form, "{ shelf { mood } }"), c.error);
  // What a summary does not carry is not checked.
  EXPECT_EQ(shelf(R"({"Label":1})", RecordForm::Summary, "{ shelf { label } }"),
            sorted_keys(R"({"data":{"shelf":{"label":null}}})"));
}

TEST(DockerRecordTest, AddressTextsParseWholeOrNotAtAll) {
  const struct {
    const char* text;
    const char* canonical;  // empty: does not parse
  } cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"172.17.0.1", "172.17.0.1"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"fe80::0000:1", "fe80::1"},
      {"", ""},
      {" 1.2.3.4", ""},
      {"1.2.3.4 ", ""},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"1.2.3.256", ""},
      {"1.2.3.04", ""},
      {"01.2.3.4", ""},
      {"1.2.3.0004", ""},
      {"1..3.4", ""},
      {"1.2.3.4/24", ""},
      {"-1.2.3.4", ""},
      {":", ""},
      {":::", ""},
      {"1::2::3", ""},
      {":1::2", ""},
      {"1::2:", ""},
      {"1:2:3:4:5:6:7", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1:2:3:4:5:6:7:8::", ""},
      {"::1:2:3:4:5:6:7:8", ""},
      {"12345::", ""},
      {"g::1", ""},
      {"fe80::1%eth0", ""},
      {"[::1]", ""},
      {"::1.2.3.4:5", ""},
      {"1:2:3:4:5:6:7:1.2.3.4", ""},
      {"::ffff:1.2.3.04", ""},
      {"::1/128", ""},
  };
  for (const auto& c : cases) {
    const auto addr = parse_ip_text(c.text);
    // An empty string stands for refusal, which cannot be mistaken for an address.
    EXPECT_EQ(addr ? net::ip_text(*addr) : std::string(), c.canonical) << '"' << c.text << '"';
  }
  // The family is the text's own.
  ASSERT_TRUE(parse_ip_text("::ffff:10.0.0.1"));
  // An IPv4-mapped address must remain IPv6 and not be folded into the IPv4 address it contains.
  EXPECT_TRUE(std::holds_alternative<net::Ipv6>(*parse_ip_text("::ffff:10.0.0.1")));
  EXPECT_TRUE(std::holds_alternative<net::Ipv4>(*parse_ip_text("10.0.0.1")));
}

TEST(DockerRecordTest, DescriptionsLoseUnicodeWhiteSpaceAtBothEndsOnly) {
  // The tail holds a no-break space and an ideographic space, both encoded in several bytes, so
  // looking for ASCII white space alone would leave them. The blank line between A and B must
  // stay.
  EXPECT_EQ(trim_description("\n\t A\n\nB \xc2\xa0\xe3\x80\x80"), "A\n\nB");
  EXPECT_EQ(trim_description(" \n "), "");
  // The text starts and ends with a two-byte letter, which trimming must not cut apart or take for
  // white space.
  EXPECT_EQ(trim_description("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
}

}  // namespace
}  // namespace zelkd::core::sys_graph::objects::docker
