#include "daemon/core/blobs/manager/manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/log/logger.hpp"
#include "common/objects/blob/parser/parse.hpp"
#include "common/objects/wire/wire.hpp"
#include "common/protocol/outgoing_message.hpp"
#include "common/protocol/value_conversions.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/task.hpp"
#include "common/sync/timer.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/blobs/storage/fs.hpp"
#include "pb_types/messages_v1.pb.h"

namespace zelkd::core::blobs::manager {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using common::objects::blob::Blob;
using common::objects::blob::BlobStatus;
using index::SharedBlob;

namespace {

common::log::Logger logger() { return common::log::get(kManagerLogTarget); }

// An id as a log line shows it: start, stop and remove take ids from the gateway and the local API
// as they were sent, so one could hold a line break.
std::string shown_id(std::string_view id) { return common::text::escape_control_characters(id); }

bool is_running(BlobStatus status) {
  return status == BlobStatus::Starting || status == BlobStatus::Started ||
         status == BlobStatus::Stopping;
}

// Runs `work` to its end in a task of its own and answers what it answered: a caller cancelled
// meanwhile does not cut it in half. A join that fails (the task gone with the runtime) answers as
// cancelled.
template <typename T, typename Work>
awaitable<std::expected<T, BlobsManagerError>> run_to_end(Work work) {
  auto rest = common::sync::spawn(co_await boost::asio::this_coro::executor, std::move(work));
  auto done = co_await rest.join();
  if (!done)
    co_return std::unexpected(
        BlobsManagerError::file_io(std::make_error_code(std::errc::operation_canceled)));
  co_return std::move(*done);
}

// Creates the store directory and its missing parents; the store itself is private to root.
std::expected<void, std::error_code> create_store_directory(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path().empty() ? path : path.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno != EEXIST) return std::unexpected(storage::last_error());
    if (!fs::is_directory(path, ec))
      return std::unexpected(ec ? ec : std::make_error_code(std::errc::not_a_directory));
    return {};
  }
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(storage::last_error());
  return {};
}

// Why a BLOB whose directory is not proven the one it was added with does not start, and the way
// out, which needs no capability the daemon lacks: a removal that keeps the files, then an add of
// the directory as it is now.
std::string unstartable_package(std::string_view id, const fs::path& target, bool unreadable) {
  const std::string path = storage::path_text(target);
  std::string why =
      unreadable
          ? "Its directory: " + path +
                " shows no identity this daemon can read, so nothing proves it is the one the "
                "BLOB was added with: it is a copy of that directory, or an earlier release of "
                "zelkd kept its identity where only a process with CAP_SYS_ADMIN reads it."
          : "Its directory: " + path +
                " holds another version than the one it was added with: an install of its "
                "package is in progress, or the directory was replaced or copied outside zelk.";
  return why + " To run what is there now: zelk remove " + shown_id(id) +
         " (the BLOB goes, its files stay), then zelk add [--cascade-delete] " + path + ".";
}

// Whether a removal's end left its record gone (its package with it, or kept).
bool record_gone(const std::expected<void, storage::BlobsStorageError>& removed) {
  return removed || removed.error().kind() == storage::BlobsStorageError::Kind::PackageKept;
}

// What a read of its package that answers takes away of a mark a late read left: the flag, and,
// when the mark failed the BLOB (the start's read), that failure, unless something else (a launch)
// has changed the status or its message since.
void clear_late_mark(Blob& blob, bool failed) {
  blob.flags.remove(common::objects::blob::BlobFlags::BROKEN);
  if (failed && blob.status == BlobStatus::Failure &&
      blob.message == common::objects::blob::kBrokenMessage) {
    blob.status = BlobStatus::Stopped;
    blob.message.reset();
  }
}

}  // namespace

BlobsManager::BlobsManager(BlobsManagerConfig config, std::shared_ptr<index::BlobLoader> loader,
                           std::shared_ptr<message_bus::MessageBusPublisher> publisher,
                           std::shared_ptr<message_bus::MessageBus> bus)
    : config_(std::move(config)),
      scheduler_(std::move(loader)),
      publisher_(std::move(publisher)),
      bus_(std::move(bus)),
      store_(config_.storage_path) {
  store_.clear_install_traces_with(config_.clear_install_traces);
  if (config_.package_reads) store_.read_packages_with(config_.package_reads);
}

BlobsManager::BlobsManager(BlobsManagerConfig config, std::shared_ptr<index::BlobLoader> loader,
                           std::shared_ptr<message_bus::MessageBusPublisher> publisher,
                           std::shared_ptr<message_bus::MessageBus> bus,
                           common::objects::blob::BlobIdGenerator generator)
    : config_(std::move(config)),
      scheduler_(std::move(loader)),
      publisher_(std::move(publisher)),
      bus_(std::move(bus)),
      store_(config_.storage_path, std::move(generator)) {
  store_.clear_install_traces_with(config_.clear_install_traces);
  if (config_.package_reads) store_.read_packages_with(config_.package_reads);
}

BlobsManager::~BlobsManager() {
  if (bus_ && publisher_) bus_->detach_publisher(publisher_->id());
}

// ----- initialisation

awaitable<std::expected<std::vector<storage::StoredRecord>, BlobsManagerError>>
BlobsManager::read_store() {
  auto create = [path = config_.storage_path] { return create_store_directory(path); };
  if (auto r = co_await common::sync::blocking(create); !r)
    co_return std::unexpected(BlobsManagerError::file_io(r.error()));
  auto stored =
      co_await common::sync::blocking([root = store_.root()] { return storage::read_store(root); });
  if (!stored) {
    co_return std::unexpected(BlobsManagerError::storage(
        storage::BlobsStorageError::io(storage::IoError(stored.error()))));
  }
  co_return std::move(*stored);
}

awaitable<BlobsManager::Result> BlobsManager::init() {
  auto stored = co_await read_store();
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return co_await init(std::move(*stored));
}

awaitable<BlobsManager::Result> BlobsManager::init(std::vector<storage::StoredRecord> stored) {
  logger()->info("Initializing the BLOBs manager.");
  scheduler_.init();
  if (auto r = co_await init_index(std::move(stored)); !r) co_return r;
  // Nothing runs yet: whatever an earlier run, killed, left of its BLOBs in the kernel goes now,
  // not at the next start of each BLOB.
  std::vector<std::string> ids;
  {
    auto index = co_await index_lock_.read();
    for (const auto& [id, slot] : index_.slots()) ids.push_back(id);
  }
  co_await scheduler_.clear_leftovers(std::move(ids));
  // The index was just read from the store: its BLOBs are published as read, not parsed again.
  logger()->info("Publishing a BLOBs index sync message to the message bus.");
  std::vector<SharedBlob> blobs;
  {
    auto index = co_await index_lock_.read();
    blobs = indexed_blobs_locked();
  }
  co_return co_await publish_index_update(std::move(blobs), BlobsManagerOp::Sync);
}

