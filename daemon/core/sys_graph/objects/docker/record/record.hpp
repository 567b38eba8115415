#pragma once
// Engine records as GraphQL objects, written as tables. The Docker object types are read-only views
// over the JSON the Engine answered: one table per type names, for each field, the member it reads,
// the kind of JSON the decoder accepts there, and its GraphQL type and description. The same table
// checks a record once when the answer arrives (an answer that does not decode fails the whole
// request before any object exists) and then answers every field, so the two can never disagree.
//
//   constexpr EnumValue kMountTypes[] = {{"", "EMPTY"}, {"bind", "BIND"}, ...};
//   constexpr EnumTable kMountType{"MountPointTypeEnum", "The type ...", kMountTypes};
//   constexpr Field kMountFields[] = {
//       {"typ", "MountPointTypeEnum", "The mount type.", "Type", Kind::Enum, nullptr, &kMountType},
//       {"rw", "Boolean", "Whether the mount is writable.", "RW", Kind::Bool},
//   };
//   constexpr ObjectTable kMountPoint{"MountPoint", "Represents a mount point ...", kMountFields};
//
//   register_object(parts, kMountPoint);              // SDL, nested types, resolvers
//   if (auto ok = check_record(json, kMountPoint); !ok) fail(ok.error());
//   Resolved mount = object_of(record_node, json_member);  // a view that keeps the record alive
//
// Tables must have static storage (resolvers keep pointers to their rows). A resolver of a table
// type receives a `Node` as its parent: `ctx.parent_as<Json>()` is the JSON object of that type's
// record, and `Node(ctx.parent.object(), &ctx.parent_as<Json>())` keeps the whole answer alive.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json/reader.hpp"
#include "daemon/core/sys_graph/objects/net/addr.hpp"
#include "daemon/core/sys_graph/roots/schema_parts.hpp"
#include "graphql/schema.hpp"

