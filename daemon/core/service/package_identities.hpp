#pragma once
// Before anything compares a package directory's identity, the start makes sure it can: every
// directory that a BLOB record, a removal's marker or an install's evidence names by its token (and
// each version an install set aside beside a record's package, which a clean-up puts back by its
// token) is looked at once. A process that can read where earlier releases kept the token carries
// it over to where any process reads it (common/posix/identity.hpp), so that a later start with
// fewer capabilities proves it too; one that cannot, and finds a named token it cannot prove while
// a directory it would compare shows none, says so. Each such directory is its BLOB's state (not
// started, its files kept by a removal), never a reason not to start.
//
//   auto found = check_package_identities(records, index);   // blocking
//   if (!found.unreadable.empty()) warn(found.unreadable.front());

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/posix/identity.hpp"
#include "common/zlm/package.hpp"
#include "daemon/core/blobs/storage/record.hpp"

namespace zelkd::core::service {

struct PackageIdentities {
  // Directories whose token was carried over now.
  std::size_t carried_over = 0;
  // The first directory whose token could not be carried over, and why.
  std::optional<std::filesystem::path> not_carried;
  std::string not_carried_why;
  // What names a token that this process cannot prove: the path named, once each.
  std::vector<std::filesystem::path> unreadable;
};

// A token named somewhere, the path it is named at, and whether the versions an install set aside
// beside that path may be the one it names.
struct NamedPackage {
  common::posix::DirIdentity identity;
  std::filesystem::path path;
  bool set_aside = false;
};
struct NamedPackages {
  std::vector<NamedPackage> named;
  // Whether this process reads where earlier releases kept tokens, and so carries them over.
  bool carries = false;
};
// What one named directory (and the versions set aside beside it) showed.
struct PackageLook {
  std::size_t carried_over = 0;
  std::optional<std::filesystem::path> not_carried;
  std::string not_carried_why;
  bool unreadable = false;
};

// `records`: the BLOB store as the start read it; `index_dir`: the daemon's package index.
// Blocking; it reads the records and the index, never a package directory.
NamedPackages named_packages(const std::vector<blobs::storage::StoredRecord>& records,
                             const std::filesystem::path& index_dir);
// The same, with what the installs' evidence names read already (each package directory of the
// index where its own mount is read). Blocking; it reads the records alone.
NamedPackages named_packages(const std::vector<blobs::storage::StoredRecord>& records,
                             std::vector<common::zlm::NamedVersion> by_evidence);
// Looks at one named directory (blocking: it reads the package's mount, so the daemon runs it on
// its package threads).
PackageLook look_at(const NamedPackage& named, bool carries);
void add_look(PackageIdentities& found, const NamedPackage& named, const PackageLook& look);
// The three in turn, every directory on the calling thread.
PackageIdentities check_package_identities(const std::vector<blobs::storage::StoredRecord>& records,
                                           const std::filesystem::path& index_dir);

}  // namespace zelkd::core::service
