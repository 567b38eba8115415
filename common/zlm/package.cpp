// The install directory of a package, and putting an extracted package in place of an old version.

#include "common/zlm/package.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "common/random/random.hpp"
#include "common/text/utf8.hpp"
#include "common/zlm/extraction.hpp"
#include "common/zlm/package_detail.hpp"
#include "common/zlm/stream.hpp"

namespace common::zlm {

namespace fs = std::filesystem;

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

Placement::Placement(int lock_fd, fs::path scratch, std::string package, fs::path target,
                     fs::path canonical_target, std::uint64_t files)
    : lock_fd_(lock_fd),
      scratch_(std::move(scratch)),
      package_(std::move(package)),
      target_(std::move(target)),
      canonical_target_(std::move(canonical_target)),
      files_(files) {}

Placement::Placement(Placement&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      scratch_(std::move(other.scratch_)),
      package_(std::move(other.package_)),
      target_(std::move(other.target_)),
      canonical_target_(std::move(other.canonical_target_)),
      files_(other.files_),
      aside_(std::exchange(other.aside_, {})),
      committed_(std::exchange(other.committed_, true)) {}

Placement::~Placement() { release(); }

void Placement::release() {
  if (lock_fd_ < 0) return;
  const std::string scratch = scratch_.filename().string();
  // The extracted tree goes (with an old version exchanged into it by a commit); an old version
  // moved aside and not replaced comes back whole.
  (void)detail::remove_at(lock_fd_, scratch.c_str());
  if (!committed_ && !aside_.empty()) {
    (void)::renameat2(lock_fd_, aside_.c_str(), lock_fd_, target_.filename().c_str(),
                      RENAME_NOREPLACE);
  }
  ::close(std::exchange(lock_fd_, -1));
}

std::expected<void, ZlmError> Placement::move_aside_blocking() {
  if (lock_fd_ < 0 || committed_ || !aside_.empty()) {
    return std::unexpected(
        ZlmError::os(std::make_error_code(std::errc::bad_file_descriptor), target_.string()));
  }
  const std::string target = target_.filename().string();
  struct stat st{};
  if (::fstatat(lock_fd_, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(detail::os_error(target_.string()));
  }
  for (int attempt = 0;; ++attempt) {
    std::string name = ".zelk-old-" + common::random::random_string(detail::kRandomNameLength);
    if (::renameat2(lock_fd_, target.c_str(), lock_fd_, name.c_str(), RENAME_NOREPLACE) == 0) {
      aside_ = std::move(name);
      return {};
    }
    if (errno != EEXIST || attempt > 8) return std::unexpected(detail::os_error(target_.string()));
  }
}

std::expected<void, ZlmError> Placement::commit_blocking() {
  if (lock_fd_ < 0 || committed_) {
    return std::unexpected(
        ZlmError::os(std::make_error_code(std::errc::bad_file_descriptor), target_.string()));
  }
  // Every extracted file reaches the disk before its name does: one flush of the file system
  // instead of one per file.
  if (::syncfs(lock_fd_) != 0)
    return std::unexpected(detail::os_error(target_.parent_path().string()));
  const std::string staged = (scratch_.filename() / package_).string();
  const std::string target = target_.filename().string();
  // A version still at the target (not moved aside) is swapped out whole, never mixed in: it lands
  // in the scratch directory and goes with it.
  struct stat st{};
  const bool exists = ::fstatat(lock_fd_, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && !aside_.empty()) {
    return std::unexpected(
        ZlmError::os(std::make_error_code(std::errc::file_exists), target_.string()));
  }
  const unsigned flags = exists ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(lock_fd_, staged.c_str(), lock_fd_, target.c_str(), flags) != 0)
    return std::unexpected(detail::os_error(target_.string()));
  committed_ = true;
  if (::fsync(lock_fd_) != 0)
    return std::unexpected(detail::os_error(target_.parent_path().string()));
  // The old version is gone for good only now that the new one is in place.
  if (!aside_.empty()) {
    if (auto r = detail::remove_at(lock_fd_, aside_.c_str()); !r)
      return std::unexpected(ZlmError::os(r.error(), (target_.parent_path() / aside_).string()));
  }
  release();
  return {};
}

StreamedExtraction::StreamedExtraction(fs::path target, UnpackLimits limits,
                                       std::uint64_t compressed_size,
                                       boost::asio::any_io_executor executor)
    : feed_(std::make_shared<ArtifactFeed>()) {
  // The job owns the feed and its arguments: a killed caller's job ends once the feed is closed.
  auto job = [feed = feed_, target = std::move(target), limits, compressed_size]() {
    return detail::extract_blocking(feed, target, limits, compressed_size);
  };
  // An exception inside the job (allocation failure) ends the task: `finish` answers it as the
  // job having failed.
  job_.emplace(common::sync::spawn(executor, common::sync::blocking(std::move(job))));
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
  auto joined = co_await job_->join();
  job_.reset();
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

boost::asio::awaitable<std::expected<void, ZlmError>> commit_placement(Placement placement,
                                                                       ReleaseOld release_old) {
  // The placement ends on the blocking pool: the extracted tree is removed there and an old
  // version moved back.
  auto held = std::make_shared<Placement>(std::move(placement));
  const auto end_on_pool = [](std::shared_ptr<Placement> last) -> boost::asio::awaitable<void> {
    (void)co_await detail::package_job<void, ZlmError>(
        [last = std::move(last)]() mutable -> std::expected<void, ZlmError> {
          last.reset();
          return {};
        },
        detail::background_failed());
  };
  if (release_old) {
    auto aside = co_await detail::package_job<void, ZlmError>(
        [held] { return held->move_aside_blocking(); }, detail::background_failed());
    if (!aside) {
      co_await end_on_pool(std::move(held));
      co_return std::unexpected(std::move(aside.error()));
    }
    auto released = co_await release_old(held->canonical_target());
    if (!released) {
      co_await end_on_pool(std::move(held));
      co_return std::unexpected(
          detail::package_error(ZlmErrorKind::OldVersionKept, released.error()));
    }
  }
  auto job = [held = std::move(held)]() mutable {
    auto local = std::move(held);
    return local->commit_blocking();
  };
  co_return co_await detail::package_job<void, ZlmError>(std::move(job),
                                                         detail::background_failed());
}

boost::asio::awaitable<void> abandon_placement(Placement placement) {
  auto job = [held = std::move(placement)]() mutable -> std::expected<void, ZlmError> {
    Placement local = std::move(held);
    return {};
  };
  (void)co_await detail::package_job<void, ZlmError>(std::move(job), detail::background_failed());
}

}  // namespace common::zlm
