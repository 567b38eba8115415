#pragma once
// Turning an artifact into an installed package, for the install pipeline of both programs: as the
// artifact arrives it is hashed, its zstd stream decoded and its tar archive extracted in one pass
// (nothing outside the destination, no links, devices or set-id bits) straight into a new hidden
// directory beside the target in the package index; once the digest is found right, the package
// directory found there is flushed to disk with the rest of the file system and renamed into place,
// an old version moved aside whole until then, so a failure leaves the old version as it was.
// Installs of one target are serialised by a lock on the target's parent directory, across
// processes too.
//
//   auto target = package_target(roots.index_dir, spec, info);
//   StreamedExtraction extraction(*target, limits, content_length, executor);
//   for (auto chunk : download) hasher.update(chunk), co_await extraction.push(std::move(chunk));
//   auto extracted = co_await extraction.finish(true);
//   if (hasher.finalize_hex() == expected) co_await commit_placement(*extracted.placement, ...);

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/objects/registry/download_info.hpp"
#include "common/sync/task.hpp"
#include "common/zlm/blocking_job.hpp"
#include "common/zlm/zlm_error.hpp"

namespace common::zlm {

inline constexpr std::string_view kDefaultIndexDir = "/usr/local/zelk/pkgs";

// How far a decoded archive may grow: at most `max_ratio` times the compressed size and never past
// `ceiling` bytes. Extraction writes at most `ceiling` bytes of file data in all.
struct UnpackLimits {
  std::uint64_t max_ratio = 64;
  std::uint64_t ceiling = std::uint64_t{4} << 30;  // 4 GiB
};

// The install directory of a package: index / spec / author scope / name / version, each value
// checked to be plain (registry::is_plain_name: letters, digits and "._+-", never a leading '.' or
// '-'; the scope as "@" and an author of at most 254 bytes). A refusal is UnsafePathComponent, its
// arg naming the value: `version "1.0/x"`, escaped.
std::expected<std::filesystem::path, ZlmError> package_target(
    const std::filesystem::path& index_dir, std::string_view spec,
    const common::objects::registry::DownloadInfo& info);

// Lets go of what refers to the version at a canonical target path (the BLOB records there), or
// says why not.
using ReleaseOld = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    const std::filesystem::path& canonical_target)>;

// An extracted package waiting beside its target, with the target's lock held until it is
// committed or dropped. Dropping it without committing removes the extracted tree and puts an old
// version that was moved aside back in place.
class Placement {
 public:
  // `lock_fd` is the target's parent, locked; `scratch` the directory the archive was extracted
  // into, in that parent; `package` the name of the package directory in it.
  Placement(int lock_fd, std::filesystem::path scratch, std::string package,
            std::filesystem::path target, std::filesystem::path canonical_target,
            std::uint64_t files);
  Placement(Placement&& other) noexcept;
  Placement& operator=(Placement&&) = delete;
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;
  ~Placement();

  const std::filesystem::path& target() const { return target_; }
  // The target with every link on the way to it resolved: how BLOB records name it.
  const std::filesystem::path& canonical_target() const { return canonical_target_; }
  // The package directory, extracted, not yet in place.
  std::filesystem::path staged() const { return scratch_ / package_; }
  // Regular files in the whole archive.
  std::uint64_t files() const { return files_; }

 private:
  // The one caller of the two steps below, which it runs on the blocking pool.
  friend boost::asio::awaitable<std::expected<void, ZlmError>> commit_placement(
      Placement placement, ReleaseOld release_old);

  // Blocking: renames an old version at the target to a hidden name beside it, whole.
  std::expected<void, ZlmError> move_aside_blocking();
  // Blocking: flushes the file system (one syncfs for every file extracted), renames the package
  // directory into place (atomically exchanging it with an old version that was not moved aside),
  // flushes the parent directory and removes the old version and what else the archive held.
  std::expected<void, ZlmError> commit_blocking();
  void release();

  int lock_fd_ = -1;
  std::filesystem::path scratch_;
  std::string package_;
  std::filesystem::path target_;
  std::filesystem::path canonical_target_;
  std::uint64_t files_ = 0;
  std::string aside_;  // name of the old version moved aside, in the target's parent
  bool committed_ = false;
};

// Why an extraction failed: while decoding the zstd stream (corrupt, too large, unreadable) or
// while unpacking the tar archive into files (a refused entry, a full disk, no package directory:
// NoPackageDirectory).
struct ExtractFailure {
  bool decoding = false;
  ZlmError error;
};

// What the extraction of a streamed artifact ends with: the bytes decoded, and the package
// extracted beside its target, or why not.
struct Extracted {
  std::uint64_t decoded = 0;
  std::expected<Placement, ExtractFailure> placement;
};

class ArtifactFeed;

// One artifact streamed into its extraction: the download hands its chunks on as they arrive (and
// hashes them), and one job on the blocking pool decodes the zstd stream (on a thread of its own)
// and extracts the tar archive into a new directory beside the target, in one pass. The job
// creates the target's parents (0755) and takes the target's lock first (waiting for another
// install of the same target to end). The package directory is the first directory at the
// archive's top level, in listing order. The job takes the whole feed whatever fails, so the
// download always runs to its end and its digest judges the whole artifact; nothing extracted
// counts before the caller has compared it. A decoded stream is bounded by `limits` against
// `compressed_size`.
//
// Dropped unfinished (its caller killed), it closes the feed: the job ends soon and removes what it
// extracted.
class StreamedExtraction {
 public:
  StreamedExtraction(std::filesystem::path target, UnpackLimits limits,
                     std::uint64_t compressed_size, boost::asio::any_io_executor executor);
  StreamedExtraction(StreamedExtraction&&) noexcept;
  StreamedExtraction& operator=(StreamedExtraction&&) = delete;
  StreamedExtraction(const StreamedExtraction&) = delete;
  StreamedExtraction& operator=(const StreamedExtraction&) = delete;
  ~StreamedExtraction();

  // Hands on the next chunk, waiting while the extraction is 8 MiB behind.
  boost::asio::awaitable<void> push(std::string chunk);
  // No more chunks (`complete`: the artifact arrived whole); waits for the job's end.
  boost::asio::awaitable<Extracted> finish(bool complete);

 private:
  std::shared_ptr<ArtifactFeed> feed_;
  std::optional<common::sync::JoinHandle<Extracted>> job_;
};

// Puts the extracted package in place. With `release_old`, an old version at the target is first
// moved aside whole, then `release_old` is called, and only then is the new version renamed in and
// the old one removed: the old version is never deleted before the new one is in place. When
// `release_old` fails (OldVersionKept) or the rename does, the old version is moved back.
boost::asio::awaitable<std::expected<void, ZlmError>> commit_placement(Placement placement,
                                                                       ReleaseOld release_old = {});
// Removes the extracted tree and releases the lock, leaving the target as it was.
boost::asio::awaitable<void> abandon_placement(Placement placement);

// Removes `path` and everything below it, never following a link; a missing path succeeds.
boost::asio::awaitable<std::expected<void, ZlmError>> remove_tree(std::filesystem::path path);

}  // namespace common::zlm
