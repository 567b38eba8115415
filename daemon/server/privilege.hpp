#pragma once
// The privilege of a listening socket, kept by every connection it accepts, and the one a route
// requires. `User` is below `Super`.

#include <cstdint>
#include <string_view>

namespace zelkd::server {

enum class Privilege : std::uint8_t { User = 0, Super = 1 };

constexpr std::string_view to_string(Privilege privilege) {
  return privilege == Privilege::Super ? "Super" : "User";
}

}  // namespace zelkd::server
