#pragma once
// What the symbol table's tests ask of it without a record: one value read from its bytes the way a
// record decodes it, and the flat table of a tree. Defined in sym_tab.cpp, where the decoding is.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "common/objects/schema/sym_tab.hpp"

namespace common::objects::schema {

struct SymAccessHelperTestPeer {
  // Nothing unless `bytes` has exactly the access kind's width. Little-endian.
  static std::optional<AccessHelperIOKind> read(const SymAccessHelper& helper,
                                                std::span<const std::uint8_t> bytes);
};

struct SymTabTestPeer {
  // The flat table of a tree: absolute offsets from the tree's own layout.
  static std::unordered_map<std::string, SymInfo> to_symbol_table(const SymTabTree& root);
};

}  // namespace common::objects::schema
