#pragma once
// Turning an artifact into an installed package, for the install pipeline of both programs: as the
// artifact arrives it is hashed, its zstd stream decoded and its tar archive extracted in one pass
// (nothing outside the destination, no links, devices or set-id bits) straight into a new hidden
// directory beside the target in the package index; once the digest is found right, the package
// directory found there is flushed to disk with the rest of the file system and swapped with the
// old version in one step, so the target always holds one whole version, even across a crash.
// Installs of one package take turns (install_gate.hpp): an extraction and its placement keep the
// package's turn until the placement is committed or gone. An extraction directory is locked by its
// install for as long as it exists, so that a clean-up in another process (`clear_leftovers`) takes
// only what no running install owns.
//
//   auto target = package_target(roots.index_dir, spec, info);
//   auto turn = co_await gate->enter(roots.index_dir, *target);
//   StreamedExtraction extraction(*target, limits, content_length, *turn);
//   for (auto chunk : download) hasher.update(chunk), co_await extraction.push(std::move(chunk));
//   auto extracted = co_await extraction.finish(true);
//   if (hasher.finalize_hex() == expected) co_await commit_placement(*extracted.placement, ...);

#include <sys/types.h>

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
#include <vector>

#include "common/objects/registry/download_info.hpp"
#include "common/posix/identity.hpp"
#include "common/sync/blocking.hpp"
#include "common/zlm/blocking_job.hpp"
#include "common/zlm/install_gate.hpp"
#include "common/zlm/zlm_error.hpp"

namespace common::zlm {

inline constexpr std::string_view kDefaultIndexDir = "/usr/local/zelk/pkgs";

// How far a decoded archive may grow: at most `max_ratio` times the compressed size and never past
// `ceiling` bytes. Extraction writes at most `ceiling` bytes of file data in all, at most
// `max_entries` entries (each costs an inode and a walk's visit however small it is), and nothing
// nested deeper than `max_depth` directories.
struct UnpackLimits {
  std::uint64_t max_ratio = 64;
  std::uint64_t ceiling = std::uint64_t{4} << 30;  // 4 GiB
  std::uint64_t max_entries = 100'000;
  // Far past any real package's layout; the tree's full paths stay within what path-based tools
  // (and the programs a package runs) can open, about 32 KiB at the longest names.
  std::uint32_t max_depth = 128;
};

// The install directory of a package: index / spec / author scope / name / version, each value
// checked to be plain (registry::is_plain_name: letters, digits and "._+-", never a leading '.' or
// '-'; the scope as "@" and an author of at most 254 bytes). A refusal is UnsafePathComponent, its
// arg naming the value: `version "1.0/x"`, escaped.
std::expected<std::filesystem::path, ZlmError> package_target(
    const std::filesystem::path& index_dir, std::string_view spec,
    const common::objects::registry::DownloadInfo& info);

// Why a version a commit put at its target is not registered: the registrar refused the package
// (`refused`), or its outcome was not seen (an answer that never came: a dropped connection, a
// time-out, the registrar stopping, a task that ended before it saw the answer; or a failure of
// the registrar's own, such as its store's I/O): then the registration may have happened, and
// only the registrar's records can tell.
struct NotRegistered {
  bool refused = true;
  // Refused because the BLOB it was to replace is being removed: the version goes back to that
  // removal, and the install tells so rather than that the installed version is kept.
  bool removal_under_way = false;
  std::string reason;
};
using Registration = std::expected<void, NotRegistered>;

// Registers the version a commit has just put at the target, in place of whatever referred to the
// version it replaced there (its BLOB), or says why not. It runs to its end even when the commit's
// caller is cancelled meanwhile (the placement waits for its outcome), so it must own or outlive
// whatever it uses.
using RegisterNew = std::move_only_function<boost::asio::awaitable<Registration>()>;

// An extracted package waiting beside its target, with the package's turn held until it is
// committed or dropped. Dropped (its install killed), it leaves the target as the commit had left
// it for good: before the swap, or after the swap but before the new version's registration began,
// the old version stays or goes back, and the extraction directory goes with the new one; once the
// new version was registered, it stays and the old one goes. Dropped while the registration's
// outcome is not seen, it leaves everything as it is (the new version at the target, the old one
// in the extraction directory, the install's evidence beside them) for the registrar's records to
// decide. That work is never done on the thread that drops it: it goes to a thread of its own that
// the placement's blocking pool counts (done in place once that pool has ended, as it may have
// when a job left running past its runtime's end drops it), and the turn is let go of after it.
class Placement {
 public:
  // `lock_fd` is the target's parent directory (owned); `scratch` the directory the archive was
  // extracted into, in that parent, and `scratch_fd` that directory, locked as this install's;
  // `package` the name of the package directory in it; `turn` the package's turn, let go of only
  // once everything above is done; `threads` the blocking pool that ends a dropped placement, held
  // apart from its runtime.
  Placement(int lock_fd, int scratch_fd, std::filesystem::path scratch, std::string package,
            std::filesystem::path target, std::filesystem::path canonical_target,
            std::uint64_t files, std::shared_ptr<InstallTurn> turn,
            common::sync::OwnThreads threads);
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
  // The callers of the steps below, which they run on the blocking pool.
  friend boost::asio::awaitable<std::expected<void, ZlmError>> commit_placement(
      Placement placement, RegisterNew register_new, std::optional<std::string> registry_id);
  friend boost::asio::awaitable<void> abandon_placement(Placement placement);

