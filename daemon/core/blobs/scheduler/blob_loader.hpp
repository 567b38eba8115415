#pragma once
// The scheduler as the BLOB manager sees it: the index's BlobLoader, launching and killing BLOBs
// through the BPF loader, with each launch handle's counted notifications as its LaunchSignal.

#include <memory>

#include "daemon/core/blobs/index/schedule.hpp"
#include "daemon/core/blobs/scheduler/bpf/loader.hpp"

namespace zelkd::core::blobs::scheduler {

class BpfBlobLoader final : public index::BlobLoader {
 public:
  explicit BpfBlobLoader(bpf::BpfLoader loader) : loader_(std::move(loader)) {}
  void init() override;
  index::ScheduledBlobHandle load(index::SharedBlob blob) override;
  void unload(index::ScheduledBlobHandle handle) override;

 private:
  bpf::BpfLoader loader_;
};

}  // namespace zelkd::core::blobs::scheduler
