/*
 * Stores, loads and removes the identity file with blocking POSIX calls, and offers each operation
 * as an awaitable that hands the call to the blocking pool. Writing goes through a private
 * temporary file that is synced and then renamed over the target, so readers see a whole file at
 * any moment. Reading refuses links, special files, oversized content and invalid UTF-8 before the
 * JSON parser runs. Failures are logged here with path and cause, while callers receive only an
 * error code.
 */
#include "daemon/core/whoami/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "common/log/logger.hpp"
#include "common/posix/posix.hpp"
#include "common/random/random.hpp"
#include "common/sync/blocking.hpp"
#include "common/text/file.hpp"
#include "common/text/utf8.hpp"
#include "common/traits/error_table.hpp"

namespace zelkd::core::whoami::storage {
namespace {

using common::objects::whoami::WhoAmI;
using Error = WhoAmIStorageError;

constexpr std::string_view kStorageTarget = "zelkd::core::whoami::storage::file";

using common::posix::errno_text;
using common::posix::UniqueFd;

// Makes the rename itself durable.
void sync_directory(const std::filesystem::path& directory) {
  const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: by now the rename or unlink has already taken effect, so a failure to open or
  // sync the directory is not reported.
  if (fd) ::fsync(fd.get());
}

}  // namespace

constexpr common::traits::ErrorRow<WhoAmIStorageError> kWhoAmIStorageErrorRows[] = {
    {WhoAmIStorageError::PathDoesNotExist, "PathDoesNotExist", "The storage path does not exist."},
    {WhoAmIStorageError::Lock, "Lock", "Unable to lock file."},
    {WhoAmIStorageError::Open, "Open", "Unable to open file."},
    {WhoAmIStorageError::Read, "Read", "Unable to read file."},
    {WhoAmIStorageError::Create, "Create", "Unable to create file."},
    {WhoAmIStorageError::Write, "Write", "Unable to write file."},
    {WhoAmIStorageError::Deserialize, "Deserialize", "Failed to deserialize from JSON."},
    {WhoAmIStorageError::Serialize, "Serialize", "Failed to serialize into JSON."},
    {WhoAmIStorageError::Remove, "Remove", "Unable to remove file."},
};
// Checks the table at compile time, so a row set that breaks the table's rules stops the build.
static_assert(common::traits::plain_error_table_ok(kWhoAmIStorageErrorRows));
// The unnamed parameter carries no data; its type selects this overload among those for other
// error enums.
std::span<const common::traits::ErrorRow<WhoAmIStorageError>> error_rows(WhoAmIStorageError) {
  return kWhoAmIStorageErrorRows;
}

std::string_view display(WhoAmIStorageError error) { return common::traits::error_text(error); }

// Only the last component is forced to 0700; parents created on the way keep the mode the umask
// gives them.
std::expected<void, std::string> create_private_directory(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return std::unexpected(common::text::os_error_text(ec));
  struct stat st{};
  // lstat looks at the entry itself. create_directories accepts a link to an existing directory,
  // so the link has to be caught here.
  if (::lstat(directory.c_str(), &st) != 0) return std::unexpected(errno_text(errno));
  // A symlink or a file in the directory's place would send the identity somewhere else.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_text(ENOTDIR));
  // The mask includes the setuid, setgid and sticky bits, so 0755 and 01700 both lead to chmod,
  // while an exact 0700 is left alone.
  if ((st.st_mode & 07777) != 0700 && ::chmod(directory.c_str(), 0700) != 0)
    return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, WhoAmIStorageError> write_identity(const std::filesystem::path& path,
                                                       const WhoAmI& whoami) {
  auto log = common::log::get(kStorageTarget);
  // Serializing comes first, so an identity that cannot be expressed as JSON fails before anything
  // on disk is touched.
  auto text = whoami.to_json();
  if (!text) {
    log->error("Unable to serialize the file at path: {} into JSON. Received error: {}",
               path.string(), text.error().display());
    return std::unexpected(Error::Serialize);
  }
  struct stat existing{};
  // Renaming a file over a directory would fail only at the last step and be reported as Write.
  // Checking early gives Create and leaves no temporary file to clean up.
  if (::lstat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
    log->error("Unable to create file at path: {}. Received error: {}", path.string(),
               errno_text(EISDIR));
    return std::unexpected(Error::Create);
  }
  // A bare name such as "whoami" has an empty parent path, which open would reject, so the current
  // directory stands in.
  const auto directory =
      path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // The temporary file sits beside its target because rename cannot cross file systems. For
  // "whoami" the name is ".whoami.tmp." plus a random suffix, so two writers do not share one
  // file.
  const auto temporary =
      directory / ("." + path.filename().string() + ".tmp." + common::random::random_string(12));
  // O_EXCL refuses a name that already exists, and mode 0600 applies from creation, so the tokens
  // are never in a file that others may open.
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    log->error("Unable to create file at path: {}. Received error: {}", path.string(),
               errno_text(errno));
    return std::unexpected(Error::Create);
  }
  // The error number is passed in because logging and unlink may change errno. From here until the
  // rename succeeds, each failure must go through this function or the temporary file stays
  // behind.
  auto fail_write = [&](int error) {
    log->error("Unable to write file at path: {}. Received error: {}", path.string(),
               errno_text(error));
    ::unlink(temporary.c_str());
    return std::unexpected(Error::Write);
  };
  // The umask may have taken bits away but never adds any; set the mode exactly all the same.
  if (::fchmod(fd.get(), 0600) != 0) return fail_write(errno);
  if (auto r = common::posix::write_all(fd.get(), *text); !r) return fail_write(r.error().value());
  // The content must reach the disk before the rename; otherwise a crash could leave the final
  // name pointing at missing data.
  if (::fsync(fd.get()) != 0) return fail_write(errno);
  // Closed by hand because some file systems report a write error only at close, and it must be
  // known before the old identity is replaced.
  if (auto r = fd.close(); !r) return fail_write(r.error().value());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail_write(errno);
  sync_directory(directory);
  return {};
}

std::expected<WhoAmI, WhoAmIStorageError> read_identity(const std::filesystem::path& path) {
  auto log = common::log::get(kStorageTarget);
  struct stat st{};
  // lstat does not follow links, so a dangling symlink counts as present here and is refused at
  // the open below as Error::Open.
  if (::lstat(path.c_str(), &st) != 0) {
    log->error("Unable to read WhoAmI object. Path: {} does not exist.", path.string());
    return std::unexpected(Error::PathDoesNotExist);
  }
  // O_NOFOLLOW: a symlink in the file's place is refused rather than followed to another file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    log->error("Unable to open file at path: {}. Received error: {}", path.string(),
               errno_text(errno));
    return std::unexpected(Error::Open);
  }
  // Any group or other bit triggers the change: 0644 & 077 is 044, so the file is tightened, while
  // 0600 gives 0. Working on the descriptor ensures that the file changed is the one opened.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    log->warn("Tightening the permissions of the WhoAmI file at {} to 0600.", path.string());
    ::fchmod(fd.get(), 0600);
  }
  // O_NONBLOCK kept the open from hanging on a FIFO with no writer, and this check then refuses
  // it. Directories pass on purpose: the read below fails on them with the system's own error
  // text, also as Error::Read.
  if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    log->error("Unable to read file at path: {}. Received error: not a regular file",
               path.string());
    return std::unexpected(Error::Read);
  }
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      log->error("Unable to read file at path: {}. Received error: {}", path.string(),
                 errno_text(errno));
      return std::unexpected(Error::Read);
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    // Checked after each chunk rather than from the file's size, so a file that grows while being
    // read is caught too. Exactly 65536 bytes pass; memory use stays within 65536 + 4096 bytes of
    // text.
    if (text.size() > kMaxIdentityFile) {
      log->error("Unable to read file at path: {}. Received error: the file exceeds {} bytes",
                 path.string(), kMaxIdentityFile);
      return std::unexpected(Error::Read);
    }
  }
  // Bad encoding counts as a Read error, not Deserialize, so this check has to stay ahead of the
  // parser.
  if (!common::text::is_valid_utf8(text)) {
    log->error(
        "Unable to read file at path: {}. Received error: stream did not contain valid "
        "UTF-8",
        path.string());
    return std::unexpected(Error::Read);
  }
  auto whoami = common::objects::whoami::read_whoami_json(text);
  if (!whoami) {
    log->error("Unable to deserialize the file at path: {} into JSON. Received error: {}",
               path.string(), whoami.error().display());
    return std::unexpected(Error::Deserialize);
  }
  return std::move(*whoami);
}

