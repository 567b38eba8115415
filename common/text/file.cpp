#include "common/text/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/text/utf8.hpp"

namespace common::text {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) return content;
    content.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string os_error_text(std::error_code code) { return traits::OsError(code).display(); }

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
  if (!is_valid_utf8(*content)) {
    return std::unexpected(FileError(FileError::Kind::NotUtf8,
                                     std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return std::move(*content);
}

}  // namespace common::text

static_assert(common::traits::ErrorText<common::text::FileError>);
