#include "common/objects/blob/parser/error.hpp"

#include "common/text/utf8.hpp"
#include "common/traits/error.hpp"

namespace common::objects::blob::parser {

std::string display_path(const std::filesystem::path& path) {
  return common::text::to_lossy_utf8(path.native());
}

ParserError ParserError::file_io(std::error_code cause) {
  ParserError e(Kind::FileIo, {}, {});
  e.io_error_ = cause;
  return e;
}

ParserError ParserError::toml(std::string cause) {
  ParserError e(Kind::Toml, {}, {});
  e.toml_error_ = std::move(cause);
  return e;
}

ParserError ParserError::invalid_info_member(std::string member, std::string value) {
  return ParserError(Kind::InvalidInfoMember, std::move(member), std::move(value));
}

ParserError ParserError::invalid_bind_member(std::string member, std::string value) {
  return ParserError(Kind::InvalidBindMember, std::move(member), std::move(value));
}

ParserError ParserError::missing_object_file(std::string object) {
  return ParserError(Kind::MissingObjectFile, {}, common::text::to_lossy_utf8(object));
}

ParserError ParserError::canonicalize(const std::filesystem::path& path) {
  return ParserError(Kind::Canonicalize, {}, display_path(path));
}

ParserError ParserError::missing_zelk_file(const std::filesystem::path& path) {
  return ParserError(Kind::MissingZelkFile, {}, display_path(path));
}

ParserError ParserError::object_not_regular_file(std::string object) {
  return ParserError(Kind::ObjectNotRegularFile, {}, common::text::to_lossy_utf8(object));
}

ParserError ParserError::object_outside_package(const std::filesystem::path& path) {
  return ParserError(Kind::ObjectOutsidePackage, {}, display_path(path));
}

std::string ParserError::debug() const {
  switch (kind_) {
    case Kind::FileIo:
      return "FileIo(" + io_error_.message() + ")";
    case Kind::Toml:
      return "Toml(\"" + toml_error_ + "\")";
    case Kind::InvalidInfoMember:
      return "InvalidInfoMember(\"" + member_ + "\", \"" + value_ + "\")";
    case Kind::InvalidBindMember:
      return "InvalidBindMember(\"" + member_ + "\", \"" + value_ + "\")";
    case Kind::MissingObjectFile:
      return "MissingObjectFile(\"" + value_ + "\")";
    case Kind::Canonicalize:
      return "Canonicalize(\"" + value_ + "\")";
    case Kind::MissingZelkFile:
      return "MissingZelkFile(\"" + value_ + "\")";
    case Kind::ObjectNotRegularFile:
      return "ObjectNotRegularFile(\"" + value_ + "\")";
    case Kind::ObjectOutsidePackage:
      return "ObjectOutsidePackage(\"" + value_ + "\")";
  }
  return "FileIo";
}

std::string ParserError::display() const {
  switch (kind_) {
    case Kind::FileIo:
      return "File IO error.";
    case Kind::Toml:
      return "Unable to deserialize TOML.";
    case Kind::InvalidInfoMember:
      return "Info member `" + member_ + "` is not set to a valid value: `" + value_ + "`";
    case Kind::InvalidBindMember:
      return "Bind member `" + member_ + "` is not set to a valid value: `" + value_ + "`";
    case Kind::MissingObjectFile:
      return "Object file " + value_ + " is missing.";
    case Kind::Canonicalize:
      return "Unable to canonicalize path: " + value_;
    case Kind::MissingZelkFile:
      return "Missing ZELK file: " + value_;
    case Kind::ObjectNotRegularFile:
      return "Object file " + value_ + " is not a regular file.";
    case Kind::ObjectOutsidePackage:
      return "Object file " + value_ + " is outside the package directory.";
  }
  return "File IO error.";
}

std::string ParserError::source() const {
  if (kind_ == Kind::FileIo) return io_error_.message();
  if (kind_ == Kind::Toml) return toml_error_;
  return {};
}

}  // namespace common::objects::blob::parser

static_assert(common::traits::ErrorText<common::objects::blob::parser::ParserError>);