awaitable<BlobsManager::Result> BlobsManager::init_index(
    std::vector<storage::StoredRecord> stored) {
  logger()->info("Initializing the BLOB index.");
  // The store takes its lock only for the steps that apply what its package work answered: no
  // lock is held while a package is read or written, even before any request is served.
  auto records = co_await store_.load_records(std::move(stored), &store_lock_);
  if (!records) co_return std::unexpected(BlobsManagerError::storage(std::move(records.error())));
  // What each record names, read from the record alone; its ZELK file is read on the package
  // threads with no lock held, so a package that does not answer holds up neither the start nor
  // another BLOB.
  struct Named {
    std::string id;
    std::optional<std::string> registry_id;
    fs::path target;
  };
  std::vector<Named> named;
  for (const auto& record : *records) {
    const std::string id = record.blob_id();
    auto metadata = co_await record.metadata();
    auto target = co_await record.link_text();
    // A record whose removal could not finish is listed as it stands (its package may be half
    // gone) until its removal finishes at a later use; it is never started meanwhile.
    if (!store_.removal_pending(id)) {
      if (!metadata) co_return std::unexpected(BlobsManagerError::record(metadata.error()));
      if (!target) {
        co_return std::unexpected(BlobsManagerError::record(
            storage::BlobRecordError::at(storage::BlobRecordError::Kind::BadLink, record.path())));
      }
    }
    named.push_back(Named{.id = id,
                          .registry_id = metadata ? metadata->registry_id : std::nullopt,
                          .target = target ? *target : fs::path()});
  }
  auto read = co_await store_.package_reads()->read_each(
      named, [](const Named& n) -> const fs::path& { return n.target; },
      [](const Named& n) {
        return common::objects::blob::parser::read_package(n.id, n.target, n.registry_id);
      });
  // What was read is indexed under the store's and the index's locks.
  auto store = co_await store_lock_.lock();
  auto index = co_await index_lock_.write();
  for (std::size_t i = 0; i < named.size(); ++i) {
    auto& n = named[i];
    std::optional<Blob> blob;
    if (read[i] && *read[i]) {
      blob = std::move(**read[i]);
    } else if (read[i]) {
      if (!store_.removal_pending(n.id)) {
        logger()->warn(
            "BLOB record: {}'s ZELK file could not be parsed and will be initialized in the BLOB "
            "index as broken. Received error: {}",
            n.id, read[i]->error().display());
      }
      blob = Blob::init_broken(n.id, std::move(n.registry_id), n.target);
    } else {
      // Its package gave no answer in time: nothing is known of its ZELK file. It is listed as
      // broken until a read of it answers, which puts what it read in place, status and all.
      if (!store_.removal_pending(n.id)) {
        logger()->warn(
            "BLOB record: {}'s package did not answer and will be initialized in the BLOB index as "
            "broken until a read of it answers. Received error: {}",
            n.id, read[i].error().display());
        const std::lock_guard lock(package_reads_mutex_);
        marked_late_.insert_or_assign(n.id, LateMark{.failed = true});
      }
      blob = Blob::init_broken(n.id, std::move(n.registry_id), n.target);
    }
    index_.push(std::move(*blob));
  }
  co_return Result{};
}

// ----- add, get, list, lookup

awaitable<std::expected<std::string, BlobsManagerError>> BlobsManager::add_blob(
    fs::path links_to, common::objects::blob::AddBlobOptions options) {
  // Once it has begun, the add runs to its end in a task of its own: a caller cancelled while a
  // record replaces another would otherwise leave the old one half gone, or the new one on disk
  // and not indexed. The task owns the manager, as a removal's does.
  co_await settle_package(std::nullopt, false);
  co_return co_await run_to_end<std::string>(
      [self = shared_from_this(), links_to = std::move(links_to),
       options = std::move(
           options)]() mutable -> awaitable<std::expected<std::string, BlobsManagerError>> {
        co_return co_await self->add_blob_to_end(std::move(links_to), std::move(options));
      });
}

