#pragma once
// The one way the daemon starts and stops a BLOB: the status check and change under the BLOB's
// write lock, then the loader's launch or kill task. The BLOB manager owns one scheduler and keeps
// the handle a start answers in the BLOB's index slot.
//
//   auto scheduled = co_await scheduler.start(blob);             // Starting
//   co_await (*scheduled)->launch->wait_past(0);                // Started or Failure
//   auto stop = co_await scheduler.stop(blob, **scheduled);      // Stopping
//   if (stop->launch) co_await stop->launch->wait_past(stop->seen);     // Stopped

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/traits/error.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/blobs/index/schedule.hpp"

namespace zelkd::core::blobs::scheduler {

using index::LockedBlob;
using index::ScheduledBlobHandle;
using index::SharedBlob;

enum class BlobsSchedulerErrorKind : std::uint8_t { InvalidBlobState };
std::span<const common::traits::ErrorRow<BlobsSchedulerErrorKind>> error_rows(
    BlobsSchedulerErrorKind);

// A start or stop refused for the BLOB's state.
class BlobsSchedulerError final
    : public common::traits::TableError<BlobsSchedulerErrorKind, common::traits::Error> {
 public:
  BlobsSchedulerError() : TableError(Kind::InvalidBlobState) {}
};

// A stop under way: once `launch` has signalled past `seen`, the BLOB is Stopped. No `launch` when
// the launch task had already ended: the BLOB was set Stopped at once and there is nothing to wait
// for.
struct ScheduledStop {
  std::shared_ptr<index::LaunchSignal> launch;
  std::uint64_t seen = 0;
};

class BlobsScheduler {
 public:
  // Runs under the BLOB's write lock once the state check passed, before the status becomes
  // Starting: false abandons the start and leaves the BLOB as it made it.
  using BeforeStart = std::function<boost::asio::awaitable<bool>(common::objects::blob::Blob&)>;

  explicit BlobsScheduler(std::shared_ptr<index::BlobLoader> loader) : loader_(std::move(loader)) {}

  // Called once, after the BLOB store directory has been made.
  void init() const;
  // At start-up, before any start: clears what a killed earlier run left of these BLOBs, on the
  // blocking pool.
  boost::asio::awaitable<void> clear_leftovers(std::vector<std::string> blob_ids) const;
  // Starting, Started and Stopping are refused. Otherwise the BLOB becomes Starting and its launch
  // is spawned; none when `before` abandoned the start. A fresh handle has signalled nothing yet.
  boost::asio::awaitable<std::expected<std::optional<ScheduledBlobHandle>, BlobsSchedulerError>>
  start(SharedBlob blob, BeforeStart before = {}) const;
  // Stopping and Stopped are refused. Otherwise the BLOB becomes Stopping and its kill task is
  // spawned while the lock is held; the handle is moved out of `handle`, which a refusal leaves
  // as it was.
  boost::asio::awaitable<std::expected<ScheduledStop, BlobsSchedulerError>> stop(
      const SharedBlob& blob, ScheduledBlobHandle& handle) const;

 private:
  std::shared_ptr<index::BlobLoader> loader_;
};

}  // namespace zelkd::core::blobs::scheduler
