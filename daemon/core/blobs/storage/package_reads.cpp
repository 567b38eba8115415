#include "daemon/core/blobs/storage/package_reads.hpp"

#include "common/posix/mounts.hpp"

namespace zelkd::core::blobs::storage {

namespace fs = std::filesystem;

PackageReads::PackageReads(std::size_t threads, std::chrono::milliseconds deadline)
    : PackageReads(threads, deadline,
                   [mounts = std::make_shared<common::posix::MountTable>()](const fs::path& path) {
                     return mounts->mount_reached(path);
                   }) {}

PackageReads::PackageReads(std::size_t threads, std::chrono::milliseconds deadline,
                           MountOf mount_of)
    : mount_of_(std::move(mount_of)), readers_(threads, deadline) {}

common::sync::ReadKey PackageReads::key_of(const fs::path& package) const {
  std::error_code ec;
  return common::sync::ReadKey{common::text::path_text(package),
                               mount_of_(fs::absolute(package, ec))};
}

bool PackageReads::held_up(const fs::path& package) const {
  const auto now = UnderWay::Clock::now();
  const std::lock_guard lock(under_way_->mu);
  const auto [first, last] = under_way_->since.equal_range(common::text::path_text(package));
  for (auto it = first; it != last; ++it) {
    if (now - it->second >= deadline()) return true;
  }
  return false;
}

PackageReads::UnderWay::Mark::Mark(UnderWay& of, const std::string& file) : of_(of) {
  const std::lock_guard lock(of_.mu);
  at_ = of_.since.emplace(file, Clock::now());
}

PackageReads::UnderWay::Mark::~Mark() {
  const std::lock_guard lock(of_.mu);
  of_.since.erase(at_);
}

}  // namespace zelkd::core::blobs::storage