awaitable<std::expected<std::string, BlobsManagerError>> BlobsManager::add_blob_to_end(
    fs::path links_to, common::objects::blob::AddBlobOptions options) {
  // A directory whose record is being removed is refused as such before anything of it is read:
  // that removal may be what keeps its mount from answering, and the answer must say the version
  // there is going, not that it did not answer.
  {
    auto store = co_await store_lock_.lock();
    if (auto holder = store_.linked_by(links_to.lexically_normal());
        holder && store_.removal_pending(*holder) && !removal_turn(*holder)->held.try_acquire()) {
      logger()->warn("Blocking the replacement of BLOB: {} because its removal is under way.",
                     shown_id(*holder));
      co_return std::unexpected(BlobsManagerError::removal_under_way(*holder));
    }
  }
  // Everything the add needs of the package (where it is, what its ZELK file says, its identity,
  // kept on it now if need be) is read before the store is taken, on the package threads: a
  // package that does not answer is refused, and holds up no other add or removal.
  auto prepared = co_await store_.prepare_package(links_to, options.registry_id);
  if (!prepared) co_return std::unexpected(BlobsManagerError::storage(std::move(prepared.error())));
  // A record left over from the version that a reinstall swapped out of this directory: the new
  // record replaces it, complete before the old one goes, so that one of them always counts. An
  // install cut short may have left that version beside its target: it goes back first, as the
  // start puts it back (a running install's package is left to it), and the package is read again.
  if (prepared->outdated && config_.put_back_versions) {
    co_await config_.put_back_versions(store_.package_homes());
    prepared = co_await store_.prepare_package(links_to, options.registry_id);
    if (!prepared)
      co_return std::unexpected(BlobsManagerError::storage(std::move(prepared.error())));
  }
  auto store = co_await store_lock_.lock();
  // What was read stands only while the record linking there is the one it was read with: one
  // that came or went meanwhile is the concern of the record's own checks below.
  std::optional<std::string> outdated = prepared->outdated;
  if (outdated && (!prepared->target || store_.linked_by(*prepared->target) != outdated))
    outdated.reset();
  // A record whose removal has begun is replaced only while nothing else works on its files.
  std::optional<common::sync::SemaphorePermit> outdated_turn;
  if (outdated && store_.removal_pending(*outdated)) {
    auto turn = removal_turn(*outdated)->held.try_acquire();
    if (!turn) {
      logger()->warn("Blocking the replacement of BLOB: {} because its removal is under way.",
                     shown_id(*outdated));
      co_return std::unexpected(BlobsManagerError::removal_under_way(*outdated));
    }
    outdated_turn.emplace(std::move(*turn));
  }
  std::optional<common::sync::RwLockWriteGuard> index;
  if (outdated) {
    index.emplace(co_await index_lock_.write());
    if (const index::BlobIndexSlot* slot = index_.find(*outdated)) {
      auto guard = co_await slot->blob->lock.read();
      if (is_running(slot->blob->blob.status)) {
        logger()->warn(
            "Blocking the replacement of BLOB: {} because it is in the Starting / Started / "
            "Stopping state.",
            shown_id(*outdated));
        co_return std::unexpected(
            BlobsManagerError::not_allowed(BlobsManagerOp::Remove, *outdated));
      }
    }
  }
  // One operation of the store: refused, it has changed nothing (a record it was to replace keeps
  // its link); done, the old record is gone and the new one holds the link.
  auto stored = co_await store_.create_record(
      std::move(*prepared),
      storage::BlobRecordMetadata{.cascade_delete = options.cascade_delete,
                                  .registry_id = options.registry_id},
      outdated);
  if (!stored) {
    if (stored.error().kind() == storage::BlobsStorageError::Kind::UnparsableBlob)
      co_return std::unexpected(BlobsManagerError::parser(stored.error().blob_id()));
    co_return std::unexpected(BlobsManagerError::storage(std::move(stored.error())));
  }
  const std::string id = stored->record.blob_id();
  std::optional<index::BlobIndexSlot> replaced;
  if (outdated) {
    forget_given_up(*outdated);
    replaced = co_await index_.remove_blob_slot_by_id(*outdated);
  }
  if (outdated_turn) {
    outdated_turn.reset();
    const std::lock_guard lock(removals_mutex_);
    removal_turns_.erase(*outdated);
  }
  store.unlock();
  std::vector<SharedBlob> added;
  {
    if (!index) index.emplace(co_await index_lock_.write());
    added.push_back(index_.push(std::move(stored->blob)));
    index.reset();
  }
  if (replaced) {
    logger()->info("Removed BLOB: {}", shown_id(*outdated));
    if (auto r = co_await publish_index_update({replaced->blob}, BlobsManagerOp::Remove); !r) {
      logger()->warn("Failed to publish the index update of removed BLOB: {}. Received error: {}",
                     shown_id(*outdated), r.error().display());
    }
  }
  logger()->info("BLOB added! ID: {}", id);
  if (auto r = co_await publish_index_update(std::move(added), BlobsManagerOp::Add); !r) {
    // The BLOB is stored and indexed: the add has happened, only the notification is lost.
    logger()->warn("Failed to publish the index update of added BLOB: {}. Received error: {}", id,
                   r.error().display());
  }
  co_return id;
}

// One re-read of a BLOB's ZELK file, shared by the refreshes that want it meanwhile.
struct BlobsManager::PackageRead {
  using Clock = std::chrono::steady_clock;
  // When the read began on its thread (its own deadline runs from then); 0 until it begins.
  std::atomic<Clock::rep> began{0};
  // What the read found, once it returned (guarded by `mu`).
  std::mutex mu;
  std::optional<std::expected<Blob, common::objects::blob::parser::ParserError>> value;
  // Closed once the read returned, late or not.
  common::sync::Semaphore returned{0};
  // Closed once the refresh that reads it has put what it found in place (or was cut short).
  common::sync::Semaphore settled{0};
};

// A BLOB whose re-read a refresh begins, and the copy it reads into.
struct BlobsManager::OwnRead {
  std::string id;
  SharedBlob blob;
  Blob copy;
  std::shared_ptr<PackageRead> read;
};

awaitable<void> BlobsManager::refresh(std::vector<SharedBlob> blobs) {
  using Clock = PackageRead::Clock;
  // A running BLOB is what its launch made of it: a GET or a list never changes it, and takes
  // only a short read lock, so event counting on it goes on. Otherwise the ZELK file is read into
  // a copy with no lock held, on the package threads, so readers and the launch never wait on file
  // I/O and a package that does not answer holds up no other; the copy replaces the BLOB only if
  // nothing changed its state meanwhile.
  std::vector<OwnRead> own;
  std::vector<std::shared_ptr<PackageRead>> joined;
  for (auto& blob : blobs) {
    auto read = co_await blob->lock.read();
    if (is_running(blob->blob.status)) continue;
    Blob copy = blob->blob.clone();
    read.unlock();
    // One read in flight per BLOB: concurrent lists wait for the one under way.
    const std::lock_guard lock(package_reads_mutex_);
    auto& in_flight = package_reads_[copy.id];
    if (in_flight) {
      joined.push_back(in_flight);
      continue;
    }
    in_flight = std::make_shared<PackageRead>();
    std::string id = copy.id;
    own.push_back(OwnRead{std::move(id), std::move(blob), std::move(copy), in_flight});
  }
  // Those this refresh reads, in a task of their own: a caller cut short (a list whose client
  // went, the statistics' list at its period) never leaves them unsettled for the others waiting.
  if (!own.empty()) {
    auto reading = common::sync::spawn(
        co_await boost::asio::this_coro::executor,
        [self = shared_from_this(), own = std::move(own)]() mutable -> awaitable<void> {
          co_await self->read_and_settle(std::move(own));
        });
    (void)co_await reading.join();
  }
  const auto deadline = store_.package_reads()->deadline();
  // Those read by another refresh: once it has put them in place (its reads and their deadlines
  // are bounded, and so is this wait).
  const auto until = Clock::now() + 2 * deadline + std::chrono::seconds(1);
  for (const auto& read : joined) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) break;
    (void)co_await common::sync::timeout(left, read->settled.acquire());
  }
}

