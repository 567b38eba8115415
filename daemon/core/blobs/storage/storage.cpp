#include "daemon/core/blobs/storage/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <set>
#include <utility>

#include "common/log/logger.hpp"
#include "common/objects/blob/parser/parse.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/blobs/storage/fs.hpp"

namespace zelkd::core::blobs::storage {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

common::log::Logger storage_logger() { return common::log::get(kStorageLogTarget); }

// The owner's lock, taken for a step of the start-up's load; none for a caller without one.
awaitable<std::optional<common::sync::MutexGuard>> take(common::sync::Mutex* lock) {
  if (lock == nullptr) co_return std::nullopt;
  co_return co_await lock->lock();
}

}  // namespace

// ----- errors

constexpr common::traits::ErrorRow<BlobsStorageErrorKind> kStorageRows[] = {
    {BlobsStorageErrorKind::IoError, "IoError", "IO Error: {source}"},
    {BlobsStorageErrorKind::BlobRecordAlreadyExists, "BlobRecordAlreadyExists",
     "BLOB Record Already Exists: {}"},
    {BlobsStorageErrorKind::InvalidPath, "InvalidPath", "Invalid BLOB Path: {}"},
    {BlobsStorageErrorKind::BlobRecordBuilder, "BlobRecordBuilder",
     "BLOB Record Builder Error: {source}"},
    {BlobsStorageErrorKind::CorruptBlobRecord, "CorruptBlobRecord",
     "Corrupt BLOB Record: {source}"},
    {BlobsStorageErrorKind::UnparsableBlob, "UnparsableBlob", "Unparsable BLOB: {}"},
    {BlobsStorageErrorKind::PackageKept, "PackageKept", "Package Kept: {}"},
    {BlobsStorageErrorKind::RemovalNotFinished, "RemovalNotFinished",
     "Removal Not Finished: {source} at: {}. The BLOB stays, and is not started, until that is "
     "cleared (an immutable file, a read-only mount); its next use, or the daemon's next start, "
     "then finishes the removal."},
    {BlobsStorageErrorKind::PackageUnanswered, "PackageUnanswered", "Package Unanswered: {}"},
};
static_assert(common::traits::error_table_ok(kStorageRows));
std::span<const common::traits::ErrorRow<BlobsStorageErrorKind>> error_rows(BlobsStorageErrorKind) {
  return kStorageRows;
}

namespace {

common::traits::ErrorArg quoted_arg(std::string text) {
  std::string quoted = common::posix::debug_quote(text);
  return common::traits::ErrorArg(std::move(text), std::move(quoted));
}

}  // namespace

BlobsStorageError BlobsStorageError::io(IoError error) {
  return BlobsStorageError(Kind::IoError, {}, std::make_shared<const IoError>(error));
}

BlobsStorageError BlobsStorageError::already_exists(std::string blob_id) {
  return BlobsStorageError(Kind::BlobRecordAlreadyExists, {quoted_arg(std::move(blob_id))});
}

BlobsStorageError BlobsStorageError::invalid_path(fs::path path) {
  return BlobsStorageError(Kind::InvalidPath, {quoted_arg(path_text(path))});
}

BlobsStorageError BlobsStorageError::builder(BlobRecordBuilderError error) {
  return BlobsStorageError(Kind::BlobRecordBuilder, {},
                           std::make_shared<const BlobRecordBuilderError>(std::move(error)));
}

BlobsStorageError BlobsStorageError::corrupt(BlobRecordError error) {
  return BlobsStorageError(Kind::CorruptBlobRecord, {},
                           std::make_shared<const BlobRecordError>(std::move(error)));
}

BlobsStorageError BlobsStorageError::unparsable(std::string blob_id) {
  return BlobsStorageError(Kind::UnparsableBlob, {quoted_arg(std::move(blob_id))});
}

BlobsStorageError BlobsStorageError::package_kept(const KeptPackage& kept) {
  const std::string path = path_text(kept.path);
  std::string text = "the BLOB record is removed, but not its package directory: ";
  switch (kept.why) {
    case KeptPackage::Why::Link:
      text += "its path " + path +
              " leads through a symbolic link, which a removal never follows. Its files are kept "
              "at: " +
              path_text(kept.leads_to.value_or(kept.path)) +
              "; remove them by hand if they are no longer needed.";
      break;
    case KeptPackage::Why::NotADirectory:
      text += "a part of its path " + path + " is not a directory, and nothing there was removed.";
      break;
    case KeptPackage::Why::Another:
      text += "the directory at " + path +
              " is not the one the BLOB was added with, and is kept as it is.";
      break;
    case KeptPackage::Why::Unanswered:
      text += "its directory at " + path +
              " did not answer in time (its mount may have stopped answering), and nothing there "
              "was removed. Its files are kept at: " +
              path + "; once it answers, zelk add --cascade-delete " + path +
              " and a removal of that BLOB take them, or remove them by hand if they are no "
              "longer needed.";
      break;
    case KeptPackage::Why::HeldWork:
      text += "an earlier removal's work on its directory at " + path +
              " waits on it (its mount may have stopped answering); that work stops before its "
              "next deletion, and what is left of the directory is kept at: " +
              path + "; remove it by hand if it is no longer needed.";
      break;
    case KeptPackage::Why::Unproven:
      text +=
          "nothing this daemon can read shows that the directory at " + path +
          " is the one the BLOB was added with, so it is kept as it is. Its files are at: " + path +
          "; remove them by hand if they are no longer needed.";
      break;
  }
  return BlobsStorageError(Kind::PackageKept, {quoted_arg(std::move(text))});
}

