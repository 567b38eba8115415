/*
 * Turns a symbol tree into a table of dotted leaf paths and decodes raw records with it. Building
 * flattens the tree into leaves, fills the table, and lets prepare derive two structures from the
 * same list: a layout of the readable leaves by offset, and runs that group touching fields of one
 * kind. Decoding walks the runs, seeks and reads through the caller's DataFrame, and appends
 * converted values. Values come out in layout order, so value i belongs to layout entry i, and
 * finished records share the layout instead of copying the paths.
 */
#include "common/objects/schema/sym_tab.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "common/log/logger.hpp"
#include "common/objects/schema/sym_tab_test_peer.hpp"
#include "common/traits/error_table.hpp"

namespace common::objects::schema {
namespace {

constexpr std::string_view kSymTabLogTarget = "common::objects::sym_tab";

// The helpers below either swap all bytes or none, which covers only pure little-endian and
// big-endian hosts.
static_assert(std::endian::native == std::endian::little ||
              std::endian::native == std::endian::big);

// Copies with memcpy because a field may sit at an unaligned address, such as a 4-byte integer at
// offset 1 of a packed struct. The caller must provide sizeof(T) readable bytes; there is no
// length check here.
template <typename T>
T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
  return v;
}

// Replaces whatever the vector held: afterwards it has exactly sizeof(T) bytes, lowest byte first.
template <typename T>
void store_le(std::vector<std::uint8_t>& out, T v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) v = std::byteswap(v);
  out.resize(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
}

// Converts `n` consecutive little-endian values of one kind from `bytes`.
template <std::size_t I, typename T>
void decode_many_as(const std::uint8_t* bytes, std::size_t n,
                    std::vector<AccessHelperIOKind>& out) {
  for (std::size_t i = 0; i < n; ++i) {
    // A record byte may hold something other than 0 or 1, which is no valid bool representation,
    // so it is compared with zero instead of copied: 2 becomes true.
    if constexpr (std::is_same_v<T, bool>) {
      out.emplace_back(std::in_place_index<I>, bytes[i] != 0);
    } else {
      // The alternative is chosen by index, not by conversion, so that char, int8_t and uint8_t
      // values stay distinct.
      out.emplace_back(std::in_place_index<I>, load_le<T>(bytes + i * sizeof(T)));
    }
  }
}

// The template index in each case equals both the enumerator's number and the position of that
// type in AccessHelperIOKind. Reordering either one means changing these cases with it, since
// access_kind_of casts the index straight back to the enum.
void decode_many(SymAccessKind kind, const std::uint8_t* bytes, std::size_t n,
                 std::vector<AccessHelperIOKind>& out) {
  switch (kind) {
    case SymAccessKind::Char:
      return decode_many_as<0, char>(bytes, n, out);
    case SymAccessKind::Bool:
      return decode_many_as<1, bool>(bytes, n, out);
    case SymAccessKind::Int8:
      return decode_many_as<2, std::int8_t>(bytes, n, out);
    case SymAccessKind::Int16:
      return decode_many_as<3, std::int16_t>(bytes, n, out);
    case SymAccessKind::Int32:
      return decode_many_as<4, std::int32_t>(bytes, n, out);
    case SymAccessKind::Int64:
      return decode_many_as<5, std::int64_t>(bytes, n, out);
    case SymAccessKind::UInt8:
      return decode_many_as<6, std::uint8_t>(bytes, n, out);
    case SymAccessKind::UInt16:
      return decode_many_as<7, std::uint16_t>(bytes, n, out);
    case SymAccessKind::UInt32:
      return decode_many_as<8, std::uint32_t>(bytes, n, out);
    case SymAccessKind::UInt64:
      return decode_many_as<9, std::uint64_t>(bytes, n, out);
  }
}

// Leaves in depth-first order with their paths and absolute offsets. `prefix` holds the names of
// the named nodes above, each followed by a ".", so every path is made once, at its leaf.
void flatten(const SymTabTree& node, std::uint64_t base, std::string& prefix,
             std::vector<std::pair<std::string, SymInfo>>& out) {
  // The sum saturates instead of wrapping. With a base 3 below the maximum and an offset of 10, a
  // wrapped result would be 6 and point back into the record; here it stays at the maximum.
  const std::uint64_t abs = node.offset > std::numeric_limits<std::uint64_t>::max() - base
                                ? std::numeric_limits<std::uint64_t>::max()
                                : base + node.offset;
  // A node without children counts as a leaf whatever its type, so a zero-element array gets a
  // table entry too, with its own size and type.
  if (node.children.empty()) {
    std::string path;
    path.reserve(prefix.size() + node.name.size());
    path.append(prefix).append(node.name);
    out.emplace_back(std::move(path), SymInfo{abs, node.size, node.permissions, node.sym_type});
    return;
  }
  const std::size_t outer = prefix.size();
  // An unnamed node adds neither a name nor a dot, which lifts its members to the level of the
  // enclosing named node.
  if (!node.name.empty()) prefix.append(node.name).push_back('.');
  for (const auto& child : node.children) flatten(child, abs, prefix, out);
  // The prefix buffer is shared by the whole walk, so it must be cut back before the next sibling
  // appends to it.
  prefix.resize(outer);
}

// The root's leaves, each path once (a later leaf with the same path wins and takes its place).
std::vector<std::pair<std::string, SymInfo>> leaves(const SymTabTree& root) {
  std::vector<std::pair<std::string, SymInfo>> all;
  std::string prefix;
  // The walk starts at the root's children with base 0, so the root's own name and offset enter no
  // path or address.
  for (const auto& child : root.children) flatten(child, 0, prefix, all);
  std::unordered_map<std::string_view, std::size_t> last;
  // A repeated path overwrites its index, leaving the last one: for the same path at 0 and 1, the
  // map holds 1.
  for (std::size_t i = 0; i < all.size(); ++i) last[all[i].first] = i;
  if (last.size() == all.size()) return all;
  std::vector<std::pair<std::string, SymInfo>> unique;
  unique.reserve(last.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (last[all[i].first] == i) unique.push_back(std::move(all[i]));
  }
  return unique;
}

}  // namespace

