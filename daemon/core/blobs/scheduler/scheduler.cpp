#include "daemon/core/blobs/scheduler/scheduler.hpp"

#include "common/log/logger.hpp"

namespace zelkd::core::blobs::scheduler {

namespace {
constexpr std::string_view kTarget = "zelkd::core::blobs::scheduler";
using common::objects::blob::BlobStatus;
}  // namespace

void BlobsScheduler::init() const {
  common::log::get(kTarget)->info("Initializing BLOBs scheduler.");
  loader_.init();
}

boost::asio::awaitable<std::expected<ScheduledBlobHandle, BlobsSchedulerError>>
BlobsScheduler::start(std::shared_ptr<LockedBlob> blob) const {
  {
    auto guard = co_await blob->lock.write();
    const auto status = blob->blob.status;
    if (status == BlobStatus::Starting || status == BlobStatus::Started ||
        status == BlobStatus::Stopping) {
      common::log::get(kTarget)->error("Unable to start BLOB: {}. Invalid state: {}", blob->blob.id,
                                       common::objects::blob::to_string(status));
      co_return std::unexpected(BlobsSchedulerError{});
    }
    common::log::get(kTarget)->info("Starting BLOB: {}", blob->blob.id);
    blob->blob.status = BlobStatus::Starting;
  }
  co_return loader_.load(std::move(blob));
}

boost::asio::awaitable<std::expected<void, BlobsSchedulerError>> BlobsScheduler::stop(
    const std::shared_ptr<LockedBlob>& blob, const ScheduledBlobHandle& handle) const {
  auto guard = co_await blob->lock.write();
  const auto status = blob->blob.status;
  if (status == BlobStatus::Stopping || status == BlobStatus::Stopped) {
    common::log::get(kTarget)->error(
        "Unable to stop BLOB: {}. Already in stopping / stopped state.", blob->blob.id);
    co_return std::unexpected(BlobsSchedulerError{});
  }
  common::log::get(kTarget)->info("Stopping BLOB: {}", blob->blob.id);
  blob->blob.status = BlobStatus::Stopping;
  loader_.unload(handle);
  co_return std::expected<void, BlobsSchedulerError>{};
}

}  // namespace zelkd::core::blobs::scheduler