BlobsStorageError BlobsStorageError::removal_not_finished(const RemovalStop& stop) {
  return BlobsStorageError(Kind::RemovalNotFinished, {quoted_arg(path_text(stop.at))},
                           std::make_shared<const IoError>(stop.error));
}

BlobsStorageError BlobsStorageError::removal_goes_on(const fs::path& package) {
  return package_unanswered(
      package,
      "the removal goes on as it answers. The BLOB stays, and is not started, until the removal "
      "has ended: its next use, or the daemon's next start, then finishes it, and removing the "
      "BLOB "
      "again waits for its end while its mount answers. Removing the BLOB again while it does not "
      "answer removes its record and keeps the package's files where they are.");
}

BlobsStorageError BlobsStorageError::package_unanswered(const fs::path& package,
                                                        std::string_view outcome) {
  std::string text = "the package directory at " + path_text(package) +
                     " did not answer in time (its mount may have stopped answering); ";
  text += outcome;
  return BlobsStorageError(Kind::PackageUnanswered, {quoted_arg(std::move(text))});
}

const std::string& BlobsStorageError::blob_id() const {
  static const std::string kNone;
  return kind() == Kind::BlobRecordAlreadyExists || kind() == Kind::UnparsableBlob
             ? args().front().display()
             : kNone;
}

const BlobRecordBuilderError* BlobsStorageError::builder_error() const {
  return kind() == Kind::BlobRecordBuilder ? static_cast<const BlobRecordBuilderError*>(source())
                                           : nullptr;
}

const BlobRecordError* BlobsStorageError::record_error() const {
  return kind() == Kind::CorruptBlobRecord ? static_cast<const BlobRecordError*>(source())
                                           : nullptr;
}

// ----- store

BlobsStorage::BlobsStorage(fs::path root) : root_(std::move(root)) {}

BlobsStorage::BlobsStorage(fs::path root, common::objects::blob::BlobIdGenerator generator)
    : root_(std::move(root)), generator_(std::move(generator)) {}

std::optional<std::string> BlobsStorage::linked_by(const fs::path& target) const {
  auto it = links_.find(target);
  if (it == links_.end()) return std::nullopt;
  return it->second;
}

void BlobsStorage::forget(const std::string& blob_id) {
  generator_.relinquish(blob_id);
  std::erase_if(links_, [&](const auto& entry) { return entry.second == blob_id; });
  const std::lock_guard lock(homes_mutex_);
  homes_.erase(blob_id);
  removing_.erase(blob_id);
  takes_package_.erase(blob_id);
}

bool BlobsStorage::removal_pending(const std::string& blob_id) const {
  const std::lock_guard lock(homes_mutex_);
  return removing_.contains(blob_id);
}

std::vector<std::string> BlobsStorage::pending_removals() const {
  const std::lock_guard lock(homes_mutex_);
  return {removing_.begin(), removing_.end()};
}

void BlobsStorage::keep_home(const std::string& blob_id, fs::path target,
                             std::optional<FileIdentity> identity) {
  const std::lock_guard lock(homes_mutex_);
  homes_.insert_or_assign(blob_id, RecordHome{std::move(target), identity});
}

awaitable<std::expected<std::vector<BlobRecord>, BlobsStorageError>> BlobsStorage::load_records() {
  auto stored = co_await common::sync::blocking([root = root_] { return read_store(root); });
  if (!stored) co_return std::unexpected(BlobsStorageError::io(IoError(stored.error())));
  co_return co_await load_records(std::move(*stored));
}