constexpr common::traits::ErrorRow<RecordError> kRecordErrorRows[] = {
    {RecordError::SeekOutOfBounds, "SeekOutOfBounds", "Seek Out of Bounds"},
    {RecordError::UnexpectedEnd, "UnexpectedEnd", "Unexpected End of Record"},
    {RecordError::InvalidData, "InvalidData", "Invalid Data"},
};
static_assert(common::traits::plain_error_table_ok(kRecordErrorRows));
// The parameter only selects the overload for this enum; its value is not used.
std::span<const common::traits::ErrorRow<RecordError>> error_rows(RecordError) {
  return kRecordErrorRows;
}

std::string_view to_string(RecordError e) { return common::traits::error_text(e); }

const char* to_string(SymAccessKind k) {
  // Indexed by the enumerator's number, so the names must stay in the order of SymAccessKind.
  static constexpr const char* kNames[] = {"Char",  "Bool",  "Int8",   "Int16",  "Int32",
                                           "Int64", "UInt8", "UInt16", "UInt32", "UInt64"};
  return kNames[static_cast<std::size_t>(k)];
}

std::size_t width(SymAccessKind k) {
  switch (k) {
    case SymAccessKind::Int16:
    case SymAccessKind::UInt16:
      return 2;
    case SymAccessKind::Int32:
    case SymAccessKind::UInt32:
      return 4;
    case SymAccessKind::Int64:
    case SymAccessKind::UInt64:
      return 8;
    // Covers Char, Bool, Int8 and UInt8. The result is never 0, which the division by the width in
    // flatten_to_index_map relies on.
    default:
      return 1;
  }
}

// Char and Bool get a kind at any size; prepare compares the size with the width later and marks
// wider ones as not decodable. Integers need an exact size of 1, 2, 4 or 8, so 3 or 16 bytes give
// nothing.
std::optional<SymAccessKind> access_kind_for(SymType type, std::uint64_t size) {
  switch (type) {
    case SymType::Char:
      return SymAccessKind::Char;
    case SymType::Bool:
      return SymAccessKind::Bool;
    case SymType::Int:
    case SymType::UnsignedInt: {
      const bool s = type == SymType::Int;
      switch (size) {
        case 1:
          return s ? SymAccessKind::Int8 : SymAccessKind::UInt8;
        case 2:
          return s ? SymAccessKind::Int16 : SymAccessKind::UInt16;
        case 4:
          return s ? SymAccessKind::Int32 : SymAccessKind::UInt32;
        case 8:
          return s ? SymAccessKind::Int64 : SymAccessKind::UInt64;
        default:
          return std::nullopt;
      }
    }
    default:
      return std::nullopt;
  }
}

