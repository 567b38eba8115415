/*
 * Checks JSON records against static tables, then answers GraphQL fields from the same tables. A
 * check walks a table's rows, goes by each row's kind and recurses into nested tables; it stops at
 * the first failure and reports the path to it. Registration writes a type's SDL, registers the
 * types its fields need and binds resolvers that read one member each by kind. A record has to
 * pass the check before its fields are resolved, because resolving takes the JSON types as given.
 * Nested objects are not copied: they are pointers into the answer that share its ownership.
 */
#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/json/writer.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/sys_graph/objects/held_bytes.hpp"
#include "daemon/core/sys_graph/objects/net/net_objects.hpp"
#include "daemon/core/sys_graph/scalars/units.hpp"

namespace zelkd::core::sys_graph::objects::docker {

namespace {

using graphql::ResolveContext;
using graphql::Resolved;

// Adds the place to a decoder message, so a bad second element of Names ends in "at `Names[1]`".
std::string at(std::string_view path, const common::json::Error& e) {
  return e.display() + " at `" + std::string(path) + "`";
}

// Declared ahead because check_object and check_value call each other for nested records.
std::expected<void, std::string> check_value(const Json& value, const Field& field,
                                             const std::string& path);

// An empty path marks the outermost record: its own errors then carry no place, and member paths
// start without a dot. The form applies to this record's rows only; check_value does not hand it
// on, so nested records are checked in the Inspect form.
std::expected<void, std::string> check_object(const Json& record, const ObjectTable& table,
                                              const std::string& path,
                                              RecordForm form = RecordForm::Inspect) {
  if (!record.is_object()) {
    auto e = common::json::invalid_type(record, "struct " + std::string(table.name));
    return std::unexpected(path.empty() ? e.display() : at(path, e));
  }
  for (const Field& field : table.fields) {
    // These rows have no member to look up here. Without the skip, a MapKey row of type "String!"
    // would be reported as a missing field.
    if (field.kind == Kind::External || field.kind == Kind::MapKey || field.member.empty())
      continue;
    // Has to come before the lookup, or a non-null field that belongs to inspect records would
    // fail a summary for being absent.
    if (field.inspect_only && form == RecordForm::Summary) continue;
    const std::string member_path =
        path.empty() ? std::string(field.member) : path + "." + std::string(field.member);
    const Json* value = member_of(record, field.member);
    // Absent and JSON null look the same here, so a null under a non-null field is reported as
    // missing.
    if (value == nullptr) {
      // Only the outermost marker counts: "[Port!]" may be absent, "[Port!]!" may not.
      if (field.type.ends_with('!')) {
        auto e = common::json::missing_field(field.member);
        return std::unexpected(path.empty() ? e.display() : at(path, e));
      }
      continue;
    }
    if (auto ok = check_value(*value, field, member_path); !ok) return ok;
  }
  return {};
}

// Runs a reader for its error alone. The decoded value is dropped, and resolve_field later goes
// back to the JSON itself.
template <typename Read>
std::expected<void, std::string> check_with(const Json& value, const std::string& path,
                                            Read&& read) {
  if (auto r = read(value); !r) return std::unexpected(at(path, r.error()));
  return {};
}

// Applies one reader to every element and stops at the first that fails, with its index in the
// path. A null element is not treated as absent; it goes to the reader like any other. An empty
// array passes.
template <typename Read>
std::expected<void, std::string> check_array(const Json& value, const std::string& path,
                                             Read&& read) {
  if (!value.is_array()) {
    return std::unexpected(at(path, common::json::invalid_type(value, "a sequence")));
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (auto ok = check_with(value[i], path + "[" + std::to_string(i) + "]", read); !ok) return ok;
  }
  return {};
}

// Checks an object's entries with a yes or no test and names the key of the first that fails. The
// test is a plain function pointer, so only lambdas without captures fit; what is the expectation
// put in the message.
std::expected<void, std::string> check_map(const Json& value, const std::string& path,
                                           bool (*entry_ok)(const Json&), std::string_view what) {
  if (!value.is_object()) {
    return std::unexpected(at(path, common::json::invalid_type(value, "a map")));
  }
  for (const auto& [key, entry] : value.items()) {
    if (!entry_ok(entry)) {
      return std::unexpected(at(path + "." + key, common::json::invalid_type(entry, what)));
    }
  }
  return {};
}

// Expects a value that is present and not null, which check_object ensures through member_of. A
// new kind needs a case both here and in resolve_field, since one accepts the shape that the other
// reads.
std::expected<void, std::string> check_value(const Json& value, const Field& field,
                                             const std::string& path) {
  switch (field.kind) {
    case Kind::Text:
      return check_with(value, path, common::json::read_string);
    case Kind::Bool:
      return check_with(value, path, common::json::read_bool);
    case Kind::I64:
      return check_with(value, path, common::json::read_i64);
    case Kind::U64:
      return check_with(value, path, common::json::read_u64);
    case Kind::U32:
      return check_with(value, path, common::json::read_u32);
    case Kind::U16:
      return check_with(value, path, common::json::read_u16);
    case Kind::F64:
      return check_with(value, path, common::json::read_f64);
    case Kind::TextList:
      return check_array(value, path, common::json::read_string);
    // The outer loop is written out because check_array takes a reader of single values, while the
    // inner check already returns a message with its path, such as Top[1][0].
    case Kind::TextLists: {
      if (!value.is_array()) {
        return std::unexpected(at(path, common::json::invalid_type(value, "a sequence")));
      }
      for (std::size_t i = 0; i < value.size(); ++i) {
        auto ok =
            check_array(value[i], path + "[" + std::to_string(i) + "]", common::json::read_string);
        if (!ok) return ok;
      }
      return {};
    }
    case Kind::I64List:
      return check_array(value, path, common::json::read_i64);
    case Kind::U64List:
      return check_array(value, path, common::json::read_u64);
    case Kind::TextMap:
      return check_map(value, path, [](const Json& v) { return v.is_string(); }, "a string");
    // An entry must be an object with nothing in it: {"80/tcp": {}} passes, while a null entry or
    // {"80/tcp": {"a": 1}} fails.
    case Kind::KeySet:
      return check_map(
          value, path, [](const Json& v) { return v.is_object() && v.empty(); }, "an empty map");
    // Only the outer shape is tested; entries of any type pass, null included.
    case Kind::AnyObject:
      return check_map(value, path, [](const Json&) { return true; }, "a value");
    case Kind::U64Map: {
      if (!value.is_object()) {
        return std::unexpected(at(path, common::json::invalid_type(value, "a map")));
      }
      for (const auto& [key, entry] : value.items()) {
        if (auto ok = check_with(entry, path + "." + key, common::json::read_u64); !ok) return ok;
      }
      return {};
    }
    // Only being a string is checked. A text that is no address passes here and becomes an error
    // when the field is resolved, in ip_addr_of.
    case Kind::IpAddr:
      return check_with(value, path, common::json::read_string);
    case Kind::IpAddrList:
      return check_array(value, path, common::json::read_string);
    // The entry's key becomes part of the path. A null entry is refused, because check_object
    // accepts nothing but an object.
    case Kind::ObjectMap: {
      if (!value.is_object()) {
        return std::unexpected(at(path, common::json::invalid_type(value, "a map")));
      }
      for (const auto& [key, entry] : value.items()) {
        auto ok = check_object(entry, *field.object, path + "." + key);
        if (!ok) return ok;
      }
      return {};
    }
    case Kind::MapKey:
      return {};
    case Kind::Enum: {
      if (!value.is_string()) {
        return std::unexpected(at(path, common::json::invalid_type(value, "a string")));
      }
      const EnumTable& table = *field.enumeration;
      const auto& text = value.get_ref<const std::string&>();
      // What is tested is the name found, not the text, so an empty text is accepted when the
      // table has a row for it. Tables set to Null or Fallback let unknown texts through and leave
      // them to resolve_field.
      if (table.unknown == UnknownText::Refuse && enum_name(table, text).empty()) {
        // The list of accepted texts is built only for the error message.
        std::vector<std::string_view> variants;
        variants.reserve(table.values.size());
        for (const EnumValue& v : table.values) variants.push_back(v.text);
        return std::unexpected(at(path, common::json::unknown_variant(text, variants)));
      }
      return {};
    }
    case Kind::Object:
      return check_object(value, *field.object, path);
    case Kind::ObjectList: {
      if (!value.is_array()) {
        return std::unexpected(at(path, common::json::invalid_type(value, "a sequence")));
      }
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i].is_null()) {
          return std::unexpected(at(
              path + "[" + std::to_string(i) + "]",
              common::json::invalid_type(value[i], "struct " + std::string(field.object->name))));
        }
        auto ok = check_object(value[i], *field.object, path + "[" + std::to_string(i) + "]");
        if (!ok) return ok;
      }
      return {};
    }
    case Kind::External:
      return {};
  }
  return {};
}