awaitable<std::expected<std::vector<BlobRecord>, BlobsStorageError>> BlobsStorage::load_records(
    std::vector<StoredRecord> stored, common::sync::Mutex* owner_lock) {
  using K = BlobRecordError::Kind;
  std::vector<BlobRecord> records;
  // A complete record, where its link leads, and what it was read with.
  struct Complete {
    BlobRecord record;
    fs::path target;
    const StoredRecord* read;
  };
  std::vector<Complete> complete;
  std::vector<const StoredRecord*> incomplete;
  // A loaded record whose package is given its identity, or its new inode.
  struct Keeping {
    BlobRecord record;
    fs::path target;
    std::optional<FileIdentity> kept;
  };
  std::vector<Keeping> keeping;
  // The record's own files were read with the listing; only its package is looked at here, on the
  // package threads: whether its link leads to a package, and whether the directory there is the
  // one the record was made for. A package that does not answer holds up neither the start nor
  // another package; its record is loaded as its link is written, and its BLOB reads it again at
  // its next use.
  struct Looked {
    std::expected<std::pair<BlobRecord, fs::path>, BlobRecordError> record;
    bool named = false;
  };
  auto looks = co_await reads_->read_each(
      stored, [](const StoredRecord& e) -> const fs::path& { return e.link ? *e.link : e.path; },
      [](const StoredRecord& e) {
        Looked out{.record = BlobRecord::from_stored(e), .named = false};
        if (out.record && e.package) {
          if (auto identity = identity_from_text(*e.package))
            out.named = identity_matches_at_home(*identity, out.record->second);
        }
        return out;
      });
  // What the looks answered is applied under the owner's lock: the records sorted, the one kept
  // of each package known, the others' record directories (the store's own) removed.
  auto applying = co_await take(owner_lock);
  std::vector<bool> named;
  std::set<std::string> unanswered;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const StoredRecord& entry = stored[i];
    const fs::path& path = entry.path;
    if (!looks[i]) {
      const std::string why = looks[i].error().display();
      looks[i] = Looked{.record = BlobRecord::from_stored(entry, false), .named = false};
      if (looks[i]->record) {
        storage_logger()->warn(
            "The package of BLOB record: {} at: {} did not answer: {}. The record is loaded as it "
            "stands, and its BLOB reads its package again at its next use.",
            looks[i]->record->first.blob_id(), path_text(looks[i]->record->second), why);
        unanswered.insert(looks[i]->record->first.blob_id());
      }
    }
    auto& record = looks[i]->record;
    if (!record) {
      const auto& error = record.error();
      switch (error.kind()) {
        case K::IoError: {
          // What a removal cut short before the cookie went first: nothing but the cookie. It is
          // no record of anything; clear it with the incomplete ones.
          if (entry.entries == std::vector<std::string>{"cookie"}) {
            storage_logger()->warn(
                "BLOB record at path: {} holds only its cookie and will be removed.",
                path_text(path));
            incomplete.push_back(&entry);
            break;
          }
          storage_logger()->error("Failed to load BLOB record at path: {}. Received IO error: {}",
                                  path_text(path), error.io_error().display());
          break;
        }
        case K::InvalidPath:
          storage_logger()->error("Failed to load BLOB record with invalid path: {}",
                                  path_text(path));
          break;
        case K::MissingRecord:
          storage_logger()->warn("Attempted to load a missing BLOB record at path: {}",
                                 path_text(path));
          break;
        case K::InvalidVersion:
          storage_logger()->error("Failed to load BLOB record at path: {}. The version is invalid.",
                                  path_text(path));
          break;
        case K::InvalidMetadata:
          storage_logger()->error(
              "Failed to load BLOB record at path: {}. The metadata is invalid.", path_text(path));
          break;
        case K::BadLink:
          storage_logger()->warn("BLOB record at path: {} points to an invalid link target: {}",
                                 path_text(path), path_text(error.path()));
          break;
        case K::NoCookie: {
          auto id = BlobRecord::blob_id_from_path(path);
          if (BlobRecord::pending_removal_of(entry)) {
            storage_logger()->info(
                "BLOB record: {} at path: {} was being removed; its removal is finished now.",
                id ? *id : std::string(), path_text(path));
          } else {
            storage_logger()->warn(
                "BLOB record: {} at path: {} does not have a cookie and will be removed.",
                id ? *id : std::string(), path_text(path));
          }
          incomplete.push_back(&entry);
          break;
        }
      }
      continue;
    }
    complete.push_back(Complete{
        .record = std::move(record->first), .target = std::move(record->second), .read = &entry});
    named.push_back(looks[i]->named);
  }
  // Two complete records may link to one package after a crash mid-add or mid-replacement: the
  // one made for the directory that is there now is kept, else the older one (the confirmed
  // one: its cookie, written last and never changed after, is older; one whose cookie cannot be
  // read sorts last), whatever order the directory lists them in.
  constexpr std::pair<std::int64_t, std::int64_t> kUnread{std::numeric_limits<std::int64_t>::max(),
                                                          0};
  std::vector<std::size_t> order(complete.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    if (named[a] != named[b]) return static_cast<bool>(named[a]);
    const auto age_a = complete[a].read->completed.value_or(kUnread);
    const auto age_b = complete[b].read->completed.value_or(kUnread);
    if (age_a != age_b) return age_a < age_b;
    return complete[a].record.blob_id() < complete[b].record.blob_id();
  });
  for (const std::size_t i : order) {
    auto& [record, target, read] = complete[i];
    const std::string id = record.blob_id();
    if (auto holder = linked_by(target)) {
      storage_logger()->warn(
          "Skipped loading BLOB record: {}. The link target: {} conflicts with BLOB record: {}.",
          id, path_text(target), *holder);
      // The package belongs to the record that is kept: never cascade here.
      if (auto r = co_await record.remove(false); !r) {
        storage_logger()->warn("Failed to remove conflicting BLOB record: {}. Received error: {}",
                               id, r.error().error.display());
      }
      continue;
    }
    generator_.mark_used(id);
    links_.emplace(target, id);
    auto kept = read->package ? identity_from_text(*read->package) : std::nullopt;
    if (!unanswered.contains(id)) {
      keeping.push_back(Keeping{.record = record, .target = target, .kept = kept});
    } else {
      keep_home(id, target, std::move(kept));
    }
    records.push_back(std::move(record));
  }
  applying.reset();
  // A record without its package's identity, or with the form that names a device, is given its
  // token, and one whose directory moved to its path with its token its new inode, each package
  // on the package threads, with no lock held.
  const auto kept = co_await reads_->read_each(
      keeping, [](const Keeping& k) -> const fs::path& { return k.target; },
      [](const Keeping& k) { return k.record.keep_package_identity_blocking(k.target, k.kept); });
  applying = co_await take(owner_lock);
  for (std::size_t i = 0; i < keeping.size(); ++i) {
    auto& k = keeping[i];
    keep_home(k.record.blob_id(), k.target, kept[i] ? std::move(*kept[i]) : std::move(k.kept));
  }
  applying.reset();
  // Incomplete records go once every complete record is known. One still being written never
  // takes its package; one whose removal was cut short finishes it as it was chosen, and never
  // into a package directory that a loaded record links to. One whose package still cannot go
  // stays with its marker, among the records answered: its BLOB is listed until its removal
  // finishes, and is never started.
  // A removal finished here takes what installs of its version left beside it, as one finished
  // while the daemon runs does, unless a loaded record links to that version (its installs are
  // that record's).
  // Each cut-short removal goes as one the daemon runs: registered as under way under the owner's
  // lock, its walk and what it clears with no lock held, then let go of, or kept as pending, under
  // the lock again.
  for (const StoredRecord* entry : incomplete) {
    applying.reset();
    BlobRecord record(entry->path);
    const std::string id = record.blob_id();
    const auto pending = BlobRecord::pending_removal_of(*entry);
    bool shared = false;
    if (pending) {
      applying = co_await take(owner_lock);
      shared = pending->package && linked_by(*pending->package).has_value();
      generator_.mark_used(id);
      if (pending->package) links_.emplace(*pending->package, id);
      const std::lock_guard lock(homes_mutex_);
      removing_.insert(id);
    }
    applying.reset();
    const bool removal = pending && !shared;
    auto removed =
        co_await record.remove(pending && pending->cascade && !shared,
                               removal ? clear_traces_ : ClearInstallTraces{}, start_work());
    if (!pending) continue;
    const bool stays = !removed && co_await record.pending_removal();
    applying = co_await take(owner_lock);
    if (!stays) {
      forget(id);
      continue;
    }
    storage_logger()->warn(
        "BLOB record: {} keeps its removal marker: its removal cannot finish yet and is tried "
        "again at the next use of the BLOB.",
        id);
    records.push_back(std::move(record));
  }
  co_return records;
}

