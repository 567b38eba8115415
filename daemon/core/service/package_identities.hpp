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

// `records`: the BLOB store as the start read it; `index_dir`: the daemon's package index.
// Blocking.
PackageIdentities check_package_identities(const std::vector<blobs::storage::StoredRecord>& records,
                                           const std::filesystem::path& index_dir);

}  // namespace zelkd::core::service
