#pragma once
// One start of one BLOB: `init` starts its receiver and creates its BPF-filesystem directory,
// `launch` loads the object, binds its maps (each served by a mounted task) and attaches its
// programs, `clean` undoes all of it in reverse order. Every resource sits in the BLOB's resource
// tree, so clean-up is one unmount of the tree. The BLOB manager waits on the handle's
// notification; the end of each phase is also kept as state, so a late waiter is not left waiting.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/resource/resource_tree.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/blobs/scheduler/bpf/io_error.hpp"
#include "daemon/core/blobs/scheduler/bpf/loader_config.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/receiver.hpp"
#include "daemon/core/blobs/scheduler/bpf/resource/fs.hpp"

namespace zelkd::core::blobs::scheduler::bpf {

enum class BpfLaunchHandleErrorKind : std::uint8_t {
  LibbpfError,
  MissingBpfObject,
  MissingBpfFilesystem,
  BuildTaskResource,
  MountProgramResource,
  BindMap,            // a bound map that cannot be bound as its binding says
  MountTaskResource,  // a bound map's task could not be set up
  UnsafeName,         // an object name that cannot stand as a pin path component
};
std::span<const common::traits::ErrorRow<BpfLaunchHandleErrorKind>> error_rows(
    BpfLaunchHandleErrorKind);

class BpfLaunchHandleError final : public common::traits::TableError<BpfLaunchHandleErrorKind> {
 public:
  // `detail` is the text after the variant's own; variants without one ignore it.
  BpfLaunchHandleError(Kind kind, std::string detail) : TableError(kind, {std::move(detail)}) {}
};

struct BpfResourceIndex {
  std::weak_ptr<resource::BpfFilesystem> bpf_fs;
  common::resource::ResourceTree<common::resource::AnyMountableBox> tree;
};

// The handle is the launch signal the BLOB manager waits on: its notifications are the signals.
class BpfLaunchHandle final : public index::LaunchSignal {
 public:
  BpfLaunchHandle(boost::asio::any_io_executor executor,
                  std::shared_ptr<const BpfLoaderConfig> config, std::shared_ptr<LockedBlob> blob,
                  std::shared_ptr<receiver::EventBus> bus);

  boost::asio::awaitable<std::string> blob_id();
  boost::asio::awaitable<void> set_blob_status(common::objects::blob::BlobStatus status);
  boost::asio::awaitable<void> set_blob_message(std::optional<std::string> message);

  boost::asio::awaitable<std::expected<void, IoError>> init();
  boost::asio::awaitable<std::expected<void, BpfLaunchHandleError>> launch();
  boost::asio::awaitable<void> clean();

  // Returns at the next notification.
  boost::asio::awaitable<void> wait();
  void notify();
  std::uint64_t signals() const override { return notifications(); }
  boost::asio::awaitable<void> wait_past(std::uint64_t seen) override { return wait_after(seen); }

  // How many times a launch reads its object, when the BLOB names another one each time.
  static constexpr int kObjectReads = 3;

  const std::shared_ptr<LockedBlob>& blob() const { return blob_; }
  const BpfLoaderConfig& config() const { return *config_; }
  common::sync::RwLock& receiver_lock() { return receiver_lock_; }
  receiver::BpfReceiver& receiver() { return receiver_; }
  // Inspection for tests: the tree's direct children.
  boost::asio::awaitable<std::size_t> resource_count();

 private:
  // Returns at the next notification, or at once when one came after `seen` (a count from
  // `notifications`), so a phase that ended before the wait began is not missed.
  boost::asio::awaitable<void> wait_after(std::uint64_t seen);
  std::uint64_t notifications() const { return notified_.load(std::memory_order_acquire); }

  // `read_object` is the object file as read before the BLOB's lock was taken, with the path it was
  // read at; nothing is loaded when the BLOB names another one now.
  boost::asio::awaitable<std::expected<void, BpfLaunchHandleError>> inner_launch(
      common::objects::blob::Blob& blob,
      std::pair<std::string, std::shared_ptr<const std::string>> read_object);
  boost::asio::awaitable<std::expected<void, IoError>> pin_root(const std::string& id);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const BpfLoaderConfig> config_;
  std::shared_ptr<LockedBlob> blob_;
  std::shared_ptr<receiver::EventBus> bus_;
  common::sync::RwLock receiver_lock_;
  receiver::BpfReceiver receiver_;
  // Waiters get their own Notify, filed under the mutex with the count they saw, so a notification
  // given between a waiter's check and its wait still reaches it (as a stored permit).
  std::mutex notify_mutex_;
  std::vector<std::shared_ptr<common::sync::Notify>> waiters_;
  std::atomic<std::uint64_t> notified_{0};
  common::sync::RwLock index_lock_;
  BpfResourceIndex index_;
};

}  // namespace zelkd::core::blobs::scheduler::bpf
