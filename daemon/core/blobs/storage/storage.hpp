#pragma once
// The daemon's BLOB store: one record directory per BLOB under the store root ("blobs" in the
// daemon's home). It hands out BLOB ids, keeps at most one record per package directory and
// rebuilds that knowledge from disk at start-up. It holds no lock: its owner (the BLOB manager)
// calls it one operation at a time, and hands its lock to the start-up's load, which takes it only
// for the steps that apply what its package work answered.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/objects/blob/blob.hpp"
#include "common/objects/blob/generator.hpp"
#include "common/objects/blob/parser/error.hpp"
#include "common/sync/mutex.hpp"
#include "daemon/core/blobs/storage/package_reads.hpp"
#include "daemon/core/blobs/storage/record.hpp"

namespace zelkd::core::blobs::storage {

inline constexpr std::string_view kStorageLogTarget = "zelkd::core::blobs::storage";

enum class BlobsStorageErrorKind : std::uint8_t {
  IoError,
  BlobRecordAlreadyExists,
  InvalidPath,
  BlobRecordBuilder,
  CorruptBlobRecord,
  UnparsableBlob,
  PackageKept,
  RemovalNotFinished,
  PackageUnanswered,
};
std::span<const common::traits::ErrorRow<BlobsStorageErrorKind>> error_rows(BlobsStorageErrorKind);

class BlobsStorageError final
    : public common::traits::TableError<BlobsStorageErrorKind, common::traits::Error> {
 public:
  static BlobsStorageError io(IoError error);
  static BlobsStorageError already_exists(std::string blob_id);
  static BlobsStorageError invalid_path(std::filesystem::path path);
  static BlobsStorageError builder(BlobRecordBuilderError error);
  static BlobsStorageError corrupt(BlobRecordError error);
  static BlobsStorageError unparsable(std::string blob_id);
  // The record is gone; its package was not reached safely and is kept where it is.
  static BlobsStorageError package_kept(const KeptPackage& kept);
  // The record stays, its removal begun, until what stopped it (at `stop.at`) is cleared.
  static BlobsStorageError removal_not_finished(const RemovalStop& stop);
  // The package directory at `package` did not answer in time; `outcome` says what became of the
  // operation that needed it.
  static BlobsStorageError package_unanswered(const std::filesystem::path& package,
                                              std::string_view outcome);
  // PackageUnanswered of a removal whose work in `package` waits on its mount: the removal goes on
  // as the mount answers, the record stays until it has ended, and what a later use or removal
  // does with it.
  static BlobsStorageError removal_goes_on(const std::filesystem::path& package);

  // The id of BlobRecordAlreadyExists (the record linking there) or UnparsableBlob (the id the
  // refused record would have had).
  const std::string& blob_id() const;
  // The wrapped error of BlobRecordBuilder or CorruptBlobRecord; null for the other variants.
  const BlobRecordBuilderError* builder_error() const;
  const BlobRecordError* record_error() const;

 private:
  using TableError::TableError;
};

class BlobsStorage {
 public:
  explicit BlobsStorage(std::filesystem::path root);
  // With a given id generator, for tests that need predictable ids.
  BlobsStorage(std::filesystem::path root, common::objects::blob::BlobIdGenerator generator);

  const std::filesystem::path& root() const { return root_; }

  // Where the store reads and works in package directories (its own until given one): never on
  // the blocking pool, so that a package on a mount that stops answering holds up no other use.
  void read_packages_with(std::shared_ptr<const PackageReads> reads) { reads_ = std::move(reads); }
  const std::shared_ptr<const PackageReads>& package_reads() const { return reads_; }

