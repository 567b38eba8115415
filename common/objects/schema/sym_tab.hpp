#pragma once
// The symbol table of one map: the dotted path of every leaf of the symbol tree ("event.comm.3")
// with its absolute byte offset, size, permissions and kind, typed access to a leaf's bytes, and
// the decoder of one raw record into an ordered path -> value list. Everything the decoder needs is
// prepared once when the table is built; decoding a record only positions, copies and converts.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/objects/schema/data_frame.hpp"
#include "common/objects/schema/sym_tab_tree.hpp"

namespace common::objects::schema {

enum class SymAccessKind : std::uint8_t {
  Char = 0,
  Bool = 1,
  Int8 = 2,
  Int16 = 3,
  Int32 = 4,
  Int64 = 5,
  UInt8 = 6,
  UInt16 = 7,
  UInt32 = 8,
  UInt64 = 9,
};

const char* to_string(SymAccessKind k);
// Bytes one value of the kind takes: 1, 2, 4 or 8.
std::size_t width(SymAccessKind k);

// A typed value; the alternative's index is its SymAccessKind.
using AccessHelperIOKind =
    std::variant<char, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                 std::uint16_t, std::uint32_t, std::uint64_t>;

inline SymAccessKind access_kind_of(const AccessHelperIOKind& v) {
  return static_cast<SymAccessKind>(v.index());
}

struct SymInfo {
  std::uint64_t offset = 0;  // absolute byte offset in the raw value
  std::uint64_t size = 0;
  SymPermissions permissions;
  SymType sym_type = SymType::Sentinel;
  bool operator==(const SymInfo&) const = default;
};

struct SymAccessHelper {
  SymInfo info;
  SymAccessKind access_kind = SymAccessKind::Char;

  // Encodes by the value's own alternative, little-endian.
  static std::vector<std::uint8_t> write_helper(const AccessHelperIOKind& value);

  friend struct SymAccessHelperTestPeer;
};

// The access kind of a leaf of this type and size, or nothing when it has none.
std::optional<SymAccessKind> access_kind_for(SymType type, std::uint64_t size);

// One decoded record: path -> value in record order. Paths are shared with the table's prepared
// layout, so the record stays valid after its table is gone and copying a path costs nothing.
class DecodedRecord {
 public:
  struct Field {
    std::string path;
    std::uint64_t offset;
    std::uint64_t size;
    SymAccessKind kind;
    bool decodable;  // Char and Bool wider than one byte never decode
  };
  using Layout = std::vector<Field>;

  DecodedRecord() = default;
  DecodedRecord(std::shared_ptr<const Layout> layout, std::vector<AccessHelperIOKind> values)
      : layout_(std::move(layout)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  std::string_view path(std::size_t i) const { return (*layout_)[i].path; }
  // Where value `i` sits in the raw record and how it reads.
  const Field& field(std::size_t i) const { return (*layout_)[i]; }
  const AccessHelperIOKind& value(std::size_t i) const { return values_[i]; }
  // The value under this path, or null.
  const AccessHelperIOKind* find(std::string_view path) const;
  // (path, value) pairs in record order.
  std::vector<std::pair<std::string, AccessHelperIOKind>> entries() const;

 private:
  std::shared_ptr<const Layout> layout_;
  std::vector<AccessHelperIOKind> values_;
};

class SymTab {
 public:
  SymTab() : layout_(std::make_shared<DecodedRecord::Layout>()) {}
  SymTab(SymTabTree tree, std::unordered_map<std::string, SymInfo> table);

  // `btf` must be the opened object's (bpf_object__btf after bpf_object__open): see
  // SymTabTree::from_btf_type_id.
  static SymTab from_btf_type_id(const struct btf* btf, std::uint32_t type_id,
                                 const BuildLimits& limits = {});

  const SymTabTree& tree() const { return tree_; }
  SymTabTree take_tree() && { return std::move(tree_); }
  const std::unordered_map<std::string, SymInfo>& table() const { return table_; }

  std::optional<SymAccessHelper> get_sym_access_helper(std::string_view path) const;
  // READ|WRITE narrowed by every leaf's permissions; 0 for an empty table.
  SymPermissions min_permissions() const;

  // Decodes one record. A reader error is returned as it came; a symbol that does not decode gives
  // InvalidData. Bytes past the last symbol are ignored.
  std::expected<DecodedRecord, RecordError> flatten_to_index_map(DataFrame& frame) const;

 private:
  friend struct SymTabTestPeer;

  // Consecutive fields of one kind that touch each other (the elements of a char array, say): read
  // with one bounds check and converted in one loop.
  struct Run {
    std::uint64_t offset;
    std::uint64_t count;
    std::uint64_t size;  // bytes of a field that never decodes; unused otherwise
    std::size_t first;   // index of the run's first field in the layout
    SymAccessKind kind;
    bool decodable;
  };

  // Makes the layout and runs from the leaves in depth-first order, each path once.
  void prepare(std::vector<std::pair<std::string, SymInfo>> leaves);

  SymTabTree tree_;
  std::unordered_map<std::string, SymInfo> table_;
  // The accessible leaves sorted by offset, made once so a decode neither sorts nor looks up names.
  std::shared_ptr<DecodedRecord::Layout> layout_;
  std::vector<Run> runs_;
};

}  // namespace common::objects::schema