awaitable<void> BlobsManager::read_and_settle(std::vector<OwnRead> own) {
  using Clock = PackageRead::Clock;
  // Whatever ends this, the reads it owns are let go, and the refreshes waiting for them go on.
  struct Settle {
    const BlobsManager& manager;
    std::vector<OwnRead>& own;
    ~Settle() {
      const std::lock_guard lock(manager.package_reads_mutex_);
      for (auto& o : own) {
        auto it = manager.package_reads_.find(o.id);
        if (it != manager.package_reads_.end() && it->second == o.read)
          manager.package_reads_.erase(it);
        o.read->settled.close();
      }
    }
  } settle{*this, own};
  const auto deadline = store_.package_reads()->deadline();
  {
    struct Package {
      std::string id;
      fs::path path;
      std::optional<std::string> registry_id;
      std::shared_ptr<PackageRead> read;
    };
    std::vector<Package> packages;
    packages.reserve(own.size());
    for (const auto& o : own)
      packages.push_back(Package{o.copy.id, o.copy.path, o.copy.registry_id, o.read});
    // The read keeps what it found in its PackageRead: one that returns after this refresh's
    // reads ended is still seen, until its own deadline.
    (void)co_await store_.package_reads()->read_each(
        std::move(packages), [](const Package& p) -> const fs::path& { return p.path; },
        [](const Package& p) {
          p.read->began = Clock::now().time_since_epoch().count();
          auto found = common::objects::blob::parser::read_package(p.id, p.path, p.registry_id);
          {
            const std::lock_guard lock(p.read->mu);
            p.read->value.emplace(std::move(found));
          }
          p.read->returned.close();
          return true;
        });
  }
  bool any_cleared = false;
  // The BLOBs whose ZELK file, read again, names them otherwise: by id, the blob, its name before.
  struct Renamed {
    std::string id;
    SharedBlob blob;
    std::string from;
    std::string to;
  };
  std::vector<Renamed> renamed;
  for (auto& [id, blob, copy, read] : own) {
    const BlobStatus seen = copy.status;
    const std::string name_before = copy.name;
    const auto began = read->began.load();
    if (began == 0) {
      // Never read: it waited behind other reads, and that counts against nothing, unless what
      // it waited behind is a read of this very package that has lasted its deadline.
      if (!store_.package_reads()->held_up(copy.path)) continue;
    } else {
      // Begun, not yet returned: it has the rest of its own deadline.
      const auto until = Clock::time_point(Clock::duration(began)) + deadline;
      if (const auto left = until - Clock::now(); left > Clock::duration::zero())
        (void)co_await common::sync::timeout(left, read->returned.acquire());
    }
    std::optional<std::expected<Blob, common::objects::blob::parser::ParserError>> found;
    {
      const std::lock_guard lock(read->mu);
      if (read->value) found.emplace(std::move(*read->value));
    }
    std::optional<std::string> failed;
    // The mark a late read left, which a read that answered took away from the copy.
    std::optional<LateMark> cleared;
    if (!found) {
      // Its own read lasted its deadline: nothing is known of the file, and the BLOB is listed as
      // one whose re-read failed until a read answers.
      const bool broken = copy.flags.contains(common::objects::blob::BlobFlags::BROKEN);
      copy.mark_broken();
      if (!broken) {
        const std::lock_guard lock(package_reads_mutex_);
        marked_late_.try_emplace(copy.id);
      }
      failed = "Read held up(" + storage::path_text(copy.path) + "): no answer within " +
               std::to_string(deadline.count()) + " ms";
    } else {
      // Seen now, taken once the copy is in place, under the BLOB's lock, as a start takes it.
      const auto late = late_mark(copy.id);
      if (auto r = copy.update_from(std::move(*found)); !r) {
        failed = r.error().display();
      } else if (late) {
        clear_late_mark(copy, late->failed);
        cleared = late;
      }
    }
    if (failed) {
      logger()->warn("Parse update failed for BLOB: {}. Received error: {}", copy.id, *failed);
    }
    auto guard = co_await blob->lock.write();
    if (blob->blob.status != seen || is_running(blob->blob.status)) continue;
    // A read that found the file unparsable is a verdict on the package: the mark is one no more.
    if (found) (void)take_late_mark(id);
    // A name its package gave it is looked up by; the broken form keeps the name last read.
    if (copy.name != name_before && copy.name != common::objects::blob::kBrokenText)
      renamed.push_back(Renamed{id, blob, name_before, copy.name});
    blob->blob = std::move(copy);
    any_cleared = any_cleared || cleared.has_value();
  }
  if (renamed.empty() && !any_cleared) co_return;
  auto index = co_await index_lock_.write();
  for (const auto& r : renamed) {
    // Only while the slot still holds the BLOB that was read.
    if (const index::BlobIndexSlot* slot = index_.find(r.id); slot && slot->blob == r.blob)
      index_.rename(r.id, r.from, r.to);
  }
  if (!any_cleared) co_return;
  // The index as it stands now goes out again, so the link's records lose the marks too. Under
  // the index's lock: a removal's REMOVE, sent under it, never comes before a SYNC that still holds
  // the BLOB.
  logger()->info("Publishing a BLOBs index sync message to the message bus.");
  if (auto r = co_await publish_index_update(indexed_blobs_locked(), BlobsManagerOp::Sync); !r) {
    logger()->warn("Failed to publish the index once marks of late reads went. Received error: {}",
                   r.error().display());
  }
}

std::optional<BlobsManager::LateMark> BlobsManager::take_late_mark(const std::string& id) const {
  const std::lock_guard lock(package_reads_mutex_);
  auto it = marked_late_.find(id);
  if (it == marked_late_.end()) return std::nullopt;
  auto mark = it->second;
  marked_late_.erase(it);
  return mark;
}

std::optional<BlobsManager::LateMark> BlobsManager::late_mark(const std::string& id) const {
  const std::lock_guard lock(package_reads_mutex_);
  auto it = marked_late_.find(id);
  if (it == marked_late_.end()) return std::nullopt;
  return it->second;
}

awaitable<void> BlobsManager::settle_package(std::optional<std::string> id, bool put_back) {
  co_await finish_pending_removals(id);
  if (put_back) co_await put_back_versions_of(std::move(id));
}

