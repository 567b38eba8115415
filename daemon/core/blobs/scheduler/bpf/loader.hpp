#pragma once
// Spawns a BLOB's launch task (load) and its kill task (unload). Both hold a task-manager handle,
// so the daemon's graceful shutdown waits for them; their periods are constructor parameters.
// This is the daemon's BLOB loader: the BLOB scheduler checks and changes a BLOB's status and
// hands the launch and the kill to it.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

#include "common/sync/task_manager.hpp"
#include "daemon/core/blobs/index/schedule.hpp"
#include "daemon/core/blobs/scheduler/bpf/handle.hpp"
#include "daemon/core/blobs/scheduler/bpf/loader_config.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/event_bus.hpp"

namespace zelkd::core::blobs::scheduler::bpf {

struct BpfTaskPeriods {
  std::chrono::milliseconds wakeup{3000};     // the launch task's check of the BLOB's directory
  std::chrono::milliseconds kill_retry{500};  // the kill task's attempts
};

class BpfLoader final : public index::BlobLoader {
 public:
  BpfLoader(boost::asio::any_io_executor executor, common::sync::TaskHandle task,
            std::shared_ptr<const BpfLoaderConfig> config, std::shared_ptr<receiver::EventBus> bus,
            BpfTaskPeriods periods = {});

  void init() override;
  // The handle's launch signal is the BLOB's `BpfLaunchHandle`.
  index::ScheduledBlobHandle load(index::SharedBlob blob) override;
  // A handle that this loader did not give out is ignored: there is no launch of it to kill.
  void unload(index::ScheduledBlobHandle handle) override;
  // Removes the BLOB's tree under the BPF filesystem root: unpinning its links detaches its
  // programs.
  void clear_leftovers(const std::string& blob_id) override;

 private:
  boost::asio::any_io_executor executor_;
  common::sync::TaskHandle task_;
  std::shared_ptr<const BpfLoaderConfig> config_;
  std::shared_ptr<receiver::EventBus> bus_;
  BpfTaskPeriods periods_;
};

}  // namespace zelkd::core::blobs::scheduler::bpf