std::vector<PackageHome> BlobsStorage::package_homes() const {
  std::vector<PackageHome> out;
  const std::lock_guard lock(homes_mutex_);
  for (const auto& [id, home] : homes_) {
    if (home.identity && !removing_.contains(id))
      out.push_back(PackageHome{*home.identity, home.target});
  }
  return out;
}

awaitable<std::optional<std::string>> BlobsStorage::outdated_record_at(fs::path links_to) const {
  auto canonical =
      co_await common::sync::blocking([links_to] { return check_and_canonicalize_path(links_to); });
  if (!canonical) co_return std::nullopt;
  auto holder = linked_by(*canonical);
  if (!holder) co_return std::nullopt;
  const BlobRecord record(root_ / *holder);
  // A record without its package's identity (an older release's, not loaded since) cannot tell
  // which directory it was made for: it is replaced as well, never its package.
  if (co_await record.names_package_at(*canonical)) co_return std::nullopt;
  co_return holder;
}

awaitable<std::vector<BlobsStorage::OutdatedRecord>> BlobsStorage::outdated_records(
    std::vector<std::string> ids) const {
  std::vector<std::pair<std::string, RecordHome>> homes;
  {
    const std::lock_guard lock(homes_mutex_);
    for (auto& id : ids) {
      if (auto it = homes_.find(id); it != homes_.end())
        homes.emplace_back(std::move(id), it->second);
    }
  }
  // Each directory on the package threads: one that does not answer holds up no other.
  struct Look {
    bool own = false;
    std::optional<FileIdentity> found;
    bool unreadable = false;
  };
  auto looks = co_await reads_->read_each(
      homes, [](const auto& h) -> const fs::path& { return h.second.target; },
      [](const std::pair<std::string, RecordHome>& h) {
        const auto& [target, made_for] = h.second;
        // At the record's own path: a directory moved there with its token is still its own.
        if (made_for && identity_matches_at_home(*made_for, target))
          return Look{.own = true, .found = {}, .unreadable = false};
        return Look{
            .own = false,
            .found = identity_at(target),
            .unreadable = made_for && common::posix::prove_identity_at_home(*made_for, target) ==
                                          common::posix::IdentityProof::Unreadable};
      });
  std::vector<OutdatedRecord> out;
  for (std::size_t i = 0; i < homes.size(); ++i) {
    auto& [id, home] = homes[i];
    if (looks[i] && looks[i]->own) continue;
    out.push_back(OutdatedRecord{.id = std::move(id),
                                 .target = std::move(home.target),
                                 .made_for = std::move(home.identity),
                                 .found = looks[i] ? std::move(looks[i]->found) : std::nullopt,
                                 .unanswered = !looks[i],
                                 .unreadable = looks[i] && looks[i]->unreadable});
  }
  co_return out;
}

