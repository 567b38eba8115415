#include "common/objects/schema/sym_tab_tree.hpp"

#include <bpf/btf.h>

#include <array>
#include <cstdio>
#include <limits>
#include <sstream>

#include "common/log/logger.hpp"
#include "common/objects/schema/sym_tab_tree_test_peer.hpp"
#include "common/text/utf8.hpp"

namespace common::objects::schema {
namespace {

constexpr std::string_view kTreeLogTarget = "common::objects::sym_tab::tree";
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

constexpr std::array<const char*, 20> kBtfKindNames = {
    "Void", "Int",     "Ptr",      "Array",   "Struct",   "Union", "Enum",
    "Fwd",  "Typedef", "Volatile", "Const",   "Restrict", "Func",  "FuncProto",
    "Var",  "DataSec", "Float",    "DeclTag", "TypeTag",  "Enum64"};

const char* btf_kind_name(std::uint32_t kind) {
  return kind < kBtfKindNames.size() ? kBtfKindNames[kind] : "Unknown";
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > kSaturated - a ? kSaturated : a + b;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kSaturated : r;
}

// A BTF name as stored (raw bytes); the empty string for none.
std::string_view raw_name(const struct btf* btf, std::uint32_t name_off) {
  const char* n = btf__name_by_offset(btf, name_off);
  return n == nullptr ? std::string_view{} : std::string_view{n};
}

// The name as a type name: absent when empty or not UTF-8.
std::optional<std::string> type_name_of(const struct btf* btf, const struct btf_type* t) {
  auto n = raw_name(btf, t->name_off);
  if (n.empty() || !common::text::is_valid_utf8(n)) return std::nullopt;
  return std::string(n);
}

// A symbol name: names that are not UTF-8 are kept, their bad sequences replaced, so the symbol
// still decodes and its path stays printable.
std::string symbol_name_of(const struct btf* btf, std::uint32_t name_off) {
  auto n = raw_name(btf, name_off);
  return common::text::is_valid_utf8(n) ? std::string(n) : common::text::to_lossy_utf8(n);
}

// A symbol name as a log line shows it: names come from the package and one line is logged per
// skipped symbol, so a long one is cut (on a character boundary) and marked with "...".
std::string shown(std::string_view name) { return common::text::cut_utf8(name, 64); }

std::uint32_t int_data(const struct btf_type* t) {
  return *reinterpret_cast<const std::uint32_t*>(t + 1);
}

// An integer that does not fill its bytes (a bitfield in the encoding without the kind flag).
bool int_is_partial(const struct btf_type* t) {
  const std::uint32_t data = int_data(t);
  return BTF_INT_OFFSET(data) != 0 || BTF_INT_BITS(data) != t->size * 8u;
}

// A member that does not start on a byte or that names a bit width shares bytes with its
// neighbours.
bool is_bitfield(const struct btf_type* t, std::uint32_t i) {
  return btf_member_bitfield_size(t, i) != 0 || btf_member_bit_offset(t, i) % 8 != 0;
}

SymType int_sym_type(const struct btf_type* t) {
  const std::uint32_t encoding = BTF_INT_ENCODING(int_data(t));
  switch (encoding) {
    case BTF_INT_SIGNED:
      return t->size == 1 ? SymType::Char : SymType::Int;
    case BTF_INT_CHAR:
      return SymType::Char;
    case BTF_INT_BOOL:
      return SymType::Bool;
    default:
      return SymType::UnsignedInt;
  }
}

// Digits past the first in the decimal indexes 0 to n - 1: what the longer element names of an
// array of n add to each path through them.
std::uint64_t extra_index_digits(std::uint64_t n) {
  std::uint64_t extra = 0;
  for (std::uint64_t from = 10; from < n; from *= 10) extra += n - from;
  return extra;
}

// The depth bound is met once per level of a self-referencing type, and such a type multiplies:
// its warning is given once per tree.
class DepthWarning {
 public:
  explicit DepthWarning(std::uint32_t max_depth) : max_depth_(max_depth) {}

  // True when `depth` is past the bound; the first time also logs which symbol met it.
  bool past(std::uint32_t depth, std::uint32_t type_id, std::string_view name) {
    if (depth <= max_depth_) return false;
    if (!warned_) {
      warned_ = true;
      common::log::get(kTreeLogTarget)
          ->warn(
              "BTF type {}{} is nested deeper than {} levels; it and whatever else is nested that "
              "deep are skipped.",
              type_id, name.empty() ? std::string() : " of symbol \"" + shown(name) + "\"",
              max_depth_);
    }
    return true;
  }
  std::uint32_t max_depth() const { return max_depth_; }

