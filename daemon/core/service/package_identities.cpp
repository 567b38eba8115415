/*
 * Turns BLOB records and install evidence into a list of named package directories, looks at each,
 * and sums up what was found. named_packages builds the list, look_at examines one entry and
 * add_look merges its result; check_package_identities runs all three in turn in the calling
 * thread. The steps share no state beyond arguments and results, so keep_package_identities can
 * run the looks on package threads.
 */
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

NamedPackages named_packages(const std::vector<blobs::storage::StoredRecord>& records,
                             const fs::path& index_dir) {
  return named_packages(records, common::zlm::versions_named_by_evidence(index_dir));
}

NamedPackages named_packages(const std::vector<blobs::storage::StoredRecord>& records,
                             std::vector<common::zlm::NamedVersion> by_evidence) {
  NamedPackages out;
  out.carries = common::posix::reads_earlier_identities();
  // The last value is set_aside: only for the homes of records does look_at also search the
  // versions set aside.
  for (auto& home : blobs::storage::stored_package_homes(records))
    out.named.push_back({std::move(home.identity), std::move(home.path), true});
  for (auto& removal : blobs::storage::stored_removal_packages(records))
    out.named.push_back({std::move(removal.identity), std::move(removal.path), false});
  for (auto& version : by_evidence)
    out.named.push_back({std::move(version.identity), std::move(version.path), false});
  // The earlier form names no token: device and inode are read by any process.
  std::erase_if(out.named, [](const NamedPackage& n) { return n.identity.by_device(); });
  return out;
}

PackageLook look_at(const NamedPackage& n, bool carries) {
  PackageLook out;
  std::vector<fs::path> candidates{n.path};
  if (n.set_aside)
    std::ranges::move(common::zlm::versions_set_aside(n.path), std::back_inserter(candidates));
  bool same = false;
  bool unreadable = false;
  for (const auto& candidate : candidates) {
    const common::posix::UniqueFd dir(
        ::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A candidate that cannot be opened as a directory is passed over; if none can, the look stays
    // empty and reports nothing unreadable.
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
  // One proven candidate is enough: if the directory at the path is unreadable but a version set
  // aside proves the same, the package is not reported.
  out.unreadable = !same && unreadable;
  return out;
}

void add_look(PackageIdentities& found, const NamedPackage& n, const PackageLook& look) {
  found.carried_over += look.carried_over;
  // The first failure is kept together with its reason; later ones are dropped.
  if (look.not_carried && !found.not_carried) {
    found.not_carried = look.not_carried;
    found.not_carried_why = look.not_carried_why;
  }
  // Several records or evidence entries can name one path, which is listed once.
  if (look.unreadable && std::ranges::find(found.unreadable, n.path) == found.unreadable.end())
    found.unreadable.push_back(n.path);
}

PackageIdentities check_package_identities(const std::vector<blobs::storage::StoredRecord>& records,
                                           const fs::path& index_dir) {
  const auto named = named_packages(records, index_dir);
  PackageIdentities out;
  for (const auto& n : named.named) add_look(out, n, look_at(n, named.carries));
  return out;
}

}  // namespace zelkd::core::service
