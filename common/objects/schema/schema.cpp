/*
 * Builds a schema from a symbol-table tree and carries it to and from JSON. Building walks the
 * tree depth first: a structure goes into the shared `types` map and its user gets only a TypeRef,
 * while other kinds stay in place as a TypeDef. The writers follow that nesting through one
 * overload per record type. The readers return the first error as std::expected and pass one
 * ExtraKeys setting down through the mutual recursion of types, definitions and declarations.
 * Reading does not check that a TypeRef's id has an entry in `types`.
 */
#include "common/objects/schema/schema.hpp"

#include <algorithm>
#include <string_view>

#include "common/log/logger.hpp"
#include "common/text/utf8.hpp"

namespace common::objects::schema {
namespace {

namespace json = common::json;

constexpr std::string_view kSchemaLogTarget = "common::objects::schema";
constexpr std::string_view kKernelPidTypedef = "__kernel_pid_t";

// The first name (typedefs outermost first, then the type name) that is a key of a lifter table.
bool names_include(std::string_view wanted, const std::optional<std::string>& type_name,
                   const std::vector<Typedef>& typedefs) {
  // The whole typedef chain counts, not just its outermost name: for pid_t -> __kernel_pid_t ->
  // int the second entry matches. The type name is tried last, and a missing name simply does not
  // match.
  for (const auto& td : typedefs) {
    if (td.name && common::text::is_valid_utf8(*td.name) && *td.name == wanted) return true;
  }
  return type_name && *type_name == wanted;
}

// Chooses the name kept in a TypeDef that stands in place. Only the outermost typedef is
// considered: pid_t -> __kernel_pid_t -> int gives "pid_t", and if that first name is absent or
// not valid UTF-8 the result is the type name, not the next typedef.
std::optional<std::string> def_name(const SymTabTree& node) {
  if (!node.typedefs.empty() && node.typedefs.front().name &&
      common::text::is_valid_utf8(*node.typedefs.front().name)) {
    return node.typedefs.front().name;
  }
  return node.type_name;
}

}  // namespace

Kind lift(const Int& p, std::uint32_t, const std::optional<std::string>& type_name,
          const std::vector<Typedef>& typedefs) {
  // KernelPid wraps the Int unchanged, so signedness and width survive the lift and are still
  // written to JSON.
  if (names_include(kKernelPidTypedef, type_name, typedefs)) return KernelPid{p};
  return p;
}
Kind lift(const Bool& p, std::uint32_t, const std::optional<std::string>&,
          const std::vector<Typedef>&) {
  return p;
}
// Array and Struct are taken by value and moved on, so a caller that moves its payload in avoids
// copying the nested elements or members.
Kind lift(Array p, std::uint32_t, const std::optional<std::string>&, const std::vector<Typedef>&) {
  return Kind(std::move(p));
}
Kind lift(Struct p, std::uint32_t, const std::optional<std::string>&, const std::vector<Typedef>&) {
  return Kind(std::move(p));
}

Schema Schema::from_sym_tab(SymTab sym_tab) {
  Schema schema;
  SymTabTree tree = std::move(sym_tab).take_tree();
  schema.roots.reserve(tree.children.size());
  // The tree's own top node yields no declaration; its children become the roots, in tree order.
  // Each child is moved from and must not be read afterwards.
  for (auto& child : tree.children)
    schema.roots.push_back(schema.add_from_tree_node(std::move(child)));
  return schema;
}

// Owns its node, so it can move names and subtrees out of it. Most branches only fill `kind` and
// share the return at the end, which adds the name from def_name; the Struct branch returns on its
// own because its definition lives in `types`.
Declaration Schema::add_from_tree_node(SymTabTree node) {
  Kind kind;
  switch (node.sym_type) {
    case SymType::Sentinel:
      kind = Unknown{};
      break;
    case SymType::Int:
    // Char shares the signed branch, so a one-byte char becomes Int{true, 1}.
    case SymType::Char:
      kind = lift(Int{true, node.size}, node.type_id, node.type_name, node.typedefs);
      break;
    case SymType::UnsignedInt:
      kind = lift(Int{false, node.size}, node.type_id, node.type_name, node.typedefs);
      break;
    case SymType::Bool:
      kind = lift(Bool{}, node.type_id, node.type_name, node.typedefs);
      break;
    case SymType::Array: {
      // This value stands when the node has no children or its children differ in type id: an
      // array of Unknown elements without a capacity.
      Array array{Type{TypeDef{std::nullopt, Unknown{}}}, std::nullopt};
      // The emptiness test has to come first: all_of is true for an empty range, and front() is
      // read below on the strength of `uniform`.
      const bool uniform =
          !node.children.empty() &&
          std::all_of(node.children.begin(), node.children.end(),
                      [&](const auto& c) { return c.type_id == node.children.front().type_id; });
      if (uniform) {
        // One element speaks for all of them, since they share a type id. A 64-byte array whose
        // first element has 4 bytes gets capacity 64 / 4 = 16.
        const SymTabTree& first = node.children.front();
        // Elements of size 0 give no count by division; the element nodes themselves still count.
        array.capacity = first.size != 0 ? node.size / first.size : node.children.size();
        // The const reference makes this call copy the node, so `children` stays intact. Only the
        // type of the resulting declaration is kept; a structure element is registered by the call
        // and leaves a TypeRef here.
        array.elements = add_from_tree_node(first).ty;
      }
      kind = lift(std::move(array), node.type_id, node.type_name, node.typedefs);
      break;
    }
    case SymType::Struct: {
      Struct st;
      st.members.reserve(node.children.size());
      // Members come before the structure's own registration, so nested structures are entered
      // first. These calls can insert into `types` and rehash it, which would invalidate an
      // iterator taken before the loop.
      for (auto& child : node.children) st.members.push_back(add_from_tree_node(std::move(child)));
      // The entry takes the plain type name rather than def_name, so typedefs around a structure
      // play no part in the name comparison below.
      TypeDef found{node.type_name,
                    lift(std::move(st), node.type_id, node.type_name, node.typedefs)};
      // `found` is passed as a copy because the code below still compares against it. An existing
      // entry is left untouched here and reconciled with the new instance afterwards.
      auto [it, inserted] = types.try_emplace(node.type_id, found);
      if (!inserted) {
        TypeDef& entry = it->second;
        // Rendered before the entry is changed, so a warning shows it as it was when this instance
        // arrived.
        const std::string prev = to_string(entry);
        auto log = common::log::get(kSchemaLogTarget);
        // An unnamed entry adopts the name of a later instance; that alone is no conflict and logs
        // nothing.
        if (!entry.name && found.name) {
          entry.name = found.name;
        } else if (entry.name && found.name && *entry.name != *found.name) {
          log->warn(
              "While building `Schema`, found instance of struct whose name differs from previous "
              "instance of "
              "itself prev_type={} found_type={}",
              prev, to_string(found));
          // The entry keeps its earlier name but loses its kind. The comparison below then skips
          // it, so one instance does not cause two warnings.
          entry.kind = Unknown{};
        }
        // Unknown is final: once an entry has lost its kind, a later instance neither restores it
        // nor logs a kind mismatch again.
        if (entry.kind != found.kind && !std::holds_alternative<Unknown>(entry.kind)) {
          log->warn(
              "While building `Schema`, found instance of struct whose kind differs from previous "
              "instance of "
              "itself prev_type={} found_type={}",
              prev, to_string(found));
          entry.kind = Unknown{};
        }
      }
      // The reference is returned even if the entry has just become Unknown, so declarations need
      // no change when a later instance conflicts.
      return Declaration{std::move(node.name), TypeRef{node.type_id}};
    }
  }
  return Declaration{node.name, TypeDef{def_name(node), std::move(kind)}};
}

// ---- JSON writing ----

void write_json(json::Writer& w, const TypeRef& r) {
  w.begin_object().field("id", r.id).end_object();
}

// No tag in the output says which form follows. The reader tells them apart by trying the
// reference form first, then the definition.
void write_json(json::Writer& w, const Type& t) {
  if (const auto* r = t.ref()) return write_json(w, *r);
  write_json(w, *t.def());
}

void write_json(json::Writer& w, const Declaration& d) {
  w.begin_object().field("name", d.name).key("type");
  write_json(w, d.ty);
  w.end_object();
}

// The payload of a kind is written flat beside "name" and "kind", not as a nested object. This
// function opens and closes the object, so the Payload overloads may only add keys to it.
void write_json(json::Writer& w, const TypeDef& d) {
  w.begin_object().field("name", d.name).field("kind", kind_name(d.kind));
  struct Payload {
    json::Writer& w;
    void operator()(const Unknown&) const {}
    void operator()(const Void&) const {}
    void operator()(const Bool&) const {}
    void operator()(const Int& i) const { w.field("signed", i.is_signed).field("size", i.size); }
    // Writes the same "signed" and "size" keys as an Int; only the "kind" word differs, and
    // read_int serves both on the way back.
    void operator()(const KernelPid& p) const { (*this)(p.value); }
    void operator()(const Array& a) const {
      w.key("elements");
      write_json(w, *a.elements);
      // An array without a capacity is written as null rather than leaving the key out.
      w.field("capacity", a.capacity);
    }
    void operator()(const Struct& s) const {
      w.key("members").begin_array();
      for (const auto& m : s.members) write_json(w, m);
      w.end_array();
    }
  };
  std::visit(Payload{w}, d.kind);
  w.end_object();
}

void write_json(json::Writer& w, const Schema& s) {
  w.begin_object().key("types").begin_object();
  // The unordered map sets the order of the entries, so equal schemas with several types may give
  // different text. Compare parsed schemas, not strings.
  for (const auto& [id, def] : s.types) {
    // JSON keys are strings, so ids go out as decimal text; read_type_id_key turns them back.
    w.key(std::to_string(id));
    write_json(w, def);
  }
  w.end_object().key("roots").begin_array();
  for (const auto& d : s.roots) write_json(w, d);
  w.end_array().end_object();
}

std::string to_json(const Schema& s) {
  json::Writer w;
  write_json(w, s);
  return w.take();
}

std::string to_string(const Schema& s) {
  std::string out = "Schema { types: {";
  bool first = true;
  for (const auto& [id, def] : s.types) {
    // The first entry follows a space instead of a comma, giving "{ 7: ... }" for one type and "{
    // }" for none.
    out += first ? " " : ", ";
    first = false;
    out += std::to_string(id) + ": " + to_string(def);
  }
  out += " }, roots: [";
  for (std::size_t i = 0; i < s.roots.size(); ++i) {
    if (i != 0) out += ", ";
    out += to_string(s.roots[i]);
  }
  return out + "] }";
}

// ---- JSON reading ----

namespace {

using Result = std::expected<void, json::Error>;

// Where a declaration stands decides the wording of its over-long array error.
enum class DeclarationSite { Roots, Members };

std::expected<Declaration, json::Error> read_declaration_at(const json::Value& v,
                                                            DeclarationSite site, ExtraKeys extra);
std::expected<Type, json::Error> read_type_with(const json::Value& v, ExtraKeys extra);
std::expected<TypeDef, json::Error> read_type_def_with(const json::Value& v, ExtraKeys extra);

// A width or count: any JSON integer from 0 up.
std::expected<std::uint64_t, json::Error> read_usize(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::unexpected(json::invalid_value(v, "usize"));
  }
  return std::unexpected(json::invalid_type(v, "usize"));
}

// A "types" key: the decimal text of a type id.
std::expected<std::uint32_t, json::Error> read_type_id_key(const std::string& key) {
  static const json::Error kNotNumber =
      json::custom("invalid value: expected key to be a number in quotes");
  // The JSON parser alone would be too lenient, as it also accepts words such as true and
  // surrounding spaces. This test and the character filter below refuse "Int" and "7 " before
  // parsing.
  if (key.empty() || !(key.front() == '-' || (key.front() >= '0' && key.front() <= '9'))) {
    return std::unexpected(kNotNumber);
  }
  if (key.find_first_not_of("0123456789-+.eE") != std::string::npos)
    return std::unexpected(kNotNumber);
  json::Value number;
  // Text made of permitted characters may still be no number, such as "-" or "1-2"; the parser's
  // exception becomes the same error. "4294967296" does parse and is refused by read_u32 for its
  // range.
  try {
    number = json::Value::parse(key);
  } catch (const std::exception&) {
    return std::unexpected(kNotNumber);
  }
  return json::read_u32(number);
}

// Accepts the word or its index, so "Int" and 3 mean the same, and returns that kind with an empty
// payload for read_type_def_with to fill. An index of 7 is an invalid value, while -1 counts as an
// invalid type.
std::expected<Kind, json::Error> read_kind_tag(const json::Value& v) {
  static constexpr std::string_view kWords[] = {"Unknown", "Void",   "Bool",     "Int",
                                                "Array",   "Struct", "KernelPid"};
  std::size_t index;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    auto it = std::find(std::begin(kWords), std::end(kWords), s);
    if (it == std::end(kWords)) return std::unexpected(json::unknown_variant(s, kWords));
    index = static_cast<std::size_t>(it - std::begin(kWords));
  } else if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto i = v.get<std::uint64_t>();
    if (i >= std::size(kWords))
      return std::unexpected(json::invalid_value(v, "variant index 0 <= i < 7"));
    index = static_cast<std::size_t>(i);
  } else {
    return std::unexpected(json::invalid_type(v, "variant identifier"));
  }
  // The cases follow the order of kWords. The switch in read_type_def_with uses the index within
  // Kind, so kWords, these cases and the alternatives of Kind must keep one order.
  switch (index) {
    case 0:
      return Unknown{};
    case 1:
      return Void{};
    case 2:
      return Bool{};
    case 3:
      return Int{};
    case 4:
      return Array{};
    case 5:
      return Struct{};
    default:
      return KernelPid{};
  }
}