 private:
  std::uint32_t max_depth_;
  bool warned_ = false;
};

std::optional<std::uint64_t> type_size(const struct btf* btf, std::uint32_t type_id,
                                       std::uint32_t depth, DepthWarning& too_deep) {
  auto log = common::log::get(kTreeLogTarget);
  const struct btf_type* t = btf__type_by_id(btf, type_id);
  if (t == nullptr) {
    log->warn("BTF type id {} does not exist.", type_id);
    return std::nullopt;
  }
  if (too_deep.past(depth, type_id, {})) return std::nullopt;
  const std::uint32_t kind = btf_kind(t);
  switch (kind) {
    case BTF_KIND_INT:
    case BTF_KIND_STRUCT:
      return t->size;
    case BTF_KIND_ARRAY: {
      const struct btf_array* a = btf_array(t);
      auto elem = type_size(btf, a->type, depth + 1, too_deep);
      if (!elem) return std::nullopt;
      const std::uint64_t total = sat_mul(a->nelems, *elem);
      if (total == kSaturated) {
        log->warn("BTF array {} is larger than the address space; it is skipped.", type_id);
        return std::nullopt;
      }
      return total;
    }
    case BTF_KIND_TYPEDEF:
      return type_size(btf, t->type, depth + 1, too_deep);
    default:
      log->warn("Unable to compute size for type: {}", btf_kind_name(kind));
      return std::nullopt;
  }
}

// Builds the tree below one root. The BTF comes from a package, so depth, symbols and text are
// bounded, and each bound is warned about once per tree.
class Builder {
 public:
  Builder(const struct btf* btf, const BuildLimits& limits)
      : btf_(btf),
        limits_(limits),
        log_(common::log::get(kTreeLogTarget)),
        too_deep_(limits.max_depth) {}

  // Adds the nodes for `type_id` below `node`, the first of them at `offset` bytes into `node`.
  // `typedefs` is the chain collected so far along a single path, or null for a fresh one.
  void build(SymTabTree& node, std::uint32_t type_id, const std::string& name, SymPermissions perms,
             std::vector<Typedef>* typedefs, std::uint64_t offset, std::uint32_t depth) {
    // A new symbol (the top type, a member, an element, a variable) costs one unit of the budget
    // whether or not it adds a node; the typedef, const, volatile and var links below it do not.
    const bool new_symbol = typedefs == nullptr || depth == 0;
    std::vector<Typedef> fresh;
    if (typedefs == nullptr) typedefs = &fresh;
    if (new_symbol && !take(type_id, name)) return;
    if (too_deep_.past(depth, type_id, name)) return;
    const struct btf_type* t = btf__type_by_id(btf_, type_id);
    if (t == nullptr) {
      log_->warn("BTF type id {} does not exist.", type_id);
      return;
    }
    const std::uint32_t kind = btf_kind(t);
    switch (kind) {
      case BTF_KIND_INT: {
        if (int_is_partial(t)) {
          // The older encoding of a bitfield: the integer type itself names a slice of its bytes.
          log_->warn("Integer type {} of symbol \"{}\" covers {} bits at bit {}; it is skipped.",
                     type_id, shown(name), BTF_INT_BITS(int_data(t)), BTF_INT_OFFSET(int_data(t)));
          return;
        }
        add(node, type_id, name, type_name_of(btf_, t), int_sym_type(t), perms, t->size, offset,
            typedefs);
        return;
      }
      case BTF_KIND_ARRAY:
        return build_array(node, type_id, t, name, perms, offset, depth);
      case BTF_KIND_STRUCT:
        return build_struct(node, type_id, t, name, perms, offset, depth);
      case BTF_KIND_TYPEDEF: {
        auto raw = raw_name(btf_, t->name_off);
        typedefs->push_back(
            Typedef{raw.empty() ? std::nullopt : std::optional<std::string>(raw), type_id});
        if (t->type != 0) build(node, t->type, name, perms, typedefs, offset, depth + 1);
        return;
      }
      case BTF_KIND_VOLATILE:
        return build(node, t->type, name, perms, typedefs, offset, depth + 1);
      case BTF_KIND_CONST:
        return build(node, t->type, name, SymPermissions{SymPermissions::kRead}, typedefs, offset,
                     depth + 1);
      case BTF_KIND_VAR:
        return build(node, t->type, name, SymPermissions{SymPermissions::kReadWrite}, typedefs,
                     offset, depth + 1);
      case BTF_KIND_DATASEC:
        return build_datasec(node, type_id, t, perms, offset, depth);
      default:
        log_->warn("Kind: {} Not Implemented.", btf_kind_name(kind));
        return;
    }
  }

