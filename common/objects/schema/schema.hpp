#pragma once
// The record schema of one bound map: its top-level declarations and the structure definitions they
// refer to by BTF type id, built once from the map's symbol table. Travels as JSON inside a BLOB's
// JSON on the local API, and is readable without BTF.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/objects/schema/sym_tab.hpp"
#include "common/objects/schema/sym_tab_tree.hpp"
#include "common/objects/schema/types.hpp"

namespace common::objects::schema {

struct Schema {
  std::unordered_map<std::uint32_t, TypeDef> types;
  std::vector<Declaration> roots;

  // Consumes the table: roots from the tree's top nodes, structures registered once by type id.
  // For an array map the table is that of its data section, built from the opened object's BTF:
  // the object file's own BTF puts every variable of a data section at offset 0, and only libbpf's
  // fix-up when it opens the object gives them their offsets (SymTabTree::from_btf_type_id).
  static Schema from_sym_tab(SymTab sym_tab);

  // The declaration of one tree node; registers the structures in it.
  Declaration add_from_tree_node(SymTabTree node);

  bool operator==(const Schema&) const = default;
};

// The kind of a primitive after its lifters: an integer named "__kernel_pid_t" anywhere in its
// typedef chain or as its type name becomes KernelPid; everything else keeps its own kind.
Kind lift(const Int& p, std::uint32_t type_id, const std::optional<std::string>& type_name,
          const std::vector<Typedef>& typedefs);
Kind lift(const Bool& p, std::uint32_t type_id, const std::optional<std::string>& type_name,
          const std::vector<Typedef>& typedefs);
Kind lift(Array p, std::uint32_t type_id, const std::optional<std::string>& type_name,
          const std::vector<Typedef>& typedefs);
Kind lift(Struct p, std::uint32_t type_id, const std::optional<std::string>& type_name,
          const std::vector<Typedef>& typedefs);

// JSON form. Writers emit objects in field order; readers also take the array forms of Schema,
// Declaration and TypeRef and the kind's index in place of its word.
void write_json(common::json::Writer& w, const Schema& s);
void write_json(common::json::Writer& w, const Declaration& d);
void write_json(common::json::Writer& w, const Type& t);
void write_json(common::json::Writer& w, const TypeDef& d);
void write_json(common::json::Writer& w, const TypeRef& r);
std::string to_json(const Schema& s);

// What a TypeDef of kind Void or Bool does with keys beside "name" and "kind": the model's reader
// skips them like any unknown key; the client's reader of daemon answers refuses them ("invalid
// type: map, expected unit struct Void").
enum class ExtraKeys { Ignore, Refuse };

std::expected<Schema, common::json::Error> read_schema(const common::json::Value& v,
                                                       ExtraKeys extra = ExtraKeys::Ignore);
std::expected<Declaration, common::json::Error> read_declaration(
    const common::json::Value& v, ExtraKeys extra = ExtraKeys::Ignore);
std::expected<Type, common::json::Error> read_type(const common::json::Value& v,
                                                   ExtraKeys extra = ExtraKeys::Ignore);
std::expected<TypeDef, common::json::Error> read_type_def(const common::json::Value& v,
                                                          ExtraKeys extra = ExtraKeys::Ignore);
std::expected<TypeRef, common::json::Error> read_type_ref(const common::json::Value& v);

std::string to_string(const Schema& s);

}  // namespace common::objects::schema
