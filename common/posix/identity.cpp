#include "common/posix/identity.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/posix/posix.hpp"

namespace common::posix {

namespace {

// Where a token made now is kept: set by whoever may write the directory, so it counts on its inode
// only.
constexpr const char* kInodeAttribute = "user.zelk.identity";
// Where a release before kept it: readable by any process, set only with CAP_SYS_ADMIN.
constexpr const char* kAttribute = "security.zelk.identity";
// Where earlier releases kept it: only a process with CAP_SYS_ADMIN reads it.
constexpr const char* kEarlierAttribute = "trusted.zelk.identity";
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

std::optional<std::string> read_attribute(int fd, const char* name) {
  char value[kTokenDigits + 1];
  return token_of(value, ::fgetxattr(fd, name, value, sizeof value));
}

std::optional<std::string> read_attribute_at(const std::filesystem::path& path, const char* name) {
  char value[kTokenDigits + 1];
  return token_of(value, ::getxattr(path.c_str(), name, value, sizeof value));
}

// The directory's token, wherever this thread can read it.
std::optional<std::string> read_token(int fd) {
  if (auto token = read_attribute(fd, kAttribute)) return token;
  return read_attribute(fd, kEarlierAttribute);
}

std::optional<std::string> read_token_at(const std::filesystem::path& path) {
  if (auto token = read_attribute_at(path, kAttribute)) return token;
  return read_attribute_at(path, kEarlierAttribute);
}

DirIdentity by_device(const struct stat& st) {
  return DirIdentity{.token = {},
                     .dev = static_cast<std::uint64_t>(st.st_dev),
                     .ino = static_cast<std::uint64_t>(st.st_ino)};
}

DirIdentity on_inode(std::string token, const struct stat& st) {
  return DirIdentity{.token = std::move(token), .ino = static_cast<std::uint64_t>(st.st_ino)};
}

// The identity of a directory that shows `token` where an earlier release kept it, else
// `on_inode_token` where a token made now is kept, else none (its status `st`).
DirIdentity identity_shown(std::optional<std::string> token,
                           std::optional<std::string> on_inode_token, const struct stat& st) {
  if (token) return DirIdentity{.token = std::move(*token)};
  if (on_inode_token) return on_inode(std::move(*on_inode_token), st);
  return by_device(st);
}

// Errors of setting an attribute that say the directory cannot keep one here, rather than that
// something failed.
bool cannot_keep(int error) {
  return error == EROFS || error == EPERM || error == ENOTSUP || error == EACCES;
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

// What a directory showing `found` (its token where this thread can see one) is to `kept`.
IdentityProof proof_of_token(const DirIdentity& kept, const std::optional<std::string>& found) {
  if (found) return *found == kept.token ? IdentityProof::Same : IdentityProof::Other;
  return reads_earlier_identities() ? IdentityProof::Other : IdentityProof::Unreadable;
}

class IdentityCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zelk.identity"; }
  std::string message(int) const override {
    return "the package directory's identity is kept where only a process with CAP_SYS_ADMIN "
           "can read it; start zelkd with CAP_SYS_ADMIN once, and it keeps the identity where "
           "it can be read without";
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    return std::generic_category().default_error_condition(value);
  }
};

}  // namespace

std::string to_text(const DirIdentity& id) {
  if (id.on_inode()) return id.token + " " + std::to_string(id.ino);
  if (!id.by_device()) return id.token;
  return std::to_string(id.dev) + " " + std::to_string(id.ino);
}

std::optional<DirIdentity> identity_from_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (is_token(text)) return DirIdentity{.token = std::string(text)};
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto parse = [](std::string_view part, std::uint64_t& out) {
    const auto* end = part.data() + part.size();
    auto [ptr, ec] = std::from_chars(part.data(), end, out);
    return !part.empty() && ec == std::errc() && ptr == end;
  };
  // A token never reads as a device number: 32 digits do not fit in one.
  DirIdentity id;
  if (!parse(text.substr(space + 1), id.ino)) return std::nullopt;
  if (is_token(text.substr(0, space))) {
    if (id.ino == 0) return std::nullopt;
    id.token = std::string(text.substr(0, space));
    return id;
  }
  if (!parse(text.substr(0, space), id.dev)) return std::nullopt;
  return id;
}

std::optional<DirIdentity> identity_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_shown(read_token(fd), read_attribute(fd, kInodeAttribute), st);
}

std::optional<DirIdentity> identity_at(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_shown(read_token_at(path), read_attribute_at(path, kInodeAttribute), st);
}

