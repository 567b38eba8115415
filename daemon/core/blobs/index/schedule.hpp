#pragma once
// What the BLOB index and manager need of the BPF scheduler: the BLOB behind its own lock, the
// handle of a started BLOB, and the loader that launches and kills BLOBs. The scheduler implements
// `BlobLoader`; the manager never sees more of it.
//
// Launch and kill completions are counted: `LaunchSignal::signals` says how many were given, and
// `wait_past(n)` completes once more than n were, so a completion that comes before anyone waits
// is still seen.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/objects/blob/blob.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/sync/task.hpp"

namespace zelkd::core::blobs::index {

// The events read from a running BLOB's maps, by kernel map id, and a ring's troubles beside
// them. Kept apart from the BLOB's lock, which a launch holds for its whole length while the
// BLOB's rings are read already: a ring's round counts its events under this short mutex and never
// waits for the launch.
class MapEventCounts {
 public:
  // Counts `n` events read from the map `map_id` now.
  void add(std::uint32_t map_id, std::uint64_t n);
  // Counts a record of the ring `map_id` held at its head for over a second.
  void add_held(std::uint32_t map_id);
  // Counts `bytes` of the ring `map_id` skipped unread.
  void add_lost(std::uint32_t map_id, std::uint64_t bytes);
  // Writes the statistics of every counted map that `blob` records into its entry. A ring with
  // troubles and no event yet gets statistics of no events as of its first trouble.
  void fill(common::objects::blob::Blob& blob) const;
  void clear();

 private:
  struct Troubles {
    std::uint64_t held_records = 0;
    std::uint64_t lost_bytes = 0;
    common::objects::bpf::WallTime since{};
  };
  Troubles& troubles_locked(std::uint32_t map_id);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, common::objects::bpf::Map> maps_;  // only their stats are kept
  std::unordered_map<std::uint32_t, Troubles> troubles_;
};

// A BLOB behind its async read-write lock; the same object is shared by the index, the launch
// task, the statistics and the callers of get and list. Its maps' event counts live beside it.
struct LockedBlob {
  explicit LockedBlob(common::objects::blob::Blob b) : blob(std::move(b)) {}
  common::sync::RwLock lock;
  common::objects::blob::Blob blob;
  MapEventCounts events;

  // A copy taken under the read lock, with the maps' event counts.
  boost::asio::awaitable<common::objects::blob::Blob> snapshot();
};

using SharedBlob = std::shared_ptr<LockedBlob>;

class LaunchSignal {
 public:
  virtual ~LaunchSignal() = default;
  // Launch or kill completions signalled so far.
  virtual std::uint64_t signals() const = 0;
  // Completes once more than `seen` completions have been signalled.
  virtual boost::asio::awaitable<void> wait_past(std::uint64_t seen) = 0;
};

// What the loader returns for a started BLOB. Dropping it leaves the launch task running.
struct ScheduledBlobHandle {
  std::shared_ptr<LaunchSignal> launch;
  common::sync::JoinHandle<void> task;
};

class BlobLoader {
 public:
  virtual ~BlobLoader() = default;
  // Called once by the manager's initialisation.
  virtual void init() = 0;
  // Spawns the BLOB's launch task (the status is already Starting) and returns at once.
  virtual ScheduledBlobHandle load(SharedBlob blob) = 0;
  // Spawns the kill task for a launch task (the status is already Stopping) and returns at once.
  virtual void unload(ScheduledBlobHandle handle) = 0;
  // Called at start-up, before anything runs, for every BLOB the index holds: clears what an
  // earlier run that was killed left of it in the kernel (pins keep programs attached). Blocking.
  // A loader that leaves nothing behind has nothing to clear.
  virtual void clear_leftovers(const std::string& /*blob_id*/) {}
};

}  // namespace zelkd::core::blobs::index
