#pragma once
// Turns a checked ZELK file into a BLOB: the bind entries become bindings keyed by map name, and
// the new BLOB starts stopped, unflagged and without programs or maps.

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/objects/blob/binding.hpp"
#include "common/objects/blob/blob.hpp"
#include "common/objects/blob/parser/fmt.hpp"

namespace common::objects::blob::parser {

Blob build(std::string id, std::optional<std::string> registry_id, std::filesystem::path path,
           ParsedToml parsed);

}  // namespace common::objects::blob::parser
