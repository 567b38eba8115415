#pragma once
// UTF-8 checks for bytes that come from outside (files, paths, BTF names, HTTP answers): one strict
// validator (no overlong forms, surrogates or code points past U+10FFFF), a finder that says where
// and how the first fault stands, and a lossy conversion for texts that must be shown anyway.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common::text {

// The first ill-formed sequence of a text.
struct Utf8Fault {
  // Where the sequence starts.
  std::size_t index = 0;
  // Its maximal ill-formed subpart (at least 1 byte): what one U+FFFD stands for.
  std::size_t length = 0;
  // The text ends inside a sequence that was well-formed up to there.
  bool truncated = false;
  bool operator==(const Utf8Fault&) const = default;
};

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Each maximal ill-formed subpart becomes one U+FFFD; valid text is returned unchanged.
std::string to_lossy_utf8(std::string_view bytes);

}  // namespace common::text