// A quoted SDL description: the text trimmed, escaped as a JSON string (GraphQL's string escapes
// are the same), followed by the line break the definition starts on.
void append_description(std::string& sdl, std::string_view description, std::string_view indent) {
  const std::string_view text = trim_description(description);
  // Writing nothing at all keeps an undescribed field from getting an empty description line.
  if (text.empty()) return;
  sdl += indent;
  common::json::append_quoted(sdl, text);
  sdl += '\n';
}

// Makes sure the types a row's type reference needs are in the schema. The kind decides for
// scalars, enums and nested tables; unit scalars have no kind of their own and are found by name
// afterwards.
void add_types_of(SchemaParts& parts, const Field& field) {
  switch (field.kind) {
    case Kind::TextMap:
    case Kind::KeySet:
    case Kind::AnyObject:
      parts.add_type("JSONObject",
                     "\"A scalar that can represent any JSON Object value.\"\nscalar JSONObject");
      break;
    case Kind::Enum:
      register_enum(parts, *field.enumeration);
      break;
    case Kind::U64Map:
      parts.add_type("JSONObject",
                     "\"A scalar that can represent any JSON Object value.\"\nscalar JSONObject");
      break;
    case Kind::IpAddr:
    case Kind::IpAddrList:
      objects::net::register_ip_addr(parts);
      break;
    case Kind::Object:
    case Kind::ObjectList:
    case Kind::ObjectMap:
      // This recursion ends because register_object returns at once for a type already present.
      register_object(parts, *field.object);
      break;
    default:
      break;
  }
  // Unit scalars are named by the field's type reference.
  std::string_view base = field.type;
  while (!base.empty() && (base.front() == '[')) base.remove_prefix(1);
  while (!base.empty() && (base.back() == '!' || base.back() == ']')) base.remove_suffix(1);
  // The reference has been stripped to its bare name by now, so "[Bytes!]!" is compared as
  // "Bytes". The loop treats the units as consecutive numbers from 0 with Nanoseconds last; a unit
  // placed after it would not be registered.
  for (int u = 0; u <= static_cast<int>(Unit::Nanoseconds); ++u) {
    if (unit_name(static_cast<Unit>(u)) == base) unit_scalar(parts, static_cast<Unit>(u));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hex digit; parse_groups tests for that before using the
// result.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Consumes the text from the front, one part per turn, and succeeds only if exactly four parts use
// it up.
std::optional<net::Ipv4> parse_ipv4(std::string_view text) {
  net::Ipv4 out{};
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t n = 0;
    unsigned value = 0;
    while (n < text.size() && n < 4 && is_digit(text[n])) value = value * 10 + (text[n++] - '0');
    // The digit loop takes up to four digits so that an overlong part is seen as n == 4 and
    // refused; its value is at most 9999 and cannot overflow. "0" and "255" pass, while "01",
    // "256" and an empty part fail.
    if (n == 0 || n > 3 || value > 255 || (n > 1 && text[0] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(n);
  }
  // Anything after the fourth part fails the whole text, such as "1.2.3.4.5" or a trailing space.
  if (!text.empty()) return std::nullopt;
  return out;
}

// One side of a "::" (or the whole text without one): groups separated by single colons, the last
// of which may be a dotted IPv4 address when `tail_v4` allows it. Appends 16-bit groups.
bool parse_groups(std::string_view text, bool tail_v4, std::vector<std::uint16_t>& groups) {
  // Nothing on one side of a "::" is valid and adds no groups. For a text without a gap, the
  // caller's count of eight refuses it instead.
  if (text.empty()) return true;
  while (true) {
    const std::size_t colon = text.find(':');
    const std::string_view group = text.substr(0, colon);
    // No colon follows, so this is the last group, the one place where a dotted address may stand.
    if (colon == std::string_view::npos && tail_v4 && group.find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4(group);
      if (!v4) return false;
      groups.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
      return true;
    }
    // A leading colon shows up as an empty group. The limit of four hex digits also ensures that
    // the value fits the 16 bits it is cast to below.
    if (group.empty() || group.size() > 4) return false;
    unsigned value = 0;
    for (char c : group) {
      const int h = hex_value(c);
      if (h < 0) return false;
      value = value * 16 + static_cast<unsigned>(h);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
    if (text.empty()) return false;  // a trailing single colon
  }
}

// Splits the text at its "::", reads both sides into groups and lays them at the two ends of the
// address. For "fe80::1" the head fills bytes 0 and 1, the tail bytes 14 and 15, and the rest
// stays zero.
std::optional<net::Ipv6> parse_ipv6(std::string_view text) {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    const std::string_view left = text.substr(0, gap);
    const std::string_view right = text.substr(gap + 2);
    // The search found the first "::", so a second one can only be on the right. The colon test
    // refuses a run of three, as in "1:::2", whose right side is ":2".
    if (right.find("::") != std::string_view::npos || right.starts_with(':')) return std::nullopt;
    if (!parse_groups(left, false, head) || !parse_groups(right, true, tail)) return std::nullopt;
    // The gap stands for at least one group.
    if (head.size() + tail.size() > 7) return std::nullopt;
  }
  net::Ipv6 out{};
  // Stores a group high byte first, in network order.
  auto put = [&out](std::size_t at, std::uint16_t group) {
    out[2 * at] = static_cast<std::uint8_t>(group >> 8);
    out[2 * at + 1] = static_cast<std::uint8_t>(group & 0xff);
  };
  for (std::size_t i = 0; i < head.size(); ++i) put(i, head[i]);
  // The tail is aligned to the end: with two groups they go to positions 6 and 7.
  for (std::size_t i = 0; i < tail.size(); ++i) put(8 - tail.size() + i, tail[i]);
  return out;
}

Resolved leaf_list(const Json& value) {
  std::vector<Resolved> items;
  items.reserve(value.size());
  for (const Json& item : value) items.push_back(Resolved::leaf(item));
  return Resolved::list(std::move(items));
}

}  // namespace

std::optional<net::IpAddress> parse_ip_text(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    if (auto v4 = parse_ipv4(text)) return net::IpAddress(*v4);
    return std::nullopt;
  }
  if (auto v6 = parse_ipv6(text)) return net::IpAddress(*v6);
  return std::nullopt;
}

Resolved ip_addr_of(std::string_view text) {
  auto addr = parse_ip_text(text);
  // The failure is the binding's: its error names the element, not the field.
  if (!addr) {
    return Resolved::parent_error(std::string(kInvalidIpAddress), Resolved::ErrorPath::Parent);
  }
  return owned_object(*addr);
}

std::string_view trim_description(std::string_view description) {
  return common::text::trim_unicode_space(description);
}

// A record that is no object also gives null. The pointer returned refers into the record, so it
// is good only while the record lives unchanged.
const Json* member_of(const Json& record, std::string_view member) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(member);
  if (it == record.end() || it->is_null()) return nullptr;
  return &*it;
}

