#pragma once
// The BLOB manager's way to start and stop a BLOB: the status check and change under the BLOB's
// write lock, then the BPF loader's launch or kill task. A start answers the handle the manager
// keeps and waits on; `wait_after(handle.seen)` also sees a launch that ended before the wait.
//
//   auto scheduled = co_await scheduler.start(blob);           // Starting
//   co_await scheduled->launch_handle->wait_after(scheduled->seen);  // Started or Failure
//   auto seen = scheduled->launch_handle->notifications();
//   co_await scheduler.stop(blob, *scheduled);                  // Stopping
//   co_await scheduled->launch_handle->wait_after(seen);        // Stopped

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "daemon/core/blobs/scheduler/bpf/loader.hpp"

namespace zelkd::core::blobs::scheduler {

using bpf::LockedBlob;
using bpf::ScheduledBlobHandle;

class BlobsSchedulerError {
 public:
  enum class Kind { InvalidBlobState };
  Kind kind() const { return Kind::InvalidBlobState; }
  std::string message() const { return "Invalid BLOB state"; }
  std::string debug() const { return "InvalidBlobState"; }
};

class BlobsScheduler {
 public:
  explicit BlobsScheduler(bpf::BpfLoader loader) : loader_(std::move(loader)) {}

  void init() const;
  boost::asio::awaitable<std::expected<ScheduledBlobHandle, BlobsSchedulerError>> start(
      std::shared_ptr<LockedBlob> blob) const;
  boost::asio::awaitable<std::expected<void, BlobsSchedulerError>> stop(
      const std::shared_ptr<LockedBlob>& blob, const ScheduledBlobHandle& handle) const;

 private:
  bpf::BpfLoader loader_;
};

}  // namespace zelkd::core::blobs::scheduler
