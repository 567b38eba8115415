/*
 * Walks the package index down to its package directories, keeps identities readable, clears or
 * puts back what interrupted installs left, and registers or removes the versions of installs that
 * never finished. Directory reads go through PackageReads, whose results line up with their input
 * by position. An empty outer result means the directory did not answer, and such directories are
 * mostly handed back to be tried again; an error inside an answer is logged and not retried.
 * finish_index_repair runs the steps in order, round after round: walk, keep identities, clear,
 * finish installs.
 */
#include "daemon/core/service/index_repair.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "common/log/logger.hpp"
#include "common/objects/blob/options.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/select.hpp"
#include "common/sync/timer.hpp"
#include "common/text/utf8.hpp"
#include "common/zlm/package.hpp"
#include "daemon/core/service/package_identities.hpp"
#include "daemon/core/transponder/zlm/installer_worker.hpp"

namespace zelkd::core::service {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

common::log::Logger repair_logger() { return common::log::get("zelkd::core::service"); }

// Each directory once, in order.
void sort_unique(std::vector<fs::path>& paths) {
  // Sorting has to come first, as unique only drops equal neighbours: b, a, b becomes a, b, b and
  // then a, b.
  std::ranges::sort(paths);
  paths.erase(std::ranges::unique(paths).begin(), paths.end());
}

}  // namespace

// A breadth-first walk whose starting directories may be at different levels. With package
// directories at index / spec / scope / name, a start at level 0 takes three rounds of reads, and
// a start at level 2 takes one.
awaitable<IndexWalk> walk_index(fs::path index_dir, std::vector<IndexDir> from,
                                std::shared_ptr<const blobs::storage::PackageReads> reads) {
  IndexWalk out;
  std::vector<IndexDir> level;
  for (auto& dir : from) {
    // A start that is already a package directory is passed on without a read, so that one which
    // did not answer earlier can be given again in the same list as unread scopes.
    if (dir.level >= common::zlm::kPackageDirLevel) {
      out.package_dirs.push_back(std::move(dir.path));
    } else {
      level.push_back(std::move(dir));
    }
  }
  // One level at a time, its directories side by side, each where its own mount is read: a scope
  // on a mount that does not answer holds up what lies below it alone.
  while (!level.empty()) {
    // listed[i] is the answer for level[i], so level must keep its order and content until the
    // loop below is through.
    const auto listed = co_await reads->read_each(
        level, [](const IndexDir& d) -> const fs::path& { return d.path; },
        [index_dir](const IndexDir& d) {
          return common::zlm::index_subdirectories(index_dir, d.path);
        });
    std::vector<IndexDir> next;
    for (std::size_t i = 0; i < level.size(); ++i) {
      if (!listed[i]) {
        // Kept with its level, so that a later walk can start again from this directory instead of
        // from the index.
        out.unanswered.push_back(level[i]);
        continue;
      }
      // An error is an answer: the directory goes into neither list, so nothing below it is
      // handled and the background rounds do not come back to it.
      if (!*listed[i]) {
        repair_logger()->warn(
            "Failed to look for what interrupted installs left in the package index at: {}. "
            "Received error: {}",
            common::text::path_text(level[i].path), listed[i]->error().display());
        continue;
      }
      for (const auto& name : **listed[i]) {
        IndexDir child{.path = level[i].path / name, .level = level[i].level + 1};
        if (child.level >= common::zlm::kPackageDirLevel) {
          out.package_dirs.push_back(std::move(child.path));
        } else {
          next.push_back(std::move(child));
        }
      }
    }
    // Each child is one level deeper than its parent, so the rounds end at kPackageDirLevel at the
    // latest, or earlier when a whole level yields no children.
    level = std::move(next);
  }
  co_return out;
}