awaitable<void> BlobsManager::finish_pending_removals(std::optional<std::string> id) {
  std::vector<std::string> pending = store_.pending_removals();
  if (id) std::erase_if(pending, [&](const std::string& p) { return p != *id; });
  if (pending.empty()) co_return;
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + config_.removal_wait;
  // Each goes on in a task of its own that holds the record's turn and takes the manager's locks
  // only once its I/O has ended, to let go of the record and its index entry: a package on a mount
  // that stops answering holds up its own removal, never the other uses of the store. This use
  // waits for them a while, so that a removal that can finish now is not listed any more.
  std::vector<common::sync::JoinHandle<Result>> finishing;
  for (const auto& p : pending) {
    auto turn = removal_turn(p);
    auto taken = turn->held.try_acquire();
    if (!taken) {
      // Under way already: waited for at most `removal_wait` from when it began.
      const auto left = turn->since.load() + config_.removal_wait - Clock::now();
      if (left <= Clock::duration::zero()) continue;
      auto waited = co_await common::sync::timeout(left, turn->held.acquire());
      if (!waited || !*waited) continue;
      taken = std::move(*waited);
    }
    if (!store_.removal_pending(p)) continue;
    turn->since = Clock::now();
    finishing.push_back(common::sync::spawn(
        co_await boost::asio::this_coro::executor,
        [self = shared_from_this(), p, held = std::move(*taken)]() mutable -> awaitable<Result> {
          co_return co_await self->finish_removal(p, std::move(held), Finishing::Retry);
        }));
  }
  for (auto& f : finishing) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) break;
    (void)co_await common::sync::timeout(left, f.join());
  }
}

std::shared_ptr<BlobsManager::RemovalTurn> BlobsManager::removal_turn(const std::string& id) {
  const std::lock_guard lock(removals_mutex_);
  auto& turn = removal_turns_[id];
  if (!turn) turn = std::make_shared<RemovalTurn>();
  return turn;
}

void BlobsManager::note_outcome(const std::string& id, RemovalTurn& turn, const Result& out) {
  const std::lock_guard lock(removals_mutex_);
  turn.outcome = out;
  if (!recent_removals_.contains(id)) {
    recent_order_.push_back(id);
    if (recent_order_.size() > kRecentRemovals) {
      recent_removals_.erase(recent_order_.front());
      recent_order_.pop_front();
    }
  }
  recent_removals_.insert_or_assign(id, out);
}

std::optional<BlobsManager::Result> BlobsManager::recent_outcome(const std::string& id) {
  const std::lock_guard lock(removals_mutex_);
  auto it = recent_removals_.find(id);
  if (it == recent_removals_.end()) return std::nullopt;
  return it->second;
}

awaitable<std::optional<common::sync::SemaphorePermit>> BlobsManager::wait_for_turn(
    const std::string& id, RemovalTurn& turn) {
  using namespace std::chrono_literals;
  // The holder's work is looked at on a timer: a wait of the semaphore's never says whether the
  // mount still answers.
  const auto every =
      std::clamp<std::chrono::milliseconds>(store_.package_reads()->deadline() / 4, 10ms, 1000ms);
  for (;;) {
    auto waited = co_await common::sync::timeout(every, turn.held.acquire());
    if (waited) {
      if (!*waited) co_return std::nullopt;
      co_return std::move(**waited);
    }
    if (store_.removal_held_up(id)) co_return std::nullopt;
  }
}

awaitable<BlobsManager::Result> BlobsManager::finish_removal(
    std::string id, std::optional<common::sync::SemaphorePermit> turn, Finishing by,
    std::optional<storage::KeptPackage> kept) {
  // The turn is the package work's too: a removal whose package did not answer by its deadline
  // is still under way while its work waits in the kernel, and no add replaces its record (an
  // install's new version would go where the old one is still being deleted) until it ends.
  struct HeldTurn {
    std::shared_ptr<RemovalTurn> of;
    std::optional<common::sync::SemaphorePermit> permit;
  };
  auto held = std::make_shared<HeldTurn>(HeldTurn{removal_turn(id), std::move(turn)});
  auto finished = co_await store_.finish_removal(id, held);
  Result out;
  {
    auto store = co_await store_lock_.lock();
    auto index = co_await index_lock_.write();
    // Finished meanwhile by a later removal that kept the package: nothing is left to let go of.
    if (!store_.removal_pending(id) && !finished) {
      co_return std::unexpected(BlobsManagerError::storage(std::move(finished.error())));
    }
    if (!record_gone(finished)) {
      auto error = finished.error().display();
      switch (by) {
        case Finishing::Indexed:
          logger()->error("Error removing BLOB: {}. Received error: {}", shown_id(id), error);
          break;
        case Finishing::Stray:
          logger()->error("Failed to remove BLOB record: {}. Received error: {}", shown_id(id),
                          error);
          break;
        case Finishing::Retry: {
          auto& logged = stuck_logged_[id];
          logger()->log(logged == error ? spdlog::level::debug : spdlog::level::warn,
                        "The removal of BLOB: {} cannot finish yet. Received error: {}",
                        shown_id(id), error);
          logged = std::move(error);
          break;
        }
      }
      co_return std::unexpected(BlobsManagerError::storage(std::move(finished.error())));
    }
    store_.removal_finished(id);
    stuck_logged_.erase(id);
    forget_given_up(id);
    if (by == Finishing::Retry) logger()->info("Finished the removal of BLOB: {}", shown_id(id));
    if (!finished) {
      out = std::unexpected(BlobsManagerError::storage(std::move(finished.error())));
    } else if (kept) {
      out = std::unexpected(
          BlobsManagerError::storage(storage::BlobsStorageError::package_kept(*kept)));
    }
    // The update goes out under the index's lock, before any add of the same package could.
    if (auto slot = co_await index_.remove_blob_slot_by_id(id)) {
      logger()->info("Removed BLOB: {}", shown_id(id));
      if (auto r = co_await publish_index_update({slot->blob}, BlobsManagerOp::Remove); !r && out) {
        out = std::move(r);
      }
    } else if (by == Finishing::Indexed) {
      logger()->warn("BLOB: {} was found on the file system but not in the index.", shown_id(id));
    }
    // Before the turn goes: a removal that waited for it answers what this one did.
    note_outcome(id, *held->of, out);
  }
  held.reset();
  {
    const std::lock_guard lock(removals_mutex_);
    removal_turns_.erase(id);
  }
  co_return out;
}

