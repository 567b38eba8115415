/*
 * Renders schema values as one-line text through mutual recursion: a declaration prints its type,
 * an inline type its definition, a definition its kind, and arrays and structures call back into
 * types and declarations. A reference prints only its id, so the text stays finite even when a
 * structure refers to itself by id.
 */
#include "common/objects/schema/types.hpp"

#include <string>

namespace common::objects::schema {
namespace {

std::string quoted_or_none(const std::optional<std::string>& s) {
  return s ? "\"" + *s + "\"" : "None";
}

}  // namespace

// The variant index picks the name, so index 6 gives "KernelPid"; the table and the variant's
// alternatives must be reordered together.
const char* kind_name(const Kind& kind) { return kKindNames[kind.index()]; }

std::string to_string(const Kind& kind) {
  // std::visit needs an overload for each alternative, so a kind added without one fails to
  // compile.
  struct Visitor {
    std::string operator()(const Unknown&) const { return "Unknown"; }
    std::string operator()(const Void&) const { return "Void"; }
    std::string operator()(const Bool&) const { return "Bool"; }
    std::string operator()(const Int& i) const {
      return "Int { signed: " + std::string(i.is_signed ? "true" : "false") +
             ", size: " + std::to_string(i.size) + " }";
    }
    std::string operator()(const KernelPid& p) const {
      return "KernelPid(" + (*this)(p.value) + ")";
    }
    std::string operator()(const Array& a) const {
      return "Array { elements: " + to_string(*a.elements) +
             ", capacity: " + (a.capacity ? std::to_string(*a.capacity) : std::string("None")) +
             " }";
    }
    std::string operator()(const Struct& s) const {
      std::string out = "Struct { members: [";
      for (std::size_t i = 0; i < s.members.size(); ++i) {
        if (i != 0) out += ", ";
        out += to_string(s.members[i]);
      }
      return out + "] }";
    }
  };
  return std::visit(Visitor{}, kind);
}

std::string to_string(const TypeDef& def) {
  return "TypeDef { name: " + quoted_or_none(def.name) + ", kind: " + to_string(def.kind) + " }";
}

std::string to_string(const Type& type) {
  if (const auto* r = type.ref()) return "Ref(TypeRef { id: " + std::to_string(r->id) + " })";
  // With no reference held, the variant holds a definition, so def() is non-null here.
  return "Def(" + to_string(*type.def()) + ")";
}

std::string to_string(const Declaration& decl) {
  return "Declaration { name: \"" + decl.name + "\", type: " + to_string(decl.ty) + " }";
}

}  // namespace common::objects::schema
