/*
 * Turns requests to start and stop a BLOB into coroutines on the executor. `load` gives one launch
 * handle to a launch task and returns it paired with that task's join handle; `unload` takes such
 * a pair back and spawns a kill task from its two halves. `clear_leftovers` spawns nothing and
 * works on the BPF filesystem before it returns.
 */
#include "daemon/core/blobs/scheduler/bpf/loader.hpp"

#include <sys/stat.h>

#include "common/log/logger.hpp"
#include "common/posix/posix.hpp"
#include "daemon/core/blobs/storage/fs.hpp"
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

void BpfLoader::init() {
  common::log::get("zelkd::core::blobs::scheduler::bpf::loader")->info("Initializing BPF Loader.");
}

index::ScheduledBlobHandle BpfLoader::load(index::SharedBlob blob) {
  // The task and the returned handle share this one object, which is how `unload` can later reach
  // the running launch.
  auto handle = std::make_shared<BpfLaunchHandle>(executor_, config_, std::move(blob), bus_);
  auto join = common::sync::spawn(executor_, tasks::launch_bpf(task_, handle, periods_.wakeup));
  return index::ScheduledBlobHandle{std::move(handle), std::move(join)};
}

void BpfLoader::unload(index::ScheduledBlobHandle handle) {
  auto launch = std::dynamic_pointer_cast<BpfLaunchHandle>(handle.launch);
  if (!launch) return;
  // The call returns without waiting for the kill to finish, and the result of the spawn is
  // dropped.
  common::sync::spawn(executor_, tasks::kill_bpf(task_, std::move(launch),
                                                 handle.task.abort_handle(), periods_.kill_retry));
}

void BpfLoader::clear_leftovers(const std::string& blob_id) {
  // The id names one directory below the root and nothing else.
  if (!storage::is_valid_blob_id(blob_id)) return;
  const auto tree = config_->bpf_fs / blob_id;
  struct stat st{};
  // `lstat` looks at the entry itself, so even a dangling symbolic link counts as a leftover. With
  // no entry, the usual case, the method ends without logging.
  if (::lstat(tree.c_str(), &st) != 0) return;
  auto log = common::log::get("zelkd::core::blobs::scheduler::bpf::loader");
  log->warn("Clearing the BPF filesystem tree left by an earlier run for BLOB: {}", blob_id);
  if (auto r = storage::remove_tree(tree, false); !r) {
    log->error("Failed to clear the BPF filesystem tree of BLOB: {}. Received error: {}", blob_id,
               common::posix::os_error_text(r.error()));
  }
}

}  // namespace zelkd::core::blobs::scheduler::bpf