 private:
  // The variables of a data section sit at the section offsets that libbpf fills in when it opens
  // the object: clang writes every offset (and the section's size) as 0 in the object file's BTF.
  // Decoding by that BTF would read every variable from the section's first byte, so a section that
  // was never laid out is skipped; the BTF to use is the opened object's (bpf_object__btf).
  void build_datasec(SymTabTree& node, std::uint32_t type_id, const struct btf_type* t,
                     SymPermissions perms, std::uint64_t offset, std::uint32_t depth) {
    const struct btf_var_secinfo* vars = btf_var_secinfos(t);
    if (t->size == 0) {
      for (std::uint16_t i = 0; i < btf_vlen(t); ++i) {
        if (vars[i].size == 0) continue;
        log_->warn(
            "Data section \"{}\" (BTF type {}) has size 0 but holds variables: its offsets were "
            "never filled in, as in BTF read from the object file instead of the opened object; "
            "it is skipped.",
            shown(symbol_name_of(btf_, t->name_off)), type_id);
        return;
      }
    }
    for (std::uint16_t i = 0; i < btf_vlen(t); ++i) {
      const struct btf_type* var = btf__type_by_id(btf_, vars[i].type);
      std::string var_name = var == nullptr ? std::string() : symbol_name_of(btf_, var->name_off);
      // Once the budget is spent, the rest is not looked at one by one.
      if (!admit(1, vars[i].type, var_name)) return;
      build(node, vars[i].type, var_name, perms, nullptr, sat_add(offset, vars[i].offset),
            depth + 1);
    }
  }

  // Every element of an array is built alike, so the first is built and the others are copies of
  // it under their own index and offset. The copies cost what the first did (plus their longer
  // index names), and the array is admitted whole or not at all.
  void build_array(SymTabTree& node, std::uint32_t type_id, const struct btf_type* t,
                   const std::string& name, SymPermissions perms, std::uint64_t offset,
                   std::uint32_t depth) {
    const struct btf_array* a = btf_array(t);
    auto elem_size = type_size(btf_, a->type, 0, too_deep_);
    if (!elem_size) {
      const struct btf_type* elem = btf__type_by_id(btf_, a->type);
      log_->warn("Array's contained type: {} is not implemented or does not have a size.",
                 elem == nullptr ? "Unknown" : btf_kind_name(btf_kind(elem)));
      return;
    }
    const Spent before = spent();
    SymTabTree* child = add(node, a->type, name, type_name_of(btf_, t), SymType::Array, perms,
                            sat_mul(a->nelems, *elem_size), offset);
    if (child == nullptr || a->nelems == 0) return;
    PathScope scope(parent_path_, child_path(name));

    const Spent first = spent();
    build(*child, a->type, "0", perms, nullptr, 0, depth + 1);
    if (refusals_ != first.refusals) return undo(node, before);
    // Elements that add no node (nested too deep, say) are looked at once, not once per element.
    if (child->children.empty()) return;

    std::uint64_t elem_nodes = 0;
    for (const auto& n : child->children) elem_nodes = sat_add(elem_nodes, n.node_count());
    const std::uint64_t others = a->nelems - 1;
    const std::uint64_t symbols = sat_mul(others, symbols_ - first.symbols);
    const std::uint64_t bytes = sat_add(sat_mul(others, bytes_ - first.bytes),
                                        sat_mul(elem_nodes, extra_index_digits(a->nelems)));
    if (!admit(symbols, type_id, name) || !admit_bytes(bytes, type_id, name)) {
      return undo(node, before);
    }
    symbols_ += symbols;
    bytes_ += bytes;
    const std::vector<SymTabTree> proto = child->children;
    child->children.reserve(proto.size() * a->nelems);
    for (std::uint32_t i = 1; i < a->nelems; ++i) {
      for (const SymTabTree& p : proto) {
        SymTabTree& e = child->children.emplace_back(p);
        e.name = std::to_string(i);
        e.offset = p.offset + std::uint64_t{i} * *elem_size;
      }
    }
  }

