// The install directory of a package, and putting an extracted package in place of an old version.

#include "common/zlm/package.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "common/objects/blob/parser/parse.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/task.hpp"
#include "common/text/utf8.hpp"
#include "common/zlm/extraction.hpp"
#include "common/zlm/package_detail.hpp"
#include "common/zlm/stream.hpp"

namespace common::zlm {

namespace fs = std::filesystem;
using detail::UniqueFd;

std::expected<fs::path, ZlmError> package_target(
    const fs::path& index_dir, std::string_view spec,
    const common::objects::registry::DownloadInfo& info) {
  using common::objects::registry::is_plain_name;
  // The refused value is shown escaped: it comes from the registry.
  const auto refuse = [](std::string_view what, std::string_view value) {
    return std::unexpected(detail::package_error(
        ZlmErrorKind::UnsafePathComponent,
        std::string(what) + " \"" + common::text::escape_control_characters(value) + "\""));
  };
  if (!is_plain_name(spec)) return refuse("spec", spec);
  // The author is one component with its "@": at most 254 bytes of its own.
  if (info.author &&
      (!is_plain_name(*info.author) || info.author->size() >= detail::kMaxComponentBytes))
    return refuse("author", *info.author);
  if (!is_plain_name(info.name)) return refuse("name", info.name);
  if (!is_plain_name(info.version.version)) return refuse("version", info.version.version);
  return index_dir / std::string(spec) / info.author_scope() / info.name / info.version.version;
}

Placement::Placement(int lock_fd, int scratch_fd, fs::path scratch, std::string package,
                     fs::path target, fs::path canonical_target, std::uint64_t files,
                     std::shared_ptr<InstallTurn> turn, common::sync::OwnThreads threads)
    : lock_fd_(lock_fd),
      scratch_fd_(scratch_fd),
      scratch_(std::move(scratch)),
      package_(std::move(package)),
      target_(std::move(target)),
      canonical_target_(std::move(canonical_target)),
      files_(files),
      turn_(std::move(turn)),
      threads_(std::move(threads)) {}

Placement::Placement(Placement&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      scratch_fd_(std::exchange(other.scratch_fd_, -1)),
      scratch_(std::move(other.scratch_)),
      package_(std::move(other.package_)),
      target_(std::move(other.target_)),
      canonical_target_(std::move(other.canonical_target_)),
      files_(other.files_),
      stage_(std::exchange(other.stage_, Stage::Ended)),
      replaced_(other.replaced_),
      new_dev_(other.new_dev_),
      new_ino_(other.new_ino_),
      evidence_(std::move(other.evidence_)),
      turn_(std::move(other.turn_)),
      threads_(std::move(other.threads_)) {}

Placement::~Placement() {
  if (lock_fd_ < 0) return;
  // Dropped before its end (its install killed): the frame that held it may be torn down on a
  // runtime thread, and the end may walk a tree of a hundred thousand entries. It goes to a thread
  // of its own, taking the descriptors, the names and the turn with it.
  std::shared_ptr<Placement> rest;
  try {
    rest = std::make_shared<Placement>(std::move(*this));
  } catch (...) {
    end_blocking();
    return;
  }
  bool started = false;
  try {
    started = rest->threads_.start([rest] { rest->end_blocking(); }).has_value();
  } catch (...) {
    started = false;
  }
  // The pool has ended (or no thread can be had): nothing else would ever end it.
  if (!started) rest->end_blocking();
}

void Placement::end_blocking() {
  if (lock_fd_ >= 0) {
    if (stage_ == Stage::Swapped) (void)swap_back_blocking();
    if (stage_ == Stage::Released) (void)settle_blocking();
  }
  if (lock_fd_ >= 0) {
    // A registration whose outcome nobody saw leaves both versions and the evidence where they
    // are: the registrar's records decide between them, at its next start at the latest. A swap
    // that could not be undone leaves the old version in the extraction directory, where its BLOB
    // record finds it at the next start, and the new one at the target with its evidence. Anything
    // else there goes, removed while it is still locked as this install's, and the evidence after
    // it.
    const bool undecided = stage_ == Stage::Registering;
    if (stage_ != Stage::Swapped && !(undecided && replaced_)) {
      const std::string scratch = scratch_.filename().string();
      (void)detail::remove_at(lock_fd_, scratch.c_str());
    }
    if (!undecided && stage_ != Stage::Swapped && !evidence_.empty())
      (void)::unlinkat(lock_fd_, evidence_.c_str(), 0);
    if (scratch_fd_ >= 0) ::close(std::exchange(scratch_fd_, -1));
    ::close(std::exchange(lock_fd_, -1));
  }
  stage_ = Stage::Ended;
  turn_.reset();
}

namespace {

ZlmError placement_gone(const fs::path& target) {
  return ZlmError::os(std::make_error_code(std::errc::bad_file_descriptor), target.string());
}

// The inode of the regular file `name` below `dir`, never through a link.
std::optional<detail::FileId> file_inode_at(int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return detail::FileId{std::nullopt, static_cast<std::uint64_t>(st.st_ino)};
}

// The directory `name` below `dir`, never through a link.
UniqueFd open_directory_at(int dir, const std::string& name) {
  return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::expected<void, ZlmError> Placement::swap_in_blocking(
    bool with_evidence, const std::optional<std::string>& registry_id) {
  if (lock_fd_ < 0 || stage_ != Stage::Extracted) return std::unexpected(placement_gone(target_));
  const std::string target = target_.filename().string();
  struct stat st{};
  const bool exists = ::fstatat(lock_fd_, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(detail::os_error(target_.string()));
  const std::string scratch = scratch_.filename().string();
  const std::string random = scratch.substr(detail::kScratchPrefix.size());
  if (with_evidence) {
    // Before the version can be at the target, the evidence of what goes there: should this
    // install end before its registration has, the daemon's start-up registers that version with
    // this registry id, and no version the evidence does not name.
    // The new version gets the token that names it across reboots (its BLOB record keeps the
    // same); the flush below takes it to the disk with the evidence. The evidence also names the
    // version it replaces, the one whose BLOB record it is written for: should that record be
    // removed before the install is finished, the evidence never registers the new version.
    const std::string package = scratch + "/" + package_;
    const UniqueFd staged_dir = open_directory_at(lock_fd_, package);
    if (!staged_dir) return std::unexpected(detail::os_error(staged().string()));
    const auto directory = common::posix::keep_identity(staged_dir.get(), false);
    if (!directory) return std::unexpected(ZlmError::os(directory.error(), staged().string()));
    std::optional<common::posix::DirIdentity> replaces;
    if (exists) {
      const UniqueFd old_dir = open_directory_at(lock_fd_, target);
      if (old_dir) replaces = common::posix::identity_of(old_dir.get());
    }
    const std::string name = std::string(detail::kEvidencePrefix) + random;
    const detail::Evidence evidence{
        .version = target,
        .directory = *directory,
        .zelk = file_inode_at(lock_fd_, package + "/ZELK"),
        .registry_id = registry_id,
        .replaces = std::move(replaces),
        .replaces_known = true,
    };
    if (auto written = detail::write_evidence(lock_fd_, name, evidence); !written)
      return std::unexpected(
          ZlmError::os(written.error(), (target_.parent_path() / name).string()));
    evidence_ = name;
  }
  if (exists) {
    // From here on the extraction directory may hold the old version: a clean-up after a crash
    // must not take it for a mere extraction. The flush below takes the new name to the disk
    // before the swap can get there.
    const std::string swapping = std::string(detail::kSwapPrefix) + random;
    if (::renameat2(lock_fd_, scratch.c_str(), lock_fd_, swapping.c_str(), RENAME_NOREPLACE) != 0)
      return std::unexpected(detail::os_error(scratch_.string()));
    scratch_ = scratch_.parent_path() / swapping;
  }
  const std::string package = (scratch_.filename() / package_).string();
  // Every file and directory of the new version, and the evidence, reach the disk before its name
  // does, so a crash right after the swap finds it whole: one flush of the file system, which
  // costs far less than one per file (each a journal commit) for any package of more than a few
  // files.
  if (::syncfs(lock_fd_) != 0)
    return std::unexpected(detail::os_error(target_.parent_path().string()));
  if (::fstatat(lock_fd_, package.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(detail::os_error(staged().string()));
  new_dev_ = st.st_dev;
  new_ino_ = st.st_ino;
  // An old version is exchanged with the new one in one step: the target is never without a
  // whole version, and the old one lands in the extraction directory.
  const unsigned flags = exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(lock_fd_, package.c_str(), lock_fd_, target.c_str(), flags) != 0)
    return std::unexpected(detail::os_error(target_.string()));
  stage_ = Stage::Swapped;
  replaced_ = exists;
  if (::fsync(lock_fd_) != 0) {
    auto failed = detail::os_error(target_.parent_path().string());
    (void)swap_back_blocking();
    return std::unexpected(std::move(failed));
  }
  return {};
}

std::expected<void, ZlmError> Placement::swap_back_blocking() {
  if (lock_fd_ < 0 || stage_ != Stage::Swapped) return std::unexpected(placement_gone(target_));
  const std::string package = (scratch_.filename() / package_).string();
  const std::string target = target_.filename().string();
  const unsigned flags = replaced_ ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(lock_fd_, target.c_str(), lock_fd_, package.c_str(), flags) != 0)
    return std::unexpected(detail::os_error(target_.string()));
  stage_ = Stage::Extracted;
  if (::fsync(lock_fd_) != 0)
    return std::unexpected(detail::os_error(target_.parent_path().string()));
  return {};
}

std::expected<void, ZlmError> Placement::settle_blocking() {
  if (lock_fd_ < 0 || stage_ != Stage::Released) return std::unexpected(placement_gone(target_));
  const std::string target = target_.filename().string();
  struct stat st{};
  const bool in_place = ::fstatat(lock_fd_, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        st.st_dev == new_dev_ && st.st_ino == new_ino_;
  // The old version and the archive's other entries go with the extraction directory when the
  // placement ends; one that cannot be removed then is left to the next clean-up.
  stage_ = Stage::Settled;
  if (in_place) return {};
  // The new version was registered, and then taken from its target (its BLOB removed with its
  // package, or a removal by hand) before this install ended. The registration let go of the old
  // version's BLOB, so put back it would stand there with no record: it goes too, and whatever
  // stands at the target now stays as it is. The registrar did not refuse anything.
  return std::unexpected(ZlmError::of(ZlmErrorKind::RemovedAfterRegistration, {target_.string()}));
}

StreamedExtraction::StreamedExtraction(fs::path target, UnpackLimits limits,
                                       std::uint64_t compressed_size,
                                       std::shared_ptr<InstallTurn> turn,
                                       const boost::asio::any_io_executor& executor)
    : StreamedExtraction(
          // The job holds the pool, never the executor: it may run on past its runtime's end.
          [target = std::move(target), limits, compressed_size, turn = std::move(turn),
           threads = common::sync::OwnThreads(executor)](
              const std::shared_ptr<ArtifactFeed>& feed) mutable {
            return detail::extract_blocking(feed, target, limits, compressed_size, std::move(turn),
                                            threads);
          },
          executor) {}

StreamedExtraction::StreamedExtraction(Extract extract,
                                       const boost::asio::any_io_executor& executor)
    : feed_(std::make_shared<ArtifactFeed>()) {
  // The job owns the feed and its arguments: a killed caller's job ends once the feed is closed.
  // The turn goes with the placement, or is let go of before the answer.
  auto job = [feed = feed_, extract = std::move(extract)]() mutable -> Extracted {
    try {
      return extract(feed);
    } catch (...) {
      // Allocation failure, or no thread for the decoder: `finish` answers the job as having
      // failed. Nothing may read the feed any more, so the download must not wait for room in it.
      feed->abandon();
      throw;
    }
  };
  // A thread of its own, as the job lasts as long as the download: it never takes one of the
  // blocking pool's threads, which the rest of the process needs meanwhile, yet the runtime's end
  // waits for it as for the pool's jobs.
  job_ = common::sync::start_on_own_thread(executor, std::move(job));
  // No thread to be had: the job never answers, and the download's chunks are let go of.
  if (!job_) feed_->abandon();
}

StreamedExtraction::StreamedExtraction(StreamedExtraction&&) noexcept = default;

StreamedExtraction::~StreamedExtraction() {
  if (feed_ && job_) feed_->abandon();
}

boost::asio::awaitable<void> StreamedExtraction::push(std::string chunk) {
  co_await feed_->push(std::move(chunk));
}

boost::asio::awaitable<Extracted> StreamedExtraction::finish(bool complete) {
  feed_->close(complete);
  // Without a job (no thread could be had), or one that threw, nothing is extracted.
  std::optional<Extracted> joined;
  if (job_) {
    auto ended = co_await job_->join();
    job_.reset();
    if (ended) joined.emplace(std::move(*ended));
  }
  if (!joined) {
    co_return Extracted{0, std::unexpected(ExtractFailure{false, detail::background_failed()})};
  }
  // An artifact that did not arrive whole never counts, even if its archive ended before the cut.
  if (!complete && joined->placement) {
    co_await abandon_placement(std::move(*joined->placement));
    joined->placement = std::unexpected(ExtractFailure{
        true, detail::package_error(ZlmErrorKind::CorruptCompressedData, "stream cut short")});
  }
  co_return std::move(*joined);
}

namespace {

using PlacementStep = std::function<std::expected<void, ZlmError>(Placement&)>;

// One step of a placement on the blocking pool; the job owns the placement with its caller.
boost::asio::awaitable<std::expected<void, ZlmError>> placement_step(std::shared_ptr<Placement> p,
                                                                     PlacementStep fn) {
  co_return co_await detail::package_job<void, ZlmError>(
      [p = std::move(p), fn = std::move(fn)]() mutable { return fn(*p); },
      detail::background_failed());
}

}  // namespace

boost::asio::awaitable<std::expected<void, ZlmError>> commit_placement(
    Placement placement, RegisterNew register_new, std::optional<std::string> registry_id) {
  // Every step that touches the disk runs on the blocking pool, the placement's end too (it
  // removes the extraction directory).
  auto held = std::make_shared<Placement>(std::move(placement));
  const auto end = [](Placement& p) -> std::expected<void, ZlmError> {
    p.end_blocking();
    return {};
  };
  const bool registers = static_cast<bool>(register_new);
  if (auto swapped = co_await placement_step(
          held, [registers, registry_id = std::move(registry_id)](
                    Placement& p) { return p.swap_in_blocking(registers, registry_id); });
      !swapped) {
    (void)co_await placement_step(std::move(held), end);
    co_return std::unexpected(std::move(swapped.error()));
  }
  const auto unknown = [](std::string reason) {
    return ZlmError(ZlmErrorKind::OutcomeUnknown, {},
                    std::make_shared<const common::traits::TextError>(std::move(reason)));
  };
  // The new version is at the target now and the old one in the extraction directory. The new one
  // is registered before anything of the old one goes: a failure up to here leaves the old one in
  // place and referred to as it was. The registration and the placement's end decide together: they
  // run on in a task of their own when the caller is cancelled, so the end never swaps the old
  // version back under a registration that has happened. Once the registration has begun, only
  // its answer moves either version: without one (lost, or this task ended before it came) both
  // stay as they are, with the evidence, for the registrar to decide from its records.
  auto rest = common::sync::spawn(
      co_await boost::asio::this_coro::executor,
      [held = std::move(held), register_new = std::move(register_new), end,
       unknown]() mutable -> boost::asio::awaitable<std::expected<void, ZlmError>> {
        Registration registered;
        if (register_new) {
          held->stage_ = Placement::Stage::Registering;
          registered = co_await register_new();
        }
        if (!registered && !registered.error().refused) {
          (void)co_await placement_step(std::move(held), end);
          co_return std::unexpected(unknown(std::move(registered.error().reason)));
        }
        if (!registered) {
          // Refused: the target goes back to what it held, the old version or nothing.
          held->stage_ = Placement::Stage::Swapped;
          const bool replaced = held->replaced_;
          auto back =
              co_await placement_step(held, [](Placement& p) { return p.swap_back_blocking(); });
          (void)co_await placement_step(std::move(held), end);
          if (!back) co_return std::unexpected(std::move(back.error()));
          if (registered.error().removal_under_way) {
            co_return std::unexpected(ZlmError(ZlmErrorKind::RemovalUnderWay, {},
                                               std::make_shared<const common::traits::TextError>(
                                                   std::move(registered.error().reason))));
          }
          if (replaced) {
            co_return std::unexpected(
                detail::package_error(ZlmErrorKind::OldVersionKept, registered.error().reason));
          }
          co_return std::unexpected(ZlmError(ZlmErrorKind::Unregistered, {},
                                             std::make_shared<const common::traits::TextError>(
                                                 std::move(registered.error().reason))));
        }
        // From here on the new version stays, killed or not.
        held->stage_ = Placement::Stage::Released;
        auto settled =
            co_await placement_step(held, [](Placement& p) { return p.settle_blocking(); });
        (void)co_await placement_step(std::move(held), end);
        co_return settled;
      });
  auto done = co_await rest.join();
  // The task ended before it had its answer (the runtime's end): the registration may have
  // happened.
  if (!done) co_return std::unexpected(unknown("the install ended before its registration did"));
  co_return std::move(*done);
}

boost::asio::awaitable<void> abandon_placement(Placement placement) {
  auto job = [held = std::move(placement)]() mutable -> std::expected<void, ZlmError> {
    held.end_blocking();
    return {};
  };
  (void)co_await detail::package_job<void, ZlmError>(std::move(job), detail::background_failed());
}

boost::asio::awaitable<std::expected<void, ZlmError>> judge_package(fs::path dir) {
  namespace parser = common::objects::blob::parser;
  // The reader the daemon registers with, so that what passes here is what it takes; the id is
  // only a name for the BLOB read, which is not kept.
  auto blob = co_await parser::from_path("judged", dir, std::nullopt);
  if (blob) co_return std::expected<void, ZlmError>{};
  const parser::ParserError& e = blob.error();
  if (e.kind() == parser::ParserErrorKind::MissingZelkFile)
    co_return std::unexpected(ZlmError::of(ZlmErrorKind::NoZelkFile));
  if (e.kind() == parser::ParserErrorKind::FileIo) {
    const std::error_code code = e.io_error();
    if (code == parser::make_error_code(parser::ZelkFileErrc::NotRegularFile))
      co_return std::unexpected(ZlmError::of(ZlmErrorKind::ZelkNotRegularFile));
    // Too large, a link out of the package and text that is not UTF-8 are the file's faults;
    // anything else the operating system answered is no judgment of the package.
    if (code.category() != parser::zelk_file_category() && code != std::errc::illegal_byte_sequence)
      co_return std::unexpected(
          ZlmError::os(code, (dir / std::string(parser::kZelkFileName)).string()));
  }
  co_return std::unexpected(
      ZlmError(ZlmErrorKind::ZelkUnparsable, {}, common::traits::share_error(e)));
}

bool refuses_package(const ZlmError& error) {
  switch (error.kind()) {
    case ZlmErrorKind::NoZelkFile:
    case ZlmErrorKind::ZelkNotRegularFile:
    case ZlmErrorKind::ZelkUnparsable:
      return true;
    default:
      return false;
  }
}

}  // namespace common::zlm
