#pragma once
// Reading a package: find its ZELK file (the package directory's "ZELK", or the file the path
// names), read and check it, and build the BLOB: `read_package` on the caller's thread (one that
// may block: a package on a mount that stops answering holds it), `from_path` on the blocking
// pool.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/objects/blob/blob.hpp"
#include "common/objects/blob/parser/error.hpp"

namespace common::objects::blob::parser {

// The file name of the description file at the top of a package directory.
inline constexpr std::string_view kZelkFileName = "ZELK";

// A ZELK file is a short text: anything larger is refused before it is read.
inline constexpr std::uintmax_t kMaxZelkFileSize = 1024 * 1024;

// Why a ZELK file was refused before reading (the cause of a FileIo error).
enum class ZelkFileErrc { NotRegularFile = 1, TooLarge, OutsidePackage };
const std::error_category& zelk_file_category();
std::error_code make_error_code(ZelkFileErrc e);

struct ZelkFile {
  std::filesystem::path path;
  std::string text;
};

// The blocking first half of from_path: locate the ZELK file and read it as UTF-8 text. The file is
// opened without blocking (a FIFO is refused, never waited on) and without following a link out of
// its directory, and must be a regular file of at most kMaxZelkFileSize bytes.
std::expected<ZelkFile, ParserError> read_zelk_file(const std::filesystem::path& path);

// `path` is a package directory or the ZELK file itself; the BLOB keeps it exactly as given.
// Blocks.
std::expected<Blob, ParserError> read_package(std::string id, const std::filesystem::path& path,
                                              std::optional<std::string> registry_id);

// `read_package` as a job of the blocking pool.
boost::asio::awaitable<std::expected<Blob, ParserError>> from_path(
    std::string id, std::filesystem::path path, std::optional<std::string> registry_id);

}  // namespace common::objects::blob::parser
