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

}  // namespace zelkd::core::blobs::storage
