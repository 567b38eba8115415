#pragma once
// What the symbol tree's tests ask of the BTF walk alone: the size of one type. Defined in
// sym_tab_tree.cpp, where the walk is.
#include <cstdint>
#include <optional>

#include "common/objects/schema/sym_tab_tree.hpp"

namespace common::objects::schema {

struct SymTabTreeTestPeer {
  // Size of a type in bytes, or nothing for kinds that have none here (with a warning).
  static std::optional<std::uint64_t> btf_type_size(const struct btf* btf, std::uint32_t type_id);
};

}  // namespace common::objects::schema
