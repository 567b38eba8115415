/*
 * Works out which mount a package's read is counted against, and whether a package is held up now.
 * find_mount takes the walk as far as the caches answer and returns the key, with the walk
 * attached if steps remain for a package thread. Each job holds a Mark while it runs; held_up
 * finds the marks of a package and asks readers_ about their mounts.
 */
#include "daemon/core/blobs/storage/package_reads.hpp"

#include <algorithm>

#include "common/posix/mounts.hpp"

namespace zelkd::core::blobs::storage {

namespace fs = std::filesystem;

namespace {

// With 4 threads this gives 2 side by side and a `most` of 8; with 1 thread, 1 and 2. A count of 0
// is raised first, as 0 - 1 would wrap to the largest size_t.
common::sync::ReaderLimits package_limits(std::size_t threads, std::chrono::milliseconds deadline) {
  threads = std::max<std::size_t>(threads, 1);
  // Fewer side by side than there are threads: one mount never has them all.
  const std::size_t side_by_side =
      std::clamp<std::size_t>(threads - 1, 1, PackageReads::kSideBySide);
  return common::sync::ReaderLimits{.threads = threads,
                                    .per_owner = side_by_side,
                                    .most = 2 * threads,
                                    .deadline = deadline,
                                    .side_by_side = side_by_side,
                                    .judge_silence = true};
}

}  // namespace

PackageReads::PackageReads(std::size_t threads, std::chrono::milliseconds deadline)
    : PackageReads(threads, deadline, std::make_shared<common::posix::MountTable>()) {}

PackageReads::PackageReads(std::size_t threads, std::chrono::milliseconds deadline,
                           std::shared_ptr<common::posix::MountTable> mounts)
    : mounts_(std::move(mounts)), readers_(package_limits(threads, deadline)) {}

PackageReads::PackageReads(std::size_t threads, std::chrono::milliseconds deadline,
                           MountOf mount_of)
    : mount_of_(std::move(mount_of)), readers_(package_limits(threads, deadline)) {}

PackageReads::Found PackageReads::find_mount(const fs::path& package) const {
  std::error_code ec;
  const fs::path path = fs::absolute(package, ec);
  common::sync::ReadKey key{common::text::path_text(package), {}};
  // With mount_of_ given, mounts_ is null, so this must return before the walk; without a walk,
  // the job does not use mounts_ either.
  if (mount_of_) {
    key.waits_on = mount_of_(path);
    return Found{std::move(key), std::nullopt};
  }
  return found_on(std::move(key), mounts_->walk(path));
}

PackageReads::Found PackageReads::found_on(common::sync::ReadKey key, MountWalk walk) const {
  mounts_->step_cached(walk);
  key.waits_on = walk.key();
  if (walk.done()) return Found{std::move(key), std::nullopt};
  return Found{std::move(key), std::move(walk)};
}

bool PackageReads::held_up(const fs::path& package) const {
  std::vector<std::string> mounts;
  {
    // The mounts are copied out so that the lock is free again before readers_ is asked.
    const std::lock_guard lock(under_way_->mu);
    const auto [first, last] = under_way_->mounts.equal_range(common::text::path_text(package));
    for (auto it = first; it != last; ++it) mounts.push_back(it->second);
  }
  return std::ranges::any_of(mounts, [&](const std::string& m) { return readers_.held_up(m); });
}

PackageReads::UnderWay::Mark::Mark(UnderWay& of, const common::sync::ReadKey& key) : of_(of) {
  const std::lock_guard lock(of_.mu);
  at_ = of_.mounts.emplace(key.file, key.waits_on);
}

PackageReads::UnderWay::Mark::~Mark() {
  const std::lock_guard lock(of_.mu);
  // Two reads of one package may leave equal entries; erasing by iterator takes out just this
  // read's own.
  of_.mounts.erase(at_);
}

}  // namespace zelkd::core::blobs::storage
