#include "daemon/core/service/package_identities.hpp"

#include <fcntl.h>

#include <algorithm>

#include "common/posix/identity.hpp"
#include "common/posix/posix.hpp"
#include "common/zlm/package.hpp"
#include "daemon/core/blobs/storage/record.hpp"

namespace zelkd::core::service {

namespace fs = std::filesystem;
using common::posix::IdentityProof;

namespace {

// A token named somewhere, the path it is named at, and whether the versions an install set aside
// beside that path may be the one it names.
struct Named {
  common::posix::DirIdentity identity;
  fs::path path;
  bool set_aside = false;
};

}  // namespace

PackageIdentities check_package_identities(const std::vector<blobs::storage::StoredRecord>& records,
                                           const fs::path& index_dir) {
  std::vector<Named> named;
  for (auto& home : blobs::storage::stored_package_homes(records))
    named.push_back({std::move(home.identity), std::move(home.path), true});
  for (auto& removal : blobs::storage::stored_removal_packages(records))
    named.push_back({std::move(removal.identity), std::move(removal.path), false});
  for (auto& version : common::zlm::versions_named_by_evidence(index_dir))
    named.push_back({std::move(version.identity), std::move(version.path), false});

  PackageIdentities out;
  const bool carries = common::posix::reads_earlier_identities();
  for (const auto& n : named) {
    // The earlier form names no token: device and inode are read by any process.
    if (n.identity.by_device()) continue;
    std::vector<fs::path> candidates{n.path};
    if (n.set_aside)
      std::ranges::move(common::zlm::versions_set_aside(n.path), std::back_inserter(candidates));
    bool same = false;
    bool unreadable = false;
    for (const auto& candidate : candidates) {
      const common::posix::UniqueFd dir(
          ::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!dir) continue;
      if (carries) {
        auto carried = common::posix::carry_identity_over(dir.get());
        if (carried && *carried) ++out.carried_over;
        if (!carried && !out.not_carried) {
          out.not_carried = candidate;
          out.not_carried_why = common::posix::os_error_text(carried.error());
        }
        // A start that carries tokens over reads them wherever they are kept: none is unreadable.
        continue;
      }
      const IdentityProof proof = common::posix::prove_identity(n.identity, dir.get());
      same = same || proof == IdentityProof::Same;
      unreadable = unreadable || proof == IdentityProof::Unreadable;
    }
    if (!same && unreadable && std::ranges::find(out.unreadable, n.path) == out.unreadable.end())
      out.unreadable.push_back(n.path);
  }
  return out;
}

}  // namespace zelkd::core::service
