/*
 * Builds map events from decoded records and manages the endpoints that publish them. `start`
 * creates a fresh active flag, `new_endpoint` hands that flag to each endpoint together with a bus
 * publisher, and `stop` clears the flag and detaches the publishers. An endpoint keeps the flag it
 * was made with, so `start` has to come before `new_endpoint`: one made earlier holds a flag that
 * stays false.
 */
#include "daemon/core/blobs/scheduler/bpf/receiver/receiver.hpp"

#include "common/log/logger.hpp"
#include "common/protocol/value_conversions.hpp"
#include "pb_types/messages_v1.pb.h"

namespace zelkd::core::blobs::scheduler::bpf::receiver {

namespace {
constexpr std::string_view kTarget = "zelkd::core::blobs::scheduler::bpf::receiver";
constexpr std::string_view kExecTarget = "zelkd::core::blobs::scheduler::bpf::receiver::executor";
constexpr std::string_view kEndpointTarget =
    "zelkd::core::blobs::scheduler::bpf::receiver::endpoint";
}  // namespace

constexpr common::traits::ErrorRow<RingBufEndpointReceiverErrorKind> kReceiverRows[] = {
    {RingBufEndpointReceiverErrorKind::InvalidDynObj, "InvalidDynObj",
     "Ring buffer endpoint receiver error: Received an invalid DynObj: {source}"},
    {RingBufEndpointReceiverErrorKind::MissingRoot, "MissingRoot",
     "Ring buffer endpoint receiver error: The received DynObj is missing its root."},
    {RingBufEndpointReceiverErrorKind::TypeConversion, "TypeConversion",
     "Ring buffer endpoint receiver error: Protobuf type conversion failed: {}"},
};
static_assert(common::traits::error_table_ok(kReceiverRows));
std::span<const common::traits::ErrorRow<RingBufEndpointReceiverErrorKind>> error_rows(
    RingBufEndpointReceiverErrorKind) {
  return kReceiverRows;
}

std::expected<common::protocol::MessageEnvelopeBuilder, RingBufEndpointReceiverError>
BpfReceiverEndpoint::make_event(dyn_obj::DynObj obj,
                                std::chrono::system_clock::time_point now) const {
  const auto* root = obj.root().branch();
  if (root == nullptr) {
    // A leaf root (every record without leaf symbols ends as the empty text) has no object form.
    return std::unexpected(
        RingBufEndpointReceiverError::invalid_dyn_obj(dyn_obj::DynObjError::not_json_object()));
  }
  // The first key is read below, so an object without keys has to be turned away here.
  if (root->keys.empty()) return std::unexpected(RingBufEndpointReceiverError::missing_root());
  // The time is converted before the builder exists, so a failure here costs no allocation.
  auto ts = common::protocol::to_protobuf_timestamp(now);
  if (!ts)
    return std::unexpected(RingBufEndpointReceiverError::type_conversion(ts.error().display()));
  // Built in place on the builder's arena: one allocation for the whole event.
  common::protocol::MessageEnvelopeBuilder builder;
  auto& event = builder.emplace<messages::v1::ZelkMapEvent>();
  // This has to come before the next statement: `root` points into `obj`, which is moved away
  // there. When there are several keys, the first one names the root.
  event.set_dyn_obj_root(root->keys.front());
  if (auto st = dyn_obj::fill_protobuf_struct(std::move(obj), *event.mutable_dyn_obj()); !st)
    return std::unexpected(RingBufEndpointReceiverError::invalid_dyn_obj(st.error()));
  event.set_zelk_id(info_->blob_id);
  event.set_map_id(info_->map_id);
  // The seconds and nanoseconds are written straight into the event's own timestamp message.
  auto* stamp = event.mutable_timestamp();
  stamp->set_seconds(ts->seconds());
  stamp->set_nanos(ts->nanos());
  return builder;
}

void BpfReceiverEndpoint::log_failure(const std::string& error_text) const {
  common::log::get(kEndpointTarget)
      ->error("BPF receiver endpoint handler: {} failed for BLOB: {}. Received error: {}",
              info_->map_name, info_->blob_id, error_text);
}

void BpfReceiver::start() {
  common::log::get(kTarget)->info("Starting the BPF receiver.");
  // Clears the old flag before replacing it, so endpoints of an earlier start read false for good.
  // The release store pairs with the acquire load in `active()`.
  active_->store(false, std::memory_order_release);
  active_ = std::make_shared<std::atomic<bool>>(true);
  ever_started_ = true;
}

void BpfReceiver::stop() {
  auto log = common::log::get(kTarget);
  log->info("Stopping the BPF receiver.");
  // `exchange` clears the flag and reports its old value in one step, so just one of several stops
  // sees true; the others, and a stop without a start, log the warning. The flag falls before the
  // publishers are detached, so consumers that check it can drop records rather than publish to a
  // closed channel.
  if (!active_->exchange(false, std::memory_order_acq_rel)) {
    common::log::get(kExecTarget)
        ->warn("No aborted tasks to wait for: The BPF receiver executor is missing its join set.");
  } else {
    common::log::get(kExecTarget)->info("The BPF receiver's executor has been completely drained.");
  }
  for (const auto& id : publisher_ids_) {
    log->info("Detaching message bus publisher: {}", id);
    bus_->detach_publisher(id);
  }
}

std::shared_ptr<BpfReceiverEndpoint> BpfReceiver::new_endpoint(const std::string& blob_id,
                                                               const std::string& map_name,
                                                               std::uint32_t map_id,
                                                               std::size_t capacity) {
  auto info = std::make_shared<BpfReceiverEndpointInfo>(
      BpfReceiverEndpointInfo{blob_id, map_name, blob_, map_id});
  // The id is made from the BLOB and map names: BLOB "a" with map "events" gives
  // "bpf_receiver_endpoint_a_events". `stop` detaches by this same text, so it is kept in
  // `publisher_ids_`.
  std::string id = "bpf_receiver_endpoint_" + blob_id + "_" + map_name;
  // The smaller number wins: a requested 262144 becomes 1024, while 16 stays 16.
  auto publisher = bus_->attach_publisher(id, std::min(capacity, kEndpointCapacity));
  publisher_ids_.push_back(std::move(id));
  return std::make_shared<BpfReceiverEndpoint>(std::move(info), std::move(publisher), active_);
}

}  // namespace zelkd::core::blobs::scheduler::bpf::receiver