awaitable<std::expected<BlobsStorage::PreparedPackage, BlobsStorageError>>
BlobsStorage::prepare_package(fs::path links_to, std::optional<std::string> registry_id) const {
  // Where each record links and the directory it was made for, as they stand now: the read below
  // may outlive this call, so it owns its copy.
  std::vector<RecordHome> homes;
  std::vector<std::string> ids;
  {
    const std::lock_guard lock(homes_mutex_);
    for (const auto& [id, home] : homes_) {
      ids.push_back(id);
      homes.push_back(home);
    }
  }
  auto read = co_await reads_->read(links_to, [homes = std::move(homes), ids = std::move(ids),
                                               registry_id =
                                                   std::move(registry_id)](const fs::path& path) {
    PreparedPackage out{.target = check_and_canonicalize_path(path),
                        .blob = std::unexpected(common::objects::blob::parser::ParserError::file_io(
                            std::make_error_code(std::errc::no_such_file_or_directory))),
                        .identity = std::unexpected(std::error_code()),
                        .outdated = std::nullopt};
    if (!out.target) return out;
    UniqueFd package(::open(out.target->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; i < homes.size(); ++i) {
      if (homes[i].target != *out.target) continue;
      // A record without its package's identity cannot tell which directory it was made for:
      // it is replaced as well, never its package.
      if (!package || !homes[i].identity || !identity_matches(*homes[i].identity, package.get()))
        out.outdated = ids[i];
    }
    out.blob = common::objects::blob::parser::read_package("", *out.target, registry_id);
    if (!out.blob) return out;
    if (!package) {
      out.identity = std::unexpected(last_error());
      return out;
    }
    out.identity = keep_identity(package.get());
    return out;
  });
  if (read) co_return std::move(*read);
  storage_logger()->error("The package at: {} does not answer: {}", path_text(links_to),
                          read.error().display());
  co_return std::unexpected(BlobsStorageError::package_unanswered(
      links_to, "nothing was added; add it again once it answers."));
}

awaitable<std::expected<BlobsStorage::StoredBlob, BlobsStorageError>> BlobsStorage::create_record(
    fs::path links_to, BlobRecordMetadata metadata, std::optional<std::string> replacing) {
  auto prepared = co_await prepare_package(std::move(links_to), metadata.registry_id);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return co_await create_record(std::move(*prepared), std::move(metadata), std::move(replacing));
}

awaitable<std::expected<BlobsStorage::StoredBlob, BlobsStorageError>> BlobsStorage::create_record(
    PreparedPackage package, BlobRecordMetadata metadata, std::optional<std::string> replacing) {
  const std::string id = generator_.generate();
  const std::optional<FileIdentity> identity =
      package.identity ? std::optional<FileIdentity>(*package.identity) : std::nullopt;
  auto created =
      co_await inner_create_record(id, std::move(package), std::move(metadata), replacing);
  if (!created) {
    generator_.relinquish(id);
    co_return std::unexpected(std::move(created.error()));
  }
  auto& [stored, target] = *created;
  // Only the record that links there is replaced, never one linking elsewhere.
  if (replacing && linked_by(target) == replacing) {
    // The new record counts: a failure here leaves the old one going away, and the next start
    // finishes its removal. Its package is now the new record's: never cascade here.
    if (auto r = co_await BlobRecord(root_ / *replacing).remove(false); !r) {
      storage_logger()->error("Failed to remove BLOB record: {}. Received error: {}", *replacing,
                              r.error().error.display());
    }
    forget(*replacing);
  }
  links_.insert_or_assign(target, id);
  // The identity the record was written with, read with the package before.
  keep_home(id, target, identity);
  co_return std::move(stored);
}

awaitable<std::expected<std::pair<BlobsStorage::StoredBlob, fs::path>, BlobsStorageError>>
BlobsStorage::inner_create_record(const std::string& blob_id, PreparedPackage package,
                                  BlobRecordMetadata metadata,
                                  const std::optional<std::string>& replacing) {
  using K = BlobRecordError::Kind;
  const fs::path path = root_ / blob_id;
  if (!is_valid_blob_id(blob_id)) co_return std::unexpected(BlobsStorageError::invalid_path(path));

  // The package was checked and read before anything is written: a refused add never leaves a
  // record on disk, not even for a moment (a crash then would leave a complete record of a package
  // that was refused, to compete with the confirmed one and win over it at the next start).
  if (!package.target)
    co_return std::unexpected(BlobsStorageError::builder(package.target.error()));
  const fs::path& canonical = *package.target;
  if (auto holder = linked_by(canonical); holder && holder != replacing) {
    storage_logger()->error(
        "Failed to create BLOB record: {}. The link target: {} conflicts with BLOB record: {}.",
        blob_id, path_text(canonical), *holder);
    co_return std::unexpected(BlobsStorageError::already_exists(*holder));
  }
  // A package that does not parse is not kept, so it can be added again once it is fixed; it is
  // the user's and stays. A record it was to replace keeps its link.
  if (!package.blob) {
    storage_logger()->error("Failed to parse BLOB: {} which is linked to: {}. Received error: {}",
                            blob_id, path_text(canonical), package.blob.error().display());
    co_return std::unexpected(BlobsStorageError::unparsable(blob_id));
  }
  package.blob->id = blob_id;
  if (!package.identity) {
    co_return std::unexpected(
        BlobsStorageError::builder(BlobRecordBuilderError::io(package.identity.error())));
  }

  // A record left under this id (one the start did not load) is judged by its own files alone:
  // its owner's lock, held here, never waits on that record's package. One whole by its own files
  // is refused as one that exists, whatever is at its link now.
  auto existing = co_await common::sync::blocking(
      [path] { return BlobRecord::from_stored(read_record(path), false); });
  if (existing) {
    storage_logger()->error(
        "Failed to create BLOB record: {}. A BLOB record with this path already exists.", blob_id);
    co_return std::unexpected(BlobsStorageError::already_exists(blob_id));
  }
  const auto& error = existing.error();
  switch (error.kind()) {
    case K::MissingRecord:
      break;
    case K::BadLink:
    case K::NoCookie: {
      if (error.kind() == K::BadLink)
        storage_logger()->warn("BLOB record: {} has a bad link: Overwriting.", blob_id);
      else
        storage_logger()->warn("BLOB record: {} is missing its cookie: Overwriting.", blob_id);
      // The leftover may link to the very package being added: never cascade here.
      if (auto r = co_await remove_in_the_way(blob_id); !r) co_return std::unexpected(r.error());
      // The id is being created again, so it stays in use.
      generator_.mark_used(blob_id);
      break;
    }
    case K::IoError:
      storage_logger()->error("Failed to create BLOB record: {}. IO Error: {}.", blob_id,
                              error.io_error().display());
      co_return std::unexpected(BlobsStorageError::io(error.io_error()));
    case K::InvalidPath:
      storage_logger()->error("Failed to create BLOB record: {}. Invalid path: {}.", blob_id,
                              path_text(path));
      co_return std::unexpected(BlobsStorageError::invalid_path(path));
    case K::InvalidVersion:
      storage_logger()->error(
          "Failed to create BLOB record: {}. Unable to set version at path: {}.", blob_id,
          path_text(path));
      co_return std::unexpected(BlobsStorageError::corrupt(error));
    case K::InvalidMetadata:
      storage_logger()->error(
          "Failed to create BLOB record: {}. Unable to set metadata at path: {}.", blob_id,
          path_text(path));
      co_return std::unexpected(BlobsStorageError::corrupt(error));
  }

  BlobRecordBuilder builder;
  builder.home(root_)
      .blob_id(blob_id)
      .links_to(canonical)
      .package(canonical, *package.identity)
      .metadata(std::move(metadata));
  auto record = co_await builder.build();
  if (!record) co_return std::unexpected(BlobsStorageError::builder(record.error()));

  // The link is the canonical path as written.
  const std::optional<fs::path> target = canonical;
  if (auto holder = linked_by(*target); holder && holder != replacing) {
    storage_logger()->error(
        "Failed to create BLOB record: {}. The link target: {} conflicts with BLOB record: {}.",
        blob_id, path_text(*target), *holder);
    // The package belongs to the record that is kept: never cascade here.
    if (auto r = co_await record->remove(false); !r)
      co_return std::unexpected(BlobsStorageError::io(r.error().error));
    co_return std::unexpected(BlobsStorageError::already_exists(*holder));
  }
  co_return std::pair{StoredBlob{.record = std::move(*record), .blob = std::move(*package.blob)},
                      *target};
}

awaitable<std::expected<void, BlobsStorageError>> BlobsStorage::begin_removal(
    std::string blob_id, bool keep_package, std::optional<RemovalLook> looked) {
  // Ids come from outside (the local API, the gateway): nothing but one component is joined.
  if (!is_valid_blob_id(blob_id))
    co_return std::unexpected(BlobsStorageError::invalid_path(fs::path(blob_id)));
  auto record = co_await BlobRecord::from_path_unchecked(root_ / blob_id);
  // A removal that keeps the package may overrule a cascade chosen before: its marker says so then.
  if (!record || (removal_pending(blob_id) && !keep_package))
    co_return std::expected<void, BlobsStorageError>{};
  bool allow_cascade = !keep_package;
  if (allow_cascade) {
    // Cascade only into a package no other record links to, whatever is left of it (its ZELK
    // file may be gone): the link as written is what the link map holds.
    auto target = co_await record->link_text();
    if (target) {
      auto holder = linked_by(*target);
      if (holder && *holder != blob_id) allow_cascade = false;
    }
  }
  // With a look taken before, the plan is the look's, and nothing of the package is read here:
  // the caller holds its lock.
  auto begun = looked ? co_await record->begin_removal(
                            allow_cascade, allow_cascade ? looked->plan : std::nullopt, false)
                      : co_await record->begin_removal(allow_cascade);
  // A marker in place (even when what follows it failed) makes the removal pending.
  if (begun || co_await record->pending_removal()) {
    const std::lock_guard lock(homes_mutex_);
    removing_.insert(blob_id);
    auto& takes = takes_package_[blob_id];
    if (!takes) takes = std::make_shared<std::atomic<bool>>(true);
    // The marker now keeps the package: so does whatever work of an earlier removal still waits.
    if (!allow_cascade) takes->store(false);
  }
  if (!begun) co_return std::unexpected(BlobsStorageError::io(begun.error()));
  co_return std::expected<void, BlobsStorageError>{};
}

awaitable<std::expected<void, BlobsStorageError>> BlobsStorage::finish_removal(
    std::string blob_id, std::shared_ptr<const void> held) const {
  if (!is_valid_blob_id(blob_id))
    co_return std::unexpected(BlobsStorageError::invalid_path(fs::path(blob_id)));
  const BlobRecord record(root_ / blob_id);
  std::shared_ptr<std::atomic<bool>> takes;
  {
    const std::lock_guard lock(homes_mutex_);
    auto& kept = takes_package_[blob_id];
    if (!kept) kept = std::make_shared<std::atomic<bool>>(true);
    takes = kept;
  }
  // The marker holds the choice made when the removal began; a later removal that keeps the
  // package stops this one's work before its next deletion.
  auto removed = co_await record.remove(true, clear_traces_, package_work(std::move(held), blob_id),
                                        [takes] { return takes->load(); });
  if (!removed) {
    if (removed.error().unanswered) {
      co_return std::unexpected(BlobsStorageError::removal_goes_on(removed.error().at));
    }
    if (co_await record.pending_removal())
      co_return std::unexpected(BlobsStorageError::removal_not_finished(removed.error()));
    co_return std::unexpected(BlobsStorageError::io(removed.error().error));
  }
  if (*removed) co_return std::unexpected(BlobsStorageError::package_kept(**removed));
  co_return std::expected<void, BlobsStorageError>{};
}

void BlobsStorage::removal_finished(const std::string& blob_id) { forget(blob_id); }

namespace {

// A removal's work noted in its package while its job lives.
class WorkNote {
 public:
  using Notes = std::multimap<std::string, fs::path>;
  WorkNote(std::shared_ptr<void> owner, std::mutex& mu, Notes& notes, const std::string& id,
           const fs::path& package)
      : owner_(std::move(owner)), mu_(mu), notes_(notes) {
    const std::lock_guard lock(mu_);
    at_ = notes_.emplace(id, package);
  }
  ~WorkNote() {
    const std::lock_guard lock(mu_);
    notes_.erase(at_);
  }
  WorkNote(const WorkNote&) = delete;
  WorkNote& operator=(const WorkNote&) = delete;

 private:
  std::shared_ptr<void> owner_;  // keeps `mu_` and `notes_` alive
  std::mutex& mu_;
  Notes& notes_;
  Notes::iterator at_;
};

}  // namespace

PackageWork BlobsStorage::package_work(std::shared_ptr<const void> held,
                                       std::optional<std::string> blob_id) const {
  return [reads = reads_, held = std::move(held), blob_id = std::move(blob_id), working = working_](
             fs::path package, std::function<void()> job) -> awaitable<bool> {
    std::shared_ptr<WorkNote> note;
    if (blob_id)
      note = std::make_shared<WorkNote>(working, working->mu, working->at, *blob_id, package);
    auto done = co_await reads->read(std::move(package),
                                     [job = std::move(job), held, note](const fs::path&) mutable {
                                       job();
                                       // Let go as soon as the work ends, even when its caller
                                       // stopped waiting for it.
                                       held.reset();
                                       note.reset();
                                       return true;
                                     });
    co_return done.has_value();
  };
}

PackageWork BlobsStorage::start_work() const {
  return [reads = reads_](fs::path package, std::function<void()> job) -> awaitable<bool> {
    auto done = co_await common::sync::timeout(
        reads->deadline(), reads->read(std::move(package), [job = std::move(job)](const fs::path&) {
          job();
          return true;
        }));
    co_return done && done->has_value();
  };
}

std::optional<fs::path> BlobsStorage::removal_held_up(const std::string& blob_id) const {
  std::vector<fs::path> packages;
  {
    const std::lock_guard lock(working_->mu);
    const auto [first, last] = working_->at.equal_range(blob_id);
    for (auto it = first; it != last; ++it) packages.push_back(it->second);
  }
  for (auto& package : packages) {
    if (reads_->held_up(package)) return std::move(package);
  }
  return std::nullopt;
}

awaitable<BlobsStorage::RemovalLook> BlobsStorage::look_before_removal(std::string blob_id) const {
  RemovalLook out;
  if (!is_valid_blob_id(blob_id)) co_return out;
  const BlobRecord record(root_ / blob_id);
  // What the removal would take (the marker's choice once it has begun, else the record's), from
  // the record alone; then the package itself on the package threads.
  std::optional<fs::path> known;
  {
    const std::lock_guard lock(homes_mutex_);
    if (auto it = homes_.find(blob_id); it != homes_.end()) known = it->second.target;
  }
  auto package =
      co_await common::sync::blocking([record] { return record.package_at_stake_blocking(true); });
  if (!package) {
    // No package to read (a record that keeps it, or whose link is gone): the plan from the
    // record alone, with where the package was last known to be.
    out.looked = true;
    out.plan = co_await common::sync::blocking(
        [record, known] { return record.plan_removal_blocking(true, known, false); });
    co_return out;
  }
  // A removal begun keeps the choice its marker holds: only whether its package answers counts.
  const bool begun = (co_await record.pending_removal()).has_value();
  auto looked = co_await reads_->read(
      *package,
      [record, known, begun](const fs::path& dir) -> std::optional<BlobRecord::RemovalPlan> {
        if (begun) {
          (void)identity_at(dir);
          return std::nullopt;
        }
        return record.plan_removal_blocking(true, known);
      });
  out.looked = true;
  if (looked) {
    out.plan = std::move(*looked);
    co_return out;
  }
  storage_logger()->warn("The package directory of BLOB record: {} at: {} does not answer: {}",
                         blob_id, path_text(*package), looked.error().display());
  out.unanswered = std::move(package);
  co_return out;
}

awaitable<std::expected<void, BlobsStorageError>> BlobsStorage::remove_in_the_way(
    const std::string& blob_id) {
  auto record = co_await BlobRecord::from_path_unchecked(root_ / blob_id);
  if (!record) co_return std::expected<void, BlobsStorageError>{};
  if (auto r = co_await record->remove(false); !r) {
    // Stopped with its marker in place: the record stays, going away, until a later call.
    if (co_await record->pending_removal()) {
      const std::lock_guard lock(homes_mutex_);
      removing_.insert(blob_id);
    }
    co_return std::unexpected(BlobsStorageError::io(r.error().error));
  }
  forget(blob_id);
  co_return std::expected<void, BlobsStorageError>{};
}

}  // namespace zelkd::core::blobs::storage
