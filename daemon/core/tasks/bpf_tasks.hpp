#pragma once
// The two tasks that carry a BLOB's life: the launch task brings the BLOB's object into the kernel
// and watches it until it is stopped or the daemon shuts down; the kill task aborts the launch
// task and cleans up after it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/core/blobs/scheduler/bpf/handle.hpp"

namespace zelkd::core::tasks {

using zelkd::core::blobs::scheduler::bpf::BpfLaunchHandle;

boost::asio::awaitable<void> launch_bpf(common::sync::TaskHandle task,
                                        std::shared_ptr<BpfLaunchHandle> handle,
                                        std::chrono::milliseconds wakeup);
// True: wake again; false: the BLOB's directory is gone.
boost::asio::awaitable<bool> launch_bpf_task_wakeup(BpfLaunchHandle& handle);

boost::asio::awaitable<void> kill_bpf(common::sync::TaskHandle task,
                                      std::shared_ptr<BpfLaunchHandle> handle,
                                      common::sync::AbortHandle launch_task,
                                      std::chrono::milliseconds retry);

}  // namespace zelkd::core::tasks
