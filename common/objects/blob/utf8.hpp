#pragma once
// UTF-8 checks for texts that reach JSON and error messages: a path that is not UTF-8 cannot be
// written as JSON, and paths shown in messages have their invalid sequences replaced.

#include <string>
#include <string_view>

namespace common::objects::blob {

bool is_valid_utf8(std::string_view bytes);

// Each maximal invalid subsequence becomes one U+FFFD; valid text is returned unchanged.
std::string to_lossy_utf8(std::string_view bytes);

}  // namespace common::objects::blob