awaitable<void> BlobsManager::put_back_versions_of(std::optional<std::string> id) {
  if (!config_.put_back_versions) co_return;
  if (id) {
    co_await check_put_back(std::move(id));
    co_return;
  }
  std::shared_ptr<SharedCheck> check;
  bool own = false;
  {
    const std::lock_guard lock(put_back_mutex_);
    if (!put_back_check_) {
      put_back_check_ = std::make_shared<SharedCheck>();
      own = true;
    }
    check = put_back_check_;
  }
  if (!own) {
    (void)co_await check->done.acquire();
    co_return;
  }
  // Whatever ends the check, the uses waiting for it go on.
  struct Ended {
    BlobsManager& manager;
    std::shared_ptr<SharedCheck> check;
    ~Ended() {
      {
        const std::lock_guard lock(manager.put_back_mutex_);
        if (manager.put_back_check_ == check) manager.put_back_check_.reset();
      }
      check->done.close();
    }
  } ended{*this, check};
  co_await check_put_back(std::nullopt);
}

awaitable<void> BlobsManager::check_put_back(std::optional<std::string> id) {
  std::vector<std::string> ids;
  {
    auto index = co_await index_lock_.read();
    if (!id) {
      for (const auto& [indexed, slot] : index_.slots()) ids.push_back(indexed);
    } else if (index_.find(*id) != nullptr) {
      ids.push_back(std::move(*id));
    }
  }
  if (ids.empty()) co_return;
  auto outdated = co_await store_.outdated_records(ids);
  {
    // A record found in its own directory again is no longer given up on; one given up on with
    // the directory that is there now is not tried again. One whose directory did not answer is
    // neither: nothing is known of it.
    const std::lock_guard lock(given_up_mutex_);
    for (const auto& checked : ids) {
      if (std::ranges::none_of(outdated, [&](const auto& r) { return r.id == checked; }))
        given_up_.erase(checked);
    }
    std::erase_if(outdated, [&](const storage::BlobsStorage::OutdatedRecord& r) {
      auto it = given_up_.find(r.id);
      return r.unanswered || (it != given_up_.end() && it->second == r.found);
    });
  }
  if (outdated.empty()) co_return;
  // With no lock of the manager held: the put-back's walk is package work, on the package threads.
  const auto unsettled = co_await config_.put_back_versions(store_.package_homes());
  std::vector<std::string> tried;
  for (const auto& r : outdated) tried.push_back(r.id);
  auto still = co_await store_.outdated_records(std::move(tried));
  // Not put right, and nothing left beside its directory that may hold its version: nothing a
  // put-back could do changes that until another directory is in its place.
  const std::lock_guard lock(given_up_mutex_);
  for (const auto& r : still) {
    if (!r.unanswered && !unsettled.contains(r.target.parent_path()))
      given_up_.insert_or_assign(r.id, r.found);
  }
}

awaitable<std::optional<SharedBlob>> BlobsManager::get_blob(std::string id) {
  co_await settle_package(id);
  SharedBlob blob;
  {
    auto index = co_await index_lock_.read();
    const index::BlobIndexSlot* slot = index_.find(id);
    if (slot == nullptr) co_return std::nullopt;
    blob = slot->blob;
  }
  co_await refresh({blob});
  co_return blob;
}

std::vector<SharedBlob> BlobsManager::indexed_blobs_locked() const {
  std::vector<SharedBlob> out;
  out.reserve(index_.slots().size());
  for (const auto& [id, slot] : index_.slots()) out.push_back(slot.blob);
  return out;
}

awaitable<std::vector<SharedBlob>> BlobsManager::list_blobs() {
  co_await settle_package(std::nullopt);
  std::vector<SharedBlob> out;
  {
    auto index = co_await index_lock_.read();
    out = indexed_blobs_locked();
  }
  // With the index let go: a writer queued for it never holds the other readers behind a package
  // that does not answer.
  co_await refresh(out);
  co_return out;
}

awaitable<std::expected<std::string, BlobsManagerError>> BlobsManager::lookup_blob_id(
    std::string key) {
  std::optional<std::string> id;
  {
    auto index = co_await index_lock_.read();
    id = index_.lookup_blob_id(key);
  }
  if (!id) co_return std::unexpected(BlobsManagerError::blob_index_key(std::move(key)));
  co_return std::move(*id);
}

awaitable<BlobsManager::Result> BlobsManager::trigger_index_sync() {
  logger()->info("Publishing a BLOBs index sync message to the message bus.");
  auto blobs = co_await list_blobs();
  co_return co_await publish_index_update(std::move(blobs), BlobsManagerOp::Sync);
}

awaitable<BlobsManager::Result> BlobsManager::publish_index_update(std::vector<SharedBlob> blobs,
                                                                   BlobsManagerOp op) {
  auto timestamp = common::protocol::to_protobuf_timestamp(std::chrono::system_clock::now());
  if (!timestamp)
    co_return std::unexpected(BlobsManagerError::type_conversion(std::move(timestamp.error())));
  messages::v1::ZelkIndexUpdated update;
  *update.mutable_timestamp() = std::move(*timestamp);
  update.set_op(std::string(to_string(op)));
  for (const auto& blob : blobs)
    *update.add_zelks() = common::objects::wire::to_wire(co_await blob->snapshot());
  auto message = message_bus::Message::zelk_index_updated(
      common::protocol::envelope_builder(std::move(update)));
  if (auto sent = co_await publisher_->publish(std::move(message)); !sent) {
    logger()->warn(
        "Skipped publishing an index update notification to the message bus. Received error: {}",
        sent.error().display());
  }
  co_return Result{};
}

// ----- start, stop, restart, remove