// The entries of a TypeDef object other than "name" and "kind".
using Content = std::vector<std::pair<const std::string*, const json::Value*>>;

// Fills Int and KernelPid alike. Entries arrive in key order, so a bad "signed" is reported before
// a bad "size"; missing fields are reported only after the present ones have been read.
std::expected<Int, json::Error> read_int(const Content& content) {
  Int out;
  bool has_signed = false, has_size = false;
  for (const auto& [key, value] : content) {
    if (*key == "signed") {
      auto b = json::read_bool(*value);
      if (!b) return std::unexpected(b.error());
      out.is_signed = *b;
      has_signed = true;
    } else if (*key == "size") {
      auto n = read_usize(*value);
      if (!n) return std::unexpected(n.error());
      out.size = *n;
      has_size = true;
    }
  }
  if (!has_signed) return std::unexpected(json::missing_field("signed"));
  if (!has_size) return std::unexpected(json::missing_field("size"));
  return out;
}

std::expected<Array, json::Error> read_array(const Content& content, ExtraKeys extra) {
  Array out;
  bool has_elements = false;
  for (const auto& [key, value] : content) {
    if (*key == "elements") {
      auto t = read_type_with(*value, extra);
      if (!t) return std::unexpected(t.error());
      out.elements = std::move(*t);
      has_elements = true;
    } else if (*key == "capacity") {
      // An explicit null and an absent "capacity" both mean that the count is not known; only
      // "elements" is required.
      if (value->is_null()) {
        out.capacity.reset();
        continue;
      }
      auto n = read_usize(*value);
      if (!n) return std::unexpected(n.error());
      out.capacity = *n;
    }
  }
  if (!has_elements) return std::unexpected(json::missing_field("elements"));
  return out;
}

