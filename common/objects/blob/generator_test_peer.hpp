#pragma once
// What the tests of the id generator and of the BLOB store read of it: the ids it holds in use.
#include <cstddef>
#include <string_view>

#include "common/objects/blob/generator.hpp"

namespace common::objects::blob {

struct BlobIdGeneratorTestPeer {
  static bool is_used(const BlobIdGenerator& generator, std::string_view id) {
    return generator.used_.find(id) != generator.used_.end();
  }
  static std::size_t used_count(const BlobIdGenerator& generator) { return generator.used_.size(); }
};

}  // namespace common::objects::blob
