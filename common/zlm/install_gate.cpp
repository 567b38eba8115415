// Turns for installs: the process's queue per package, the packages' lock files and the places
// among the installs in progress.

#include "common/zlm/install_gate.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/hash/blake3_hasher.hpp"
#include "common/sync/mutex.hpp"
#include "common/sync/semaphore.hpp"
#include "common/sync/timer.hpp"
#include "common/zlm/package_detail.hpp"

namespace common::zlm {

namespace fs = std::filesystem;

namespace detail {

struct GateState {
  explicit GateState(InstallGateOptions o)
      : options(o), in_progress(std::max<std::size_t>(1, o.max_in_progress)) {}

  // The installs of one package in this process, which take turns on `turn`.
  struct Package {
    common::sync::Mutex turn;
    std::size_t users = 0;  // under GateState::mu
  };

  InstallGateOptions options;
  common::sync::Semaphore in_progress;
  std::mutex mu;
  // By lock file; an entry lives while an install of its package waits or runs.
  std::map<std::string, std::unique_ptr<Package>> packages;  // under mu
};

constexpr std::string_view kLockDirName = ".zelk-locks";
// Hexadecimal digits of the package's digest that name its lock file.
constexpr std::size_t kLockNameLength = 32;
// Opens in a row when every lock taken was on a file its holder had just removed.
constexpr int kLockFileRaces = 8;

namespace {

// One install's share of its package's entry in the process; the entry goes with the last share.
class GatePackageShare {
 public:
  GatePackageShare(std::shared_ptr<GateState> state, std::string key)
      : state_(std::move(state)), key_(std::move(key)) {
    std::lock_guard lock(state_->mu);
    auto& slot = state_->packages[key_];
    if (!slot) slot = std::make_unique<GateState::Package>();
    ++slot->users;
    package_ = slot.get();
  }
  GatePackageShare(const GatePackageShare&) = delete;
  GatePackageShare& operator=(const GatePackageShare&) = delete;
  ~GatePackageShare() {
    std::lock_guard lock(state_->mu);
    if (--package_->users == 0) state_->packages.erase(key_);
  }

  GateState::Package& package() const { return *package_; }

 private:
  std::shared_ptr<GateState> state_;
  std::string key_;
  GateState::Package* package_ = nullptr;
};

}  // namespace

// A package's lock file, locked: removed while still locked, then closed, when it goes.
class HeldLockFile {
 public:
  HeldLockFile(UniqueFd dir, UniqueFd file, std::string name)
      : dir_(std::move(dir)), file_(std::move(file)), name_(std::move(name)) {}
  HeldLockFile(HeldLockFile&&) noexcept = default;
  HeldLockFile& operator=(HeldLockFile&&) = delete;
  HeldLockFile(const HeldLockFile&) = delete;
  HeldLockFile& operator=(const HeldLockFile&) = delete;
  ~HeldLockFile() {
    if (file_ && dir_) (void)::unlinkat(dir_.get(), name_.c_str(), 0);
  }

