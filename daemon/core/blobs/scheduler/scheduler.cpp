#include "daemon/core/blobs/scheduler/scheduler.hpp"

#include "common/log/logger.hpp"
#include "common/sync/blocking.hpp"

namespace zelkd::core::blobs::scheduler {

namespace {
constexpr std::string_view kTarget = "zelkd::core::blobs::scheduler";
using common::objects::blob::BlobStatus;
}  // namespace

constexpr common::traits::ErrorRow<BlobsSchedulerErrorKind> kSchedulerRows[] = {
    {BlobsSchedulerErrorKind::InvalidBlobState, "InvalidBlobState", "Invalid BLOB state"},
};
static_assert(common::traits::error_table_ok(kSchedulerRows));
std::span<const common::traits::ErrorRow<BlobsSchedulerErrorKind>> error_rows(
    BlobsSchedulerErrorKind) {
  return kSchedulerRows;
}

void BlobsScheduler::init() const {
  common::log::get(kTarget)->info("Initializing BLOBs scheduler.");
  loader_->init();
}

boost::asio::awaitable<void> BlobsScheduler::clear_leftovers(
    std::vector<std::string> blob_ids) const {
  // The job owns the loader and the ids: a cancelled caller resumes while the job runs on.
  co_await common::sync::blocking([loader = loader_, ids = std::move(blob_ids)] {
    for (const auto& id : ids) loader->clear_leftovers(id);
  });
}

boost::asio::awaitable<std::expected<std::optional<ScheduledBlobHandle>, BlobsSchedulerError>>
BlobsScheduler::start(SharedBlob blob, BeforeStart before) const {
  {
    auto guard = co_await blob->lock.write();
    const auto status = blob->blob.status;
    // A running BLOB is refused before anything else looks at it: a broken ZELK file never turns
    // a running BLOB into a failure.
    if (status == BlobStatus::Starting || status == BlobStatus::Started ||
        status == BlobStatus::Stopping) {
      common::log::get(kTarget)->error("Unable to start BLOB: {}. Invalid state: {}", blob->blob.id,
                                       common::objects::blob::to_string(status));
      co_return std::unexpected(BlobsSchedulerError{});
    }
    if (before && !co_await before(blob->blob)) co_return std::nullopt;
    common::log::get(kTarget)->info("Starting BLOB: {}", blob->blob.id);
    blob->blob.status = BlobStatus::Starting;
  }
  co_return loader_->load(std::move(blob));
}

boost::asio::awaitable<std::expected<ScheduledStop, BlobsSchedulerError>> BlobsScheduler::stop(
    const SharedBlob& blob, ScheduledBlobHandle& handle) const {
  auto guard = co_await blob->lock.write();
  const auto status = blob->blob.status;
  if (status == BlobStatus::Stopping || status == BlobStatus::Stopped) {
    common::log::get(kTarget)->error(
        "Unable to stop BLOB: {}. Already in stopping / stopped state.", blob->blob.id);
    co_return std::unexpected(BlobsSchedulerError{});
  }
  common::log::get(kTarget)->info("Stopping BLOB: {}", blob->blob.id);
  ScheduledBlobHandle taken = std::move(handle);
  if (taken.task.is_finished()) {
    // The launch task has ended already (a failed launch cleans up after itself): nothing is left
    // to kill, so the stop is complete now.
    blob->blob.status = BlobStatus::Stopped;
    co_return ScheduledStop{};
  }
  blob->blob.status = BlobStatus::Stopping;
  ScheduledStop stop{taken.launch, taken.launch->signals()};
  loader_->unload(std::move(taken));
  co_return stop;
}

}  // namespace zelkd::core::blobs::scheduler