  enum class Stage : std::uint8_t {
    Extracted,    // the extraction directory holds the new version, the target is as it was
    Swapped,      // the target holds the new version, the extraction directory the old one, if any
    Registering,  // as Swapped, and the new version's registration has begun: its outcome decides
    Released,     // as Swapped, and the new version is registered in place of the old one
    Settled,      // the new version is registered; the old one goes with the extraction
    Ended,
  };

  // Blocking: with `with_evidence`, writes the install's evidence (the registry id, the identities
  // of the package directory and its ZELK file) beside the target; then flushes the file system
  // (the evidence, the package's files and directories with it) and swaps the package with the
  // version at the target in one rename (or renames it in when there is none) and flushes the
  // parent. Before an old version is swapped out, the extraction directory takes the name that
  // tells a clean-up it may hold that version. A failure before the swap leaves the target as it
  // was.
  std::expected<void, ZlmError> swap_in_blocking(bool with_evidence,
                                                 const std::optional<std::string>& registry_id);
  // Blocking: undoes the swap, the old version back at the target.
  std::expected<void, ZlmError> swap_back_blocking();
  // Blocking, once the new version is registered: the old version goes with the extraction
  // directory at the end. Checks that the target still holds the new version; when it lost it
  // meanwhile (a removal of its BLOB), RemovedAfterRegistration: the old version is not put back,
  // as no record names it any more.
  std::expected<void, ZlmError> settle_blocking();
  // Blocking: whatever the stage, leaves the target as described above the class, removes the
  // extraction directory unless it holds a version whose fate the registrar decides, and lets go
  // of the descriptors and then of the turn.
  void end_blocking();

  int lock_fd_ = -1;
  int scratch_fd_ = -1;
  std::filesystem::path scratch_;
  std::string package_;
  std::filesystem::path target_;
  std::filesystem::path canonical_target_;
  std::uint64_t files_ = 0;
  Stage stage_ = Stage::Extracted;
  bool replaced_ = false;  // the swap put an old version where the package was
  dev_t new_dev_ = 0;      // the package directory's identity, to know it at the target
  ino_t new_ino_ = 0;
  std::string evidence_;               // the evidence file's name beside the target, once written
  std::shared_ptr<InstallTurn> turn_;  // goes at the end of end_blocking()
  common::sync::OwnThreads threads_;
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
// hashes them), and one job decodes the zstd stream and extracts the tar archive into a new
// directory beside the target, in one pass, on two threads of its own: it lasts as long as the
// download, so it never takes one of the blocking pool's threads from the rest of the process
// (the installs in progress, and so these threads, are bounded by the gate), though the pool
// counts it, so the runtime's end waits for it as for the pool's jobs. The job creates the
// target's parents (0755); the package's turn (taken by the caller) stays with the job and then
// with the placement. The package directory is the first directory at the archive's top level, in
// listing order. The job takes the whole feed whatever fails, so the download always runs to its
// end and its digest judges the whole artifact; nothing extracted counts before the caller has
// compared it. A decoded stream is bounded by `limits` against `compressed_size`.
//
// Dropped unfinished (its caller killed), it closes the feed: the job ends soon and removes what it
// extracted. A job that fails before it reads anything lets go of the feed as well, so the download
// never waits for room that nobody makes.
class StreamedExtraction {
 public:
  // The job runs on a thread of its own that the blocking pool of `executor`'s runtime counts.
  StreamedExtraction(std::filesystem::path target, UnpackLimits limits,
                     std::uint64_t compressed_size, std::shared_ptr<InstallTurn> turn,
                     const boost::asio::any_io_executor& executor);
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
  friend struct StreamedExtractionTestPeer;

  // What the job makes of the whole feed.
  using Extract = std::move_only_function<Extracted(const std::shared_ptr<ArtifactFeed>&)>;
  StreamedExtraction(Extract extract, const boost::asio::any_io_executor& executor);