std::expected<Struct, json::Error> read_struct(const Content& content, ExtraKeys extra) {
  Struct out;
  bool has_members = false;
  for (const auto& [key, value] : content) {
    if (*key != "members") continue;
    // Members use their own site value because a declaration in array form with too many elements
    // is worded differently here than among the roots.
    auto members = json::read_sequence(*value, [extra](const json::Value& m) {
      return read_declaration_at(m, DeclarationSite::Members, extra);
    });
    if (!members) return std::unexpected(members.error());
    out.members = std::move(*members);
    has_members = true;
  }
  if (!has_members) return std::unexpected(json::missing_field("members"));
  return out;
}

// Accepts {"name": ..., "type": ...} or [name, type]. The object form skips unknown keys; the
// array form must have exactly two elements.
std::expected<Declaration, json::Error> read_declaration_at(const json::Value& v,
                                                            DeclarationSite site, ExtraKeys extra) {
  Declaration out;
  if (v.is_object()) {
    bool has_name = false, has_type = false;
    for (const auto& [key, value] : json::sorted_members(v)) {
      if (*key == "name") {
        auto s = json::read_string(*value);
        if (!s) return std::unexpected(s.error());
        out.name = std::move(*s);
        has_name = true;
      } else if (*key == "type") {
        auto t = read_type_with(*value, extra);
        if (!t) return std::unexpected(t.error());
        out.ty = std::move(*t);
        has_type = true;
      }
    }
    if (!has_name) return std::unexpected(json::missing_field("name"));
    if (!has_type) return std::unexpected(json::missing_field("type"));
    return out;
  }
  if (v.is_array()) {
    // Lengths are checked as the elements are consumed, so a bad name in a one-element array is
    // reported as a bad name, and a surplus third element is noticed only after the type has been
    // read.
    if (v.empty())
      return std::unexpected(json::invalid_length(0, "struct Declaration with 2 elements"));
    auto s = json::read_string(v[0]);
    if (!s) return std::unexpected(s.error());
    out.name = std::move(*s);
    if (v.size() < 2)
      return std::unexpected(json::invalid_length(1, "struct Declaration with 2 elements"));
    auto t = read_type_with(v[1], extra);
    if (!t) return std::unexpected(t.error());
    out.ty = std::move(*t);
    if (v.size() > 2) {
      return std::unexpected(json::invalid_length(v.size(), site == DeclarationSite::Roots
                                                                ? "fewer elements in array"
                                                                : "2 elements in sequence"));
    }
    return out;
  }
  return std::unexpected(json::invalid_type(v, "struct Declaration"));
}

