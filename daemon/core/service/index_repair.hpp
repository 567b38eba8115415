#pragma once
// The daemon's own work in its package index: what installs cut short left beside their targets
// put right, the identities their evidence names kept, and the installs interrupted after their
// version went into place finished. The index is walked one directory at a time on the package
// threads, each directory where its own mount is read, with their deadline: a part of the index on
// a mount that does not answer (the whole index, or one scope that is a network mount) holds up
// its own part alone, never the start, the local API or the packages elsewhere. Its work goes on in
// the background once it answers.
//
//   auto walk = co_await walk_index(index, {IndexDir{index, 0}}, reads);
//   auto left = co_await clear_install_leftovers(index, homes, walk.package_dirs, reads);
//   ...
//   spawn(executor, finish_index_repair(index, pending, reads, blobs, task, period));

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <compare>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/sync/task_manager.hpp"
#include "daemon/core/blobs/manager/manager.hpp"
#include "daemon/core/blobs/storage/package_reads.hpp"
#include "daemon/core/blobs/storage/record.hpp"

namespace zelkd::core::service {

// A directory of the package index, at its level (0: the index itself; kPackageDirLevel of
// common/zlm/package.hpp: a package directory, index / spec / scope / name).
struct IndexDir {
  std::filesystem::path path;
  int level = 0;
  auto operator<=>(const IndexDir&) const = default;
};

// The package directories below the directories `from` of the index (each read on the package
// threads where its own mount is read), and the directories that did not answer in time: what lies
// below those is not known yet.
struct IndexWalk {
  std::vector<std::filesystem::path> package_dirs;
  std::vector<IndexDir> unanswered;
};
boost::asio::awaitable<IndexWalk> walk_index(
    std::filesystem::path index_dir, std::vector<IndexDir> from,
    std::shared_ptr<const blobs::storage::PackageReads> reads);

// Before anything compares a package directory's identity: a process that can read where earlier
// releases kept tokens keeps them where a daemon with fewer capabilities reads them too, for the
// directories the records name (`records`) and those the evidence in `package_dirs` names. Tokens
// it cannot prove are each their BLOB's state, never a reason not to start: they are only said
// here, once. Each directory is looked at on the package threads: one that does not answer is
// passed over.
boost::asio::awaitable<void> keep_package_identities(
    std::vector<blobs::storage::StoredRecord> records, std::filesystem::path index_dir,
    std::vector<std::filesystem::path> package_dirs,
    std::shared_ptr<const blobs::storage::PackageReads> reads);

// What installs cut short left in the package directories of the index: the extractions go, and a
// version that an installer swapped out before it registered the new one, or that an earlier
// release moved aside, goes back where its record looks for it (`homes`), unless the version there
// now has a record of its own. Only package directories that a record names are touched that way.
// One line for each directory cleared.
struct ClearedLeftovers {
  // The package directories of `homes` in which something an install left is still there (a
  // running install holds it, it could not be cleared, or the directory did not answer).
  std::set<std::filesystem::path> unsettled;
  // The package directories (of the index) that did not answer: what is in them is not cleared.
  std::vector<std::filesystem::path> unanswered;
};
// `package_dirs`: the index's package directories to clear; none: the whole index, walked here.
boost::asio::awaitable<ClearedLeftovers> clear_install_leftovers(
    std::filesystem::path index_dir, std::vector<blobs::storage::PackageHome> homes,
    std::optional<std::vector<std::filesystem::path>> package_dirs,
    std::shared_ptr<const blobs::storage::PackageReads> reads);

// The installs cut short after their version went into place (killed, or the answer of their
// registration lost), as their evidence in `package_dirs` says, finished as the install would
// have: the version is registered with the registry id the evidence names, unless a BLOB names it
// already, and goes again when the registration is refused. Evidence written for a BLOB record
// (the version it replaced) that is no longer there, complete, was overtaken by that record's
// removal: its version goes as a refused one does, never registered. A version without evidence is
// never registered. Answers the package directories that did not answer.
boost::asio::awaitable<std::vector<std::filesystem::path>> finish_interrupted_installs(
    std::filesystem::path index_dir, std::vector<std::filesystem::path> package_dirs,
    std::shared_ptr<blobs::manager::BlobsManager> blobs,
    std::shared_ptr<const blobs::storage::PackageReads> reads);

// The same work for the directories `pending` that did not answer at the start, done once they
// answer: looked at again every `period` (their reads answer at once while their mount holds a
// read), with the records' homes as they are then, until every one has answered or `task` is told
// to shut down. Logs once when it begins, and once when every directory has answered.
boost::asio::awaitable<void> finish_index_repair(
    std::filesystem::path index_dir, std::set<IndexDir> pending,
    std::shared_ptr<const blobs::storage::PackageReads> reads,
    std::shared_ptr<blobs::manager::BlobsManager> blobs, common::sync::TaskHandle task,
    std::chrono::milliseconds period);

}  // namespace zelkd::core::service