std::expected<bool, std::error_code> carry_identity_over(int fd, bool flush) {
  if (read_attribute(fd, kAttribute)) return false;
  const auto earlier = read_attribute(fd, kEarlierAttribute);
  if (!earlier) return false;
  if (::fsetxattr(fd, kAttribute, earlier->data(), earlier->size(), XATTR_CREATE) != 0) {
    // Carried over by someone else meanwhile.
    if (errno == EEXIST) return false;
    return std::unexpected(last_error());
  }
  if (flush && ::fsync(fd) != 0) return std::unexpected(last_error());
  return true;
}

std::expected<DirIdentity, std::error_code> keep_identity(int fd, bool flush) {
  if (auto token = read_attribute(fd, kAttribute)) return DirIdentity{.token = std::move(*token)};
  if (auto earlier = read_attribute(fd, kEarlierAttribute)) {
    // Where it cannot be carried over, the earlier place still names it for a process that can
    // read there.
    (void)carry_identity_over(fd, flush);
    if (auto token = read_attribute(fd, kAttribute)) return DirIdentity{.token = std::move(*token)};
    return DirIdentity{.token = std::move(*earlier)};
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (auto kept = read_attribute(fd, kInodeAttribute)) return on_inode(std::move(*kept), st);
  auto token = random_token();
  if (!token) return std::unexpected(token.error());
  if (::fsetxattr(fd, kInodeAttribute, token->data(), token->size(), XATTR_CREATE) != 0) {
    const int error = errno;
    // Set by someone else meanwhile: theirs holds.
    if (error == EEXIST) {
      if (auto theirs = read_attribute(fd, kInodeAttribute))
        return on_inode(std::move(*theirs), st);
    }
    if (cannot_keep(error)) return by_device(st);
    return std::unexpected(errno_code(error));
  }
  if (flush && ::fsync(fd) != 0) return std::unexpected(last_error());
  return on_inode(std::move(*token), st);
}

bool reads_earlier_identities() {
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  constexpr unsigned kCap = CAP_SYS_ADMIN;
  return (data[kCap / 32].effective & (1u << (kCap % 32))) != 0;
}

namespace {

// A token kept on its inode, or the device and inode form: both read by any process that may read
// the directory, so never Unreadable. `token` reads the attribute, only when the inode is the one.
template <typename ReadToken>
IdentityProof proof_by_inode(const DirIdentity& kept, const struct stat& st, ReadToken token) {
  if (kept.by_device()) return by_device(st) == kept ? IdentityProof::Same : IdentityProof::Other;
  return static_cast<std::uint64_t>(st.st_ino) == kept.ino && token() == kept.token
             ? IdentityProof::Same
             : IdentityProof::Other;
}

}  // namespace

IdentityProof prove_identity(const DirIdentity& kept, int fd) {
  if (!kept.by_device() && !kept.on_inode()) return proof_of_token(kept, read_token(fd));
  struct stat st{};
  if (::fstat(fd, &st) != 0) return IdentityProof::Other;
  return proof_by_inode(kept, st, [fd] { return read_attribute(fd, kInodeAttribute); });
}

IdentityProof prove_identity_at(const DirIdentity& kept, const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return IdentityProof::Other;
  if (!kept.by_device() && !kept.on_inode()) return proof_of_token(kept, read_token_at(path));
  return proof_by_inode(kept, st, [&path] { return read_attribute_at(path, kInodeAttribute); });
}

// Only whether it is the same: a token is compared as read, with no look at what a missing one
// could mean (the capability check an Unreadable answer needs), since these run at every use.
bool identity_matches(const DirIdentity& kept, int fd) {
  if (!kept.by_device() && !kept.on_inode()) return read_token(fd) == kept.token;
  return prove_identity(kept, fd) == IdentityProof::Same;
}

bool identity_matches_at(const DirIdentity& kept, const std::filesystem::path& path) {
  if (!kept.by_device() && !kept.on_inode()) return read_token_at(path) == kept.token;
  return prove_identity_at(kept, path) == IdentityProof::Same;
}

IdentityProof prove_identity_at_home(const DirIdentity& kept, const std::filesystem::path& home) {
  if (!kept.on_inode()) return prove_identity_at(kept, home);
  struct stat st{};
  if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return IdentityProof::Other;
  return read_attribute_at(home, kInodeAttribute) == kept.token ? IdentityProof::Same
                                                                : IdentityProof::Other;
}

bool identity_matches_at_home(const DirIdentity& kept, const std::filesystem::path& home) {
  return prove_identity_at_home(kept, home) == IdentityProof::Same;
}

std::error_code unreadable_identity_error() {
  static const IdentityCategory category;
  return {EPERM, category};
}

}  // namespace common::posix
