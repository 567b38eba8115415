#pragma once
// Reading a small text file (configuration, os-release, package manifests) whole, as UTF-8. The
// error keeps the OS cause, so each caller can word it its own way or show the shared text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "common/posix/posix.hpp"
#include "common/traits/error_table.hpp"

namespace common::text {

// "No such file or directory (os error 2)".
using common::posix::os_error_text;

enum class FileErrorKind : std::uint8_t {
  // Opening or reading failed; the source is the OS error.
  Io,
  // The content is not UTF-8.
  NotUtf8,
};
std::span<const traits::ErrorRow<FileErrorKind>> error_rows(FileErrorKind);

// Displays the OS error's text or "stream did not contain valid UTF-8"; debug() is
// "Io(No such file or directory (os error 2))" or "NotUtf8".
class FileError : public traits::TableError<FileErrorKind> {
 public:
  // `os_error` is `std::errc::illegal_byte_sequence` for NotUtf8.
  FileError(Kind kind, std::error_code os_error)
      : TableError(kind, {},
                   kind == Kind::Io ? std::make_shared<const traits::OsError>(os_error) : nullptr),
        os_error_(os_error) {}

  const std::error_code& os_error() const { return os_error_; }

 private:
  std::error_code os_error_;
};

// The whole content of `path`, which must be valid UTF-8. Blocking: callers on the runtime use the
// blocking pool.
std::expected<std::string, FileError> read_utf8_file(const std::filesystem::path& path);

}  // namespace common::text
