#pragma once
// Reading a package: find its ZELK file (the package directory's "ZELK", or the file the path
// names), read and check it, and build the BLOB. File-system work runs on the blocking pool; the
// TOML reading and the checks run on the calling task.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/objects/blob/blob.hpp"
#include "common/objects/blob/parser/error.hpp"

namespace common::objects::blob::parser {

// The file name of the description file at the top of a package directory.
inline constexpr std::string_view kZelkFileName = "ZELK";

struct ZelkFile {
  std::filesystem::path path;
  std::string text;
};

// The blocking first half of from_path: locate the ZELK file and read it as UTF-8 text.
std::expected<ZelkFile, ParserError> read_zelk_file(const std::filesystem::path& path);

// `path` is a package directory or the ZELK file itself; the BLOB keeps it exactly as given.
boost::asio::awaitable<std::expected<Blob, ParserError>> from_path(
    std::string id, std::filesystem::path path, std::optional<std::string> registry_id);

}  // namespace common::objects::blob::parser
