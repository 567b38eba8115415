/*
 * Pins the JSON form of a schema: the exact text written, the looser forms accepted and the
 * wording of each refusal listed. Most tests walk a table of JSON texts, pass each through the
 * local helpers or read_schema, and compare the result with a schema value or an error string. The
 * schemas are built by hand, so no symbol table is involved.
 */
#include <gtest/gtest.h>

#include "common/objects/schema/schema.hpp"

namespace common::objects::schema {
namespace {

namespace json = common::json;

// Taking Kind by value lets the tables pass Int{...}, Array{...} or Void{} directly, each
// converting to the variant at the call.
TypeDef type_def(std::optional<std::string> name, Kind kind) {
  return TypeDef{std::move(name), std::move(kind)};
}

// Parse errors and schema errors leave through the same error type, so a malformed text in a table
// shows up as a failed read. It uses the default ExtraKeys::Ignore.
std::expected<Schema, json::Error> read(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  return read_schema(*v);
}

std::string write(const Declaration& d) {
  json::Writer w;
  write_json(w, d);
  return w.take();
}

// Covers each kind except a plain Int as a member; Int appears as the array element instead. The
// last member refers to id 3, which has no entry in `types`, so the writer and reader must pass
// dangling references through. With a single map entry, the exact text does not depend on the
// order of an unordered map.
Schema sample() {
  Schema s;
  s.types.emplace(
      7, type_def(
             "event",
             Struct{{
                 {"pid", type_def("pid_t", KernelPid{Int{true, 4}})},
                 {"comm", type_def(std::nullopt, Array{Type{type_def("char", Int{true, 1})}, 16})},
                 {"ok", type_def("_Bool", Bool{})},
                 {"any", type_def(std::nullopt, Unknown{})},
                 {"nothing", type_def("void", Void{})},
                 {"tail", type_def(std::nullopt, Array{Type{TypeRef{3}}, std::nullopt})},
             }}));
  s.roots.push_back({"event", TypeRef{7}});
  return s;
}

TEST(SchemaJson, WriterForm) {
  // Fixes the key order "name", "kind", then payload, and shows that a missing name or capacity is
  // written as null rather than left out.
  EXPECT_EQ(
      to_json(sample()),
      R"({"types":{"7":{"name":"event","kind":"Struct","members":[)"
      R"({"name":"pid","type":{"name":"pid_t","kind":"KernelPid","signed":true,"size":4}},)"
      R"({"name":"comm","type":{"name":null,"kind":"Array","elements":{"name":"char","kind":"Int","signed":true,"size":1},"capacity":16}},)"
      R"({"name":"ok","type":{"name":"_Bool","kind":"Bool"}},)"
      R"({"name":"any","type":{"name":null,"kind":"Unknown"}},)"
      R"({"name":"nothing","type":{"name":"void","kind":"Void"}},)"
      R"({"name":"tail","type":{"name":null,"kind":"Array","elements":{"id":3},"capacity":null}}]}},)"
      R"("roots":[{"name":"event","type":{"id":7}}]})");
  EXPECT_EQ(to_json(Schema{}), R"({"types":{},"roots":[]})");
}

TEST(SchemaJson, RoundTrip) {
  Schema s = sample();
  // 4294967295 is the largest 32-bit id; ReaderErrors shows the next number being refused. Now
  // that there are two types their order in the text is open, so the test compares the parsed
  // schema and not the string.
  s.types.emplace(4294967295u, type_def(std::nullopt, Int{false, 8}));
  s.roots.push_back({"n", type_def("u64", Int{false, 8})});
  const auto back = read(to_json(s));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, s);
}

TEST(SchemaJson, ReaderAcceptsWhatTheWriterDoesNotProduce) {
  struct Case {
    const char* text;
    Schema expected;
  };
  // The cases cover array forms, kinds given by index, absent names and capacities, and unknown
  // keys. Two of them show how a reference is told from a definition: a numeric "id" of 7 wins
  // even beside a full Int definition, while the string "7" is no reference, so the object is read
  // by its "kind" and "id" is skipped.
  const Case cases[] = {
      {R"({"types": {}, "roots": []})", Schema{}},
      {R"([{}, []])", Schema{}},
      {R"({"roots": [], "types": {}, "extra": 1})", Schema{}},
      {R"({"types": {"7": {"kind": "Void"}}, "roots": []})",
       Schema{{{7, type_def(std::nullopt, Void{})}}, {}}},
      {R"({"types": {"7": {"kind": "Unknown", "size": 4}}, "roots": []})",
       Schema{{{7, type_def(std::nullopt, Unknown{})}}, {}}},
      {R"({"types": {"7": {"kind": 3, "signed": false, "size": 4}}, "roots": []})",
       Schema{{{7, type_def(std::nullopt, Int{false, 4})}}, {}}},
      {R"({"types": {"1": {"name": "__kernel_pid_t", "kind": "KernelPid", "signed": true, "size": 4}}, "roots": []})",
       Schema{{{1, type_def("__kernel_pid_t", KernelPid{Int{true, 4}})}}, {}}},
      {R"({"types": {"1": {"kind": "Array", "elements": {"id": 2}}}, "roots": []})",
       Schema{{{1, type_def(std::nullopt, Array{Type{TypeRef{2}}, std::nullopt})}}, {}}},
      {R"({"types": {"1": {"kind": "Array", "elements": {"id": 2}, "capacity": null}}, "roots": []})",
       Schema{{{1, type_def(std::nullopt, Array{Type{TypeRef{2}}, std::nullopt})}}, {}}},
      {R"({"types": {"1": {"kind": "Array", "elements": {"id": 2}, "capacity": 16}}, "roots": []})",
       Schema{{{1, type_def(std::nullopt, Array{Type{TypeRef{2}}, 16})}}, {}}},
      {R"({"types": {}, "roots": [{"name": "x", "type": {"id": 7, "kind": "Int", "signed": true, "size": 4}}]})",
       Schema{{}, {{"x", TypeRef{7}}}}},
      {R"({"types": {}, "roots": [["x", [5]]]})", Schema{{}, {{"x", TypeRef{5}}}}},
      {R"({"types": {}, "roots": [{"name": "x", "type": {"name": null, "kind": "Void"}}]})",
       Schema{{}, {{"x", type_def(std::nullopt, Void{})}}}},
      {R"({"types": {}, "roots": [{"name": "x", "type": {"id": "7", "kind": "Unknown"}}]})",
       Schema{{}, {{"x", type_def(std::nullopt, Unknown{})}}}},
      // Definitions without a payload ignore keys they do not know, like every other record.
      {R"({"types": {"7": {"kind": "Void", "size": 4}}, "roots": []})",
       Schema{{{7, type_def(std::nullopt, Void{})}}, {}}},
      {R"({"types": {"7": {"name": "_Bool", "kind": "Bool", "x": null}}, "roots": []})",
       Schema{{{7, type_def("_Bool", Bool{})}}, {}}},
      {R"({"types": {"9": {"kind": "Void", "x": 1}, "10": {"kind": "Bool", "x": [1]}}, "roots": []})",
       Schema{{{9, type_def(std::nullopt, Void{})}, {10, type_def(std::nullopt, Bool{})}}, {}}},
      {R"({"types": {}, "roots": [{"name": "x", "type": {"id": "7", "kind": "Bool"}}]})",
       Schema{{}, {{"x", type_def(std::nullopt, Bool{})}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = read(c.text);
    // The assertion has to precede the dereference below. When it fails it leaves the whole test,
    // so later cases in the table do not run.
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(SchemaJson, TheClientsReaderRefusesKeysOnVoidAndBoolWhereTheModelsSkipsThem) {
  struct Case {
    const char* text;
    const char* refusal;  // the client's error; the model's reader accepts every case
  };
  // The first three cases put the extra key on an entry of "types", whose own error comes through.
  // In the others the refused definition sits inside a declaration or an array's elements, where
  // read_type_with replaces the error with its general message. Kind 1 is Void by index, so the
  // rule holds for both spellings.
  const Case cases[] = {
      {R"({"types": {"7": {"kind": "Void", "size": 4}}, "roots": []})",
       "invalid type: map, expected unit struct Void"},
      {R"({"types": {"7": {"name": "_Bool", "kind": "Bool", "x": null}}, "roots": []})",
       "invalid type: map, expected unit struct Bool"},
      {R"({"types": {"7": {"kind": 1, "x": 1}}, "roots": []})",
       "invalid type: map, expected unit struct Void"},
      {R"({"types": {"7": {"kind": "Struct", "members": [{"name": "a", "type": {"kind": "Bool", "y": 0}}]}}, "roots": []})",
       "data did not match any variant of untagged enum Type"},
      {R"({"types": {}, "roots": [{"name": "a", "type": {"kind": "Array", "elements": {"kind": "Void", "z": 2}}}]})",
       "data did not match any variant of untagged enum Type"},
      {R"({"types": {}, "roots": [["a", {"kind": "Void", "size": 1}]]})",
       "data did not match any variant of untagged enum Type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    const auto lenient = read_schema(*v);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(lenient) << lenient.error().display();
    // The same parsed value goes through both readers, which leaves the ExtraKeys argument as the
    // only difference.
    const auto strict = read_schema(*v, ExtraKeys::Refuse);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().display(), c.refusal);
  }
  // Without keys of their own, and with the other kinds' unknown keys, both readers agree.
  for (const char* text :
       {R"({"types": {"7": {"name": null, "kind": "Void"}, "8": {"kind": "Bool"}}, "roots": []})",
        R"({"types": {"7": {"kind": "Unknown", "size": 4}}, "roots": []})",
        R"({"types": {"7": {"kind": "Int", "signed": true, "size": 4, "x": 1}}, "roots": []})"}) {
    SCOPED_TRACE(text);
    const auto v = json::parse(text);
    ASSERT_TRUE(v);
    // Refuse affects only Void and Bool: "size" on Unknown and "x" on Int are skipped here too,
    // and a null name is no extra key.
    const auto strict = read_schema(*v, ExtraKeys::Refuse);
    ASSERT_TRUE(strict) << strict.error().display();
    EXPECT_EQ(*strict, *read_schema(*v));
  }
}

TEST(SchemaJson, ReaderErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Many cases depend on the order of checks. With both fields absent, "types" is named first,
  // following the field list of the reader. Five wrapped in the kind position differs by sign: 7
  // is out of range, but -1 is not an identifier at all. A third element in a declaration is
  // worded one way among members and another among roots. An Int lacking "size" inside a root
  // gives only the general message, while the same fault under "types" names the field.
  const Case cases[] = {
      {R"({})", "missing field `types`"},
      {R"({"roots": []})", "missing field `types`"},
      {R"({"types": {}})", "missing field `roots`"},
      {R"([{}])", "invalid length 1, expected struct Schema with 2 elements"},
      {R"([{}, [], 0])", "invalid length 3, expected fewer elements in array"},
      {R"(5)", "invalid type: integer `5`, expected struct Schema"},
      {R"({"types": [], "roots": []})", "invalid type: sequence, expected a map"},
      {R"({"types": {}, "roots": {}})", "invalid type: map, expected a sequence"},
      {R"({"types": {"Int": {"kind": "Void"}}, "roots": []})",
       "invalid value: expected key to be a number in quotes"},
      {R"({"types": {"7 ": {"kind": "Void"}}, "roots": []})",
       "invalid value: expected key to be a number in quotes"},
      {R"({"types": {"4294967296": {"kind": "Void"}}, "roots": []})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"types": {"-1": {"kind": "Void"}}, "roots": []})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"types": {"7": 1}, "roots": []})", "invalid type: integer `1`, expected struct TypeDef"},
      {R"({"types": {"7": {"kind": 7}}, "roots": []})",
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {R"({"types": {"7": {"kind": -1}}, "roots": []})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"types": {"7": {"kind": "int"}}, "roots": []})",
       "unknown variant `int`, expected one of `Unknown`, `Void`, `Bool`, `Int`, `Array`, "
       "`Struct`, `KernelPid`"},
      {R"({"types": {"7": {"name": null}}, "roots": []})", "missing field `kind`"},
      {R"({"types": {"7": {"name": 3, "kind": "Void"}}, "roots": []})",
       "invalid type: integer `3`, expected a string"},
      {R"({"types": {"7": {"kind": "Int", "signed": 1, "size": 4}}, "roots": []})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"types": {"7": {"kind": "Int", "size": 4}}, "roots": []})", "missing field `signed`"},
      {R"({"types": {"7": {"kind": "Int", "signed": true, "size": -4}}, "roots": []})",
       "invalid value: integer `-4`, expected usize"},
      {R"({"types": {"7": {"kind": "Int", "signed": true, "size": 1.5}}, "roots": []})",
       "invalid type: floating point `1.5`, expected usize"},
      {R"({"types": {"7": {"kind": "Array"}}, "roots": []})", "missing field `elements`"},
      {R"({"types": {"7": {"kind": "Struct"}}, "roots": []})", "missing field `members`"},
      {R"({"types": {"7": {"kind": "Struct", "members": [{"type": {"id": 1}}]}}, "roots": []})",
       "missing field `name`"},
      {R"({"types": {"7": {"kind": "Struct", "members": [["a", {"id": 1}, 3]]}}, "roots": []})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"types": {}, "roots": [["a", {"id": 1}, 3]]})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"types": {}, "roots": [["a"]]})",
       "invalid length 1, expected struct Declaration with 2 elements"},
      {R"({"types": {}, "roots": [{"name": "x"}]})", "missing field `type`"},
      {R"({"types": {}, "roots": [{"name": "x", "type": {"kind": "Int", "signed": true}}]})",
       "data did not match any variant of untagged enum Type"},
      {R"({"types": {}, "roots": [{"name": "x", "type": "Int"}]})",
       "data did not match any variant of untagged enum Type"},
      {R"({"types": {}, "roots": [7]})", "invalid type: integer `7`, expected struct Declaration"},
      // Members are read in the byte order of their keys, whatever the document's order.
      {R"({"types": 5, "roots": 5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"types": {"7": {"kind": "Int", "size": -1, "signed": 1}}, "roots": []})",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = read(c.text);
    // Requires a failure before error() is read, since calling it on a successful result is
    // undefined.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST(SchemaJson, PiecesOnTheirOwn) {
  EXPECT_EQ(
      write({"x", type_def(std::nullopt, Array{Type{TypeRef{1}}, std::nullopt})}),
      R"({"name":"x","type":{"name":null,"kind":"Array","elements":{"id":1},"capacity":null}})");
  // The array form of a reference must hold exactly its id, so [9] reads as id 9.
  auto ref = read_type_ref(*json::parse("[9]"));
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->id, 9u);
  EXPECT_EQ(read_type_ref(*json::parse("{}")).error().display(), "missing field `id`");
  // A definition has no array form, unlike Schema, Declaration and TypeRef, so even an empty array
  // is a type error and not a length error.
  EXPECT_EQ(read_type_def(*json::parse("[]")).error().display(),
            "invalid type: sequence, expected struct TypeDef");
}

}  // namespace
}  // namespace common::objects::schema
