#pragma once
// The ZELK file as read, before any check: the "info" table (name, object) and the optional array
// of "bind" tables (name, kind as written, options). Each record may also be written as a TOML
// array of its values in field order.

#include <toml++/toml.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/toml_map/toml_map.hpp"

namespace common::objects::blob::parser {

struct ParsedInfo {
  std::string name;
  std::string object;
  bool operator==(const ParsedInfo&) const = default;
};

struct ParsedBindInfo {
  std::string name;
  std::string kind;  // as written: "data", "ring_buf", or anything else for the checks to refuse
  std::optional<::toml::table> opts;
  bool operator==(const ParsedBindInfo&) const = default;
};

struct ParsedToml {
  ParsedInfo info;
  std::optional<std::vector<ParsedBindInfo>> bind;  // in file order
  bool operator==(const ParsedToml&) const = default;
};

// TOML 1.0 text into the records above. Unknown keys are ignored at every level; a missing record
// or key, or a value of the wrong type, is an error.
std::expected<ParsedToml, common::toml_map::Error> read_parsed_toml(std::string_view text);

}  // namespace common::objects::blob::parser
