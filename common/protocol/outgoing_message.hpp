#pragma once
// Every message the daemon sends leaves as a `MessageEnvelopeBuilder`: the producer wraps its
// message with `envelope_builder`, the gateway's handler runner stamps a reply with its request's
// message id, the web-socket publisher stamps the origin and calls `build`.
//
//   auto builder = envelope_builder(std::move(response));
//   auto envelope = std::move(builder).message_id(request_id).origin(host_id).build();

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "common/protocol/envelope.hpp"

namespace common::protocol {

class MessageEnvelopeBuilder;

namespace detail {

// Where a message sits in the envelope's contents. Declared only for the 21 kinds the daemon sends.
template <typename Message>
struct OutgoingSlot;

template <typename Message, Message* (MessageEnvelope::*Mutable)()>
struct SlotOf {
  static Message* of(MessageEnvelope& envelope) { return (envelope.*Mutable)(); }
};

// clang-format off
namespace v1 = ::messages::v1;
template <> struct OutgoingSlot<v1::HostPing> : SlotOf<v1::HostPing, &MessageEnvelope::mutable_host_ping> {};
template <> struct OutgoingSlot<v1::ZelkErrorResponse> : SlotOf<v1::ZelkErrorResponse, &MessageEnvelope::mutable_zelk_error_response> {};
template <> struct OutgoingSlot<v1::ListZelksResponse> : SlotOf<v1::ListZelksResponse, &MessageEnvelope::mutable_list_zelks_response> {};
template <> struct OutgoingSlot<v1::GetZelkResponse> : SlotOf<v1::GetZelkResponse, &MessageEnvelope::mutable_get_zelk_response> {};
template <> struct OutgoingSlot<v1::StartZelkResponse> : SlotOf<v1::StartZelkResponse, &MessageEnvelope::mutable_start_zelk_response> {};
template <> struct OutgoingSlot<v1::StopZelkResponse> : SlotOf<v1::StopZelkResponse, &MessageEnvelope::mutable_stop_zelk_response> {};
template <> struct OutgoingSlot<v1::RemoveZelkResponse> : SlotOf<v1::RemoveZelkResponse, &MessageEnvelope::mutable_remove_zelk_response> {};
template <> struct OutgoingSlot<v1::StatsActiveResponse> : SlotOf<v1::StatsActiveResponse, &MessageEnvelope::mutable_stats_active_response> {};
template <> struct OutgoingSlot<v1::StatsToggleResponse> : SlotOf<v1::StatsToggleResponse, &MessageEnvelope::mutable_stats_toggle_response> {};
template <> struct OutgoingSlot<v1::ZelkMapEvent> : SlotOf<v1::ZelkMapEvent, &MessageEnvelope::mutable_zelk_map_event> {};
template <> struct OutgoingSlot<v1::StatsExportEvent> : SlotOf<v1::StatsExportEvent, &MessageEnvelope::mutable_stats_export_event> {};
template <> struct OutgoingSlot<v1::StatsExportResponse> : SlotOf<v1::StatsExportResponse, &MessageEnvelope::mutable_stats_export_response> {};
template <> struct OutgoingSlot<v1::InstallZelkResponse> : SlotOf<v1::InstallZelkResponse, &MessageEnvelope::mutable_install_zelk_response> {};
template <> struct OutgoingSlot<v1::InstallZelkStatusResponse> : SlotOf<v1::InstallZelkStatusResponse, &MessageEnvelope::mutable_install_zelk_status_response> {};
template <> struct OutgoingSlot<v1::InstallZelkStatusEvent> : SlotOf<v1::InstallZelkStatusEvent, &MessageEnvelope::mutable_install_zelk_status_event> {};
template <> struct OutgoingSlot<v1::ZelkIndexUpdated> : SlotOf<v1::ZelkIndexUpdated, &MessageEnvelope::mutable_zelk_index_updated> {};
template <> struct OutgoingSlot<v1::SysGraphSubscriptionEvent> : SlotOf<v1::SysGraphSubscriptionEvent, &MessageEnvelope::mutable_sys_graph_subscription_event> {};
template <> struct OutgoingSlot<v1::SysGraphExecResponse> : SlotOf<v1::SysGraphExecResponse, &MessageEnvelope::mutable_sys_graph_exec_response> {};
template <> struct OutgoingSlot<v1::SysGraphSubscribeResponse> : SlotOf<v1::SysGraphSubscribeResponse, &MessageEnvelope::mutable_sys_graph_subscribe_response> {};
template <> struct OutgoingSlot<v1::SysGraphUnsubscribeResponse> : SlotOf<v1::SysGraphUnsubscribeResponse, &MessageEnvelope::mutable_sys_graph_unsubscribe_response> {};
template <> struct OutgoingSlot<v1::SysGraphRefreshResponse> : SlotOf<v1::SysGraphRefreshResponse, &MessageEnvelope::mutable_sys_graph_refresh_response> {};
// clang-format on

}  // namespace detail

// A message kind the daemon sends. The other 17 kinds of the envelope are never sent by it.
template <typename Message>
concept OutgoingMessage = requires(MessageEnvelope& envelope) {
  { detail::OutgoingSlot<Message>::of(envelope) } -> std::same_as<Message*>;
};

// A message on its way out, with the header fields stamped so far. A plain value with one owner:
// moved between tasks (boxed on the message bus), never shared. The setters and `build` consume it.
class MessageEnvelopeBuilder {
 public:
  // No contents and no header fields; `envelope_builder` is the usual start.
  MessageEnvelopeBuilder() = default;

  // Replaces an origin set earlier.
  MessageEnvelopeBuilder origin(std::string_view origin) &&;
  // Replaces an id set earlier. A set id is used as it stands, even when empty.
  MessageEnvelopeBuilder message_id(std::string_view message_id) &&;

  // The header is always present: version 1, the set message id or a fresh one, the set origin or
  // none. Contents only if a message was given.
  MessageEnvelope build() &&;

  MessageEnvelope::ContentsCase contents_case() const { return contents_.contents_case(); }

  // For log lines: "MessageEnvelopeBuilder { version: 1, message_id: None, origin: Some(\"h\"),
  // contents: ... }", the contents in protobuf's one-line text form.
  std::string debug_string() const;

 private:
  template <OutgoingMessage Message>
  friend MessageEnvelopeBuilder envelope_builder(Message message);

  std::optional<std::string> message_id_;
  std::optional<std::string> origin_;
  // Holds only the contents; the header is added by `build`.
  MessageEnvelope contents_;
};

// The message moves into the builder's contents, in its own variant; header fields stay unset.
template <OutgoingMessage Message>
MessageEnvelopeBuilder envelope_builder(Message message) {
  MessageEnvelopeBuilder builder;
  *detail::OutgoingSlot<Message>::of(builder.contents_) = std::move(message);
  return builder;
}

}  // namespace common::protocol
