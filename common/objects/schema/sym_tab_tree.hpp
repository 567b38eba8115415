#pragma once
// The symbol tree of one BTF type: every variable, structure member and array element the builder
// understands becomes a node with its byte offset inside its parent (as the compiler laid it out),
// size, kind, permissions and, for integers, the typedefs it was reached through. The symbol table
// and the record schema are derived from it; `--dump-sym-tab-tree` prints it.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

struct btf;
struct btf_type;

namespace common::objects::schema {

enum class SymType : std::uint8_t {
  Sentinel = 0,
  Int = 1,
  UnsignedInt = 2,
  Char = 3,
  Bool = 4,
  Struct = 5,
  Array = 6,
};

const char* to_string(SymType t);

// READ = 2, WRITE = 1; text form "rw", "r-", "-w" or "--".
struct SymPermissions {
  static constexpr std::uint8_t kRead = 2;
  static constexpr std::uint8_t kWrite = 1;
  static constexpr std::uint8_t kReadWrite = kRead | kWrite;

  std::uint8_t bits = 0;

  bool readable() const { return (bits & kRead) != 0; }
  bool writable() const { return (bits & kWrite) != 0; }
  std::string to_string() const;
  bool operator==(const SymPermissions&) const = default;
};

// One typedef passed on the way from a symbol to its integer type.
struct Typedef {
  std::optional<std::string> name;  // raw BTF bytes, not checked for UTF-8
  std::uint32_t type_id = 0;

  // "pid_t(12)", "ANONYMOUS(12)"; invalid UTF-8 shown as U+FFFD.
  std::string to_string() const;
  bool operator==(const Typedef&) const = default;
};

// Bounds on what one build may create. BTF comes with a package from outside, so a deep or huge
// type must not exhaust the daemon: past a bound the type is skipped with a warning.
struct BuildLimits {
  // Nested references followed (members, elements, typedef/const/volatile/var links). Like the
  // other bounds, meeting it is warned about once per tree.
  std::uint32_t max_depth = 64;
  // Symbols looked at in the whole tree: members, variables and array elements, skipped ones
  // included. Every node is one, so this bounds the nodes, and also the work and warnings of
  // members that add none.
  std::uint64_t max_nodes = std::uint64_t{1} << 18;
  // Text the nodes hold: the path of each node as the flat table spells it, its type name and its
  // typedef names. Names come from the package, and a path repeats every name above it.
  std::uint64_t max_text_bytes = std::uint64_t{1} << 25;
};

struct SymTabTree {
  std::string name;
  std::vector<Typedef> typedefs;
  std::vector<SymTabTree> children;
  std::optional<std::string> type_name;
  std::uint64_t offset = 0;  // bytes from the start of the parent node
  std::uint64_t size = 0;
  std::uint32_t type_id = 0;
  SymType sym_type = SymType::Sentinel;
  SymPermissions permissions;

  // Builds the tree of the type `type_id` of `btf` below a fresh root. An id the BTF does not hold
  // gives the bare root with a warning.
  //
  // For a data section the BTF must be the opened object's (bpf_object__btf after
  // bpf_object__open), never BTF parsed from the object file: clang writes every data-section
  // variable at offset 0 in a section of size 0, and only libbpf's fix-up on open puts in the real
  // offsets. A section of size 0 that holds variables is skipped with a warning.
  static SymTabTree from_btf_type_id(const struct btf* btf, std::uint32_t type_id,
                                     const BuildLimits& limits = {});

  // Appends a leaf child at `offset` bytes into this node and gives it back.
  SymTabTree& add_table(std::uint32_t type_id, std::string sym_name,
                        std::optional<std::string> type_name, SymType sym_type,
                        SymPermissions permissions, std::uint64_t size, std::uint64_t offset);

  std::string to_string() const;

  std::uint64_t node_count() const;

  bool operator==(const SymTabTree&) const = default;

 private:
  friend struct SymTabTreeTestPeer;

  // One line per node, children indented two blanks per level. Returns false when the sink fails.
  bool write_tree(std::size_t depth, std::ostream& out) const;
};

}  // namespace common::objects::schema
