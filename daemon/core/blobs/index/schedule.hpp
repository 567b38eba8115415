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
#include <string>

#include "common/objects/blob/blob.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/sync/task.hpp"

namespace zelkd::core::blobs::index {

// A BLOB behind its async read-write lock; the same object is shared by the index, the launch
// task, the statistics and the callers of get and list.
struct LockedBlob {
  explicit LockedBlob(common::objects::blob::Blob b) : blob(std::move(b)) {}
  common::sync::RwLock lock;
  common::objects::blob::Blob blob;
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