  // The valid records of the store as `read_store` read it (each record's files read once, with
  // the listing), in listing order. Records without a cookie are removed after the listing: one
  // still being written without its package, one whose removal was cut short with its package only
  // if that removal chose so and no loaded record links there. One whose removal still cannot
  // finish (its package cannot go) is answered last, its removal pending. Of two records linking to
  // one package directory the one made for the directory there now is kept, else the older; the
  // other is removed, never its package. A loaded record without its package's identity (written
  // by an older release) is given it.
  // With `owner_lock` (the owner's lock, not held by the caller), each piece of package work (the
  // looks at the packages, the identities kept on them, a cut-short removal's walk and what it
  // clears) runs on the package threads with no lock held, and the lock is taken only for the
  // steps between them, which work on what that work answered and write no more than the store's
  // own files. A cut-short removal is registered as under way before its walk, as a removal is;
  // its walk is waited for at most the package threads' deadline (`start_work`).
  boost::asio::awaitable<std::expected<std::vector<BlobRecord>, BlobsStorageError>> load_records(
      std::vector<StoredRecord> stored, common::sync::Mutex* owner_lock = nullptr);
  // The same, reading the store first (IoError when the root cannot be listed).
  boost::asio::awaitable<std::expected<std::vector<BlobRecord>, BlobsStorageError>> load_records();

  // Where each loaded record, complete and not going away, says its package is, by the identity
  // it keeps (as `stored_package_homes` reads them from disk). Kept in memory: no disk is read.
  std::vector<PackageHome> package_homes() const;

  // A record and the BLOB read from it.
  struct StoredBlob {
    BlobRecord record;
    common::objects::blob::Blob blob;
  };

  // What an add reads of its package, on the package threads (where it answers within its
  // deadline) and before its owner takes its lock: the locked step that writes the record reads
  // nothing of the package.
  struct PreparedPackage {
    // The package directory the add names, canonical, or why it is none.
    std::expected<std::filesystem::path, BlobRecordBuilderError> target;
    // The BLOB its ZELK file makes (its id is the record's, given when the record is made).
    std::expected<common::objects::blob::Blob, common::objects::blob::parser::ParserError> blob;
    // The directory's identity, kept on it now if it had none; read only for a package that
    // parses, so that a refused add leaves the directory as it was.
    std::expected<FileIdentity, std::error_code> identity;
    // The record that linked there as it was read, when it was made for another directory than
    // this one (`outdated_record_at`); none when no record linked there, or its own.
    std::optional<std::string> outdated;
  };
  // PackageUnanswered when the package did not answer in time. Runs beside any other operation.
  boost::asio::awaitable<std::expected<PreparedPackage, BlobsStorageError>> prepare_package(
      std::filesystem::path links_to, std::optional<std::string> registry_id) const;
  // `create_record` of a package `prepare_package` read: only the store's own disk is written.
  boost::asio::awaitable<std::expected<StoredBlob, BlobsStorageError>> create_record(
      PreparedPackage package, BlobRecordMetadata metadata,
      std::optional<std::string> replacing = std::nullopt);

  // A new record under a fresh id for the package directory `links_to` names. The package is read
  // first: one whose ZELK file does not parse fails the add with UnparsableBlob (the id it would
  // have had) before anything of the record is written. With `replacing`, the id of the record that
  // links there but was made for another directory (`outdated_record_at`), this one operation
  // replaces that record: the new one is complete first, then the old one is discarded (never its
  // package) and the link is the new one's. Refused at any point, the store is as it was: the old
  // record keeps its link, and a later add of that directory replaces it as usual.
  boost::asio::awaitable<std::expected<StoredBlob, BlobsStorageError>> create_record(
      std::filesystem::path links_to, BlobRecordMetadata metadata,
      std::optional<std::string> replacing = std::nullopt);

  // The id of the record that links to the package directory `links_to` names but was made for
  // another directory than the one there now (a version swapped in over the one it was made for);
  // none when no record links there or when the one there is its own. A record without its
  // package's identity counts as made for another directory.
  boost::asio::awaitable<std::optional<std::string>> outdated_record_at(
      std::filesystem::path links_to) const;