// A reference: {"id": u32, ...} or [u32]; nothing when the value is not one.
std::optional<TypeRef> as_type_ref(const json::Value& v) {
  const json::Value* id = nullptr;
  if (v.is_object()) {
    auto it = v.find("id");
    if (it != v.end()) id = &*it;
  } else if (v.is_array() && v.size() == 1) {
    id = &v[0];
  }
  if (id == nullptr) return std::nullopt;
  auto n = json::read_u32(*id);
  if (!n) return std::nullopt;
  return TypeRef{*n};
}

std::expected<TypeDef, json::Error> read_type_def_with(const json::Value& v, ExtraKeys extra) {
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, "struct TypeDef"));
  TypeDef out;
  // The name is read ahead of the other keys, so a bad name is reported before a missing or bad
  // "kind". Null and absent both leave it empty.
  if (auto it = v.find("name"); it != v.end() && !it->is_null()) {
    auto s = json::read_string(*it);
    if (!s) return std::unexpected(s.error());
    out.name = std::move(*s);
  }
  const json::Value* tag = nullptr;
  Content content;
  // The payload entries are set aside first, because how to read them depends on "kind", which
  // sorts after keys such as "elements" and "capacity".
  for (const auto& [key, value] : json::sorted_members(v)) {
    if (*key == "name") continue;
    if (*key == "kind") {
      tag = value;
    } else {
      content.emplace_back(key, value);
    }
  }
  if (tag == nullptr) return std::unexpected(json::missing_field("kind"));
  auto kind = read_kind_tag(*tag);
  if (!kind) return std::unexpected(kind.error());
  switch (kind->index()) {
    // Unknown ignores its extra entries under both ExtraKeys settings.
    case 0:
      break;
    case 1:
    case 2:
      // Records without fields: keys beside "name" and "kind" are skipped by the model's reader
      // and refused by the client's.
      if (extra == ExtraKeys::Refuse && !content.empty())
        return std::unexpected(
            json::invalid_type(v, kind->index() == 1 ? "unit struct Void" : "unit struct Bool"));
      break;
    case 3:
    case 6: {
      auto i = read_int(content);
      if (!i) return std::unexpected(i.error());
      // `*kind` still holds the empty tag value here, so its index tells whether the Int just read
      // is stored plainly or inside KernelPid.
      if (kind->index() == 3) {
        *kind = *i;
      } else {
        *kind = KernelPid{*i};
      }
      break;
    }
    case 4: {
      auto a = read_array(content, extra);
      if (!a) return std::unexpected(a.error());
      *kind = std::move(*a);
      break;
    }
    default: {
      auto s = read_struct(content, extra);
      if (!s) return std::unexpected(s.error());
      *kind = std::move(*s);
      break;
    }
  }
  out.kind = std::move(*kind);
  return out;
}

