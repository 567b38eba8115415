/*
 * Adapts the BPF loader to the index's loader interface by translating between their handle types.
 * On load, the launch handle is wrapped in a HandleSignal, which exposes only a count and a wait;
 * on unload, the signal is cast back to recover that same launch handle.
 */
#include "daemon/core/blobs/scheduler/blob_loader.hpp"

#include "common/log/logger.hpp"

namespace zelkd::core::blobs::scheduler {

namespace {

class HandleSignal final : public index::LaunchSignal {
 public:
  explicit HandleSignal(std::shared_ptr<bpf::BpfLaunchHandle> h) : handle_(std::move(h)) {}
  std::uint64_t signals() const override { return handle_->notifications(); }
  // The coroutine reaches the handle through this, so the signal must outlive the start of the
  // wait.
  boost::asio::awaitable<void> wait_past(std::uint64_t seen) override {
    co_await handle_->wait_after(seen);
  }
  const std::shared_ptr<bpf::BpfLaunchHandle>& handle() const { return handle_; }

 private:
  std::shared_ptr<bpf::BpfLaunchHandle> handle_;
};

}  // namespace

void BpfBlobLoader::init() {
  common::log::get("zelkd::core::blobs::scheduler")->info("Initializing BLOBs scheduler.");
  loader_.init();
}

index::ScheduledBlobHandle BpfBlobLoader::load(index::SharedBlob blob) {
  auto scheduled = loader_.load(std::move(blob));
  return index::ScheduledBlobHandle{std::make_shared<HandleSignal>(scheduled.launch_handle),
                                    std::move(scheduled.task)};
}

void BpfBlobLoader::unload(index::ScheduledBlobHandle handle) {
  auto* signal = dynamic_cast<HandleSignal*>(handle.launch.get());
  if (signal == nullptr) return;  // not one of this loader's launches
  // The task is moved out of the caller's handle, while the launch handle is shared by copying its
  // pointer.
  loader_.unload(bpf::ScheduledBlobHandle{signal->handle(), std::move(handle.task), 0});
}

}  // namespace zelkd::core::blobs::scheduler