 private:
  UniqueFd dir_;
  UniqueFd file_;
  std::string name_;
};

namespace {

// The lock directory, made 0700 or checked: a directory of this user's, not a link, whose mode is
// narrowed to 0700 if it was wider.
std::expected<UniqueFd, ZlmError> open_lock_dir(const fs::path& index_dir) {
  const fs::path path = index_dir / kLockDirName;
  std::error_code ec;
  fs::create_directories(index_dir, ec);
  if (ec) return std::unexpected(ZlmError::os(ec, index_dir.string()));
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(os_error(path.string()));
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(os_error(path.string()));
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(os_error(path.string()));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        ZlmError::os(std::make_error_code(std::errc::permission_denied), path.string()));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0)
    return std::unexpected(os_error(path.string()));
  return dir;
}

// The package's lock, taken without waiting; none while someone else holds it.
std::expected<std::optional<HeldLockFile>, ZlmError> try_lock_file(const fs::path& index_dir,
                                                                   const std::string& name) {
  using Answer = std::expected<std::optional<HeldLockFile>, ZlmError>;
  auto dir = open_lock_dir(index_dir);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string shown = (index_dir / kLockDirName / name).string();
  for (int race = 0; race < kLockFileRaces; ++race) {
    UniqueFd file(
        ::openat(dir->get(), name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return std::unexpected(os_error(shown));
    int locked = 0;
    do {
      locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      if (errno == EWOULDBLOCK) return Answer(std::nullopt);
      return std::unexpected(os_error(shown));
    }
    // A holder removes the file before it lets go: a lock taken on a file no longer at the name
    // locks nothing, and the name is opened again.
    struct stat held{};
    struct stat named{};
    if (::fstat(file.get(), &held) != 0) return std::unexpected(os_error(shown));
    if (::fstatat(dir->get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(os_error(shown));
    }
    if (named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      return Answer(HeldLockFile(std::move(*dir), std::move(file), name));
  }
  // Taken and let go by others again and again: tried once more after the pause.
  return Answer(std::nullopt);
}

}  // namespace
}  // namespace detail

// Given back in the reverse order of taking: the lock file, the place among the installs in
// progress, the package's turn in the process, the share of the package's entry.
class InstallTurn {
 public:
  InstallTurn(std::shared_ptr<detail::GateState> state, std::string key)
      : share(std::move(state), std::move(key)) {}

  detail::GatePackageShare share;
  common::sync::MutexGuard guard;
  common::sync::SemaphorePermit place;
  std::optional<detail::HeldLockFile> file;
};

InstallGate::InstallGate(InstallGateOptions options)
    : state_(std::make_shared<detail::GateState>(options)) {}

InstallGate::~InstallGate() = default;

boost::asio::awaitable<std::expected<std::shared_ptr<InstallTurn>, ZlmError>> InstallGate::enter(
    fs::path index_dir, fs::path target) const {
  using Answer = std::expected<std::shared_ptr<InstallTurn>, ZlmError>;
  const fs::path lock = lock_file(index_dir, target);
  // Whatever was taken goes back with it when the wait is given up.
  auto turn = std::make_shared<InstallTurn>(state_, lock.string());
  turn->guard = co_await turn->share.package().turn.lock();
  // The place first, then the lock file: an install queued for a place holds no descriptor, and
  // the file is only tried, never waited for, while a place is held. Across processes: a lock
  // another one holds gives the place back and is tried again after the pause, on no thread
  // meanwhile. Each try is a short job on the blocking pool that never waits for the lock.
  const std::string name = lock.filename().string();
  for (;;) {
    auto place = co_await state_->in_progress.acquire();
    if (!place) co_return Answer(std::unexpect, detail::background_failed());
    auto taken = co_await detail::package_job<std::optional<detail::HeldLockFile>, ZlmError>(
        [index_dir, name] { return detail::try_lock_file(index_dir, name); },
        detail::background_failed());
    if (!taken) co_return Answer(std::unexpect, std::move(taken.error()));
    if (*taken) {
      turn->place = std::move(*place);
      turn->file.emplace(std::move(**taken));
      break;
    }
    place->release();
    co_await common::sync::sleep(state_->options.lock_retry);
  }
  co_return turn;
}

class PackageLock {
 public:
  explicit PackageLock(detail::HeldLockFile file) : file_(std::move(file)) {}

 private:
  detail::HeldLockFile file_;
};

std::expected<std::shared_ptr<PackageLock>, ZlmError> try_lock_package(const fs::path& index_dir,
                                                                       const fs::path& target) {
  const fs::path lock = InstallGate::lock_file(index_dir, target);
  auto taken = detail::try_lock_file(index_dir, lock.filename().string());
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!*taken) return std::shared_ptr<PackageLock>();
  return std::make_shared<PackageLock>(std::move(**taken));
}

fs::path InstallGate::lock_file(const fs::path& index_dir, const fs::path& target) {
  const fs::path package =
      target.lexically_normal().parent_path().lexically_relative(index_dir.lexically_normal());
  common::hash::Blake3Hasher digest;
  digest.update(package.string());
  return index_dir / detail::kLockDirName /
         digest.finalize_hex().substr(0, detail::kLockNameLength);
}

}  // namespace common::zlm
