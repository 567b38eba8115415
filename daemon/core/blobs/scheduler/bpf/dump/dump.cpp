/*
 * Turns BPF objects, BTF types, symbol tables, raw bytes and decoded records into readable log
 * text. The object dumps walk libbpf's programs and maps and ask the kernel for ids and sizes
 * through file descriptors, so those details exist only once the object is loaded. BTF output is
 * first collected as lines by a recursive walk and then logged, with kinds the walk does not
 * expand raised to warnings. Records and byte dumps likewise have a function that builds the text
 * and a thin one that logs it. Nothing here keeps state between calls or frees the objects passed
 * in.
 */
#include "daemon/core/blobs/scheduler/bpf/dump/dump.hpp"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "common/log/logger.hpp"
#include "common/objects/bpf/prog.hpp"

namespace zelkd::core::blobs::scheduler::bpf::dump {

// Declared ahead because the type walk below calls it before its definition, and dump.hpp does not
// offer it.
std::string_view btf_kind_name(unsigned kind);

namespace {

// Joined with a short name to form the log target: `hex` logs under
// `zelkd::core::blobs::scheduler::bpf::dump::hex`. Log filters that name these targets depend on
// this text.
constexpr std::string_view kPrefix = "zelkd::core::blobs::scheduler::bpf::dump::";

common::log::Logger logger(std::string_view name) {
  return common::log::get(std::string(kPrefix) + std::string(name));
}

std::string indent(unsigned n) { return std::string(static_cast<std::size_t>(n) * 2, ' '); }

// A name offset of 0 marks an anonymous type in BTF. That, a missing type and an empty name all
// print as a quoted None, so each type still gets a name line.
std::string type_name(const struct btf* b, const struct btf_type* t) {
  if (t == nullptr || t->name_off == 0) return quote_text("None");
  const char* n = btf__name_by_offset(b, t->name_off);
  return quote_text(n != nullptr && *n != '\0' ? n : "None");
}

// Gives false when the kernel query fails, in which case the caller must not use `info`. The
// structure is cleared first so that fields the kernel does not fill read as zero, and `len` tells
// the kernel how much room it has.
bool map_info(const struct bpf_map* map, struct bpf_map_info* info) {
  *info = {};
  __u32 len = sizeof(*info);
  return bpf_obj_get_info_by_fd(bpf_map__fd(map), info, &len) == 0;
}

void type_lines(const struct btf* b, std::uint32_t id, unsigned d, std::vector<TypeLine>& out,
                unsigned guard);

void add(std::vector<TypeLine>& out, unsigned d, std::string text) {
  out.push_back({false, indent(d) + std::move(text)});
}

// Appends the lines for type `id` at depth `d`, then descends into the types it contains. `d` sets
// only the indentation and may start above zero, while `guard` counts nesting from zero, so the
// recursion limit does not depend on where the caller starts. An id that is not in the BTF adds
// nothing.
void type_lines(const struct btf* b, std::uint32_t id, unsigned d, std::vector<TypeLine>& out,
                unsigned guard) {
  if (guard > 64) return;  // BTF from a package: a cycle must not recurse without end
  const struct btf_type* t = btf__type_by_id(b, id);
  if (t == nullptr) return;
  const unsigned kind = btf_kind(t);
  add(out, d, "Name: " + type_name(b, t));
  add(out, d, "Kind: " + std::string(btf_kind_name(kind)));
  // A lambda, so the alignment is computed only in the cases that print it and not for every kind.
  const auto align = [b, id] { return btf__align_of(b, id); };
  switch (kind) {
    case BTF_KIND_UNKN:
      return;
    case BTF_KIND_INT:
    case BTF_KIND_FLOAT:
      add(out, d, fmt::format("Size: {}", t->size));
      add(out, d, fmt::format("Alignment: {}", align()));
      return;
    // Shows just the name and kind of the target and does not descend, so structs that refer to
    // each other through pointers do not send the walk round in circles. A `void *` gives the name
    // None and the kind Void.
    case BTF_KIND_PTR: {
      const struct btf_type* p = btf__type_by_id(b, t->type);
      if (p != nullptr) {
        add(out, d + 1, "Name: " + type_name(b, p));
        add(out, d + 1, "Kind: " + std::string(btf_kind_name(btf_kind(p))));
      }
      return;
    }
    // Only the element type is expanded; the index type stays a bare id. An array of arrays goes
    // one level deeper per dimension.
    case BTF_KIND_ARRAY: {
      const auto* a = btf_array(t);
      add(out, d, fmt::format("Type: TypeId({})", a->type));
      add(out, d, fmt::format("Index Type: TypeId({})", a->index_type));
      add(out, d, fmt::format("Capacity: {}", a->nelems));
      add(out, d, fmt::format("Alignment: {}", align()));
      type_lines(b, a->type, d + 1, out, guard + 1);
      return;
    }
    case BTF_KIND_STRUCT: {
      add(out, d, fmt::format("Size: {}", t->size));
      add(out, d, fmt::format("Alignment: {}", align()));
      const auto* m = btf_members(t);
      for (unsigned i = 0; i < btf_vlen(t); ++i) {
        const struct btf_type* mt = btf__type_by_id(b, m[i].type);
        // Matches only a pointer whose target is this very struct, as in a list node's `next`. Its
        // own name, size and alignment are printed one level in and the member list ends there. A
        // pointer that reaches the struct through a typedef or const does not match and takes the
        // ordinary pointer case.
        if (mt != nullptr && btf_kind(mt) == BTF_KIND_PTR && mt->type == id) {
          add(out, d + 1, "Name: " + type_name(b, t));
          add(out, d + 1, fmt::format("Size: {}", t->size));
          add(out, d + 1, fmt::format("Alignment: {}", align()));
          return;
        }
        type_lines(b, m[i].type, d + 1, out, guard + 1);
      }
      return;
    }
    // Members share the same storage, but each is still expanded in full, one after another.
    case BTF_KIND_UNION: {
      add(out, d, fmt::format("Size: {}", t->size));
      add(out, d, fmt::format("Alignment: {}", align()));
      const auto* m = btf_members(t);
      for (unsigned i = 0; i < btf_vlen(t); ++i) type_lines(b, m[i].type, d + 1, out, guard + 1);
      return;
    }
    case BTF_KIND_ENUM: {
      add(out, d, fmt::format("Size: {}", t->size));
      add(out, d, fmt::format("Alignment: {}", align()));
      const auto* e = btf_enum(t);
      for (unsigned i = 0; i < btf_vlen(t); ++i) {
        add(out, d + 1, "Name: " + quote_text(btf__name_by_offset(b, e[i].name_off)));
        // Read as a signed 32-bit number, so an enumerator stored as 0xffffffff prints as -1.
        add(out, d + 1, fmt::format("Value: {}", static_cast<std::int32_t>(e[i].val)));
      }
      return;
    }
    case BTF_KIND_ENUM64: {
      add(out, d, fmt::format("Size: {}", t->size));
      add(out, d, fmt::format("Alignment: {}", align()));
      const auto* e = btf_enum64(t);
      for (unsigned i = 0; i < btf_vlen(t); ++i) {
        add(out, d + 1, "Name: " + quote_text(btf__name_by_offset(b, e[i].name_off)));
        // The value is stored as two 32-bit halves, which the helper joins into an unsigned 64-bit
        // number: high 1 and low 0 print as 4294967296.
        add(out, d + 1, fmt::format("Value: {}", btf_enum64_value(&e[i])));
      }
      return;
    }
    // These kinds only wrap another type, named by `t->type`. Each wrapper costs one level, so a
    // typedef of a const int prints the typedef, then the const, then the int, each two blanks
    // further in.
    case BTF_KIND_TYPEDEF:
    case BTF_KIND_VOLATILE:
    case BTF_KIND_CONST:
    case BTF_KIND_VAR:
      if (btf__type_by_id(b, t->type) != nullptr) type_lines(b, t->type, d + 1, out, guard + 1);
      return;
    // Each entry places one variable in the section. Its type id, offset and size go at the
    // section's own depth; the variable it refers to follows one level in and leads on to its
    // declared type through the case above.
    case BTF_KIND_DATASEC: {
      add(out, d, fmt::format("Size: {}", t->size));
      add(out, d, fmt::format("Alignment: {}", align()));
      const auto* v = btf_var_secinfos(t);
      for (unsigned i = 0; i < btf_vlen(t); ++i) {
        add(out, d, fmt::format("Type: TypeId({})", v[i].type));
        add(out, d, fmt::format("Offset: {}", v[i].offset));
        add(out, d, fmt::format("Size: {}", v[i].size));
        if (btf__type_by_id(b, v[i].type) != nullptr)
          type_lines(b, v[i].type, d + 1, out, guard + 1);
      }
      return;
    }
    // Forward declarations, functions, restrict and the tag kinds end here, as does a kind number
    // newer than the name table. The name and kind lines are already out; the set flag makes
    // `log_type` send this line as a warning.
    default:
      out.push_back(
          {true, indent(d) + "  " + std::string(btf_kind_name(kind)) + " Not Implemented!"});
      return;
  }
}

void log_type(const common::log::Logger& log, const struct btf* b, std::uint32_t id, unsigned d) {
  for (const auto& l : btf_type_lines(b, id, d)) {
    if (l.warn) {
      // The text is passed as an argument and not as the format string, because type names come
      // from the object and may contain braces.
      log->warn("{}", l.text);
    } else {
      log->info("{}", l.text);
    }
  }
}

// `node` must be a branch, since the result of `branch()` is used unchecked; callers test for a
// leaf first. Keys and children are parallel lists joined by index. A value 1 at `a.b` gives `+
// a`, then `+ b` one level in, then `- 1` two levels in.
void tree_lines(const dyn_obj::DynObjNode& node, unsigned depth, std::vector<std::string>& out) {
  const auto* b = node.branch();
  for (std::size_t i = 0; i < b->keys.size(); ++i) {
    out.push_back(indent(depth) + "+ " + b->keys[i]);
    const auto& c = b->children[i];
    if (const auto* v = c.leaf()) {
      out.push_back(indent(depth + 1) + "- " + v->to_string());
    } else {
      tree_lines(c, depth + 1, out);
    }
  }
}

// Writes the node before its children, so a parent always stands above its members. The typedef
// chain is joined in stored order, as in `A -> B`, and an empty chain leaves empty brackets.
void write_tree_node(const common::objects::schema::SymTabTree& n, unsigned depth,
                     std::string& out) {
  std::string typedefs;
  for (std::size_t i = 0; i < n.typedefs.size(); ++i) {
    if (i != 0) typedefs += " -> ";
    typedefs += n.typedefs[i].to_string();
  }
  out += fmt::format(
      "{}{}: Sym: {} ID: {}, Kind: {} Name: {}, Permissions: {}, Size: {} "
      "Typedefs: [{}]\n",
      indent(depth), n.offset, quote_text(n.name), n.type_id,
      common::objects::schema::to_string(n.sym_type), n.type_name ? *n.type_name : "<none>",
      n.permissions.to_string(), n.size, typedefs);
  for (const auto& c : n.children) write_tree_node(c, depth + 1, out);
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // Without the unsigned cast, bytes from 0x80 up would be negative where `char` is signed and
    // would be caught by the control-character test below. As it is, UTF-8 text passes through
    // unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

std::string_view btf_kind_name(unsigned kind) {
  // Indexed by the BTF kind number, so the order must follow the kernel's numbering: 0 is Void, 4
  // is Struct, 19 is Enum64. A new kind can only be appended, and until then its number gives
  // Unknown.
  static constexpr std::string_view kNames[] = {
      "Void", "Int",     "Ptr",      "Array",   "Struct",   "Union", "Enum",
      "Fwd",  "Typedef", "Volatile", "Const",   "Restrict", "Func",  "FuncProto",
      "Var",  "DataSec", "Float",    "DeclTag", "TypeTag",  "Enum64"};
  return kind < std::size(kNames) ? kNames[kind] : "Unknown";
}

// Id 0 stands for void in BTF and is answered without a lookup. An id that is not in the BTF gives
// an empty list, which callers must tell apart from void.
std::vector<TypeLine> btf_type_lines(const struct btf* b, std::uint32_t type_id, unsigned depth) {
  std::vector<TypeLine> out;
  if (type_id == 0) {
    add(out, depth, "Name: " + quote_text("None"));
    add(out, depth, "Kind: Void");
    return out;
  }
  type_lines(b, type_id, depth, out, 0);
  return out;
}

// Reads only what libbpf knows from the object file, with no file descriptor involved, so it works
// before the object is loaded.
void open_object(const struct bpf_object* obj) {
  auto log = logger("open_object");
  const char* name = bpf_object__name(obj);
  log->info("Open Object: {}", name != nullptr ? "Some(" + quote_text(name) + ")" : "None");
  log->info("  Programs");
  struct bpf_program* prog = nullptr;
  bpf_object__for_each_program(prog, obj) {
    log->info("    - Name: {}", quote_text(bpf_program__name(prog)));
    log->info("      Type: {}", common::objects::bpf::prog_type_name(bpf_program__type(prog)));
    log->info("      Section: {}", quote_text(bpf_program__section_name(prog)));
  }
  log->info("  Maps");
  struct bpf_map* map = nullptr;
  bpf_object__for_each_map(map, obj) {
    log->info("    - Name: {}", quote_text(bpf_map__name(map)));
    log->info("      Type: {}", common::objects::bpf::map_type_name(bpf_map__type(map)));
  }
}

void object(const struct bpf_object* obj) {
  auto log = logger("object");
  log->info("Programs");
  struct bpf_program* prog = nullptr;
  bpf_object__for_each_program(prog, obj) {
    const int fd = bpf_program__fd(prog);
    // Must start zeroed: the kernel also reads this structure, taking counts and buffer addresses
    // from it, and zeros ask for no extra arrays.
    struct bpf_prog_info info{};
    __u32 len = sizeof(info);
    // A program that was not loaded has a negative descriptor. It is still listed, with no id,
    // because the remaining lines come from libbpf and not from the kernel.
    if (fd >= 0 && bpf_obj_get_info_by_fd(fd, &info, &len) == 0) {
      log->info("  - ID: {}", info.id);
    } else {
      log->info("  - ID: None");
    }
    log->info("    Name: {}", quote_text(bpf_program__name(prog)));
    log->info("    Type: {}", common::objects::bpf::prog_type_name(bpf_program__type(prog)));
    log->info("    Section: {}", quote_text(bpf_program__section_name(prog)));
    log->info("    Flags: 0x{:08x}", bpf_program__flags(prog));
    log->info("    File Descriptor: {}", fd);
    log->info("    Attach Type: {}",
              common::objects::bpf::attach_type_name(bpf_program__expected_attach_type(prog)));
    log->info("    Auto Load: {}", bpf_program__autoload(prog));
    log->info("    Log Level: {}", bpf_program__log_level(prog));
    log->info("    Instruction Count: {}", bpf_program__insn_cnt(prog));
  }
  log->info("Maps");
  struct bpf_map* map = nullptr;
  bpf_object__for_each_map(map, obj) {
    // Unlike programs, maps without a descriptor or without kernel info are left out, as nearly
    // every line below needs `info`.
    if (bpf_map__fd(map) < 0) continue;
    struct bpf_map_info info;
    if (!map_info(map, &info)) continue;
    log->info("  - ID: {}", info.id);
    // Taken from libbpf because the kernel's own copy of a map name is cut to 15 characters.
    log->info("    Name: {}", quote_text(bpf_map__name(map)));
    log->info("    Type: {}", common::objects::bpf::map_type_name(info.type));
    log->info("    Flags: 0x{:016x}", info.map_flags & 0x7u);
    log->info("    File Descriptor: {}", bpf_map__fd(map));
    log->info("    BTF ID: {}", info.btf_id);
    log->info("    Max Entries: {}", info.max_entries);
    log->info("    BTF Key Type ID: {}", info.btf_key_type_id);
    log->info("    Key Size: {}", info.key_size);
    log->info("    BTF Value Type ID: {}", info.btf_value_type_id);
    log->info("    Value Size: {}", info.value_size);
  }
}

// Logs the key and value types of the created maps first, then every struct in the object's BTF. A
// type used by a map can therefore appear twice.
void btf(const struct bpf_object* obj) {
  auto log = logger("btf");
  const struct btf* b = bpf_object__btf(obj);
  if (b == nullptr) {
    log->info("BTF Tree is empty.");
    return;
  }
  const std::uint32_t count = btf__type_cnt(b);
  log->info("BTF Tree");
  log->info("  Length: {}", count);
  log->info("  Maps");
  struct bpf_map* map = nullptr;
  bpf_object__for_each_map(map, obj) {
    if (bpf_map__fd(map) < 0) continue;
    struct bpf_map_info info;
    if (!map_info(map, &info)) continue;
    log->info("    Name: {}", quote_text(bpf_map__name(map)));
    log->info("    Type ID: {}", info.btf_id);
    log->info("    Key Type ID: {}", info.btf_key_type_id);
    // A zero id means the map records no key type and is shown as void; any other id is expanded
    // only if the object's BTF has it. The value type below follows the same rule.
    if (info.btf_key_type_id == 0 || btf__type_by_id(b, info.btf_key_type_id) != nullptr)
      log_type(log, b, info.btf_key_type_id, 3);
    log->info("    Value Type ID: {}", info.btf_value_type_id);
    if (info.btf_value_type_id == 0 || btf__type_by_id(b, info.btf_value_type_id) != nullptr)
      log_type(log, b, info.btf_value_type_id, 3);
  }
  log->info("  Structs");
  // The count includes void at id 0, so the real types run from 1 to `count - 1`; a BTF holding
  // one type has a count of 2.
  for (std::uint32_t id = 1; id < count; ++id) {
    const struct btf_type* t = btf__type_by_id(b, id);
    // Structs nested in other structs have ids of their own, so they are printed here as well as
    // inside their parents.
    if (t != nullptr && btf_is_struct(t)) log_type(log, b, id, 2);
  }
}

void sym_tab(const common::objects::schema::SymTab& tab) {
  auto log = logger("sym_tab");
  log->info("Symbol Table");
  // Copied into a vector so the entries can be put in memory order without touching the table.
  // Entries that share an offset, such as a struct and its first member, may come out in either
  // order.
  std::vector<std::pair<std::string, common::objects::schema::SymInfo>> syms(tab.table().begin(),
                                                                             tab.table().end());
  std::sort(syms.begin(), syms.end(),
            [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
  for (const auto& [name, info] : syms) {
    log->info("  {}: symbol=\"{}\" type={} perms=\"{}\" size={}", info.offset, name,
              common::objects::schema::to_string(info.sym_type), info.permissions.to_string(),
              info.size);
  }
}

// Builds the whole tree as one string and logs it as a single record under the same target as the
// flat table, so other log lines cannot fall between its rows.
void sym_tab_tree(const common::objects::schema::SymTab& tab) {
  std::string out;
  write_tree_node(tab.tree(), 0, out);
  logger("sym_tab")->info("Symbol Table Tree:\n{}", out);
}

// Each row holds a decimal offset, up to 16 bytes in hex, and the same bytes as text. 20 bytes
// give rows 0000 and 0016. Empty input still gives the header, with a count of 0, and the footer.
std::string hex_text(std::span<const std::uint8_t> bytes) {
  std::string rows;
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    if (at != 0) rows.push_back('\n');
    const std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
    rows += fmt::format("{:04}: ", at);
    for (std::size_t i = 0; i < n; ++i) rows += fmt::format("{:02X} ", bytes[at + i]);
    // Every byte takes three columns, so a short last row is padded to keep the text column
    // aligned: with 4 bytes, (16 - 4) * 3 = 36 blanks.
    rows.append((16 - n) * 3, ' ');
    rows.push_back(' ');
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = bytes[at + i];
      // A blank is 0x20 and so falls outside the range; it shows as a dot like the unprintable
      // bytes.
      rows.push_back(c >= 0x21 && c <= 0x7e ? static_cast<char>(c) : '.');
    }
  }
  return fmt::format("=== Hex Dump ({} bytes) ===\n{}\n=== Hex Dump ===", bytes.size(), rows);
}

void hex(std::span<const std::uint8_t> bytes) { logger("hex")->info("{}", hex_text(bytes)); }

// A record that is a single value has no keys to walk, so it is handled here. This check is also
// what lets `tree_lines` assume a branch.
std::vector<std::string> dyn_obj_tree_lines(const dyn_obj::DynObj& obj) {
  std::vector<std::string> out;
  if (const auto* v = obj.root().leaf()) {
    out.push_back("- " + v->to_string());
    return out;
  }
  tree_lines(obj.root(), 0, out);
  return out;
}

// Each line becomes its own log record, whereas the JSON form below goes out as one record with
// line breaks in it.
void dyn_obj_tree(const dyn_obj::DynObj& obj) {
  auto log = logger("dyn_obj");
  for (const auto& l : dyn_obj_tree_lines(obj)) log->info("{}", l);
}

std::string dyn_obj_json_text(const dyn_obj::DynObj& obj) {
  return "=== DynObj ===\n" + obj.to_json().dump(2) + "\n=== DynObj ===";
}

void dyn_obj_json(const dyn_obj::DynObj& obj) {
  logger("dyn_obj")->info("{}", dyn_obj_json_text(obj));
}

}  // namespace zelkd::core::blobs::scheduler::bpf::dump