  // A record whose link leads to a directory other than the one it was made for.
  struct OutdatedRecord {
    std::string id;
    // Where its link leads.
    std::filesystem::path target;
    // The directory it was made for, when it keeps that, and the one at `target` now, if any.
    std::optional<FileIdentity> made_for;
    std::optional<FileIdentity> found;
    // The directory at `target` did not answer in time: which one it is, is not known.
    bool unanswered = false;
    // The directory there shows no identity this process can read, and may be the one it was made
    // for: its identity was kept where only CAP_SYS_ADMIN reads it (or it is a copy).
    bool unreadable = false;
  };
  // Of the records of `ids`, the ones whose link leads to a directory other than the one they
  // were made for (another directory in its place, nothing there, or no identity kept to tell),
  // and the ones whose directory did not answer (`unanswered`). The directories are read side by
  // side on the package threads. Unlike the other operations it may run beside any of them: what
  // it reads of the store is guarded on its own.
  boost::asio::awaitable<std::vector<OutdatedRecord>> outdated_records(
      std::vector<std::string> ids) const;

  // What the removal of `blob_id` would do with its package, looked at before its owner takes its
  // lock: for a removal that would take its package (its record cascades, or its marker chose so),
  // the package directory is read on the package threads, where it answers within its deadline.
  struct RemovalLook {
    bool looked = false;
    // The plan a removal not begun yet follows, read with its package; none when it keeps the
    // package, has begun already or its package did not answer.
    std::optional<BlobRecord::RemovalPlan> plan;
    // The package directory it would take, when that did not answer.
    std::optional<std::filesystem::path> unanswered;
  };
  // A record's removal is three steps, which its owner takes in turn: `begin_removal` under its
  // lock, `finish_removal` without it, `removal_finished` under it again once the record is gone.
  // The package directory goes too when the record asks for it and no other record links there. A
  // package that cannot go all the way fails the finish (RemovalNotFinished) and leaves the record
  // with its marker, its removal pending (`removal_pending`) until a later finish ends it. A
  // package the removal cannot reach safely, or cannot tell is the record's (PackageKept), is kept,
  // and the record goes.

  // The first step of a removal, under the owner's lock (an id that is not one plain path component
  // is InvalidPath): the record's marker in place, and the record's removal pending from then on
  // (it counts as a BLOB to start no more); an id with no record leaves nothing pending. Nothing of
  // the package is removed yet. A record already going keeps the choice it made; `keep_package`
  // never takes the package.
  // With `looked` (`look_before_removal`, taken before the lock), nothing of the package is read:
  // the plan is the look's; without it, the package is read here, as a removal in a test reads it.
  boost::asio::awaitable<std::expected<void, BlobsStorageError>> begin_removal(
      std::string blob_id, bool keep_package, std::optional<RemovalLook> looked = std::nullopt);
  // The rest of a removal begun: the package (as the marker chose), what installs of its version
  // left beside it, the record's files and marker. It reads and changes nothing the store keeps in
  // memory, so its owner may run it without holding its own lock, as long as nothing else works on
  // that record meanwhile. The package's part runs on the package threads: a package that does not
  // answer in time stops the removal there (PackageUnanswered), its marker kept, and holds up
  // nothing else. Once the record is gone (success, or PackageKept) the owner calls
  // `removal_finished`. The package's part is judged by its mount's silence, never by how long it
  // takes: a walk that keeps getting answers goes on to its end, and a removal answered while its
  // work waits in the kernel says that the removal goes on, as it does once the mount answers.
  // `held` is kept until the package's part has ended, past the deadline when it did not answer.
  boost::asio::awaitable<std::expected<void, BlobsStorageError>> finish_removal(
      std::string blob_id, std::shared_ptr<const void> held = {}) const;
  // The package directory in which work of the removal of `blob_id` is under way and has had no
  // answer from its mount for the package threads' deadline; none while that work is answered,
  // or there is none.
  std::optional<std::filesystem::path> removal_held_up(const std::string& blob_id) const;
  // The store lets go of a record whose removal has finished: its id and its package directory
  // are free again.
  void removal_finished(const std::string& blob_id);

