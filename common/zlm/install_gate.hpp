#pragma once
// Whose turn it is to install: one install of a package (its spec, author and name, whatever the
// version) at a time, across processes too (the client beside the daemon), and at most a few
// installs in progress in one process. Waiting for a turn costs no thread: the installs of one
// process queue on an async lock per package; the first of them waits for a place among the
// installs in progress, holding no descriptor meanwhile, then tries the package's lock file
// without blocking, and while another process holds it gives its place back and tries again after
// a pause.
//
// The lock files live in the index's own directory index / ".zelk-locks" (0700, this user's own):
// one 0600 file per package that is being installed or waited for, named by a digest of the
// package's directory below the index, and removed by the install that held it. Nobody but the
// installing user (root) can open one, so no other user can hold an install back.
//
//   auto gate = std::make_shared<InstallGate>(InstallGateOptions{.max_in_progress = 4});
//   auto turn = co_await gate->enter(index_dir, target);  // target: index/spec/scope/name/version
//   if (!turn) fail(turn.error());
//   ... install; the turn ends with its last share, which may go on any thread ...

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>

#include "common/zlm/zlm_error.hpp"

namespace common::zlm {

inline constexpr std::chrono::milliseconds kDefaultLockRetry{250};

struct InstallGateOptions {
  // Installs in progress at once in this process (at least one); the others wait in turn.
  std::size_t max_in_progress = 4;
  // How soon a package's lock that another process holds is tried again.
  std::chrono::milliseconds lock_retry = kDefaultLockRetry;
};

// One install's turn: its package's place in the process's queue, the package's lock file and a
// place among the installs in progress, all given back when its last share goes.
class InstallTurn;

namespace detail {
struct GateState;
}

// A package's lock file, held: no install of the package starts, in any process, until it goes.
class PackageLock;

// Blocking: takes the lock file of the package that `target` (index_dir / spec / scope / name /
// version, or the package directory joined with any name) is a version of, without waiting; none
// while someone else holds it. For work that must not act beside a running install of the
// package (the daemon's clean-up at start). The same errors as `InstallGate::enter`.
std::expected<std::shared_ptr<PackageLock>, ZlmError> try_lock_package(
    const std::filesystem::path& index_dir, const std::filesystem::path& target);

class InstallGate {
 public:
  explicit InstallGate(InstallGateOptions options = {});
  ~InstallGate();
  InstallGate(const InstallGate&) = delete;
  InstallGate& operator=(const InstallGate&) = delete;

  // Waits for the turn of the package that `target` (index_dir / spec / scope / name / version)
  // is a version of. An I/O error when the lock directory or the lock file cannot be made or
  // opened, or when the directory is a link or another user's.
  boost::asio::awaitable<std::expected<std::shared_ptr<InstallTurn>, ZlmError>> enter(
      std::filesystem::path index_dir, std::filesystem::path target) const;

  // The lock file of the package that `target` is a version of.
  static std::filesystem::path lock_file(const std::filesystem::path& index_dir,
                                         const std::filesystem::path& target);

 private:
  std::shared_ptr<detail::GateState> state_;
};

}  // namespace common::zlm