std::vector<std::uint8_t> SymAccessHelper::write_helper(const AccessHelperIOKind& value) {
  std::vector<std::uint8_t> out;
  std::visit(
      [&](auto v) {
        if constexpr (std::is_same_v<decltype(v), bool>) {
          out.assign(1, v ? 1 : 0);
        } else {
          store_le(out, v);
        }
      },
      value);
  return out;
}

const AccessHelperIOKind* DecodedRecord::find(std::string_view path) const {
  // The bound is the number of values, so a default-constructed record, whose layout is null,
  // never touches the layout. The search is linear, and the pointer returned refers into this
  // record's own storage.
  for (std::size_t i = 0; i < values_.size(); ++i) {
    if ((*layout_)[i].path == path) return &values_[i];
  }
  return nullptr;
}

std::vector<std::pair<std::string, AccessHelperIOKind>> DecodedRecord::entries() const {
  std::vector<std::pair<std::string, AccessHelperIOKind>> out;
  out.reserve(values_.size());
  for (std::size_t i = 0; i < values_.size(); ++i) out.emplace_back((*layout_)[i].path, values_[i]);
  return out;
}

SymTab::SymTab(SymTabTree tree, std::unordered_map<std::string, SymInfo> table)
    : tree_(std::move(tree)), table_(std::move(table)) {
  // Depth-first order breaks ties between equal offsets, so the order of a record's symbols does
  // not depend on the hash table's.
  std::vector<std::pair<std::string, SymInfo>> ordered;
  ordered.reserve(table_.size());
  for (auto& [path, info] : leaves(tree_)) {
    auto it = table_.find(path);
    // A leaf counts only if the table has the same path with equal info. Since the leaf paths are
    // unique, equal sizes afterwards mean that tree and table match completely.
    if (it != table_.end() && it->second == info) ordered.emplace_back(std::move(path), info);
  }
  if (ordered.size() != table_.size()) {
    // A table that was not made from this tree: fall back to path order among equal offsets.
    ordered.assign(table_.begin(), table_.end());
    // Sorting first makes the later stable sort by offset repeatable. The order is textual, so
    // "b.10" comes before "b.2" where offsets tie.
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  prepare(std::move(ordered));
}

SymTab SymTab::from_btf_type_id(const struct btf* btf, std::uint32_t type_id,
                                const BuildLimits& limits) {
  SymTab tab;
  tab.tree_ = SymTabTree::from_btf_type_id(btf, type_id, limits);
  auto ordered = leaves(tab.tree_);
  tab.table_.reserve(ordered.size());
  // The paths are copied here because the next step moves the same list into prepare.
  for (const auto& [path, info] : ordered) tab.table_.emplace(path, info);
  tab.prepare(std::move(ordered));
  return tab;
}

// Sorts by offset with a stable sort, so leaves at the same offset keep the order they arrived in.
// Then it builds the layout and, from that, the runs, whose first index refers to positions in the
// layout.
void SymTab::prepare(std::vector<std::pair<std::string, SymInfo>> ordered) {
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second.offset < b.second.offset; });
  auto layout = std::make_shared<DecodedRecord::Layout>();
  for (auto& [path, info] : ordered) {
    auto kind = access_kind_for(info.sym_type, info.size);
    // A leaf without an access kind stays in the table but never reaches the layout, so decoding
    // passes over it.
    if (!kind) continue;
    layout->push_back({std::move(path), info.offset, info.size, *kind, info.size == width(*kind)});
  }
  runs_.clear();
  for (std::size_t i = 0; i < layout->size(); ++i) {
    const auto& f = (*layout)[i];
    if (!runs_.empty()) {
      Run& last = runs_.back();
      // Same kind, both decodable, and this field starts where the run ends.
      if (f.decodable && last.decodable && f.kind == last.kind &&
          f.offset == last.offset + last.count * width(last.kind)) {
        ++last.count;
        continue;
      }
    }
    runs_.push_back(Run{f.offset, 1, f.size, i, f.kind, f.decodable});
  }
  // A fresh layout is installed instead of changing the old one, because decoded records may still
  // share that.
  layout_ = std::move(layout);
}

