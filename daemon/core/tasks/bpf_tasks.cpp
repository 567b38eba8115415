#include "daemon/core/tasks/bpf_tasks.hpp"

#include <sys/stat.h>

#include "common/log/logger.hpp"
#include "common/sync/abort_wait.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/select.hpp"
#include "common/sync/timer.hpp"

namespace zelkd::core::tasks {

namespace {

constexpr std::string_view kLaunch = "zelkd::core::tasks::launch_bpf";
constexpr std::string_view kKill = "zelkd::core::tasks::kill_bpf";

using common::objects::blob::BlobStatus;

}  // namespace

boost::asio::awaitable<bool> launch_bpf_task_wakeup(BpfLaunchHandle& handle) {
  auto log = common::log::get(kLaunch);
  const std::string id = co_await handle.blob_id();
  log->debug("BLOB: {}. Task is awake.", id);
  const auto root = handle.config().bpf_fs / id;
  auto check = [root] {
    struct stat st{};
    return stat(root.c_str(), &st) == 0;
  };
  if (co_await common::sync::blocking(check)) co_return true;
  log->warn(
      "Will not schedule task wakeup again for BLOB: {}. Missing corresponding tree in BPF "
      "FS. Task should be stopped by BPF loader before removing from BPF FS. Otherwise, "
      "programs remain in kernel, untracked.",
      id);
  co_return false;
}

boost::asio::awaitable<void> launch_bpf(common::sync::TaskHandle task,
                                        std::shared_ptr<BpfLaunchHandle> handle,
                                        std::chrono::milliseconds wakeup) {
  auto log = common::log::get(kLaunch);
  const std::string id = co_await handle->blob_id();
  log->info("Spawned new task. Launching BLOB: {}", id);
  {
    auto guard = co_await handle->blob()->lock.read();
    log->info("Loading object: {}", handle->blob()->blob.object);
  }
  // A failed start is never left in Starting. Failure lets the BLOB be started again, so it shows
  // only once the clean-up is over: a new launch must not have its fresh tree on the BPF
  // filesystem removed by this one's clean-up.
  const auto fail = [&handle](std::string text) -> boost::asio::awaitable<void> {
    co_await handle->clean();
    co_await handle->set_blob_status(BlobStatus::Failure);
    co_await handle->set_blob_message(std::move(text));
    handle->notify();
  };
  if (auto init = co_await handle->init(); !init) {
    log->error("Failed to initialize launch handle for BLOB: {}. Received error: {}", id,
               init.error().display());
    co_await fail(init.error().display());
    co_return;
  }
  if (auto launched = co_await handle->launch(); !launched) {
    const std::string text = launched.error().display();
    log->error("Failed to launch BLOB: {}. Received error: {}", id, text);
    co_await fail(text);
    co_return;
  }
  co_await handle->set_blob_status(BlobStatus::Started);
  log->info("Started BLOB: {}", id);
  handle->notify();
  for (;;) {
    auto woke =
        co_await common::sync::select(common::sync::sleep(wakeup), task.shutdown_requested());
    if (woke.index() == 1) {
      log->info("Stopping spawned task. BLOB: {}", id);
      break;
    }
    if (!co_await launch_bpf_task_wakeup(*handle)) {
      log->info("Stopping spawned task. BLOB: {}.", id);
      break;
    }
  }
  co_await handle->clean();
  co_await handle->set_blob_status(BlobStatus::Stopped);
  handle->notify();
}

// True: try again.
boost::asio::awaitable<bool> do_kill_bpf(BpfLaunchHandle& handle,
                                         const common::sync::AbortHandle& launch_task) {
  auto log = common::log::get(kKill);
  const std::string id = co_await handle.blob_id();
  launch_task.abort();
  if (!launch_task.is_finished()) {
    log->info("BPF task not finished. BLOB: {}. Trying again.", id);
    co_return true;
  }
  log->info("BPF task killed. BLOB: {}.", id);
  co_await handle.clean();
  co_await handle.set_blob_status(BlobStatus::Stopped);
  handle.notify();
  co_return false;
}

boost::asio::awaitable<void> kill_bpf(common::sync::TaskHandle task,
                                      std::shared_ptr<BpfLaunchHandle> handle,
                                      common::sync::AbortHandle launch_task,
                                      std::chrono::milliseconds retry) {
  auto log = common::log::get(kKill);
  const std::string id = co_await handle->blob_id();
  log->info("Killing BPF. BLOB: {}", id);
  bool shutdown = false;
  for (;;) {
    // Wakes when the launch task ends, or after `retry` to abort it again.
    if (!shutdown) {
      auto woke = co_await common::sync::select(common::sync::abort_and_wait(launch_task, retry),
                                                task.shutdown_requested());
      shutdown = woke.index() == 1;
    } else {
      co_await common::sync::abort_and_wait(launch_task, retry);
    }
    // A stop that overlaps the daemon's shutdown still detaches and unpins: the launch task it
    // may already have aborted cannot clean up any more, so this task does, within the drain.
    if (!co_await do_kill_bpf(*handle, launch_task)) break;
  }
  log->info("Exiting BPF kill task. BLOB: {}", id);
  handle->notify();
}

}  // namespace zelkd::core::tasks