// The aliasing constructor shares the owner's count but points at value, so value must lie inside
// the answer the owner holds. An owner that counts nothing gives a view that keeps nothing alive.
Node node_of(const Node& owner, const Json& value) { return Node(owner, &value); }

Resolved object_of(const Node& owner, const Json& value) {
  // A pointer into its owner's record, which shares the record's count and allocates nothing:
  // the record is counted where it was made, if anywhere, not once per member read.
  return Resolved::object(std::static_pointer_cast<const void>(node_of(owner, value)));
}

// Looks through the rows in order, so the first wins if a text occurs twice. The result views the
// table's own text, not the argument.
std::string_view enum_name(const EnumTable& table, std::string_view text) {
  for (const EnumValue& v : table.values) {
    if (v.text == text) return v.name;
  }
  return {};
}

std::expected<void, std::string> check_record(const Json& record, const ObjectTable& table) {
  return check_object(record, table, "");
}

std::expected<void, std::string> check_record(const Json& record, const ObjectTable& table,
                                              const std::string& path) {
  return check_object(record, table, path);
}

std::expected<void, std::string> check_record(const Json& record, const ObjectTable& table,
                                              RecordForm form, const std::string& path) {
  return check_object(record, table, path, form);
}

// The path begins at the member's own name, so errors do not say which record the value came from.
std::expected<void, std::string> check_member(const Json& value, const Field& field) {
  return check_value(value, field, std::string(field.member));
}