  // Members sit at their own BTF offsets, so when the budget runs out the members that were added
  // still decode right.
  void build_struct(SymTabTree& node, std::uint32_t type_id, const struct btf_type* t,
                    const std::string& name, SymPermissions perms, std::uint64_t offset,
                    std::uint32_t depth) {
    SymTabTree* child =
        add(node, type_id, name, type_name_of(btf_, t), SymType::Struct, perms, t->size, offset);
    if (child == nullptr) return;
    PathScope scope(parent_path_, child_path(name));
    const struct btf_member* members = btf_members(t);
    for (std::uint16_t i = 0; i < btf_vlen(t); ++i) {
      std::string member_name = symbol_name_of(btf_, members[i].name_off);
      // Once the budget is spent, the rest is not looked at one by one.
      if (!admit(1, members[i].type, member_name)) return;
      if (is_bitfield(t, i)) {
        take(members[i].type, member_name);
        // A bitfield shares its bytes with its neighbours; reading it as a whole integer would give
        // a wrong value, so it is left out.
        log_->warn("Bitfield member \"{}\" of struct {} is not supported; it is skipped.",
                   shown(member_name), type_id);
        continue;
      }
      build(*child, members[i].type, member_name, perms, nullptr, btf_member_bit_offset(t, i) / 8,
            depth + 1);
    }
  }

  // What the build has used so far, to measure one part of it or to give that part back.
  struct Spent {
    std::uint64_t symbols;
    std::uint64_t bytes;
    std::uint64_t refusals;
  };
  Spent spent() const { return Spent{symbols_, bytes_, refusals_}; }

  // Drops the node last added to `node` with everything below it, and gives back what it used.
  void undo(SymTabTree& node, const Spent& before) {
    node.children.pop_back();
    symbols_ = before.symbols;
    bytes_ = before.bytes;
  }

  // Whether `n` more symbols fit the budget. Only the first refusal is logged: a type that
  // multiplies could otherwise flood the log.
  bool admit(std::uint64_t n, std::uint32_t type_id, const std::string& name) {
    if (n <= limits_.max_nodes - symbols_) return true;
    ++refusals_;
    if (!budget_warned_) {
      budget_warned_ = true;
      log_->warn(
          "BTF type {} of symbol \"{}\" needs {} symbols, more than the {} left of {}; it and "
          "whatever else does not fit are skipped.",
          type_id, shown(name), n, limits_.max_nodes - symbols_, limits_.max_nodes);
    }
    return false;
  }

  // Spends one unit of the budget on a symbol, or refuses it when none is left.
  bool take(std::uint32_t type_id, const std::string& name) {
    if (!admit(1, type_id, name)) return false;
    ++symbols_;
    return true;
  }

  // Whether `n` more bytes of node text fit. Names come from the package and a path repeats the
  // names above it, so a small BTF could otherwise make a huge table.
  bool admit_bytes(std::uint64_t n, std::uint32_t type_id, const std::string& name) {
    if (n <= limits_.max_text_bytes - bytes_) return true;
    ++refusals_;
    if (!bytes_warned_) {
      bytes_warned_ = true;
      log_->warn(
          "BTF type {} of symbol \"{}\" needs {} bytes of symbol text, more than the {} left of "
          "{}; it and whatever else does not fit are skipped.",
          type_id, shown(name), n, limits_.max_text_bytes - bytes_, limits_.max_text_bytes);
    }
    return false;
  }

  // The length of a child's path below the current node: the parent's, a ".", its name.
  std::uint64_t child_path(const std::string& name) const {
    return sat_add(parent_path_, sat_add(1, name.size()));
  }

  // Appends a node with its typedefs, or nothing when its text does not fit. A node's text is its
  // path (as the flat table will spell it), its type name and its typedef names.
  SymTabTree* add(SymTabTree& node, std::uint32_t type_id, const std::string& name,
                  std::optional<std::string> type_name, SymType sym_type, SymPermissions perms,
                  std::uint64_t size, std::uint64_t offset,
                  const std::vector<Typedef>* typedefs = nullptr) {
    std::uint64_t text = sat_add(child_path(name), type_name ? type_name->size() : 0);
    if (typedefs != nullptr) {
      for (const auto& td : *typedefs) text = sat_add(text, td.name ? td.name->size() : 0);
    }
    if (!admit_bytes(text, type_id, name)) return nullptr;
    bytes_ += text;
    SymTabTree& child =
        node.add_table(type_id, name, std::move(type_name), sym_type, perms, size, offset);
    if (typedefs != nullptr) child.typedefs = *typedefs;
    return &child;
  }

  // Sets the path length of the node whose children are being built, for one scope.
  class PathScope {
   public:
    PathScope(std::uint64_t& current, std::uint64_t path) : current_(current), saved_(current) {
      current_ = path;
    }
    ~PathScope() { current_ = saved_; }
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;

