#pragma once
// Checks of a read ZELK file: the info table's members are set and its object path resolves to a
// regular file (a relative one inside the package directory), and every bind entry names a map
// and a known kind.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/objects/blob/parser/error.hpp"
#include "common/objects/blob/parser/fmt.hpp"

namespace common::objects::blob::parser {

// Checks `info` and replaces a relative `object` by its canonical absolute path. Blocks: it looks
// at the object file.
std::expected<void, ParserError> validate_info(ParsedInfo& info,
                                               const std::filesystem::path& zelk_path);

std::expected<void, ParserError> validate_bind(const ParsedBindInfo& bind);

}  // namespace common::objects::blob::parser