  std::shared_ptr<ArtifactFeed> feed_;
  std::optional<common::sync::OwnThreadJob<Extracted>> job_;
};

// Puts the extracted package in place: its evidence and its files reach the disk, then it is
// swapped with the old version in one rename, so the target is never without a whole version; then
// `register_new` registers it in place of the old version's BLOB (with `registry_id`), and only
// then is the old version removed. A failure before the swap leaves the old version as it was.
// When the registration is refused and an old version was replaced, the swap is undone
// (OldVersionKept, with the registration's reason): the old version stays with its BLOB. A first
// install whose registration is refused goes again (Unregistered). A registration whose answer
// never came leaves the swap as it is for the registrar to decide from its records
// (OutcomeUnknown): never the old version back under a registration that may have happened. A
// version registered and then removed from its target before the commit ends (a removal of its
// BLOB) is RemovedAfterRegistration: the old version, whose BLOB the registration let go of, goes
// too. The registration and what follows from its outcome run to their end even when the caller
// is cancelled meanwhile; killed before it, the commit leaves the target as a dropped placement
// does.
boost::asio::awaitable<std::expected<void, ZlmError>> commit_placement(
    Placement placement, RegisterNew register_new = {},
    std::optional<std::string> registry_id = std::nullopt);
// Removes the extracted tree and releases the lock, leaving the target as it was.
boost::asio::awaitable<void> abandon_placement(Placement placement);

// Judges an extracted package directory before it is placed, as the daemon's registration reads
// it: refused (NoZelkFile, ZelkNotRegularFile, ZelkUnparsable with the reader's error) unless its
// ZELK file is a regular file that parses and names an object the package holds. A failure to read
// it that says nothing of the package (the operating system's) is an I/O error.
boost::asio::awaitable<std::expected<void, ZlmError>> judge_package(std::filesystem::path dir);
// Whether `error` is one of judge_package's refusals.
bool refuses_package(const ZlmError& error);

// Removes `path` and everything below it, never following a link, at any depth; a missing path
// succeeds.
boost::asio::awaitable<std::expected<void, ZlmError>> remove_tree(std::filesystem::path path);

// What `clear_leftovers` did with one directory that an install left beside its target: an
// extraction (".zelk-new-*"), an extraction that was being swapped with an old version
// (".zelk-swap-*", which may hold that version), a version in it put back, or a version that an
// earlier release of this code moved aside while it replaced it (".zelk-old-*").
struct Leftover {
  enum class Outcome : std::uint8_t { PutBack, Removed, Failed };
  std::filesystem::path path;
  Outcome outcome = Outcome::Removed;
  // PutBack: the version directory it went back to.
  std::filesystem::path target;
  // Failed: why it is still there.
  std::optional<ZlmError> error;
};

// Where a version moved aside may belong, by the identity of its directory (open as `fd`; the
// token a rename keeps, common/posix/identity.hpp): the canonical paths of every version directory
// that a record made for that identity links to and that does not hold it now, none when nothing
// says. A copy of a version (`cp -a` keeps the identity) may be recorded too: the version is put
// back only to a path in the package directory it was left in.
using OldVersionHome = std::function<std::vector<std::filesystem::path>(int fd)>;
// Whether a BLOB record of the caller's own links to a version in the package directory (index /
// spec / scope / name) of that identity.
using PackageDirNamed = std::function<bool(std::uint64_t dev, std::uint64_t ino)>;

// Clears what installs that ended without finishing (killed, crashed) left in each package
// directory of the index (index / spec / scope / name), holding the package's lock file meanwhile
// (a package whose lock a running install holds is left to it; one whose lock cannot be taken is
// one Failed entry): every extraction is removed; a version
// moved aside goes back to the path `home` answers for it when that path is in the same directory
// and empty, and is removed otherwise; a directory in an extraction that was being swapped goes
// back to the path `home` answers for it when that path is in the same directory, taking the place
// of whatever is there (the new version, which then goes with the extraction). Without `home`
// neither kind is touched (only the BLOB records could say whether one is a version that still
// belongs at its target), nor with `named` in a package directory that no record of the caller's
// names (another daemon's, sharing the index). A directory that a running install holds is never
// touched. The evidence of installs is left for `interrupted_installs`. One entry per directory
// acted on, in the order met.
boost::asio::awaitable<std::expected<std::vector<Leftover>, ZlmError>> clear_leftovers(
    std::filesystem::path index_dir, OldVersionHome home = {}, PackageDirNamed named = {});
// The same, blocking: for a caller that runs it where it reads packages, with a deadline.
std::expected<std::vector<Leftover>, ZlmError> clear_leftovers_blocking(
    const std::filesystem::path& index_dir, const OldVersionHome& home,
    const PackageDirNamed& named);

// The same walk one directory at a time, for a caller that reads each directory where the mount it
// lies on is read, with a deadline: an index whose parts lie on several mounts (a scope that is a
// network mount) is walked, and cleared, without one that stops answering holding up the others.
// A directory of the index is at its level: the index itself (0), a spec (1), a scope (2), a
// package directory (kPackageDirLevel). Each is reached below the index with no link on the way
// (the index itself may be a link).
inline constexpr int kPackageDirLevel = 3;
// The directories directly in `dir`, a directory of the index `index_dir` above the package
// directories, by name (at the index's own level, none whose name begins with "."); none when it
// is not there. Blocking.
std::expected<std::vector<std::string>, ZlmError> index_subdirectories(
    const std::filesystem::path& index_dir, const std::filesystem::path& dir);
// What `clear_leftovers` does, in the one package directory `package_dir` of the index. Blocking.
std::expected<std::vector<Leftover>, ZlmError> clear_package_leftovers(
    const std::filesystem::path& index_dir, const std::filesystem::path& package_dir,
    const OldVersionHome& home, const PackageDirNamed& named);

// Whether the package directory (index / spec / scope / name) holds anything an install leaves
// beside its target (an extraction, one being swapped, a version moved aside), whether or not a
// running install holds it. Blocking.
bool holds_install_leftovers(const std::filesystem::path& package_dir);

// An install that ended (killed, crashed, or its registration's answer lost) after its version
// went into place and before its end, as its evidence tells: the version directory and the
// registry id it was to be registered with. The package's lock file is held until the last share
// goes.
struct InterruptedInstall {
  std::filesystem::path path;  // canonical
  std::optional<std::string> registry_id;
  // The identity of the version the install swapped out of the target (the one its BLOB record
  // was made for), none when the target was empty; `replaces_known` false for evidence of an
  // earlier release, which does not say.
  std::optional<common::posix::DirIdentity> replaces;
  bool replaces_known = false;
  std::filesystem::path evidence;
  std::shared_ptr<PackageLock> lock;
};
// The interrupted installs of the index: each evidence file whose version is still at its target,
// whole (the same directory and the same ZELK file, by identity). Evidence that names nothing
// there any more (the install swapped back, never got that far, or its version lost its ZELK file
// to a removal) is removed. A package whose lock a running install holds is left out (that install
// decides its own version).
boost::asio::awaitable<std::expected<std::vector<InterruptedInstall>, ZlmError>>
interrupted_installs(std::filesystem::path index_dir);
// What `interrupted_installs` finds in the one package directory `package_dir` of the index.
// Blocking.
std::expected<std::vector<InterruptedInstall>, ZlmError> package_interrupted_installs(
    const std::filesystem::path& index_dir, const std::filesystem::path& package_dir);
// Ends an interrupted install: with `remove_version` its version goes first (its registration
// refused), then its evidence.
boost::asio::awaitable<std::expected<void, ZlmError>> end_interrupted_install(
    InterruptedInstall install, bool remove_version);
// The same, blocking: for a caller that runs it where it reads packages, with a deadline.
std::expected<void, ZlmError> end_interrupted_install_blocking(const InterruptedInstall& install,
                                                               bool remove_version);

// Clears what installs of the version `version` (index / spec / scope / name / version, in
// `index_dir`) left beside it, for a caller whose BLOB record of that version is gone (removed):
// each install's evidence that names the version goes, after the stage of its swap (which may
// hold the version the install replaced, whose record went before). The package's lock is held
// meanwhile; a package a running install holds, or a version outside the index, is left as it is.
// One entry per file or directory acted on.
boost::asio::awaitable<std::expected<std::vector<Leftover>, ZlmError>> clear_install_traces(
    std::filesystem::path index_dir, std::filesystem::path version);
// The same, blocking: for a caller that runs it where it reads packages, with a deadline.
std::expected<std::vector<Leftover>, ZlmError> clear_install_traces_blocking(
    const std::filesystem::path& index_dir, const std::filesystem::path& version);

// The sentence a front-end logs or prints for one leftover, its paths escaped.
std::string describe_leftover(const Leftover& leftover);

// A version directory that what installs left in the index names by its identity: the version each
// install's evidence says it put at its target. Read as it stands: no lock taken, nothing changed.
// Blocking.
struct NamedVersion {
  common::posix::DirIdentity identity;
  std::filesystem::path path;
};
std::vector<NamedVersion> versions_named_by_evidence(const std::filesystem::path& index_dir);
// The same in the one package directory `package_dir` of the index. Blocking.
std::vector<NamedVersion> package_versions_named_by_evidence(
    const std::filesystem::path& index_dir, const std::filesystem::path& package_dir);
// The directories beside the version directory `version` where an install may have left a version
// it took out of a target: each directory in an extraction that was being swapped, and each version
// an earlier release moved aside. A clean-up puts one back where a BLOB record's identity names it.
// Blocking.
std::vector<std::filesystem::path> versions_set_aside(const std::filesystem::path& version);

}  // namespace common::zlm
