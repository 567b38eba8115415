#pragma once
// Why a ZELK file could not be read into a BLOB. Each variant has a fixed display text that the
// BLOB manager puts into its own messages and logs; a wrapped system or TOML error is kept as the
// source but is not part of the text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "common/traits/error_table.hpp"

namespace common::objects::blob::parser {

enum class ParserErrorKind : std::uint8_t {
  FileIo,
  Toml,
  InvalidInfoMember,
  InvalidBindMember,
  MissingObjectFile,
  Canonicalize,
  MissingZelkFile,
  // The object path names something other than a regular file (a directory, a device, ...).
  ObjectNotRegularFile,
  // A relative object path that resolves outside the directory holding the ZELK file.
  ObjectOutsidePackage,
};
std::span<const traits::ErrorRow<ParserErrorKind>> error_rows(ParserErrorKind);

// debug() shows the variant's name and what it holds: "Canonicalize(\"missing.o\")".
class ParserError final : public traits::TableError<ParserErrorKind> {
 public:
  using TableError::TableError;

  static ParserError file_io(std::error_code cause);
  // `cause`: the TOML reader's error (common::toml_map::Error).
  static ParserError toml(std::shared_ptr<const traits::Error> cause);
  static ParserError invalid_info_member(std::string member, std::string value);
  static ParserError invalid_bind_member(std::string member, std::string value);
  static ParserError missing_object_file(std::string object);
  static ParserError canonicalize(const std::filesystem::path& path);
  static ParserError missing_zelk_file(const std::filesystem::path& path);
  static ParserError object_not_regular_file(std::string object);
  static ParserError object_outside_package(const std::filesystem::path& path);

  // The system or refusal code of a FileIo error; none for the other variants.
  std::error_code io_error() const;
};

}  // namespace common::objects::blob::parser