// Expects a record that passed the check for its table, since the cases below read strings, arrays
// and objects without testing for them. An absent or null member answers null whatever the kind.
Resolved resolve_field(const Node& node, const Field& field) {
  const Json* value = member_of(*node, field.member);
  if (value == nullptr) return Resolved::null();
  switch (field.kind) {
    case Kind::Text:
    case Kind::Bool:
    case Kind::I64:
    case Kind::U64:
    case Kind::U32:
    case Kind::U16:
    case Kind::F64:
    case Kind::TextMap:
    case Kind::AnyObject:
    case Kind::U64Map:
      return Resolved::leaf(*value);
    case Kind::KeySet: {
      // The Engine writes its sets as {"80/tcp": {}}; each member shows as an empty object.
      Json out = Json::object();
      for (const auto& [key, entry] : value->items()) out[key] = Json::object();
      return Resolved::leaf(std::move(out));
    }
    case Kind::TextList:
    case Kind::I64List:
    case Kind::U64List:
      return leaf_list(*value);
    case Kind::TextLists: {
      std::vector<Resolved> items;
      items.reserve(value->size());
      for (const Json& inner : *value) items.push_back(leaf_list(inner));
      return Resolved::list(std::move(items));
    }
    case Kind::Enum: {
      const EnumTable& table = *field.enumeration;
      const std::string_view name = enum_name(table, value->get_ref<const std::string&>());
      if (!name.empty()) return Resolved::leaf(std::string(name));
      // In a checked record, an unknown text gets this far only if the table allows it: Fallback
      // answers the table's substitute, Null goes on to the null below.
      if (table.unknown == UnknownText::Fallback)
        return Resolved::leaf(std::string(table.fallback));
      return Resolved::null();
    }
    case Kind::IpAddr:
      return ip_addr_of(value->get_ref<const std::string&>());
    case Kind::IpAddrList: {
      // The first text that does not parse fails the field; no partial list is answered.
      std::vector<Resolved> items;
      items.reserve(value->size());
      for (const Json& item : *value) {
        Resolved addr = ip_addr_of(item.get_ref<const std::string&>());
        if (addr.kind() == Resolved::Kind::Error) return addr;
        items.push_back(std::move(addr));
      }
      return Resolved::list(std::move(items));
    }
    case Kind::Object:
      return object_of(node, *value);
    case Kind::ObjectList: {
      std::vector<Resolved> items;
      items.reserve(value->size());
      // Each element is a view into the same answer, so a long list costs one pointer pair per
      // item and copies no JSON.
      for (const Json& item : *value) items.push_back(object_of(node, item));
      return Resolved::list(std::move(items));
    }
    case Kind::ObjectMap: {
      std::vector<Resolved> items;
      items.reserve(value->size());
      // The keys are the answer's own strings, so each item points at its key in place.
      for (const auto& [key, item] : value->get_ref<const Json::object_t&>()) {
        // The pair of node and key is made on the heap because it must outlive this call as the
        // parent of the item's resolvers. Its node shares the answer, which keeps the key pointer
        // valid as well.
        items.push_back(owned_object_of(
            std::make_shared<const KeyedNode>(KeyedNode{node_of(node, item), &key})));
      }
      return Resolved::list(std::move(items));
    }
    // A MapKey row is answered from its KeyedNode by the resolver in register_object, which does
    // not call this function for it.
    case Kind::MapKey:
    case Kind::External:
      return Resolved::null();
  }
  return Resolved::null();
}