awaitable<BlobsManager::Result> BlobsManager::start_blob(std::string id) {
  // The launch runs the version the BLOB's record was made for, put back first if need be.
  co_await settle_package(id);
  // What the start needs of the package (which directory is there, what its ZELK file says) is
  // read first, on the package threads and with no lock held: a package that does not answer is
  // not started, and holds up nothing else.
  SharedBlob found;
  {
    auto index = co_await index_lock_.read();
    if (const index::BlobIndexSlot* slot = index_.find(id)) found = slot->blob;
  }
  if (!found) {
    logger()->error("Unable to start BLOB: {}. Missing from index.", shown_id(id));
    co_return std::unexpected(BlobsManagerError::blob_not_found(id));
  }
  const auto removal_begun = [&] {
    logger()->error("Unable to start BLOB: {}. Its removal has begun and is not finished yet.",
                    shown_id(id));
    return std::unexpected(BlobsManagerError::not_allowed(BlobsManagerOp::Start, id));
  };
  // Nothing of a package whose removal has begun is read for a start either.
  if (store_.removal_pending(id)) co_return removal_begun();
  const auto unanswered = [&](const fs::path& package, const std::string& why) {
    logger()->error("Unable to start BLOB: {}. Its package at: {} does not answer: {}",
                    shown_id(id), storage::path_text(package), why);
    return std::unexpected(
        BlobsManagerError::storage(storage::BlobsStorageError::package_unanswered(
            package, "the BLOB was not started; start it again once it answers.")));
  };
  auto outdated = co_await store_.outdated_records({id});
  if (!outdated.empty() && outdated.front().unanswered)
    co_return unanswered(outdated.front().target, "its identity was not read in time");
  fs::path path;
  std::optional<std::string> registry_id;
  {
    auto read = co_await found->lock.read();
    path = found->blob.path;
    registry_id = found->blob.registry_id;
  }
  auto fresh =
      co_await store_.package_reads()->read(path, [id, registry_id](const fs::path& package) {
        return common::objects::blob::parser::read_package(id, package, registry_id);
      });
  if (!fresh) co_return unanswered(path, fresh.error().display());
  std::shared_ptr<index::LaunchSignal> launch;
  SharedBlob blob;
  {
    auto index = co_await index_lock_.write();
    index::BlobIndexSlot* slot = index_.find(id);
    // Gone meanwhile (removed, or replaced by an add of its directory): what was read is not its.
    if (slot == nullptr || slot->blob != found) {
      logger()->error("Unable to start BLOB: {}. Missing from index.", shown_id(id));
      co_return std::unexpected(BlobsManagerError::blob_not_found(id));
    }
    // A removal has begun on it: nothing of its package is launched while its marker stands.
    if (store_.removal_pending(id)) co_return removal_begun();
    // The launch reads the package from the BLOB's directory: another version there than the one
    // its record was made for (an install holds the package between its swap and its
    // registration, or the directory was replaced outside zelk) is never launched as this BLOB.
    if (!outdated.empty() && outdated.front().made_for && outdated.front().found) {
      const auto& found = outdated.front();
      std::string why = unstartable_package(id, found.target, found.unreadable);
      logger()->error("Unable to start BLOB: {}. {}", shown_id(id), why);
      co_return std::unexpected(BlobsManagerError::start_refused(id, std::move(why)));
    }
    blob = slot->blob;
    // The ZELK file as read just now takes effect under the BLOB's write lock, once the scheduler
    // has found the BLOB startable, so the launch runs what the file says.
    auto reparse = [this, &id, &fresh](Blob& b) -> awaitable<bool> {
      const auto late = take_late_mark(id);
      const std::string name_before = b.name;
      if (auto parsed = b.update_from(std::move(*fresh)); !parsed) {
        const std::string text = parsed.error().display();
        logger()->error("Parse update failed for BLOB: {}. Received error: {}", shown_id(id), text);
        b.status = BlobStatus::Failure;
        b.message = text;
        co_return false;
      }
      // Its package answered: a mark a late read left goes, and the name it gave is looked up by
      // (the index's write lock is held).
      if (late) clear_late_mark(b, late->failed);
      if (b.name != name_before) index_.rename(id, name_before, b.name);
      co_return true;
    };
    auto scheduled = co_await scheduler_.start(blob, reparse);
    if (!scheduled) co_return std::unexpected(BlobsManagerError::scheduler(scheduled.error()));
    if (!*scheduled) co_return std::unexpected(BlobsManagerError::parser(id));
    launch = (*scheduled)->launch;
    slot->schedule = std::move(**scheduled);
  }
  // A fresh launch handle has signalled nothing yet; whatever it signals from here on is seen.
  if (auto waited = co_await wait_on_blob_launch_handle(id, *launch, 0); !waited) co_return waited;
  co_return co_await publish_index_update({blob}, BlobsManagerOp::Start);
}

awaitable<BlobsManager::Result> BlobsManager::stop_blob(std::string id, bool idempotent) {
  scheduler::ScheduledStop stop;
  SharedBlob blob;
  {
    auto index = co_await index_lock_.write();
    index::BlobIndexSlot* slot = index_.find(id);
    if (slot == nullptr) {
      if (idempotent) co_return Result{};
      logger()->error("Unable to stop BLOB: {}. Missing from index.", shown_id(id));
      co_return std::unexpected(BlobsManagerError::blob_not_found(id));
    }
    if (!slot->schedule) {
      if (idempotent) co_return Result{};
      logger()->error("Unable to stop BLOB: {}: Schedule handle is missing!", shown_id(id));
      co_return std::unexpected(BlobsManagerError::schedule_handle_not_found(id));
    }
    blob = slot->blob;
    auto stopped = co_await scheduler_.stop(blob, *slot->schedule);
    if (!stopped) co_return std::unexpected(BlobsManagerError::scheduler(stopped.error()));
    slot->schedule.reset();
    stop = std::move(*stopped);
  }
  if (stop.launch) {
    if (auto waited = co_await wait_on_blob_launch_handle(id, *stop.launch, stop.seen); !waited)
      co_return waited;
  }
  co_return co_await publish_index_update({blob}, BlobsManagerOp::Stop);
}

awaitable<BlobsManager::Result> BlobsManager::restart_blob(std::string id) {
  if (auto stopped = co_await stop_blob(id, true); !stopped) co_return stopped;
  co_return co_await start_blob(std::move(id));
}

awaitable<BlobsManager::Result> BlobsManager::remove_blob(std::string id, PackageRemoval package) {
  // What an install cut short left of the package is put back first, so that the removal takes
  // the version its record was made for (and the swapped-in one goes with the install's stage):
  // nothing of the install outlives the record it was meant for. A removal of its own that could
  // not finish is tried again below.
  co_await put_back_versions_of(id);
  // Once its checks begin, the removal runs to its end in a task of its own: a caller aborted
  // between the record and the index entry would otherwise leave the BLOB indexed without a
  // record. The task may outlive its caller and every other owner of the manager, so it owns the
  // manager too.
  co_return co_await run_to_end<void>(
      [self = shared_from_this(), id = std::move(id), package]() mutable -> awaitable<Result> {
        co_return co_await self->remove_blob_to_end(std::move(id), package);
      });
}