std::optional<SymAccessHelper> SymTab::get_sym_access_helper(std::string_view path) const {
  auto it = table_.find(std::string(path));
  if (it == table_.end()) return std::nullopt;
  auto kind = access_kind_for(it->second.sym_type, it->second.size);
  if (!kind) return std::nullopt;
  return SymAccessHelper{it->second, *kind};
}

SymPermissions SymTab::min_permissions() const {
  // Without this return, the loop would have nothing to narrow and an empty table would claim read
  // and write access.
  if (table_.empty()) return SymPermissions{};
  std::uint8_t bits = SymPermissions::kReadWrite;
  // Bits survive only if every leaf has them: 3 and 2 give 2. Leaves that have no access kind
  // count as well.
  for (const auto& [path, info] : table_) bits &= info.permissions.bits;
  return SymPermissions{bits};
}

std::expected<DecodedRecord, RecordError> SymTab::flatten_to_index_map(DataFrame& frame) const {
  // A run is positioned once and read whole: for touching fields this fails exactly where reading
  // them one by one would (the first field past the end of the record is a short read).
  constexpr std::size_t kChunk = 256;
  std::vector<AccessHelperIOKind> values;
  values.reserve(layout_->size());
  std::uint8_t buf[kChunk];
  for (const Run& run : runs_) {
    // Any error leaves the function at once and drops the values decoded so far; no partial record
    // is returned.
    if (auto r = frame.seek(run.offset); !r) return std::unexpected(r.error());
    if (!run.decodable) {
      // A Char or Bool wider than one byte: its bytes are still read, so a short record reports the
      // reader's error first, and then the symbol fails to decode.
      for (std::uint64_t left = run.size; left != 0;) {
        const std::size_t n = left < kChunk ? static_cast<std::size_t>(left) : kChunk;
        if (auto r = frame.read_exact(std::span(buf, n)); !r) return std::unexpected(r.error());
        left -= n;
      }
      common::log::get(kSymTabLogTarget)
          ->error("Failed to read helper for symbol {}.", (*layout_)[run.first].path);
      return std::unexpected(RecordError::InvalidData);
    }
    const std::size_t w = width(run.kind);
    for (std::uint64_t left = run.count; left != 0;) {
      // Takes as many whole values as fit the buffer. The widths 1, 2, 4 and 8 all divide 256, so
      // no value is split: 300 two-byte values are read as 128, 128 and 44.
      const std::size_t n = left < kChunk / w ? static_cast<std::size_t>(left) : kChunk / w;
      if (auto r = frame.read_exact(std::span(buf, n * w)); !r) return std::unexpected(r.error());
      decode_many(run.kind, buf, n, values);
      left -= n;
    }
  }
  // The runs cover the layout's fields in order without gaps, so there is now one value per layout
  // entry.
  return DecodedRecord(layout_, std::move(values));
}

// ---- test peers ----

std::optional<AccessHelperIOKind> SymAccessHelperTestPeer::read(
    const SymAccessHelper& helper, std::span<const std::uint8_t> bytes) {
  // decode_many trusts its caller about the length, so both shorter and longer input is turned
  // away here.
  if (bytes.size() != width(helper.access_kind)) return std::nullopt;
  std::vector<AccessHelperIOKind> one;
  one.reserve(1);
  decode_many(helper.access_kind, bytes.data(), 1, one);
  return one.front();
}

std::unordered_map<std::string, SymInfo> SymTabTestPeer::to_symbol_table(const SymTabTree& root) {
  std::unordered_map<std::string, SymInfo> table;
  for (auto& [path, info] : leaves(root)) table.insert_or_assign(std::move(path), info);
  return table;
}

}  // namespace common::objects::schema
