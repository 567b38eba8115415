#include "common/posix/identity.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/posix/posix.hpp"

namespace common::posix {

namespace {

constexpr const char* kAttribute = "trusted.zelk.identity";
constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kTokenDigits = kTokenBytes * 2;

bool is_token(std::string_view text) {
  if (text.size() != kTokenDigits) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The token an attribute value holds; none for anything else.
std::optional<std::string> token_of(const char* value, ssize_t size) {
  if (size <= 0) return std::nullopt;
  std::string_view text(value, static_cast<std::size_t>(size));
  if (!is_token(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> read_token(int fd) {
  char value[kTokenDigits + 1];
  return token_of(value, ::fgetxattr(fd, kAttribute, value, sizeof value));
}

std::optional<std::string> read_token_at(const std::filesystem::path& path) {
  char value[kTokenDigits + 1];
  return token_of(value, ::getxattr(path.c_str(), kAttribute, value, sizeof value));
}

DirIdentity by_device(const struct stat& st) {
  return DirIdentity{.token = {},
                     .dev = static_cast<std::uint64_t>(st.st_dev),
                     .ino = static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<std::string, std::error_code> random_token() {
  unsigned char bytes[kTokenBytes];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace

std::string to_text(const DirIdentity& id) {
  if (!id.by_device()) return id.token;
  return std::to_string(id.dev) + " " + std::to_string(id.ino);
}

std::optional<DirIdentity> identity_from_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (is_token(text)) return DirIdentity{.token = std::string(text)};
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  DirIdentity id;
  auto parse = [](std::string_view part, std::uint64_t& out) {
    const auto* end = part.data() + part.size();
    auto [ptr, ec] = std::from_chars(part.data(), end, out);
    return !part.empty() && ec == std::errc() && ptr == end;
  };
  if (!parse(text.substr(0, space), id.dev) || !parse(text.substr(space + 1), id.ino))
    return std::nullopt;
  return id;
}

std::optional<DirIdentity> identity_of(int fd) {
  if (auto token = read_token(fd)) return DirIdentity{.token = std::move(*token)};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return by_device(st);
}

std::optional<DirIdentity> identity_at(const std::filesystem::path& path) {
  if (auto token = read_token_at(path)) return DirIdentity{.token = std::move(*token)};
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return by_device(st);
}

std::expected<DirIdentity, std::error_code> keep_identity(int fd, bool flush) {
  if (auto token = read_token(fd)) return DirIdentity{.token = std::move(*token)};
  auto token = random_token();
  if (!token) return std::unexpected(token.error());
  if (::fsetxattr(fd, kAttribute, token->data(), token->size(), XATTR_CREATE) != 0) {
    const int error = errno;
    // Set by someone else meanwhile: theirs holds.
    if (error == EEXIST) {
      if (auto theirs = read_token(fd)) return DirIdentity{.token = std::move(*theirs)};
    }
    if (error == EROFS || error == EPERM || error == ENOTSUP || error == EACCES) {
      struct stat st{};
      if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
      return by_device(st);
    }
    return std::unexpected(errno_code(error));
  }
  if (flush && ::fsync(fd) != 0) return std::unexpected(last_error());
  return DirIdentity{.token = std::move(*token)};
}

bool identity_matches(const DirIdentity& kept, int fd) {
  if (!kept.by_device()) return read_token(fd) == kept.token;
  struct stat st{};
  return ::fstat(fd, &st) == 0 && by_device(st) == kept;
}

bool identity_matches_at(const DirIdentity& kept, const std::filesystem::path& path) {
  if (!kept.by_device()) return read_token_at(path) == kept.token;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && by_device(st) == kept;
}

}  // namespace common::posix