  // What a removal the user asked for does, before its record's last files go, with what installs
  // of its version left beside it. Set once, before the records load.
  void clear_install_traces_with(ClearInstallTraces clear_traces) {
    clear_traces_ = std::move(clear_traces);
  }

  // The look a removal takes before its owner takes its lock (`RemovalLook`). Runs beside any
  // other operation.
  boost::asio::awaitable<RemovalLook> look_before_removal(std::string blob_id) const;

  // Whether the record of `blob_id` has begun to go and has not finished: it keeps its marker and
  // counts no more as a BLOB to start. May run beside any other operation, as `outdated_records`.
  bool removal_pending(const std::string& blob_id) const;
  std::vector<std::string> pending_removals() const;

  const common::objects::blob::BlobIdGenerator& generator() const { return generator_; }
  // The id of the record linking to `target`, if any.
  std::optional<std::string> linked_by(const std::filesystem::path& target) const;

 private:
  // Reads the package, then writes the record of `blob_id`, and answers both with the package
  // directory the record links to; the link map is left to the caller.
  boost::asio::awaitable<
      std::expected<std::pair<StoredBlob, std::filesystem::path>, BlobsStorageError>>
  inner_create_record(const std::string& blob_id, PreparedPackage package,
                      BlobRecordMetadata metadata, const std::optional<std::string>& replacing);
  // Removal of a record that is in the way (no cookie, bad link) of one being created: never
  // cascades, and clears nothing an install left.
  boost::asio::awaitable<std::expected<void, BlobsStorageError>> remove_in_the_way(
      const std::string& blob_id);
  void forget(const std::string& blob_id);
  // Work in a package directory, on the package threads.
  // `held` goes with each job, and is let go when the job ends. With `blob_id`, the job is noted
  // as that removal's work in its package while it runs (`removal_held_up`).
  PackageWork package_work(std::shared_ptr<const void> held = {},
                           std::optional<std::string> blob_id = std::nullopt) const;
  // Work in a package directory at the start, waited for at most the package threads' deadline
  // however it is answered: a cut-short removal's long walk goes on by itself, its record kept
  // with its marker until a use finds it ended, and never holds up the start.
  PackageWork start_work() const;
  // Notes where the record of `blob_id` links and the identity it keeps of its package.
  void keep_home(const std::string& blob_id, std::filesystem::path target,
                 std::optional<FileIdentity> identity);

  std::filesystem::path root_;
  common::objects::blob::BlobIdGenerator generator_;
  std::map<std::filesystem::path, std::string> links_;
  // Where each record links and the identity of the directory it was made for, by id, beside the
  // link map, for `outdated_records`: a std::mutex, never held across a wait, so that a check on
  // every list needs neither the owner's lock nor the records on disk.
  struct RecordHome {
    std::filesystem::path target;
    std::optional<FileIdentity> identity;
  };
  mutable std::mutex homes_mutex_;
  std::map<std::string, RecordHome> homes_;
  // The records whose removal began and has not finished, under the same mutex.
  std::set<std::string> removing_;
  // Whether each removal under way may still take its package, under the same mutex: a removal
  // that keeps the package turns it off, and work of an earlier one that still waits on the
  // package asks it before each deletion.
  mutable std::map<std::string, std::shared_ptr<std::atomic<bool>>> takes_package_;
  ClearInstallTraces clear_traces_;
  std::shared_ptr<const PackageReads> reads_ = std::make_shared<const PackageReads>();
  // The package directory each removal's work is in while it runs, by id; shared with that work,
  // which may outlive the store.
  struct Working {
    std::mutex mu;
    std::multimap<std::string, std::filesystem::path> at;
  };
  std::shared_ptr<Working> working_ = std::make_shared<Working>();
};

}  // namespace zelkd::core::blobs::storage
