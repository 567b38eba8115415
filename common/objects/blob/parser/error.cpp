/*
 * Defines the parser's errors as a table of kinds, names and message texts, with one factory
 * function per kind. A factory passes the values for the placeholders in its row, in order, and
 * file_io() and toml() attach the underlying error as the source instead. io_error() goes the
 * other way and recovers the system code from that source.
 */
#include "common/objects/blob/parser/error.hpp"

#include "common/text/utf8.hpp"

namespace common::objects::blob::parser {

namespace {
using K = ParserErrorKind;
// The wrapped system or TOML error is kept as the source but is not part of the text.
constexpr traits::ErrorRow<K> kRows[] = {
    {K::FileIo, "FileIo", "File IO error."},
    {K::Toml, "Toml", "Unable to deserialize TOML."},
    {K::InvalidInfoMember, "InvalidInfoMember",
     "Info member `{}` is not set to a valid value: `{}`"},
    {K::InvalidBindMember, "InvalidBindMember",
     "Bind member `{}` is not set to a valid value: `{}`"},
    {K::MissingObjectFile, "MissingObjectFile", "Object file {} is missing."},
    {K::Canonicalize, "Canonicalize", "Unable to canonicalize path: {}"},
    {K::MissingZelkFile, "MissingZelkFile", "Missing ZELK file: {}"},
    {K::ObjectNotRegularFile, "ObjectNotRegularFile", "Object file {} is not a regular file."},
    {K::ObjectOutsidePackage, "ObjectOutsidePackage",
     "Object file {} is outside the package directory."},
};
// Checked at compile time, so a table that breaks the rules of error_table_ok stops the build.
static_assert(traits::error_table_ok(kRows));
}  // namespace

// The argument's value is ignored; its type selects this overload among those for other error
// kinds.
std::span<const traits::ErrorRow<ParserErrorKind>> error_rows(ParserErrorKind) { return kRows; }

ParserError ParserError::file_io(std::error_code cause) {
  return ParserError(Kind::FileIo, {}, std::make_shared<const traits::OsError>(cause));
}

// A missing source or one of another type makes the cast yield null, and the result is then a
// default error_code, which tests as false. A Toml error gives the same.
std::error_code ParserError::io_error() const {
  const auto* os = dynamic_cast<const traits::OsError*>(source());
  return kind() == Kind::FileIo && os != nullptr ? os->code() : std::error_code();
}

ParserError ParserError::toml(std::shared_ptr<const traits::Error> cause) {
  return ParserError(Kind::Toml, {}, std::move(cause));
}

// The order matters: the member fills the first placeholder and the value the second, as in "Info
// member `name` is not set to a valid value: `x`".
ParserError ParserError::invalid_info_member(std::string member, std::string value) {
  return ParserError(Kind::InvalidInfoMember, {std::move(member), std::move(value)});
}

ParserError ParserError::invalid_bind_member(std::string member, std::string value) {
  return ParserError(Kind::InvalidBindMember, {std::move(member), std::move(value)});
}

// File names on Linux may hold bytes that are not UTF-8, so the name is converted before it goes
// into the message.
ParserError ParserError::missing_object_file(std::string object) {
  return ParserError(Kind::MissingObjectFile, {common::text::to_lossy_utf8(object)});
}

ParserError ParserError::canonicalize(const std::filesystem::path& path) {
  return ParserError(Kind::Canonicalize, {common::text::path_text(path)});
}

ParserError ParserError::missing_zelk_file(const std::filesystem::path& path) {
  return ParserError(Kind::MissingZelkFile, {common::text::path_text(path)});
}

ParserError ParserError::object_not_regular_file(std::string object) {
  return ParserError(Kind::ObjectNotRegularFile, {common::text::to_lossy_utf8(object)});
}

ParserError ParserError::object_outside_package(const std::filesystem::path& path) {
  return ParserError(Kind::ObjectOutsidePackage, {common::text::path_text(path)});
}

}  // namespace common::objects::blob::parser

static_assert(common::traits::ErrorText<common::objects::blob::parser::ParserError>);
