#pragma once
// UTF-8 checks for names taken from BTF, which an object file may hold in any encoding.

#include <string>
#include <string_view>

namespace common::objects::schema {

bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);

}  // namespace common::objects::schema
