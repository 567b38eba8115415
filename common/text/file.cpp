/*
 * Reads a file to its end through POSIX calls, checks the joined bytes as UTF-8, and reports a
 * failure as Io with the OS cause or as NotUtf8.
 */
#include "common/text/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/posix/posix.hpp"
#include "common/text/utf8.hpp"

namespace common::text {
namespace {

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(posix::last_error());
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is not a failure, so the same
      // read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(posix::last_error());
    }
    // Only zero bytes mean the end of the file; a short read does not, so the loop goes on. An
    // empty file gives an empty string.
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

namespace {
constexpr traits::ErrorRow<FileErrorKind> kRows[] = {
    {FileErrorKind::Io, "Io", "{source}"},
    {FileErrorKind::NotUtf8, "NotUtf8", "stream did not contain valid UTF-8"},
};
static_assert(traits::error_table_ok(kRows));
}  // namespace

std::span<const traits::ErrorRow<FileErrorKind>> error_rows(FileErrorKind) { return kRows; }

std::expected<std::string, FileError> read_utf8_file(const std::filesystem::path& path) {
  auto content = read_whole_file(path);
  if (!content) return std::unexpected(FileError(FileError::Kind::Io, content.error()));
  // Checked after joining, since a character may straddle two 8192-byte reads.
  if (!is_valid_utf8(*content)) {
    return std::unexpected(FileError(FileError::Kind::NotUtf8,
                                     std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return std::move(*content);
}

}  // namespace common::text

static_assert(common::traits::ErrorText<common::text::FileError>);