// The specific error of a failed definition is dropped for one general message. An Int without
// "size" gives "missing field" directly under "types", but only "data did not match any variant"
// inside a declaration or an array's elements.
std::expected<Type, json::Error> read_type_with(const json::Value& v, ExtraKeys extra) {
  if (auto r = as_type_ref(v)) return Type{*r};
  if (auto d = read_type_def_with(v, extra)) return Type{std::move(*d)};
  return std::unexpected(json::custom("data did not match any variant of untagged enum Type"));
}

}  // namespace

// Unlike as_type_ref, this reports why a value is not a reference, since no other form is left to
// try.
std::expected<TypeRef, json::Error> read_type_ref(const json::Value& v) {
  std::optional<TypeRef> out;
  json::RecordReader reader("TypeRef", {"id"});
  auto ok = reader.read(v, [&](std::size_t, const json::Value& x) -> Result {
    auto n = json::read_u32(x);
    if (!n) return std::unexpected(n.error());
    out = TypeRef{*n};
    return {};
  });
  if (!ok) return std::unexpected(ok.error());
  if (auto r = reader.require_all(); !r) return std::unexpected(r.error());
  // Dereferencing is sound because require_all has confirmed that "id" was read, and the callback
  // sets `out` whenever it succeeds.
  return *out;
}

