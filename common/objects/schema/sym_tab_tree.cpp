#include "common/objects/schema/sym_tab_tree.hpp"

#include <bpf/btf.h>

#include <algorithm>
#include <array>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "common/log/logger.hpp"
#include "common/text/utf8.hpp"

namespace common::objects::schema {
namespace {

constexpr std::string_view kLogTarget = "common::objects::sym_tab::tree";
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
std::string shown(std::string_view name) {
  constexpr std::size_t kMax = 64;
  if (name.size() <= kMax) return std::string(name);
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) --cut;
  return std::string(name.substr(0, cut)) + "...";
}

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

std::optional<std::uint64_t> type_size(const struct btf* btf, std::uint32_t type_id,
                                       std::uint32_t depth, std::uint32_t max_depth) {
  auto log = common::log::get(kLogTarget);
  const struct btf_type* t = btf__type_by_id(btf, type_id);
  if (t == nullptr) {
    log->warn("BTF type id {} does not exist.", type_id);
    return std::nullopt;
  }
  if (depth > max_depth) {
    log->warn("BTF type {} is nested deeper than {} levels; it is skipped.", type_id, max_depth);
    return std::nullopt;
  }
  const std::uint32_t kind = btf_kind(t);
  switch (kind) {
    case BTF_KIND_INT:
    case BTF_KIND_STRUCT:
      return t->size;
    case BTF_KIND_ARRAY: {
      const struct btf_array* a = btf_array(t);
      auto elem = type_size(btf, a->type, depth + 1, max_depth);
      if (!elem) return std::nullopt;
      const std::uint64_t total = sat_mul(a->nelems, *elem);
      if (total == kSaturated) {
        log->warn("BTF array {} is larger than the address space; it is skipped.", type_id);
        return std::nullopt;
      }
      return total;
    }
    case BTF_KIND_TYPEDEF:
      return type_size(btf, t->type, depth + 1, max_depth);
    default:
      log->warn("Unable to compute size for type: {}", btf_kind_name(kind));
      return std::nullopt;
  }
}

// Builds the tree below one root. Node counts and depths are bounded: the BTF comes from a package.
class Builder {
 public:
  Builder(const struct btf* btf, const BuildLimits& limits)
      : btf_(btf), limits_(limits), log_(common::log::get(kLogTarget)) {}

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
    if (depth > limits_.max_depth) {
      log_->warn("BTF type {} of symbol \"{}\" is nested deeper than {} levels; it is skipped.",
                 type_id, shown(name), limits_.max_depth);
      return;
    }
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
      case BTF_KIND_DATASEC: {
        const struct btf_var_secinfo* vars = btf_var_secinfos(t);
        for (std::uint16_t i = 0; i < btf_vlen(t); ++i) {
          const struct btf_type* var = btf__type_by_id(btf_, vars[i].type);
          std::string var_name =
              var == nullptr ? std::string() : symbol_name_of(btf_, var->name_off);
          // Once the budget is spent, the rest is not looked at one by one.
          if (!admit(1, vars[i].type, var_name)) return;
          build(node, vars[i].type, var_name, perms, nullptr, sat_add(offset, vars[i].offset),
                depth + 1);
        }
        return;
      }
      default:
        log_->warn("Kind: {} Not Implemented.", btf_kind_name(kind));
        return;
    }
  }

 private:
  void build_array(SymTabTree& node, std::uint32_t type_id, const struct btf_type* t,
                   const std::string& name, SymPermissions perms, std::uint64_t offset,
                   std::uint32_t depth) {
    const struct btf_array* a = btf_array(t);
    auto elem_size = type_size(btf_, a->type, 0, limits_.max_depth);
    if (!elem_size) {
      const struct btf_type* elem = btf__type_by_id(btf_, a->type);
      log_->warn("Array's contained type: {} is not implemented or does not have a size.",
                 elem == nullptr ? "Unknown" : btf_kind_name(btf_kind(elem)));
      return;
    }
    // Elements that add no node (nested too deep) are tried once, for the warning, not once per
    // element.
    const Tally elem = count(a->type, depth + 1);
    const std::uint32_t elements =
        elem.nodes == 0 ? std::min<std::uint32_t>(a->nelems, 1) : a->nelems;
    if (!admit(sat_mul(elements, sat_add(1, elem.symbols)), type_id, name)) return;
    const Tally whole = count(type_id, depth);
    const std::uint64_t path = child_path(name);
    if (!admit_bytes(sat_add(sat_mul(whole.nodes, path), sat_add(whole.own, whole.below)), type_id,
                     name)) {
      return;
    }
    SymTabTree* child = add(node, a->type, name, type_name_of(btf_, t), SymType::Array, perms,
                            sat_mul(a->nelems, *elem_size), offset);
    if (child == nullptr) return;
    PathScope scope(parent_path_, path);
    for (std::uint32_t i = 0; i < elements; ++i) {
      build(*child, a->type, std::to_string(i), perms, nullptr, std::uint64_t{i} * *elem_size,
            depth + 1);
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

  // What building `type_id` at `depth` adds, mirroring build(): its nodes, the symbols below it
  // that it looks at (its own symbol not included), and an upper bound on the text its nodes hold.
  // A node holds its path (as the flat table will), its type name and its typedef names; for a
  // symbol whose own node has a path of P bytes that is nodes * P + own + below. Memoised per
  // (type, depth).
  struct Tally {
    std::uint64_t nodes = 0;
    std::uint64_t symbols = 0;
    std::uint64_t own = 0;    // type name and typedef names of the symbol's own node
    std::uint64_t below = 0;  // the nodes below it: their paths past P, type and typedef names
  };
  Tally count(std::uint32_t type_id, std::uint32_t depth) {
    if (depth > limits_.max_depth) return {};
    const std::uint64_t key = (std::uint64_t{type_id} << 32) | depth;
    if (auto it = counts_.find(key); it != counts_.end()) return it->second;
    const struct btf_type* t = btf__type_by_id(btf_, type_id);
    Tally n;
    if (t != nullptr) {
      switch (btf_kind(t)) {
        case BTF_KIND_INT:
          if (!int_is_partial(t)) n = Tally{1, 0, raw_name(btf_, t->name_off).size(), 0};
          break;
        case BTF_KIND_ARRAY: {
          const struct btf_array* a = btf_array(t);
          if (!elem_sized(a->type)) break;
          const Tally elem = count(a->type, depth + 1);
          const std::uint32_t elements =
              elem.nodes == 0 ? std::min<std::uint32_t>(a->nelems, 1) : a->nelems;
          const std::uint64_t digits = std::to_string(a->nelems == 0 ? 0 : a->nelems - 1).size();
          n.nodes = sat_add(1, sat_mul(a->nelems, elem.nodes));
          n.symbols = sat_mul(elements, sat_add(1, elem.symbols));
          n.own = raw_name(btf_, t->name_off).size();
          n.below = sat_mul(
              elements, sat_add(sat_mul(elem.nodes, 1 + digits), sat_add(elem.own, elem.below)));
          break;
        }
        case BTF_KIND_STRUCT: {
          n.nodes = 1;
          n.own = raw_name(btf_, t->name_off).size();
          for (std::uint16_t i = 0; i < btf_vlen(t); ++i) {
            n.symbols = sat_add(n.symbols, 1);
            if (is_bitfield(t, i)) continue;
            const Tally member = count(btf_members(t)[i].type, depth + 1);
            add_member(n, member, symbol_name_of(btf_, btf_members(t)[i].name_off).size());
          }
          break;
        }
        case BTF_KIND_TYPEDEF:
          if (t->type != 0) n = count(t->type, depth + 1);
          // Only an integer keeps the name; counting it for any node is a small overestimate.
          if (n.nodes != 0) n.own = sat_add(n.own, raw_name(btf_, t->name_off).size());
          break;
        case BTF_KIND_VOLATILE:
        case BTF_KIND_CONST:
        case BTF_KIND_VAR:
          n = count(t->type, depth + 1);
          break;
        case BTF_KIND_DATASEC: {
          for (std::uint16_t i = 0; i < btf_vlen(t); ++i) {
            const std::uint32_t var_id = btf_var_secinfos(t)[i].type;
            const Tally var = count(var_id, depth + 1);
            const struct btf_type* v = btf__type_by_id(btf_, var_id);
            add_member(n, var, v == nullptr ? 0 : symbol_name_of(btf_, v->name_off).size());
            n.symbols = sat_add(n.symbols, 1);
          }
          break;
        }
        default:
          break;
      }
    }
    counts_.emplace(key, n);
    return n;
  }

  // Adds a member symbol named with `name_len` bytes, one "." and its name below the parent's path.
  static void add_member(Tally& n, const Tally& member, std::uint64_t name_len) {
    n.nodes = sat_add(n.nodes, member.nodes);
    n.symbols = sat_add(n.symbols, member.symbols);
    n.below = sat_add(n.below, sat_add(sat_mul(member.nodes, sat_add(name_len, 1)),
                                       sat_add(member.own, member.below)));
  }

  // Whether an array element type has a size, without the warnings that building it gives.
  bool elem_sized(std::uint32_t type_id) const {
    for (std::uint32_t depth = 0; depth <= limits_.max_depth; ++depth) {
      const struct btf_type* t = btf__type_by_id(btf_, type_id);
      if (t == nullptr) return false;
      switch (btf_kind(t)) {
        case BTF_KIND_INT:
        case BTF_KIND_STRUCT:
          return true;
        case BTF_KIND_ARRAY:
          type_id = btf_array(t)->type;
          break;
        case BTF_KIND_TYPEDEF:
          type_id = t->type;
          break;
        default:
          return false;
      }
    }
    return false;
  }

  // Whether `n` more symbols fit the budget. An array's elements are admitted whole or not at all.
  // Only the first refusal is logged: a type that multiplies could otherwise flood the log.
  bool admit(std::uint64_t n, std::uint32_t type_id, const std::string& name) {
    if (n <= limits_.max_nodes - symbols_) return true;
    if (!budget_warned_) {
      budget_warned_ = true;
      log_->warn(
          "BTF type {} of symbol \"{}\" needs {} symbols, more than the {} left of {}; it and "
          "whatever else does not "
          "fit are skipped.",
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

  // Appends a node with its typedefs, or nothing when its text does not fit.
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
  // Symbols looked at so far; every node is one, so this also bounds the nodes.
  std::uint64_t symbols_ = 0;
  bool budget_warned_ = false;
  // Text held by the nodes so far, and the path length of the node whose children are being built.
  std::uint64_t bytes_ = 0;
  bool bytes_warned_ = false;
  std::uint64_t parent_path_ = 0;
  std::unordered_map<std::uint64_t, Tally> counts_;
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
    common::log::get(kLogTarget)->warn("BTF type id {} does not exist.", type_id);
    return root;
  }
  Builder builder(btf, limits);
  std::vector<Typedef> typedefs;
  builder.build(root, type_id, symbol_name_of(btf, t->name_off), SymPermissions{}, &typedefs, 0, 0);
  return root;
}

std::optional<std::uint64_t> SymTabTree::btf_type_size(const struct btf* btf,
                                                       std::uint32_t type_id) {
  return type_size(btf, type_id, 0, BuildLimits{}.max_depth);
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

}  // namespace common::objects::schema
