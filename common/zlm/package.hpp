#pragma once
// Turning a verified artifact into an installed package, shared by the daemon's installer and the
// client's `install`: the zstd stream is decoded into a second stage object, that tar archive is
// extracted into a fresh unpack directory (nothing outside it, no links, devices or set-id bits),
// and the package directory found there is placed into the package index: staged beside the target
// and renamed into place, so a failure leaves the old version whole. Installs of one target are
// serialised by a lock on the target's parent directory, across processes too.
//
//   auto tar = co_await decompress(std::move(downloaded), roots, limits, on_bytes);
//   auto dir = co_await unpack(std::move(*tar), roots, limits);
//   auto target = package_target(roots.index_dir, spec, info);
//   auto placement = co_await prepare_placement(**dir, *target, on_file);
//   ... // replace whatever still refers to the old version
//   co_await commit_placement(std::move(*placement));

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/objects/registry/download_info.hpp"
#include "common/zlm/blocking_job.hpp"
#include "common/zlm/zlm_object.hpp"

namespace common::zlm {

inline constexpr std::string_view kDefaultUnpackDir = "/var/tmp/zelk/zlm/pkgs";
inline constexpr std::string_view kDefaultIndexDir = "/usr/local/zelk/pkgs";

// Where one install works: the package stage (downloads, decoded archives), the unpack stage
// (directories of extracted archives) and the package index. Tests point all three into a TempDir
// and set `owner` to their own euid.
struct PackageRoots {
  std::filesystem::path stage_dir{kDefaultStageDir};
  std::filesystem::path unpack_dir{kDefaultUnpackDir};
  std::filesystem::path index_dir{kDefaultIndexDir};
  uid_t owner = 0;

  ZlmStage stage() const { return ZlmStage{stage_dir, owner}; }
  ZlmStage unpack_stage() const { return ZlmStage{unpack_dir, owner}; }
};

// How far a decoded archive may grow: at most `max_ratio` times the compressed size and never past
// `ceiling` bytes. Extraction writes at most `ceiling` bytes of file data in all.
struct UnpackLimits {
  std::uint64_t max_ratio = 64;
  std::uint64_t ceiling = std::uint64_t{4} << 30;  // 4 GiB
};

// `progress` functions below are called on the caller's executor while the caller waits, never
// after it is gone.

// Decodes the zstd stream of `source` into a new object of the stage, calling `progress` with the
// bytes decoded so far, and removes `source` on success. On failure the partial output is removed
// and `source` stays for the caller to remove.
boost::asio::awaitable<std::expected<ZlmObject, ZlmError>> decompress(ZlmObject& source,
                                                                      const PackageRoots& roots,
                                                                      UnpackLimits limits,
                                                                      ProgressFn progress = {});

// Extracts the tar archive of `archive` into a new directory of the unpack stage, then removes the
// archive's file. Answers the first directory at the archive's top level (in listing order) or none
// when the archive holds no directory there; the unpack directory is kept either way, and on
// failure it keeps what was extracted.
struct Unpacked {
  std::filesystem::path unpack_dir;
  std::optional<std::filesystem::path> package_dir;
};
boost::asio::awaitable<std::expected<Unpacked, ZlmError>> unpack(ZlmObject& archive,
                                                                 const PackageRoots& roots,
                                                                 UnpackLimits limits);

// The install directory of a package: index / spec / author scope / name / version, each value
// checked to be one safe component (the scope as "@" and a safe author).
std::expected<std::filesystem::path, ZlmError> package_target(
    const std::filesystem::path& index_dir, std::string_view spec,
    const common::objects::registry::DownloadInfo& info);

// A copy of a package directory staged beside its target, with the target's lock held until it is
// committed or dropped. Dropping it without committing removes the staged copy and puts an old
// version that was moved aside back in place.
class Placement {
 public:
  Placement(int lock_fd, std::filesystem::path staged, std::filesystem::path target,
            std::filesystem::path canonical_target);
  Placement(Placement&& other) noexcept;
  Placement& operator=(Placement&&) = delete;
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  ~Placement();

  const std::filesystem::path& target() const { return target_; }
  // The target with every link on the way to it resolved: how BLOB records name it.
  const std::filesystem::path& canonical_target() const { return canonical_target_; }
  const std::filesystem::path& staged() const { return staged_; }

  // Blocking: renames an old version at the target to a hidden name beside it, whole.
  std::expected<void, ZlmError> move_aside_blocking();
  // Blocking: renames the staged copy into place (atomically exchanging it with an old version
  // that was not moved aside), removes the old version and flushes the parent directory.
  std::expected<void, ZlmError> commit_blocking();

 private:
  void release();

  int lock_fd_ = -1;
  std::filesystem::path staged_;
  std::filesystem::path target_;
  std::filesystem::path canonical_target_;
  std::string aside_;  // name of the old version moved aside, in the target's parent
  bool committed_ = false;
};

// Creates the target's parents (0755), takes the target's lock (waiting for another install of the
// same target to end), and copies `source` (directories and regular files only, never following a
// link; modes masked as for extraction; each file flushed) into a new directory beside `target`.
// `progress` hears the count of files copied so far.
boost::asio::awaitable<std::expected<Placement, ZlmError>> prepare_placement(
    std::filesystem::path source, std::filesystem::path target, ProgressFn progress = {});

// Lets go of what refers to the version at a canonical target path (the BLOB records there), or
// says why not.
using ReleaseOld = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    const std::filesystem::path& canonical_target)>;

// Puts the staged copy in place. With `release_old`, an old version at the target is first moved
// aside whole, then `release_old` is called, and only then is the new version renamed in and the
// old one removed: the old version is never deleted before the new one is in place. When
// `release_old` fails (OldVersionKept) or the rename does, the old version is moved back.
boost::asio::awaitable<std::expected<void, ZlmError>> commit_placement(Placement placement,
                                                                       ReleaseOld release_old = {});
// Removes the staged copy and releases the lock, leaving the target as it was.
boost::asio::awaitable<void> abandon_placement(Placement placement);

boost::asio::awaitable<std::expected<void, ZlmError>> remove_tree(std::filesystem::path path);

}  // namespace common::zlm
