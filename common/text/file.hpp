#pragma once
// Reading a small text file (configuration, os-release, package manifests) whole, as UTF-8. The
// error keeps the OS cause, so each caller can word it its own way or show the shared text.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/posix/posix.hpp"

namespace common::text {

// "No such file or directory (os error 2)".
using common::posix::os_error_text;

class FileError {
 public:
  enum class Kind {
    // Opening or reading failed; the source is the OS error.
    Io,
    // The content is not UTF-8; the source is `std::errc::illegal_byte_sequence`.
    NotUtf8,
  };

  FileError(Kind kind, std::error_code source) : kind_(kind), source_(source) {}

  Kind kind() const { return kind_; }
  const std::error_code& source() const { return source_; }
  // The OS error's text, or "stream did not contain valid UTF-8".
  std::string display() const;
  // "Io(No such file or directory (os error 2))" or "NotUtf8".
  std::string debug() const;

 private:
  Kind kind_;
  std::error_code source_;
};

// The whole content of `path`, which must be valid UTF-8. Blocking: callers on the runtime use the
// blocking pool.
std::expected<std::string, FileError> read_utf8_file(const std::filesystem::path& path);

}  // namespace common::text
