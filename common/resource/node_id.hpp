#pragma once
// The id of a resource tree node: a random version-4 UUID, the key of the node among its siblings.

#include <array>
#include <cstdint>
#include <string>

namespace common::resource {

class NodeId {
 public:
  // Drawn from the kernel's random source, with the version (4) and variant (10xx) bits set.
  static NodeId random();

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
  std::string to_string() const;

  bool operator==(const NodeId&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace common::resource
