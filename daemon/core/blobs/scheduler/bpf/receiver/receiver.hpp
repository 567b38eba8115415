#pragma once
// A started BLOB's BPF receiver: one endpoint per bound ring-buffer map, each with its own bounded
// bus publisher. The map's consumer decodes records into dynamic objects, turns each into a map
// event (`make_event`) and publishes it through the endpoint, waiting while the publisher is full
// so that the kernel ring fills and drops at reserve time instead of the daemon queueing without
// bound. Stopping the receiver detaches the publishers; records after that are dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "common/objects/blob/blob.hpp"
#include "common/protocol/outgoing_message.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/blobs/index/schedule.hpp"
#include "daemon/core/blobs/scheduler/bpf/dyn_obj/dyn_obj.hpp"
#include "daemon/core/blobs/scheduler/bpf/receiver/event_bus.hpp"

namespace zelkd::core::blobs::scheduler::bpf {
// The BLOB as the BLOB index keeps it: one object shared by the index and the launch.
using index::LockedBlob;
}  // namespace zelkd::core::blobs::scheduler::bpf

namespace zelkd::core::blobs::scheduler::bpf::receiver {

// At most this many map events wait in one endpoint's publisher; a ring buffer's size in bytes is
// no measure of how many records it holds.
inline constexpr std::size_t kEndpointCapacity = 1024;

enum class RingBufEndpointReceiverErrorKind : std::uint8_t {
  InvalidDynObj,
  MissingRoot,
  TypeConversion
};
std::span<const common::traits::ErrorRow<RingBufEndpointReceiverErrorKind>> error_rows(
    RingBufEndpointReceiverErrorKind);

// "Ring buffer endpoint receiver error: " and the variant's text.
class RingBufEndpointReceiverError final
    : public common::traits::TableError<RingBufEndpointReceiverErrorKind> {
 public:
  static RingBufEndpointReceiverError invalid_dyn_obj(const dyn_obj::DynObjError& e) {
    return RingBufEndpointReceiverError(Kind::InvalidDynObj, {}, common::traits::share_error(e));
  }
  static RingBufEndpointReceiverError missing_root() {
    return RingBufEndpointReceiverError(Kind::MissingRoot);
  }
  static RingBufEndpointReceiverError type_conversion(std::string text) {
    return RingBufEndpointReceiverError(Kind::TypeConversion, {std::move(text)});
  }

 private:
  using TableError::TableError;
};

struct BpfReceiverEndpointInfo {
  std::string blob_id;
  std::string map_name;
  std::shared_ptr<LockedBlob> blob;
  std::uint32_t map_id = 0;
};

class BpfReceiverEndpoint {
 public:
  BpfReceiverEndpoint(std::shared_ptr<const BpfReceiverEndpointInfo> info,
                      std::shared_ptr<EventPublisher> publisher,
                      std::shared_ptr<std::atomic<bool>> active)
      : info_(std::move(info)), publisher_(std::move(publisher)), active_(std::move(active)) {}

  const BpfReceiverEndpointInfo& info() const { return *info_; }
  EventPublisher& publisher() const { return *publisher_; }
  // False once the receiver has stopped: records are then dropped.
  bool active() const { return active_->load(std::memory_order_acquire); }

  // The record as a ZelkMapEvent in its envelope builder, stamped `now`. Takes the object: its
  // texts move into the event.
  std::expected<common::protocol::MessageEnvelopeBuilder, RingBufEndpointReceiverError> make_event(
      dyn_obj::DynObj obj, std::chrono::system_clock::time_point now) const;

  // Adds `n` events to the map's statistics, which live beside the BLOB's lock (never under it).
  void count_events(std::uint64_t n) const { info_->blob->events.add(info_->map_id, n); }
  // Counts, in the same place, a record held at the ring's head for over a second, and bytes of
  // the ring skipped unread.
  void count_held() const { info_->blob->events.add_held(info_->map_id); }
  void count_lost(std::uint64_t bytes) const { info_->blob->events.add_lost(info_->map_id, bytes); }

  // Logs a failed handling the way the receiver reports it.
  void log_failure(const std::string& error_text) const;

 private:
  std::shared_ptr<const BpfReceiverEndpointInfo> info_;
  std::shared_ptr<EventPublisher> publisher_;
  std::shared_ptr<std::atomic<bool>> active_;
};

class BpfReceiver {
 public:
  BpfReceiver(std::shared_ptr<LockedBlob> blob, std::shared_ptr<EventBus> bus)
      : blob_(std::move(blob)), bus_(std::move(bus)) {}

  void start();
  // Drops later records and detaches every publisher the endpoints attached.
  void stop();
  std::shared_ptr<BpfReceiverEndpoint> new_endpoint(const std::string& blob_id,
                                                    const std::string& map_name,
                                                    std::uint32_t map_id, std::size_t capacity);
  bool started() const { return active_->load(std::memory_order_acquire); }

 private:
  std::vector<std::string> publisher_ids_;
  std::shared_ptr<LockedBlob> blob_;
  std::shared_ptr<EventBus> bus_;
  // Shared with the endpoints; replaced at every start so an old start's endpoints stay stopped.
  std::shared_ptr<std::atomic<bool>> active_ = std::make_shared<std::atomic<bool>>(false);
  bool ever_started_ = false;
};

}  // namespace zelkd::core::blobs::scheduler::bpf::receiver