// Works in three stages: collect the versions that evidence names, merge them with those the
// records name, then look at each named directory. Empty records are valid input;
// finish_index_repair passes none, and then only the evidence counts.
awaitable<void> keep_package_identities(std::vector<blobs::storage::StoredRecord> records,
                                        fs::path index_dir, std::vector<fs::path> package_dirs,
                                        std::shared_ptr<const blobs::storage::PackageReads> reads) {
  // The versions the installs' evidence names, each package directory where its mount is read.
  const auto evidence =
      co_await reads->read_each(std::move(package_dirs), [index_dir](const fs::path& dir) {
        return common::zlm::package_versions_named_by_evidence(index_dir, dir);
      });
  std::vector<common::zlm::NamedVersion> by_evidence;
  for (const auto& found : evidence) {
    // A package directory that did not answer adds no names here. Versions in it that a record
    // names are still looked at below.
    if (found) std::ranges::move(*found, std::back_inserter(by_evidence));
  }
  // The job owns what it reads: a cancelled caller resumes at once while the job runs on.
  auto named = co_await common::sync::blocking(
      [records = std::move(records), by_evidence = std::move(by_evidence)]() mutable {
        return named_packages(records, std::move(by_evidence));
      });
  // Copied out so that the look itself needs nothing from named but the one package it is given.
  const bool carries = named.carries;
  const auto looks = co_await reads->read_each(
      named.named, [](const NamedPackage& n) -> const fs::path& { return n.path; },
      [carries](const NamedPackage& n) { return look_at(n, carries); });
  PackageIdentities found;
  auto log = repair_logger();
  for (std::size_t i = 0; i < looks.size(); ++i) {
    if (looks[i]) {
      // The looks are merged here, after all reads are done, and not on the package threads, so
      // found needs no lock.
      add_look(found, named.named[i], *looks[i]);
    } else {
      log->warn("The identity of the package directory {} was not looked at: {}",
                common::text::path_text(named.named[i].path), looks[i].error().display());
    }
  }
  if (found.carried_over > 0) {
    log->info(
        "Kept the identities of {} package directories where a daemon without CAP_SYS_ADMIN can "
        "read them.",
        found.carried_over);
  }
  if (found.not_carried) {
    log->warn(
        "Unable to keep the identity of the package directory {} where a daemon without "
        "CAP_SYS_ADMIN can read it; such a daemon will not start its BLOB. Received error: {}",
        common::text::path_text(*found.not_carried), found.not_carried_why);
  }
  // look_at never reports a directory as unreadable when this process carries identities over, so
  // such a run always ends here and the warning below is for the others.
  if (found.unreadable.empty()) co_return;
  log->warn(
      "{} package directories named by BLOB records or installs (the first: {}) show no identity "
      "this daemon can read: each is a copy of the directory named, or keeps an identity that an "
      "earlier release kept where only a process with CAP_SYS_ADMIN reads it. Their BLOBs are "
      "listed and not started; a removal keeps their files. One start of zelkd with CAP_SYS_ADMIN "
      "keeps the identities an earlier release kept where they are read without it.",
      found.unreadable.size(), common::text::path_text(found.unreadable.front()));
}