// Several fields may use one enum, so a name already in the schema returns at once and only the
// first registration writes it. Values are listed by their GraphQL names; the Engine's texts do
// not appear in the SDL.
void register_enum(SchemaParts& parts, const EnumTable& table) {
  if (parts.has_type(table.name)) return;
  std::string sdl;
  append_description(sdl, table.description, "");
  sdl += "enum ";
  sdl += table.name;
  sdl += " {\n";
  for (const EnumValue& v : table.values) {
    append_description(sdl, v.description, "  ");
    sdl += "  ";
    sdl += v.name;
    sdl += '\n';
  }
  sdl += '}';
  parts.add_type(std::string(table.name), std::move(sdl));
}

void register_object(SchemaParts& parts, const ObjectTable& table) {
  if (parts.has_type(table.name)) return;
  std::string sdl;
  append_description(sdl, table.description, "");
  sdl += "type ";
  sdl += table.name;
  sdl += " {\n";
  // External fields are written into the type like the others; only their resolvers are left to
  // other code.
  for (const Field& field : table.fields) {
    append_description(sdl, field.description, "  ");
    sdl += "  ";
    sdl += field.name;
    sdl += ": ";
    sdl += field.type;
    sdl += '\n';
  }
  sdl += '}';
  // The type goes in before its fields' types so that a type naming itself further down stops.
  parts.add_type(std::string(table.name), std::move(sdl));
  for (const Field& field : table.fields) {
    // Runs before the External test, so a unit or other type that an External field names is still
    // registered.
    add_types_of(parts, field);
    if (field.kind == Kind::External) continue;
    // The loop variable is a reference, so the lambda captures the table's row itself and not a
    // loop local. The parent form is copied, as the table is not captured.
    parts.resolve_sync(std::string(table.name), std::string(field.name),
                       [&field, parent = table.parent](const ResolveContext& ctx) {
                         // The parent arrives without its type, and the table's setting alone
                         // decides how it is read. It must match what the producing field hands
                         // over: ObjectMap makes KeyedNodes, so its table has to be Keyed, while
                         // Object and ObjectList give plain record views and need Record.
                         switch (parent) {
                           case Parent::Keyed: {
                             const auto& keyed = ctx.parent_as<KeyedNode>();
                             if (field.kind == Kind::MapKey) return Resolved::leaf(*keyed.key);
                             return resolve_field(keyed.node, field);
                           }
                           case Parent::Form: {
                             const auto& form = ctx.parent_as<FormNode>();
                             // Mirrors the skip in check_object: a summary's member was not
                             // checked, so it must not be read even if present.
                             if (field.inspect_only && form.form == RecordForm::Summary) {
                               return Resolved::null();
                             }
                             return resolve_field(form.node, field);
                           }
                           case Parent::Record:
                             break;
                         }
                         const auto& object = ctx.parent.object();
                         // Rebuilds a typed node on the parent's own count, so views made from it
                         // go on keeping the whole answer alive.
                         const Node node(object, static_cast<const Json*>(object.get()));
                         return resolve_field(node, field);
                       });
  }
}

}  // namespace zelkd::core::sys_graph::objects::docker