   private:
    std::uint64_t& current_;
    std::uint64_t saved_;
  };

  const struct btf* btf_;
  BuildLimits limits_;
  common::log::Logger log_;
  DepthWarning too_deep_;
  // Symbols looked at so far; every node is one, so this also bounds the nodes.
  std::uint64_t symbols_ = 0;
  bool budget_warned_ = false;
  // Text held by the nodes so far, and the path length of the node whose children are being built.
  std::uint64_t bytes_ = 0;
  bool bytes_warned_ = false;
  std::uint64_t parent_path_ = 0;
  // Admissions refused so far: a part built while this grew is incomplete.
  std::uint64_t refusals_ = 0;
};

void write_quoted(std::ostream& out, std::string_view s) {
  out << '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out << "\\\"";
        break;
      case '\\':
        out << "\\\\";
        break;
      case '\n':
        out << "\\n";
        break;
      case '\r':
        out << "\\r";
        break;
      case '\t':
        out << "\\t";
        break;
      case '\0':
        out << "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out << buf;
        } else {
          out << static_cast<char>(c);
        }
    }
  }
  out << '"';
}

}  // namespace

const char* to_string(SymType t) {
  switch (t) {
    case SymType::Sentinel:
      return "Sentinel";
    case SymType::Int:
      return "Int";
    case SymType::UnsignedInt:
      return "UnsignedInt";
    case SymType::Char:
      return "Char";
    case SymType::Bool:
      return "Bool";
    case SymType::Struct:
      return "Struct";
    case SymType::Array:
      return "Array";
  }
  return "Unknown";
}

std::string SymPermissions::to_string() const {
  std::string s = "--";
  if (readable()) s[0] = 'r';
  if (writable()) s[1] = 'w';
  return s;
}

std::string Typedef::to_string() const {
  const std::string shown = name ? common::text::to_lossy_utf8(*name) : std::string("ANONYMOUS");
  return shown + "(" + std::to_string(type_id) + ")";
}

SymTabTree SymTabTree::from_btf_type_id(const struct btf* btf, std::uint32_t type_id,
                                        const BuildLimits& limits) {
  SymTabTree root;
  const struct btf_type* t = btf__type_by_id(btf, type_id);
  if (t == nullptr) {
    common::log::get(kTreeLogTarget)->warn("BTF type id {} does not exist.", type_id);
    return root;
  }
  Builder builder(btf, limits);
  std::vector<Typedef> typedefs;
  builder.build(root, type_id, symbol_name_of(btf, t->name_off), SymPermissions{}, &typedefs, 0, 0);
  return root;
}

SymTabTree& SymTabTree::add_table(std::uint32_t type_id, std::string sym_name,
                                  std::optional<std::string> type_name, SymType sym_type,
                                  SymPermissions permissions, std::uint64_t size,
                                  std::uint64_t offset) {
  SymTabTree& child = children.emplace_back();
  child.name = std::move(sym_name);
  child.type_name = std::move(type_name);
  child.offset = offset;
  child.size = size;
  child.type_id = type_id;
  child.sym_type = sym_type;
  child.permissions = permissions;
  return child;
}

bool SymTabTree::write_tree(std::size_t depth, std::ostream& out) const {
  for (std::size_t i = 0; i < depth; ++i) out << "  ";
  out << offset << ": Sym: ";
  write_quoted(out, name);
  out << " ID: " << type_id << ", Kind: " << schema::to_string(sym_type)
      << " Name: " << (type_name ? *type_name : std::string("<none>"))
      << ", Permissions: " << permissions.to_string() << ", Size: " << size << " Typedefs: [";
  for (std::size_t i = 0; i < typedefs.size(); ++i) {
    if (i != 0) out << " -> ";
    out << typedefs[i].to_string();
  }
  out << "]\n";
  if (!out) return false;
  for (const auto& child : children) {
    if (!child.write_tree(depth + 1, out)) return false;
  }
  return true;
}

std::string SymTabTree::to_string() const {
  std::ostringstream out;
  write_tree(0, out);
  return out.str();
}

std::uint64_t SymTabTree::node_count() const {
  std::uint64_t n = 1;
  for (const auto& c : children) n += c.node_count();
  return n;
}

// ---- test peer ----

std::optional<std::uint64_t> SymTabTreeTestPeer::btf_type_size(const struct btf* btf,
                                                               std::uint32_t type_id) {
  DepthWarning too_deep(BuildLimits{}.max_depth);
  return type_size(btf, type_id, 0, too_deep);
}

}  // namespace common::objects::schema