// Builds two lookups from the records' homes, hands them to the clearing of each package
// directory, and then asks the records' own directories what is still left. An empty package_dirs
// clears nothing but still fills unsettled; only an absent one means the whole index.
awaitable<ClearedLeftovers> clear_install_leftovers(
    fs::path index_dir, std::vector<blobs::storage::PackageHome> homes,
    std::optional<std::vector<fs::path>> package_dirs,
    std::shared_ptr<const blobs::storage::PackageReads> reads) {
  auto log = repair_logger();
  // What both lookups below read. It is shared as const, so that several package threads can read
  // it at once, and it lives as long as either lookup does.
  struct Recorded {
    std::vector<blobs::storage::PackageHome> homes;
    // The identities of the package directories the records' versions are in.
    std::set<std::pair<std::uint64_t, std::uint64_t>> package_dirs;
  };
  Recorded recorded{.homes = std::move(homes), .package_dirs = {}};
  std::vector<fs::path> home_dirs;
  // A home is the directory of a version, so its parent is the package directory: homes p/1 and
  // p/2 both give p.
  for (const auto& h : recorded.homes) home_dirs.push_back(h.path.parent_path());
  // Records of one package share its directory: each directory is looked at once.
  sort_unique(home_dirs);
  // Directories are known by device and inode rather than by path, so that a different spelling of
  // the path or a symbolic link to the directory still matches.
  const auto looks = co_await reads->read_each(home_dirs, [](const fs::path& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0)
      return std::optional<std::pair<std::uint64_t, std::uint64_t>>();
    return std::optional(
        std::pair{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  });
  for (const auto& look : looks) {
    // A directory that did not answer and one that stat failed on are both left out, so the lookup
    // by device and inode says no for them.
    if (look && *look) recorded.package_dirs.insert(**look);
  }
  auto shared = std::make_shared<const Recorded>(std::move(recorded));
  // Every record made for the version's identity counts, not the first: a `cp -a` copy of a
  // version carries an identity a release before kept (not one kept on its inode), and its record
  // names the copy's place, not the original's.
  common::zlm::OldVersionHome home = [shared](int fd) -> std::vector<fs::path> {
    // Answers with the places an open old version may go back to. The list is empty when no record
    // carries its identity, or when each place that does is taken by a registered version.
    const auto& homes = shared->homes;
    std::vector<fs::path> out;
    for (const auto& h : homes) {
      if (!blobs::storage::identity_matches(h.identity, fd)) continue;
      // The place holds the version a record there was made for (the install got that far, or it
      // is the copy's own place): the version is not needed there.
      const bool registered = std::ranges::any_of(homes, [&](const auto& other) {
        return other.path == h.path &&
               blobs::storage::identity_matches_at_home(other.identity, h.path);
      });
      // The test includes h itself. If records A and B both name p/1 and the version of B is
      // there, the old version of A is not offered p/1.
      if (!registered) out.push_back(h.path);
    }
    return out;
  };
  common::zlm::PackageDirNamed named = [shared](std::uint64_t dev, std::uint64_t ino) {
    return shared->package_dirs.contains({dev, ino});
  };
  ClearedLeftovers out;
  // After this block package_dirs is set in either case, which the dereferences below rely on.
  if (!package_dirs) {
    auto walk = co_await walk_index(index_dir, {IndexDir{.path = index_dir, .level = 0}}, reads);
    package_dirs = std::move(walk.package_dirs);
    // These may be directories above the package level, while out.unanswered holds package
    // directories only, so they are logged and not returned. A caller that wants to try them again
    // walks the index itself and passes package_dirs.
    if (!walk.unanswered.empty()) {
      log->warn("The package index at: {} did not answer: what installs left in {} is not cleared.",
                common::text::path_text(index_dir),
                common::text::path_text(walk.unanswered.front().path));
    }
  }
  // Each package directory is package work: on the package threads where its own mount is read,
  // with their deadline, so that a part of the index on a mount that stops answering holds up its
  // own clearing alone.
  const auto cleared = co_await reads->read_each(
      *package_dirs,
      [index_dir, home = std::move(home), named = std::move(named)](const fs::path& dir) {
        return common::zlm::clear_package_leftovers(index_dir, dir, home, named);
      });
  for (std::size_t i = 0; i < cleared.size(); ++i) {
    const fs::path& dir = (*package_dirs)[i];
    if (!cleared[i]) {
      log->warn("The package directory {} did not answer: what installs left in it is not cleared.",
                common::text::path_text(dir));
      // Only a missing answer is returned for another try; the error handled next is logged and
      // goes no further.
      out.unanswered.push_back(dir);
      continue;
    }
    if (!*cleared[i]) {
      log->warn("Failed to look for what interrupted installs left in the package index: {}",
                cleared[i]->error().display());
      continue;
    }
    for (const auto& leftover : **cleared[i]) {
      const std::string line = common::zlm::describe_leftover(leftover);
      if (leftover.outcome == common::zlm::Leftover::Outcome::Removed) {
        log->info("{}", line);
      } else {
        log->warn("{}", line);
      }
    }
  }
  // A record's package directory may still hold what an install left when it says so now, or
  // when it does not answer.
  out.unsettled.insert(home_dirs.begin(), home_dirs.end());
  // Asked in a second read after the clearing, so that what was just removed no longer counts. It
  // covers the directories of all homes, also those outside package_dirs.
  const auto holds = co_await reads->read_each(
      home_dirs, [](const fs::path& dir) { return common::zlm::holds_install_leftovers(dir); });
  for (std::size_t i = 0; i < home_dirs.size(); ++i) {
    // Only a clear no takes a directory out: if p answers that it holds nothing and q does not
    // answer, unsettled keeps q.
    if (holds[i] && !*holds[i]) out.unsettled.erase(home_dirs[i]);
  }
  co_return out;
}

// Collects the evidence first, then decides for each install whether its version stays, is
// registered or is removed, and ends the install in a job on the package threads.
awaitable<std::vector<fs::path>> finish_interrupted_installs(
    fs::path index_dir, std::vector<fs::path> package_dirs,
    std::shared_ptr<blobs::manager::BlobsManager> blobs,
    std::shared_ptr<const blobs::storage::PackageReads> reads) {
  auto log = repair_logger();
  std::vector<fs::path> unanswered;
  const auto looked = co_await reads->read_each(package_dirs, [index_dir](const fs::path& dir) {
    return common::zlm::package_interrupted_installs(index_dir, dir);
  });
  std::vector<common::zlm::InterruptedInstall> found;
  for (std::size_t i = 0; i < looked.size(); ++i) {
    if (!looked[i]) {
      unanswered.push_back(package_dirs[i]);
      continue;
    }
    if (!*looked[i]) {
      log->warn("Failed to look for installs that were interrupted before their end: {}",
                looked[i]->error().display());
      continue;
    }
    std::ranges::move(**looked[i], std::back_inserter(found));
  }
  if (found.empty()) co_return unanswered;
  std::set<fs::path> paths;
  // Each path is copied under the read lock of its BLOB, which is released before the next one is
  // taken. Paths are compared in normal form, so that p/./1 and p/1 are the same; symbolic links
  // are not resolved.
  for (const auto& blob : co_await blobs->list_blobs()) {
    auto guard = co_await blob->lock.read();
    paths.insert(blob->blob.path.lexically_normal());
  }
  const auto homes = blobs->package_homes();
  // Whether the record the evidence was written for still links to the version's place, complete.
  const auto replaced_record_kept = [&](const common::zlm::InterruptedInstall& install) {
    // Evidence that does not say what was replaced, or says that nothing was, has no record that
    // could have been removed, so it never leads to removal here.
    if (!install.replaces_known || !install.replaces) return true;
    return std::ranges::any_of(homes, [&](const blobs::storage::PackageHome& h) {
      return h.identity == *install.replaces && h.path == install.path;
    });
  };
  for (auto& install : found) {
    // This text and package_dir below are taken before install is moved into the job, as the
    // messages after it still need them.
    const std::string shown = common::text::path_text(install.path);
    // When a BLOB already names the path, neither branch below runs: the install is ended and its
    // version kept.
    bool remove_version = false;
    if (!paths.contains(install.path.lexically_normal()) && !replaced_record_kept(install)) {
      log->warn(
          "Removing the version that an interrupted install left without its BLOB, as the BLOB it "
          "was to replace has been removed: {}",
          shown);
      remove_version = true;
    } else if (!paths.contains(install.path.lexically_normal())) {
      const common::objects::blob::AddBlobOptions options{.cascade_delete = true,
                                                          .registry_id = install.registry_id};
      auto registered =
          co_await transponder::zlm::register_installed_package(blobs, install.path, options);
      // A failure that is not a refusal says nothing about the version, so neither it nor its
      // evidence is touched. The directory is not added to unanswered either, so the background
      // rounds do not return for it.
      if (!registered && !registered.error().refused) {
        log->warn(
            "Failed to register the version that an interrupted install left without its BLOB: "
            "{}. Its evidence stays for the next start. Received error: {}",
            shown, registered.error().reason);
        continue;
      }
      if (registered) {
        log->warn("Registered the version that an interrupted install left without its BLOB: {}",
                  shown);
      } else {
        log->warn(
            "Removing the version that an interrupted install left without its BLOB, as its "
            "registration was refused: {}. Received error: {}",
            shown, registered.error().reason);
        remove_version = true;
      }
    }
    const fs::path package_dir = install.path.parent_path();
    // The job owns the install, and with it the package's lock, until it returns.
    auto ended = co_await reads->read(
        package_dir, [install = std::move(install), remove_version](const fs::path&) {
          return common::zlm::end_interrupted_install_blocking(install, remove_version);
        });
    if (!ended) {
      log->warn("Failed to finish the install that was interrupted at {}: {}", shown,
                ended.error().display());
      // Ending the install can miss its deadline even though the directory answered the first
      // look, so it is handed back here too.
      unanswered.push_back(package_dir);
    } else if (!*ended) {
      log->warn("Failed to finish the install that was interrupted at {}: {}", shown,
                ended->error().display());
    }
  }
  // Two interrupted installs of one package can each add the same directory.
  sort_unique(unanswered);
  co_return unanswered;
}

// pending may mix directories of any level, and each round replaces it with what still did not
// answer. It returns when pending is empty or on shutdown, and at once when there was nothing to
// do.
awaitable<void> finish_index_repair(fs::path index_dir, std::set<IndexDir> pending,
                                    std::shared_ptr<const blobs::storage::PackageReads> reads,
                                    std::shared_ptr<blobs::manager::BlobsManager> blobs,
                                    common::sync::TaskHandle task,
                                    std::chrono::milliseconds period) {
  if (pending.empty()) co_return;
  auto log = repair_logger();
  log->warn(
      "{} directories of the package index at: {} did not answer (the first: {}): what installs "
      "left there is put right, and the installs interrupted there finished, once they answer.",
      pending.size(), common::text::path_text(index_dir),
      common::text::path_text(pending.begin()->path));
  // One round over what has not answered yet, with the records' homes as they are now.
  const auto round = [&]() -> awaitable<void> {
    // With a scope and a package directory pending, the scope is listed and the package directory
    // passed straight through; both end up in walk.package_dirs if the scope answers.
    auto walk = co_await walk_index(index_dir, {pending.begin(), pending.end()}, reads);
    std::set<IndexDir> still(walk.unanswered.begin(), walk.unanswered.end());
    // Comes before the clearing, which compares identities. No records are passed, so only
    // versions named by evidence are looked at in these rounds.
    co_await keep_package_identities({}, index_dir, walk.package_dirs, reads);
    auto left = co_await clear_install_leftovers(index_dir, blobs->package_homes(),
                                                 walk.package_dirs, reads);
    std::vector<fs::path> answered;
    for (const auto& dir : walk.package_dirs) {
      // Installs are finished only where the clearing got an answer; the other directories wait
      // for the next round with both steps.
      if (std::ranges::find(left.unanswered, dir) == left.unanswered.end()) {
        answered.push_back(dir);
      } else {
        still.insert(IndexDir{.path = dir, .level = common::zlm::kPackageDirLevel});
      }
    }
    for (auto& dir :
         co_await finish_interrupted_installs(index_dir, std::move(answered), blobs, reads))
      still.insert(IndexDir{.path = std::move(dir), .level = common::zlm::kPackageDirLevel});
    // Replaced only once every step has added its share. Directories that answered with an error
    // are not in still and so drop out.
    pending = std::move(still);
  };
  while (!pending.empty()) {
    auto woke =
        co_await common::sync::select(common::sync::sleep(period), task.shutdown_requested());
    // Index 1 is the second operand, the shutdown request; the same holds for the select below.
    if (woke.index() == 1) co_return;
    // A round's reads each end at their deadline; a stop does not wait for them.
    auto ran = co_await common::sync::select(round(), task.shutdown_requested());
    if (ran.index() == 1) co_return;
  }
  // Reached only when pending has run empty, since a shutdown returns from inside the loop.
  log->info(
      "Every directory of the package index at: {} answers again: what installs left there is put "
      "right.",
      common::text::path_text(index_dir));
}

}  // namespace zelkd::core::service
