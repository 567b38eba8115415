#include "daemon/core/sys_graph/objects/docker/record/record.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/json/writer.hpp"
#include "daemon/core/sys_graph/scalars/units.hpp"

namespace zelkd::core::sys_graph::docker {

namespace {

using graphql::ResolveContext;
using graphql::Resolved;

std::string at(std::string_view path, const common::json::Error& e) {
  return e.message + " at `" + std::string(path) + "`";
}

std::expected<void, std::string> check_value(const Json& value, const Field& field,
                                             const std::string& path);

std::expected<void, std::string> check_object(const Json& record, const ObjectTable& table,
                                              const std::string& path) {
  if (!record.is_object()) {
    auto e = common::json::invalid_type(record, "struct " + std::string(table.name));
    return std::unexpected(path.empty() ? e.message : at(path, e));
  }
  for (const Field& field : table.fields) {
    if (field.kind == Kind::External || field.member.empty()) continue;
    const std::string member_path =
        path.empty() ? std::string(field.member) : path + "." + std::string(field.member);
    const Json* value = member_of(record, field.member);
    if (value == nullptr) {
      if (field.type.ends_with('!')) {
        auto e = common::json::missing_field(field.member);
        return std::unexpected(path.empty() ? e.message : at(path, e));
      }
      continue;
    }
    if (auto ok = check_value(*value, field, member_path); !ok) return ok;
  }
  return {};
}

template <typename Read>
std::expected<void, std::string> check_with(const Json& value, const std::string& path,
                                            Read&& read) {
  if (auto r = read(value); !r) return std::unexpected(at(path, r.error()));
  return {};
}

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
    case Kind::F64:
      return check_with(value, path, common::json::read_f64);
    case Kind::TextList:
      return check_array(value, path, common::json::read_string);
    case Kind::I64List:
      return check_array(value, path, common::json::read_i64);
    case Kind::U64List:
      return check_array(value, path, common::json::read_u64);
    case Kind::TextMap:
      return check_map(
          value, path, [](const Json& v) { return v.is_string(); }, "a string");
    case Kind::KeySet:
      return check_map(
          value, path, [](const Json& v) { return v.is_object() && v.empty(); }, "an empty map");
    case Kind::AnyObject:
      return check_map(
          value, path, [](const Json&) { return true; }, "a value");
    case Kind::Enum: {
      if (!value.is_string()) {
        return std::unexpected(at(path, common::json::invalid_type(value, "a string")));
      }
      const EnumTable& table = *field.enumeration;
      const auto& text = value.get_ref<const std::string&>();
      if (table.unknown == UnknownText::Refuse && enum_name(table, text).empty()) {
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
  if (text.empty()) return;
  sdl += indent;
  common::json::append_quoted(sdl, text);
  sdl += '\n';
}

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
    case Kind::Object:
    case Kind::ObjectList:
      register_object(parts, *field.object);
      break;
    default:
      break;
  }
  // Unit scalars are named by the field's type reference.
  std::string_view base = field.type;
  while (!base.empty() && (base.front() == '[')) base.remove_prefix(1);
  while (!base.empty() && (base.back() == '!' || base.back() == ']')) base.remove_suffix(1);
  for (int u = 0; u <= static_cast<int>(Unit::Nanoseconds); ++u) {
    if (unit_name(static_cast<Unit>(u)) == base) unit_scalar(parts, static_cast<Unit>(u));
  }
}

Resolved leaf_list(const Json& value) {
  std::vector<Resolved> items;
  items.reserve(value.size());
  for (const Json& item : value) items.push_back(Resolved::leaf(item));
  return Resolved::list(std::move(items));
}

// A unicode white space code point at the start of `s`: its length in bytes, else 0.
std::size_t space_prefix(std::string_view s) {
  static constexpr std::string_view kSpaces[] = {"\t",           "\n",           "\v",
                                                 "\f",           "\r",           " ",
                                                 "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                                 "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
                                                 "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
                                                 "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
                                                 "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
                                                 "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                                                 "\xe3\x80\x80"};
  for (std::string_view space : kSpaces) {
    if (s.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t space_suffix(std::string_view s) {
  static constexpr std::string_view kSpaces[] = {"\t",           "\n",           "\v",
                                                 "\f",           "\r",           " ",
                                                 "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                                 "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
                                                 "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
                                                 "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
                                                 "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
                                                 "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                                                 "\xe3\x80\x80"};
  for (std::string_view space : kSpaces) {
    if (s.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_description(std::string_view description) {
  while (std::size_t n = space_prefix(description)) description.remove_prefix(n);
  while (std::size_t n = space_suffix(description)) description.remove_suffix(n);
  return description;
}

const Json* member_of(const Json& record, std::string_view member) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(member);
  if (it == record.end() || it->is_null()) return nullptr;
  return &*it;
}

Node node_of(const Node& owner, const Json& value) { return Node(owner, &value); }

Resolved object_of(const Node& owner, const Json& value) {
  return Resolved::object(std::static_pointer_cast<const void>(node_of(owner, value)));
}

std::string_view enum_name(const EnumTable& table, std::string_view text) {
  for (const EnumValue& v : table.values) {
    if (v.text == text) return v.name;
  }
  return {};
}

std::expected<void, std::string> check_record(const Json& record, const ObjectTable& table) {
  return check_object(record, table, "");
}

std::expected<void, std::string> check_member(const Json& value, const Field& field) {
  return check_value(value, field, std::string(field.member));
}

Resolved resolve_field(const Node& node, const Field& field) {
  const Json* value = member_of(*node, field.member);
  if (value == nullptr) return Resolved::null();
  switch (field.kind) {
    case Kind::Text:
    case Kind::Bool:
    case Kind::I64:
    case Kind::U64:
    case Kind::U32:
    case Kind::F64:
    case Kind::TextMap:
    case Kind::AnyObject:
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
    case Kind::Enum: {
      const EnumTable& table = *field.enumeration;
      const std::string_view name = enum_name(table, value->get_ref<const std::string&>());
      if (!name.empty()) return Resolved::leaf(std::string(name));
      if (table.unknown == UnknownText::Fallback)
        return Resolved::leaf(std::string(table.fallback));
      return Resolved::null();
    }
    case Kind::Object:
      return object_of(node, *value);
    case Kind::ObjectList: {
      std::vector<Resolved> items;
      items.reserve(value->size());
      for (const Json& item : *value) items.push_back(object_of(node, item));
      return Resolved::list(std::move(items));
    }
    case Kind::External:
      return Resolved::null();
  }
  return Resolved::null();
}

void register_enum(SchemaParts& parts, const EnumTable& table) {
  if (parts.has_type(table.name)) return;
  std::string sdl;
  append_description(sdl, table.description, "");
  sdl += "enum ";
  sdl += table.name;
  sdl += " {\n";
  for (const EnumValue& v : table.values) {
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
    add_types_of(parts, field);
    if (field.kind == Kind::External) continue;
    parts.resolve_sync(std::string(table.name), std::string(field.name),
                       [&field](const ResolveContext& ctx) {
                         const auto& parent = ctx.parent.object();
                         const Node node(parent, static_cast<const Json*>(parent.get()));
                         return resolve_field(node, field);
                       });
  }
}

}  // namespace zelkd::core::sys_graph::docker