namespace zelkd::core::sys_graph::objects::docker {

using Json = common::json::Value;
// One JSON object inside a decoded answer, sharing ownership of the whole answer.
using Node = std::shared_ptr<const Json>;

// What a member holds, as the decoder accepts it. JSON null counts as absent for every kind.
enum class Kind : std::uint8_t {
  Text,        // a string
  Bool,        // true or false
  I64,         // an integer within the signed 64-bit range
  U64,         // a non-negative integer within the unsigned 64-bit range
  U32,         // a non-negative integer within the unsigned 32-bit range
  U16,         // an integer from 0 to 65535 (a port number)
  F64,         // any number
  TextList,    // an array of strings
  TextLists,   // an array of arrays of strings
  I64List,     // an array of signed 64-bit integers
  U64List,     // an array of unsigned 64-bit integers
  TextMap,     // an object of strings, shown as a JSONObject
  KeySet,      // an object of empty objects (the Engine's sets), shown as a JSONObject
  AnyObject,   // any JSON object, shown as a JSONObject
  U64Map,      // an object of unsigned 64-bit integers, shown as a JSONObject
  IpAddr,      // a string holding one IP address, shown as an IpAddr (see `parse_ip_text`)
  IpAddrList,  // an array of such strings, shown as a list of IpAddr
  Enum,        // a string mapped through `Field::enumeration`
  Object,      // a record of `Field::object`
  ObjectList,  // an array of records of `Field::object`
  ObjectMap,   // an object of records of `Field::object` (a Keyed table), shown as a list of
               // them in the object's order, each knowing its key
  MapKey,      // the key its record was listed under (Keyed tables only; reads no member)
  External,    // checked and answered by the module's own code (`register_object` binds nothing)
};

// One value of an enum: the Engine's text, the GraphQL value's name and its description (none
// when empty).
struct EnumValue {
  std::string_view text;
  std::string_view name;
  std::string_view description = {};
};

// What a text outside the table does.
enum class UnknownText : std::uint8_t {
  Refuse,    // the answer that holds it does not decode
  Null,      // the field answers null
  Fallback,  // the field answers `EnumTable::fallback`
};

struct EnumTable {
  std::string_view name;
  std::string_view description;
  std::span<const EnumValue> values;  // in the order introspection lists them
  UnknownText unknown = UnknownText::Refuse;
  std::string_view fallback = {};
};

struct ObjectTable;

// What a resolver of a table's type receives as its parent object.
enum class Parent : std::uint8_t {
  Record,  // a `Node`: the record itself
  Keyed,   // a `KeyedNode`: a record listed under a key of an Engine map (Kind::ObjectMap)
  Form,    // a `FormNode`: a record that comes in a summary and an inspect form
};

struct Field {
  std::string_view name;  // GraphQL field
  std::string_view type;  // GraphQL type reference as written in SDL: "Bytes", "[Port!]", "String!"
  std::string_view description;  // as the schema shows it (white space at both ends is trimmed)
  std::string_view member;       // the Engine member it reads; may be empty for External fields
  Kind kind = Kind::Text;
  const ObjectTable* object = nullptr;     // Object, ObjectList
  const EnumTable* enumeration = nullptr;  // Enum
  // Form tables: the member is only read from inspect records; a summary's answers null and is
  // not checked.
  bool inspect_only = false;
};

struct ObjectTable {
  std::string_view name;
  std::string_view description;
  std::span<const Field> fields;  // in registration order
  Parent parent = Parent::Record;
};

// Checks that `record` decodes as `table`: a JSON object in which every member the table reads is
// absent, null or of its kind, every member of a non-null field ("T!") is present, every enum text
// is known (unless its table says otherwise) and every nested record checks. Members the table does
// not read are ignored. The error is the decoder's message, naming the member's path.
std::expected<void, std::string> check_record(const Json& record, const ObjectTable& table);
// The same for a record found at `path` inside a larger answer; errors name the whole path.
std::expected<void, std::string> check_record(const Json& record, const ObjectTable& table,
                                              const std::string& path);
// The same for one member value as `field` reads it (present and not null).
std::expected<void, std::string> check_member(const Json& value, const Field& field);

// Adds the type of `table` to the schema with its descriptions and fields in order, the types its
// fields name (nested tables, enums, unit scalars, JSONObject), and a resolver for every field that
// is not External. A type that is already there is left as it is.
void register_object(SchemaParts& parts, const ObjectTable& table);
void register_enum(SchemaParts& parts, const EnumTable& table);

// Which Engine answer a container's record came from. Types that read some members only from one
// of the two (a container's host configuration and network settings) carry it beside their node.
enum class RecordForm : std::uint8_t { Summary, Inspect };
struct FormNode {
  Node node;
  RecordForm form = RecordForm::Inspect;
};

// A record listed under `*key` of an Engine map; both point into the answer `node` keeps alive.
struct KeyedNode {
  Node node;
  const std::string* key = nullptr;
};

// The same check for a Form table: a summary record is checked for its members that are not
// `inspect_only`.
std::expected<void, std::string> check_record(const Json& record, const ObjectTable& table,
                                              RecordForm form, const std::string& path = {});

// The member of `field` in `record`; null when absent or JSON null.
const Json* member_of(const Json& record, std::string_view member);
// A view of `value` (a JSON value inside the answer `owner` belongs to) that keeps the answer
// alive.
Node node_of(const Node& owner, const Json& value);
// A GraphQL object over `value` inside `owner`'s answer.
graphql::Resolved object_of(const Node& owner, const Json& value);
// The answer of a table field for the record `node`: its member shown as the field's kind.
graphql::Resolved resolve_field(const Node& node, const Field& field);
// The GraphQL value name of an Engine text; empty when the text is not in the table.
std::string_view enum_name(const EnumTable& table, std::string_view text);

// The address-text rule of the Engine's address members: the whole text is one IPv4 address in
// dotted decimal (four parts of 0 to 255, none of two or three digits starting with 0) or one IPv6
// address in the text form of RFC 4291 2.2 (the last two groups may be such an IPv4 address).
// Nothing else parses: no white space, prefix length, zone, brackets, nor the empty text.
std::optional<net::IpAddress> parse_ip_text(std::string_view text);
inline constexpr std::string_view kInvalidIpAddress = "invalid IP address syntax";
// An address text answered as an IpAddr object. A text that does not parse fails the object that
// holds the field (the nearest nullable field above it answers null), not just the field.
graphql::Resolved ip_addr_of(std::string_view text);

// The description as the schema stores it: Unicode white space removed at both ends.
std::string_view trim_description(std::string_view description);

}  // namespace zelkd::core::sys_graph::objects::docker