awaitable<BlobsManager::Result> BlobsManager::remove_blob_to_end(std::string id,
                                                                 PackageRemoval package) {
  // What the removal does with the package is read before any lock is taken, on the package
  // threads: the locked step below reads nothing of it. A package its removal would take that does
  // not answer (its mount stopped answering) is kept where it is, and the record goes, as for one
  // a removal cannot reach safely: a removal that waited for it could wait for ever.
  std::optional<storage::BlobsStorage::RemovalLook> looked;
  if (package == PackageRemoval::AsRecorded) looked = co_await store_.look_before_removal(id);
  std::optional<fs::path> unanswered = looked ? looked->unanswered : std::nullopt;
  std::shared_ptr<RemovalTurn> turn;
  std::optional<common::sync::SemaphorePermit> held;
  bool indexed = true;
  {
    // The state check and the removal's first step (its marker: from then on the record counts no
    // more, and a start is refused) happen under the store's and the index's locks together, so no
    // start can slip in between and leave programs running without a record. The rest goes on
    // with no lock held.
    auto store = co_await store_lock_.lock();
    auto index = co_await index_lock_.write();
    index::BlobIndexSlot* slot = index_.find(id);
    if (slot == nullptr) {
      // Only a record directory of that id under the store root, never any other path.
      if (!storage::is_valid_blob_id(id))
        co_return std::unexpected(BlobsManagerError::blob_not_found(id));
      indexed = false;
    } else {
      auto guard = co_await slot->blob->lock.read();
      if (is_running(slot->blob->blob.status)) {
        logger()->warn(
            "Blocking removal request of BLOB: {} because it is in the Starting / Started / "
            "Stopping state.",
            shown_id(id));
        co_return std::unexpected(BlobsManagerError::not_allowed(BlobsManagerOp::Remove, id));
      }
    }
    turn = removal_turn(id);
    if (auto taken = turn->held.try_acquire()) {
      held.emplace(std::move(*taken));
      turn->since = std::chrono::steady_clock::now();
    }
    if (auto begun = co_await store_.begin_removal(
            id, package == PackageRemoval::Keep || unanswered.has_value(),
            looked ? std::move(looked) : storage::BlobsStorage::RemovalLook{.looked = true});
        !begun) {
      // Only a stray record is cleaned up when the id is not indexed: nothing to fail on.
      if (!indexed) {
        logger()->error("Failed to remove BLOB record: {}. Received error: {}", shown_id(id),
                        begun.error().display());
        co_return Result{};
      }
      logger()->error("Error removing BLOB: {}. Received error: {}", shown_id(id),
                      begun.error().display());
      co_return std::unexpected(BlobsManagerError::storage(std::move(begun.error())));
    }
    // No record of that id, and no BLOB: nothing to remove, unless another finish let it go
    // since this removal looked it up: then what that one answered.
    if (!indexed && !store_.removal_pending(id)) {
      held.reset();
      {
        const std::lock_guard lock(removals_mutex_);
        removal_turns_.erase(id);
      }
      co_return recent_outcome(id).value_or(Result{});
    }
  }
  bool took_over = false;
  if (!held) {
    // Another finish of it is under way (a retry at a use, or an earlier removal whose work may
    // still wait on its package): this removal goes on after it, waiting for it as long as its
    // work in the package is answered, and answers what it did. Once that work has had no answer
    // for the deadline, a removal that keeps the package (its marker says so now, and that work
    // stops before its next deletion) takes the record itself; one that would take the package
    // answers, as that one did, that the removal goes on as its mount answers.
    auto taken = co_await wait_for_turn(id, *turn);
    if (taken) {
      held.emplace(std::move(*taken));
      turn->since = std::chrono::steady_clock::now();
    } else if (package != PackageRemoval::Keep && !unanswered) {
      logger()->warn(
          "Blocking the removal of BLOB: {} because an earlier removal of it is under way.",
          shown_id(id));
      if (auto at = store_.removal_held_up(id)) {
        co_return std::unexpected(
            BlobsManagerError::storage(storage::BlobsStorageError::removal_goes_on(*at)));
      }
      co_return std::unexpected(BlobsManagerError::removal_under_way(id));
    } else {
      took_over = true;
    }
    if (!store_.removal_pending(id)) {
      // The other finish let the record go: its answer is this one's.
      std::optional<Result> did;
      {
        const std::lock_guard lock(removals_mutex_);
        did = turn->outcome;
      }
      if (!did) did = recent_outcome(id);
      co_return did.value_or(Result{});
    }
  }
  std::optional<storage::KeptPackage> kept;
  if (unanswered) {
    kept = storage::KeptPackage{.why = took_over ? storage::KeptPackage::Why::HeldWork
                                                 : storage::KeptPackage::Why::Unanswered,
                                .path = *unanswered,
                                .leads_to = std::nullopt};
  }
  auto finished = co_await finish_removal(
      id, std::move(held), indexed ? Finishing::Indexed : Finishing::Stray, std::move(kept));
  // A stray record's removal answers nothing of what it met.
  if (!indexed) co_return Result{};
  co_return finished;
}

awaitable<BlobsManager::Result> BlobsManager::wait_on_blob_launch_handle(
    const std::string& id, index::LaunchSignal& launch, std::uint64_t seen) {
  logger()->info("Waiting on BLOB: {}'s launch handle.", shown_id(id));
  auto waited = co_await common::sync::timeout(config_.launch_timeout, launch.wait_past(seen));
  if (!waited) {
    logger()->error("Waiting on BLOB: {}'s launch handle timed out.", shown_id(id));
    co_return std::unexpected(BlobsManagerError::timeout(id));
  }
  logger()->info("Finished waiting on BLOB: {}'s launch handle.", shown_id(id));
  co_return Result{};
}

void BlobsManager::forget_given_up(const std::string& id) {
  {
    const std::lock_guard lock(given_up_mutex_);
    given_up_.erase(id);
  }
  // Nor is its mark of a late read kept: a later BLOB under the id starts with none.
  (void)take_late_mark(id);
}

awaitable<void> BlobsManager::settle() { (void)co_await store_lock_.lock(); }

// ----- statistics

awaitable<void> BlobsManager::push_prog_stats(std::uint32_t prog_id, std::uint64_t run_count,
                                              std::uint64_t runtime_ns) {
  auto index = co_await index_lock_.read();
  const index::BlobIndexSlot* slot = co_await index_.get_blob_slot_by_prog_id(prog_id);
  if (slot == nullptr) co_return;
  auto guard = co_await slot->blob->lock.write();
  if (auto* prog = slot->blob->blob.get_prog_mut(prog_id)) prog->push_stats(run_count, runtime_ns);
}

}  // namespace zelkd::core::blobs::manager
