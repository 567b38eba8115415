#pragma once
// Why a ZELK file could not be read into a BLOB. Each variant has a fixed display text that the
// BLOB manager puts into its own messages and logs; a wrapped system or TOML error is kept as the
// source but is not part of the text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace common::objects::blob::parser {

class ParserError {
 public:
  enum class Kind : std::uint8_t {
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

  static ParserError file_io(std::error_code cause);
  static ParserError toml(std::string cause);
  static ParserError invalid_info_member(std::string member, std::string value);
  static ParserError invalid_bind_member(std::string member, std::string value);
  static ParserError missing_object_file(std::string object);
  static ParserError canonicalize(const std::filesystem::path& path);
  static ParserError missing_zelk_file(const std::filesystem::path& path);
  static ParserError object_not_regular_file(std::string object);
  static ParserError object_outside_package(const std::filesystem::path& path);

  Kind kind() const { return kind_; }
  // The display text.
  std::string display() const;
  // The variant's name and what it holds: "Canonicalize(\"missing.o\")".
  std::string debug() const;
  // The wrapped cause as text; empty for variants that wrap none.
  std::string source() const;
  const std::error_code& io_error() const { return io_error_; }
  // The member name of the two member variants.
  const std::string& member() const { return member_; }
  // The offending value, or the path text of the path variants.
  const std::string& value() const { return value_; }

  bool operator==(const ParserError&) const = default;

 private:
  ParserError(Kind kind, std::string member, std::string value)
      : kind_(kind), member_(std::move(member)), value_(std::move(value)) {}

  Kind kind_;
  std::string member_;
  std::string value_;
  std::error_code io_error_;
  std::string toml_error_;
};

// A path as shown in messages: its bytes with invalid UTF-8 sequences replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace common::objects::blob::parser
