#pragma once
// Spawns a BLOB's launch task (load) and its kill task (unload). Both hold a task-manager handle,
// so the daemon's graceful shutdown waits for them; their periods are constructor parameters.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/core/blobs/scheduler/bpf/handle.hpp"
#include "daemon/core/blobs/scheduler/bpf/loader_config.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/event_bus.hpp"

namespace zelkd::core::blobs::scheduler::bpf {

struct BpfTaskPeriods {
  std::chrono::milliseconds wakeup{3000};     // the launch task's check of the BLOB's directory
  std::chrono::milliseconds kill_retry{500};  // the kill task's attempts
};

// What the scheduler hands back for a launched BLOB and the manager keeps in its index slot.
struct ScheduledBlobHandle {
  std::shared_ptr<BpfLaunchHandle> launch_handle;
  common::sync::JoinHandle<void> task;
  // The notifications the handle had given when it was handed out: wait_after(seen) then also
  // sees a launch that ended before the wait began.
  std::uint64_t seen = 0;
};

class BpfLoader {
 public:
  BpfLoader(boost::asio::any_io_executor executor, common::sync::TaskHandle task,
            std::shared_ptr<const BpfLoaderConfig> config, std::shared_ptr<receiver::EventBus> bus,
            BpfTaskPeriods periods = {});

  void init() const;
  ScheduledBlobHandle load(std::shared_ptr<LockedBlob> blob) const;
  void unload(const ScheduledBlobHandle& handle) const;

 private:
  boost::asio::any_io_executor executor_;
  common::sync::TaskHandle task_;
  std::shared_ptr<const BpfLoaderConfig> config_;
  std::shared_ptr<receiver::EventBus> bus_;
  BpfTaskPeriods periods_;
};

}  // namespace zelkd::core::blobs::scheduler::bpf
