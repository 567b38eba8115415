#pragma once
// The single front through which the daemon handles BLOBs: it owns the BLOB store, the BLOB index
// and the BLOB scheduler (over the loader it is given), and publishes every change of the index on
// the bus as a `ZelkIndexUpdated` message ("SYNC", "ADD", "REMOVE", "START", "STOP").
//
//   auto manager = std::make_shared<BlobsManager>(config, loader, bus->attach_publisher(
//       BlobsManager::kPublisherId, BlobsManager::kPublisherCapacity), bus);
//   co_await manager->init();
//   auto id = co_await manager->add_blob("/pkgs/probe", {});
//
// Locks are always taken in the order store, index, BLOB.
//
// Always held by a shared_ptr: a removal that has begun finishes in a task that owns the manager.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/objects/blob/options.hpp"
#include "common/sync/mutex.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/sync/semaphore.hpp"
#include "daemon/core/blobs/index/index.hpp"
#include "daemon/core/blobs/manager/error.hpp"
#include "daemon/core/blobs/scheduler/scheduler.hpp"
#include "daemon/core/blobs/storage/storage.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "daemon/core/message_bus/publisher.hpp"

namespace zelkd::core::blobs::manager {

inline constexpr std::string_view kManagerLogTarget = "zelkd::core::blobs::manager";
inline constexpr std::string_view kSchedulerLogTarget = "zelkd::core::blobs::scheduler";

struct BlobsManagerConfig {
  // The daemon's home joined with "blobs".
  std::filesystem::path storage_path;
  // How long start and stop wait for the launch or kill task.
  std::chrono::milliseconds launch_timeout{90'000};
  // What the daemon's start does before the records load, to put back what installs cut short
  // left beside their targets: a version that a record was made for goes back to its place (a
  // package that a running install holds is left to it), given where the records say their
  // packages are. It answers the package directories (each the parent of the version directories
  // a record links to) in which it left something an install left, which may still hold a
  // record's version. The manager runs it, holding none of its locks (its walk is package work,
  // for the package threads), with the homes of the records it holds, when a BLOB it uses links
  // to a directory other than the one its record was made for;
  // a record it could not put right, outside those directories, is not tried again until another
  // directory is in its place. None: nothing is put back.
  std::function<boost::asio::awaitable<std::set<std::filesystem::path>>(
      std::vector<storage::PackageHome>)>
      put_back_versions;
  // What the removal of a BLOB does, before its record's last files go, with what installs of its
  // version (the directory it linked to) left beside it: their evidence and the stages of their
  // swaps go, so that nothing an install wrote for that record outlives it, whichever way the
  // removal finishes (at once, at a later use, at the next start). None: nothing is cleared.
  std::function<boost::asio::awaitable<void>(std::filesystem::path)> clear_install_traces;
  // How long a use of a BLOB (get, list, start, add) waits for a removal it tries again, or one
  // under way, before it goes on without it; the removal goes on by itself.
  std::chrono::milliseconds removal_wait{2'000};
  // Where package directories are read (their identity, their ZELK file, what a removal takes of
  // them): threads of their own with a deadline, shared with whoever else reads packages. None: a
  // pool of the store's own.
  std::shared_ptr<const storage::PackageReads> package_reads;
};

// What the removal of a BLOB does with its package directory.
enum class PackageRemoval : std::uint8_t {
  // Removed when the BLOB was added with cascade_delete and the directory is still the one it was
  // added with.
  AsRecorded,
  // Left as it is: for a caller that deals with the directory itself (a reinstall, which has
  // swapped the new version into its place and removes the old version on its own).
  Keep,
};

// What tests read of a manager's state without waiting (whether its locks are held).
struct BlobsManagerTestPeer;

class BlobsManager : public std::enable_shared_from_this<BlobsManager> {
 public:
  static constexpr std::string_view kPublisherId = "blobs_manager";
  static constexpr std::size_t kPublisherCapacity = 64;

  using Result = std::expected<void, BlobsManagerError>;

  BlobsManager(BlobsManagerConfig config, std::shared_ptr<index::BlobLoader> loader,
               std::shared_ptr<message_bus::MessageBusPublisher> publisher,
               std::shared_ptr<message_bus::MessageBus> bus);
  // For tests that need predictable ids.
  BlobsManager(BlobsManagerConfig config, std::shared_ptr<index::BlobLoader> loader,
               std::shared_ptr<message_bus::MessageBusPublisher> publisher,
               std::shared_ptr<message_bus::MessageBus> bus,
               common::objects::blob::BlobIdGenerator generator);
  BlobsManager(const BlobsManager&) = delete;
  BlobsManager& operator=(const BlobsManager&) = delete;
  // Detaches the "blobs_manager" publisher.
  ~BlobsManager();

  // Creates the store directory (0700) and reads the store, once: each record's files, for the
  // start's steps that need them before the index is built from them (`init`).
  boost::asio::awaitable<std::expected<std::vector<storage::StoredRecord>, BlobsManagerError>>
  read_store();
  // Initialises the loader, builds the index from the store as `read_store` read it and publishes a
  // SYNC update.
  boost::asio::awaitable<Result> init(std::vector<storage::StoredRecord> stored);
  // `read_store`, then `init` with what it read.
  boost::asio::awaitable<Result> init();

  // Where each record the manager holds (complete, not going away) says its package is, by the
  // identity it keeps; from memory.
  std::vector<storage::PackageHome> package_homes() const { return store_.package_homes(); }

  // Records and indexes the package `links_to` names; its new id. A package whose ZELK file does
  // not parse is refused (BlobParser) before anything of its record is written. A BLOB
  // whose record links there but was made for another directory (the version a reinstall swapped
  // out) is replaced, once what installs cut short left is put back (`put_back_versions`): the
  // new record is complete before the old one goes, then the index drops the old BLOB (REMOVE) and
  // holds the new one (ADD). A running BLOB is not replaced (NotAllowed), and the add fails; so
  // does one whose new version does not parse, and the old BLOB stays the directory's. Once begun,
  // the add runs to its end even when its caller is cancelled.
  boost::asio::awaitable<std::expected<std::string, BlobsManagerError>> add_blob(
      std::filesystem::path links_to, common::objects::blob::AddBlobOptions options);
  // The BLOB of an exact id, its ZELK file re-read unless it runs; none when not indexed. Like a
  // list and a start, it first has what installs cut short left put back when the BLOB links to a
  // directory other than the one its record was made for.
  boost::asio::awaitable<std::optional<index::SharedBlob>> get_blob(std::string id);
  boost::asio::awaitable<std::vector<index::SharedBlob>> list_blobs();
  // An id, a name or a unique id prefix (7 bytes or more) to an id, or BlobIndexKey.
  boost::asio::awaitable<std::expected<std::string, BlobsManagerError>> lookup_blob_id(
      std::string key);
  boost::asio::awaitable<Result> trigger_index_sync();

  boost::asio::awaitable<Result> start_blob(std::string id);
  boost::asio::awaitable<Result> stop_blob(std::string id, bool idempotent);
  boost::asio::awaitable<Result> restart_blob(std::string id);
  boost::asio::awaitable<Result> remove_blob(std::string id,
                                             PackageRemoval package = PackageRemoval::AsRecorded);

  // Waits until the add or removal that holds the store, and any begun before this call, has
  // ended: a stopping daemon lets a registration it has begun reach its end on disk.
  boost::asio::awaitable<void> settle();

  // Stores one run-time statistics sample on the program's BLOB, if a BLOB owns it.
  boost::asio::awaitable<void> push_prog_stats(std::uint32_t prog_id, std::uint64_t run_count,
                                               std::uint64_t runtime_ns);

 private:
  friend struct BlobsManagerTestPeer;

  // The add, in the task that runs it to its end.
  boost::asio::awaitable<std::expected<std::string, BlobsManagerError>> add_blob_to_end(
      std::filesystem::path links_to, common::objects::blob::AddBlobOptions options);
  // The removal, in the task that runs it to its end: the checks and its first step under the
  // store's and the index's locks, the rest as `finish_removal`.
  boost::asio::awaitable<Result> remove_blob_to_end(std::string id, PackageRemoval package);

  // Whoever works on the files of a record whose removal has begun holds that record's turn: the
  // removal itself, a retry at a use, an add that replaces the record. It is taken without waiting
  // under the store's lock, and waited for only with no lock held.
  struct RemovalTurn {
    common::sync::Semaphore held{1};
    // When its holder took it: a use waits for it at most `removal_wait` from then.
    std::atomic<std::chrono::steady_clock::time_point> since{};
    // What the finish that let the record go answered, set before it lets go of the turn, for a
    // removal that waited for it. Guarded by removals_mutex_.
    std::optional<Result> outcome;
  };
  std::shared_ptr<RemovalTurn> removal_turn(const std::string& id);
  // Waits for the record's turn while its holder's work in the package is answered, however long
  // that takes (a use waits `removal_wait` at most; a removal waits for the other finish's end);
  // none once that work has had no answer from its mount for the package threads' deadline.
  boost::asio::awaitable<std::optional<common::sync::SemaphorePermit>> wait_for_turn(
      const std::string& id, RemovalTurn& turn);
  // What the last finishes that let a record go answered, by id (kRecentRemovals of them), for a
  // removal that looked its BLOB up before another finish let it go. Guarded by removals_mutex_.
  static constexpr std::size_t kRecentRemovals = 64;
  std::map<std::string, Result> recent_removals_;
  std::deque<std::string> recent_order_;
  // Notes what the finish of `id` answered, its record gone, for those who wait for it.
  void note_outcome(const std::string& id, RemovalTurn& turn, const Result& out);
  std::optional<Result> recent_outcome(const std::string& id);
  // Who finishes a removal, for what it logs: the removal of an indexed BLOB a user asked for, of
  // a record the index does not hold, or a retry at a use of the BLOB.
  enum class Finishing : std::uint8_t { Indexed, Stray, Retry };
  // The removal of `id`, begun, goes on from where it stands (the caller holds no lock of the
  // manager), its I/O with no lock held (a package on a mount that stops answering holds up that
  // removal alone), then, under the store's and the index's locks, the BLOB leaves the index
  // (REMOVE) once its record is gone. `turn` is the record's turn, held until the end, and past
  // it while the removal's package work still waits in the kernel. Answers the store's.
  // A removal that took over from work still waiting on the package finishes without the turn.
  // `kept`: the package this removal keeps though its record asked for it (its look found the
  // mount silent, or it took over from work held there); once the record is gone, the answer says
  // so.
  boost::asio::awaitable<Result> finish_removal(std::string id,
                                                std::optional<common::sync::SemaphorePermit> turn,
                                                Finishing by,
                                                std::optional<storage::KeptPackage> kept = {});

  // The one step every use of a BLOB takes before it reaches a record (get, list, start, add,
  // remove, and through them the stats exporter and the gateway's handlers): a removal that
  // began and could not finish is tried again (of `id`, or of any BLOB when none), then, with
  // `put_back`, what installs cut short left of the package is put back. The caller holds no lock.
  boost::asio::awaitable<void> settle_package(std::optional<std::string> id, bool put_back = true);
  // The first half of it: the removals pending, finished where their packages can go now; each
  // one finished leaves the index (REMOVE). Each runs in a task of its own, with no lock held
  // across its I/O, and the caller waits for it at most `removal_wait`.
  boost::asio::awaitable<void> finish_pending_removals(std::optional<std::string> id);
  // Has what installs cut short left put back (`put_back_versions`, with no lock held) when
  // the indexed BLOB `id` (any indexed BLOB, when none) links to a directory other than the one
  // its record was made for, unless a put-back was given up on for each such record with the
  // directory that is there now. The caller holds no lock.
  // The check of every indexed BLOB (none given, as a list asks) is shared by the uses that come
  // while one is under way: each would read every package, and on a slow mount, where reads wait
  // their turn rather than end at a deadline, uses at once would each wait for all of them.
  boost::asio::awaitable<void> put_back_versions_of(std::optional<std::string> id);
  boost::asio::awaitable<void> check_put_back(std::optional<std::string> id);
  struct SharedCheck {
    common::sync::Semaphore done{0};  // closed once the check has ended, or was cut short
  };
  std::mutex put_back_mutex_;  // a leaf, never held across a wait
  std::shared_ptr<SharedCheck> put_back_check_;
  // A record that goes is given up on no more, and its late read's mark goes with it.
  void forget_given_up(const std::string& id);

  boost::asio::awaitable<Result> init_index(std::vector<storage::StoredRecord> stored);
  boost::asio::awaitable<Result> publish_index_update(std::vector<index::SharedBlob> blobs,
                                                      BlobsManagerOp op);

  // Re-reads the ZELK files of `blobs` that are not running, side by side on the package threads;
  // the caller holds no lock of the manager. A BLOB is marked broken only when its own read
  // failed or lasted its own deadline from when it began: a read that never began (queued behind
  // other reads, or behind a held-up read of its mount) changes nothing. Concurrent refreshes
  // share one read in flight per BLOB. A read that answers clears a mark a late read left, and the
  // index is published again (SYNC) when one went, so the link's records follow.
  boost::asio::awaitable<void> refresh(std::vector<index::SharedBlob> blobs);
  // Every indexed BLOB as it stands, in id order; the caller holds the index.
  std::vector<index::SharedBlob> indexed_blobs_locked() const;
  boost::asio::awaitable<Result> wait_on_blob_launch_handle(const std::string& id,
                                                            index::LaunchSignal& launch,
                                                            std::uint64_t seen);

  BlobsManagerConfig config_;
  scheduler::BlobsScheduler scheduler_;
  std::shared_ptr<message_bus::MessageBusPublisher> publisher_;
  std::shared_ptr<message_bus::MessageBus> bus_;
  common::sync::RwLock index_lock_;
  index::BlobIndex index_;
  common::sync::Mutex store_lock_;
  storage::BlobsStorage store_;
  // The records a put-back could not put right, by id, with the identity of the directory their
  // link led to then (none: nothing there). A std::mutex, never held across a wait.
  std::mutex given_up_mutex_;
  std::map<std::string, std::optional<storage::FileIdentity>> given_up_;
  // The pending removals whose failure to finish has been logged, by id, with that failure:
  // every use tries them again (the statistics' list every period among them), and only a new
  // failure is worth a warning. Guarded by store_lock_.
  std::map<std::string, std::string> stuck_logged_;
  // The turns of the records whose removal has begun, by id. A std::mutex, a leaf, never held
  // across a wait.
  std::mutex removals_mutex_;
  std::map<std::string, std::shared_ptr<RemovalTurn>> removal_turns_;
  // The re-reads of ZELK files under way, by BLOB id: a refresh that finds one there waits for it
  // instead of reading again. A std::mutex, a leaf, never held across a wait.
  struct PackageRead;
  struct OwnRead;
  // Reads the packages of `own`, puts what each found in place, and lets the refreshes waiting for
  // them go on.
  boost::asio::awaitable<void> read_and_settle(std::vector<OwnRead> own);
  mutable std::mutex package_reads_mutex_;
  mutable std::map<std::string, std::shared_ptr<PackageRead>> package_reads_;
  // A mark a read that gave no answer in time left on a BLOB: the BROKEN flag and the broken form,
  // and, for a read of the start, the failed status too (`failed`). Not a verdict on the package:
  // the next read of it that answers clears it, flag and status alike.
  struct LateMark {
    bool failed = false;
  };
  // The BLOBs marked by a late read, not because their package failed to parse, by id. Guarded by
  // package_reads_mutex_.
  mutable std::map<std::string, LateMark> marked_late_;
  // The mark a late read left on BLOB `id`, if any; forgets it.
  std::optional<LateMark> take_late_mark(const std::string& id) const;
  // The mark a late read left on BLOB `id`, if any; kept.
  std::optional<LateMark> late_mark(const std::string& id) const;
};

}  // namespace zelkd::core::blobs::manager
