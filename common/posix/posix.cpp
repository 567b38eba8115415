/*
 * Wraps the POSIX descriptor calls so that failures come back as values in std::expected rather
 * than through errno or exceptions. UniqueFd owns one descriptor, with -1 for none, and the
 * functions that open files or directories hand their descriptors to it or to a directory stream,
 * so early returns leak nothing. Error codes are taken from errno right after the failing call,
 * before another call can overwrite it. read_regular_file builds on open_at and turns its codes
 * into ReadFileError kinds. The last two functions quote text for display and touch no descriptor.
 */
#include "common/posix/posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace common::posix {

// Closes the descriptor held so far, dropping any error from that close, then takes the other's.
// Without the self check, a self-move would close the descriptor and keep its stale number.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 behind, so the destructor and a later close() do nothing.
int UniqueFd::release() { return std::exchange(fd_, -1); }

std::expected<void, std::error_code> UniqueFd::close() {
  // The descriptor is gone after close whatever it answers (EINTR included): never close twice.
  const int fd = release();
  if (fd < 0) return {};
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

std::error_code errno_code(int error) { return {error, std::generic_category()}; }

std::error_code last_error() { return errno_code(errno); }

// On Linux with glibc, ENOENT gives "No such file or directory (os error 2)".
std::string os_error_text(std::error_code code) {
  return code.message() + " (os error " + std::to_string(code.value()) + ")";
}

std::string errno_text(int error) { return os_error_text(errno_code(error)); }

// write(2) may take fewer bytes than offered: of 10 bytes it may take 4, and the next round offers
// the other 6. On an error, the bytes already taken stay written.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> bytes,
                                               std::error_code on_zero_write) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A count of zero sets no errno, and looping on it might never end. The caller's code is used
    // if its value is nonzero, else EIO.
    if (n == 0) return std::unexpected(on_zero_write ? on_zero_write : errno_code(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view text,
                                               std::error_code on_zero_write) {
  return write_all(fd, std::as_bytes(std::span(text.data(), text.size())), on_zero_write);
}

// A visit that returns false ends the listing early, which still counts as success. The name
// points into the stream's entry, so a visitor that keeps it must copy it.
std::expected<void, std::error_code> for_each_entry(
    int dir_fd, const std::function<bool(std::string_view name)>& visit) {
  // The stream gets a descriptor of its own, so the caller's stays open and keeps its position.
  const int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    // Saved first, since close may change errno. The stream owns the descriptor only once
    // fdopendir succeeds; from then on closedir closes it.
    const auto error = last_error();
    ::close(own);
    return std::unexpected(error);
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared each round because the visitor may have set it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!visit(name)) return {};
  }
}

std::expected<void, std::error_code> for_each_entry(
    const std::filesystem::path& dir, const std::function<bool(std::string_view name)>& visit) {
  // O_NOFOLLOW refuses a link only as the path's last name; links earlier on the way are followed.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  return for_each_entry(fd.get(), visit);
}

std::expected<UniqueFd, std::error_code> open_at(int dir_fd, const std::filesystem::path& relative,
                                                 int flags, std::uint64_t resolve) {
  struct open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  // EAGAIN: a rename elsewhere raced a RESOLVE_BENEATH lookup; the kernel asks for a retry.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EINTR is retried without limit, while EAGAIN is retried only on attempts 0 to 15, so a
    // lookup that keeps racing ends with an error.
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    return std::unexpected(last_error());
  }
}

constexpr common::traits::ErrorRow<ReadFileErrorKind> kReadFileErrorRows[] = {
    {ReadFileErrorKind::Io, "Io", "{source}"},
    {ReadFileErrorKind::NotRegular, "NotRegular", "it is not a regular file"},
    {ReadFileErrorKind::TooLarge, "TooLarge", "it is larger than {} bytes"},
    {ReadFileErrorKind::Outside, "Outside", "it links outside its directory"},
};
static_assert(common::traits::error_table_ok(kReadFileErrorRows));
// The argument's type alone selects this overload; its value is ignored.
std::span<const common::traits::ErrorRow<ReadFileErrorKind>> error_rows(ReadFileErrorKind) {
  return kReadFileErrorRows;
}

ReadFileError ReadFileError::io(std::error_code code) {
  return ReadFileError(Kind::Io, {}, std::make_shared<const common::traits::OsError>(code), code);
}

ReadFileError ReadFileError::not_regular() {
  return ReadFileError(Kind::NotRegular, {}, nullptr, errno_code(EINVAL));
}

// The cap fills the "{}" of the message; the size is carried beside it and is not among the
// message's arguments.
ReadFileError ReadFileError::too_large(std::uintmax_t cap, std::uintmax_t size) {
  return ReadFileError(Kind::TooLarge, {cap}, nullptr, errno_code(EFBIG), size);
}

ReadFileError ReadFileError::outside() {
  return ReadFileError(Kind::Outside, {}, nullptr, errno_code(EXDEV));
}

std::expected<std::string, ReadFileError> read_regular_file(int dir_fd,
                                                            const std::filesystem::path& relative,
                                                            std::uintmax_t max_size) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so the type check below can
  // refuse it. O_NOCTTY keeps a terminal from becoming the controlling one.
  auto fd = open_at(dir_fd, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, RESOLVE_BENEATH);
  // RESOLVE_BENEATH answers EXDEV for a path (or a link on it) that leads out of the directory.
  if (!fd && fd.error() == std::errc::cross_device_link)
    return std::unexpected(ReadFileError::outside());
  if (!fd) return std::unexpected(ReadFileError::io(fd.error()));
  // Asked of the open descriptor, not the path, so a rename in between cannot swap the file that
  // was checked.
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(ReadFileError::io(last_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFileError::not_regular());
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size > max_size) return std::unexpected(ReadFileError::too_large(max_size, size));
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFileError::io(last_error()));
    }
    if (n == 0) return out;
    // The size from fstat is only a first check, as the file may grow while it is read. With a cap
    // of 10000, reads of 8192 and then 3000 bytes stop here at 11192, the count so far rather than
    // the file's full size.
    if (out.size() + static_cast<std::size_t>(n) > max_size) {
      return std::unexpected(
          ReadFileError::too_large(max_size, out.size() + static_cast<std::size_t>(n)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  append_debug_escaped(out, text, '"');
  out.push_back('"');
  return out;
}

// Only the given quote is escaped: with '"', an apostrophe passes unchanged.
void append_debug_escaped(std::string& out, std::string_view text, char quote) {
  for (const char c : text) {
    if (c == quote || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out.push_back(c);
        }
    }
  }
}

}  // namespace common::posix
