#include "daemon/core/blobs/scheduler/bpf/loader.hpp"

#include "common/log/logger.hpp"
#include "daemon/core/tasks/bpf_tasks.hpp"

namespace zelkd::core::blobs::scheduler::bpf {

BpfLoader::BpfLoader(boost::asio::any_io_executor executor, common::sync::TaskHandle task,
                     std::shared_ptr<const BpfLoaderConfig> config,
                     std::shared_ptr<receiver::EventBus> bus, BpfTaskPeriods periods)
    : executor_(std::move(executor)),
      task_(std::move(task)),
      config_(std::move(config)),
      bus_(std::move(bus)),
      periods_(periods) {}

void BpfLoader::init() const {
  common::log::get("zelkd::core::blobs::scheduler::bpf::loader")->info("Initializing BPF Loader.");
}

ScheduledBlobHandle BpfLoader::load(std::shared_ptr<LockedBlob> blob) const {
  auto handle = std::make_shared<BpfLaunchHandle>(executor_, config_, std::move(blob), bus_);
  const std::uint64_t seen = handle->notifications();
  auto join = common::sync::spawn(executor_, tasks::launch_bpf(task_, handle, periods_.wakeup));
  return ScheduledBlobHandle{std::move(handle), std::move(join), seen};
}

void BpfLoader::unload(const ScheduledBlobHandle& handle) const {
  common::sync::spawn(executor_, tasks::kill_bpf(task_, handle.launch_handle,
                                                 handle.task.abort_handle(), periods_.kill_retry));
}

}  // namespace zelkd::core::blobs::scheduler::bpf