std::expected<void, WhoAmIStorageError> remove_identity(const std::filesystem::path& path) {
  auto log = common::log::get(kStorageTarget);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    log->error("Unable to remove WhoAmI object. Path: {} does not exist.", path.string());
    return std::unexpected(Error::PathDoesNotExist);
  }
  // unlink removes a symlink itself, not its target, and fails on a directory, which is reported
  // as Remove.
  if (::unlink(path.c_str()) != 0) {
    log->error("Unable to remove file at path: {}. Received error: {}", path.string(),
               errno_text(errno));
    return std::unexpected(Error::Remove);
  }
  sync_directory(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  return {};
}

boost::asio::awaitable<std::expected<void, WhoAmIStorageError>> to_file(std::filesystem::path path,
                                                                        WhoAmI whoami) {
  // The job owns its path and identity, so the blocking call does not depend on the caller's
  // objects. The parameters are by value for the same reason: the coroutine may run after the
  // caller's arguments are gone.
  auto job = [path = std::move(path), whoami = std::move(whoami)] {
    return write_identity(path, whoami);
  };
  co_return co_await common::sync::blocking(job);
}

boost::asio::awaitable<std::expected<WhoAmI, WhoAmIStorageError>> from_file(
    std::filesystem::path path) {
  auto job = [path = std::move(path)] { return read_identity(path); };
  co_return co_await common::sync::blocking(job);
}

boost::asio::awaitable<std::expected<void, WhoAmIStorageError>> remove_file(
    std::filesystem::path path) {
  auto job = [path = std::move(path)] { return remove_identity(path); };
  co_return co_await common::sync::blocking(job);
}

}  // namespace zelkd::core::whoami::storage