std::expected<TypeDef, json::Error> read_type_def(const json::Value& v, ExtraKeys extra) {
  return read_type_def_with(v, extra);
}

std::expected<Type, json::Error> read_type(const json::Value& v, ExtraKeys extra) {
  return read_type_with(v, extra);
}

std::expected<Declaration, json::Error> read_declaration(const json::Value& v, ExtraKeys extra) {
  return read_declaration_at(v, DeclarationSite::Roots, extra);
}

std::expected<Schema, json::Error> read_schema(const json::Value& v, ExtraKeys extra) {
  Schema out;
  auto read_types = [&](const json::Value& x) -> Result {
    if (auto r = json::expect_map(x); !r) return std::unexpected(r.error());
    out.types.clear();
    for (const auto& [key, value] : json::sorted_members(x)) {
      auto id = read_type_id_key(*key);
      if (!id) return std::unexpected(id.error());
      if (!value->is_object()) return std::unexpected(json::invalid_type(*value, "struct TypeDef"));
      auto def = read_type_def_with(*value, extra);
      if (!def) return std::unexpected(def.error());
      // Should two keys yield the same id, the later one in sorted order replaces the earlier.
      out.types.insert_or_assign(*id, std::move(*def));
    }
    return {};
  };
  auto read_roots = [&](const json::Value& x) -> Result {
    auto roots = json::read_sequence(x, [extra](const json::Value& d) {
      return read_declaration_at(d, DeclarationSite::Roots, extra);
    });
    if (!roots) return std::unexpected(roots.error());
    out.roots = std::move(*roots);
    return {};
  };
  // Ascending key order means that "roots" is read before "types" in the object form, so when both
  // are bad the error for "roots" is returned. The field number passed to the callback follows the
  // list given here: 0 for "types", 1 for "roots".
  json::RecordReader reader("Schema", {"types", "roots"}, json::KeyOrder::Ascending);
  auto ok = reader.read(v, [&](std::size_t field, const json::Value& x) -> Result {
    return field == 0 ? read_types(x) : read_roots(x);
  });
  if (!ok) return std::unexpected(ok.error());
  if (auto r = reader.require_all(); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace common::objects::schema
