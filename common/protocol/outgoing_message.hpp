#pragma once
// Every message the daemon sends leaves as a `MessageEnvelopeBuilder`: the producer wraps its
// message with `envelope_builder`, the gateway's handler runner stamps a reply with its request's
// message id, the web-socket publisher stamps the origin and calls `build`.
//
//   auto builder = envelope_builder(std::move(response));
//   auto envelope = std::move(builder).message_id(request_id).origin(host_id).build();

#include <google/protobuf/arena.h>

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol/envelope.hpp"

namespace common::protocol {

class MessageEnvelopeBuilder;

namespace detail {

// Where a message sits in the envelope's contents. Declared only for the 21 kinds the daemon sends.
template <typename Message>
struct OutgoingSlot;

template <typename Message, Message* (MessageEnvelope::*Mutable)(),
          void (MessageEnvelope::*Adopt)(Message*)>
struct SlotOf {
  static Message* of(MessageEnvelope& envelope) { return (envelope.*Mutable)(); }
  // Hands a heap message to the envelope: an envelope on an arena adopts it without a copy.
  static void adopt(MessageEnvelope& envelope, Message* message) { (envelope.*Adopt)(message); }
};

// clang-format off
namespace v1 = ::messages::v1;
template <> struct OutgoingSlot<v1::HostPing> : SlotOf<v1::HostPing, &MessageEnvelope::mutable_host_ping, &MessageEnvelope::set_allocated_host_ping> {};
template <> struct OutgoingSlot<v1::ZelkErrorResponse> : SlotOf<v1::ZelkErrorResponse, &MessageEnvelope::mutable_zelk_error_response, &MessageEnvelope::set_allocated_zelk_error_response> {};
template <> struct OutgoingSlot<v1::ListZelksResponse> : SlotOf<v1::ListZelksResponse, &MessageEnvelope::mutable_list_zelks_response, &MessageEnvelope::set_allocated_list_zelks_response> {};
template <> struct OutgoingSlot<v1::GetZelkResponse> : SlotOf<v1::GetZelkResponse, &MessageEnvelope::mutable_get_zelk_response, &MessageEnvelope::set_allocated_get_zelk_response> {};
template <> struct OutgoingSlot<v1::StartZelkResponse> : SlotOf<v1::StartZelkResponse, &MessageEnvelope::mutable_start_zelk_response, &MessageEnvelope::set_allocated_start_zelk_response> {};
template <> struct OutgoingSlot<v1::StopZelkResponse> : SlotOf<v1::StopZelkResponse, &MessageEnvelope::mutable_stop_zelk_response, &MessageEnvelope::set_allocated_stop_zelk_response> {};
template <> struct OutgoingSlot<v1::RemoveZelkResponse> : SlotOf<v1::RemoveZelkResponse, &MessageEnvelope::mutable_remove_zelk_response, &MessageEnvelope::set_allocated_remove_zelk_response> {};
template <> struct OutgoingSlot<v1::StatsActiveResponse> : SlotOf<v1::StatsActiveResponse, &MessageEnvelope::mutable_stats_active_response, &MessageEnvelope::set_allocated_stats_active_response> {};
template <> struct OutgoingSlot<v1::StatsToggleResponse> : SlotOf<v1::StatsToggleResponse, &MessageEnvelope::mutable_stats_toggle_response, &MessageEnvelope::set_allocated_stats_toggle_response> {};
template <> struct OutgoingSlot<v1::ZelkMapEvent> : SlotOf<v1::ZelkMapEvent, &MessageEnvelope::mutable_zelk_map_event, &MessageEnvelope::set_allocated_zelk_map_event> {};
template <> struct OutgoingSlot<v1::StatsExportEvent> : SlotOf<v1::StatsExportEvent, &MessageEnvelope::mutable_stats_export_event, &MessageEnvelope::set_allocated_stats_export_event> {};
template <> struct OutgoingSlot<v1::StatsExportResponse> : SlotOf<v1::StatsExportResponse, &MessageEnvelope::mutable_stats_export_response, &MessageEnvelope::set_allocated_stats_export_response> {};
template <> struct OutgoingSlot<v1::InstallZelkResponse> : SlotOf<v1::InstallZelkResponse, &MessageEnvelope::mutable_install_zelk_response, &MessageEnvelope::set_allocated_install_zelk_response> {};
template <> struct OutgoingSlot<v1::InstallZelkStatusResponse> : SlotOf<v1::InstallZelkStatusResponse, &MessageEnvelope::mutable_install_zelk_status_response, &MessageEnvelope::set_allocated_install_zelk_status_response> {};
template <> struct OutgoingSlot<v1::InstallZelkStatusEvent> : SlotOf<v1::InstallZelkStatusEvent, &MessageEnvelope::mutable_install_zelk_status_event, &MessageEnvelope::set_allocated_install_zelk_status_event> {};
template <> struct OutgoingSlot<v1::ZelkIndexUpdated> : SlotOf<v1::ZelkIndexUpdated, &MessageEnvelope::mutable_zelk_index_updated, &MessageEnvelope::set_allocated_zelk_index_updated> {};
template <> struct OutgoingSlot<v1::SysGraphSubscriptionEvent> : SlotOf<v1::SysGraphSubscriptionEvent, &MessageEnvelope::mutable_sys_graph_subscription_event, &MessageEnvelope::set_allocated_sys_graph_subscription_event> {};
template <> struct OutgoingSlot<v1::SysGraphExecResponse> : SlotOf<v1::SysGraphExecResponse, &MessageEnvelope::mutable_sys_graph_exec_response, &MessageEnvelope::set_allocated_sys_graph_exec_response> {};
template <> struct OutgoingSlot<v1::SysGraphSubscribeResponse> : SlotOf<v1::SysGraphSubscribeResponse, &MessageEnvelope::mutable_sys_graph_subscribe_response, &MessageEnvelope::set_allocated_sys_graph_subscribe_response> {};
template <> struct OutgoingSlot<v1::SysGraphUnsubscribeResponse> : SlotOf<v1::SysGraphUnsubscribeResponse, &MessageEnvelope::mutable_sys_graph_unsubscribe_response, &MessageEnvelope::set_allocated_sys_graph_unsubscribe_response> {};
template <> struct OutgoingSlot<v1::SysGraphRefreshResponse> : SlotOf<v1::SysGraphRefreshResponse, &MessageEnvelope::mutable_sys_graph_refresh_response, &MessageEnvelope::set_allocated_sys_graph_refresh_response> {};
// clang-format on

}  // namespace detail

// A message kind the daemon sends. The other 17 kinds of the envelope are never sent by it.
template <typename Message>
concept OutgoingMessage = requires(MessageEnvelope& envelope) {
  { detail::OutgoingSlot<Message>::of(envelope) } -> std::same_as<Message*>;
};

// A message on its way out, with the header fields stamped so far. A plain value with one owner:
// moved between tasks, never shared. The setters and `build` consume it.
//
// The contents live on an arena of the builder's own that starts inside the builder's one
// allocation: a message of many small parts (a decoded record as a Struct) is built in place with
// `emplace` and freed in one go, instead of an allocation per field and value. Contents an encoder
// has already written stay wire bytes, with no arena, until `build` needs a message.
class MessageEnvelopeBuilder {
 public:
  // No contents and no header fields; `envelope_builder` is the usual start. Allocates nothing.
  MessageEnvelopeBuilder() = default;
  MessageEnvelopeBuilder(MessageEnvelopeBuilder&&) noexcept = default;
  MessageEnvelopeBuilder& operator=(MessageEnvelopeBuilder&&) noexcept = default;
  // A deep copy, on a new arena.
  MessageEnvelopeBuilder(const MessageEnvelopeBuilder& other);
  MessageEnvelopeBuilder& operator=(const MessageEnvelopeBuilder& other);
  ~MessageEnvelopeBuilder() = default;

  // Replaces an origin set earlier.
  MessageEnvelopeBuilder origin(std::string_view origin) &&;
  // Replaces an id set earlier. A set id is used as it stands, even when empty.
  MessageEnvelopeBuilder message_id(std::string_view message_id) &&;

  // Replaces the contents with an empty message of this kind on the builder's arena and answers
  // it, to be filled in place. Valid until the builder is consumed or destroyed.
  template <OutgoingMessage Message>
  Message& emplace() {
    MessageEnvelope& contents = storage().contents;
    contents.clear_contents();
    wire_field_ = 0;
    wire_.clear();
    wire_tail_.reset();
    return *detail::OutgoingSlot<Message>::of(contents);
  }

  // Replaces the contents with a message of this kind given as its own wire bytes (without the
  // envelope's key and length), as an encoder that writes the message directly gives them. The
  // bytes are trusted to be a valid message of that kind: `build` parses them, `encode` copies
  // them as they stand.
  template <OutgoingMessage Message>
  void set_encoded(std::string bytes) {
    set_encoded<Message>(std::move(bytes), nullptr);
  }
  // The same, the message's bytes being `head` followed by `tail`: a tail that many messages end
  // with (one answer sent to several subscribers) is held once for all of them, never copied
  // until it is encoded into its frame.
  template <OutgoingMessage Message>
  void set_encoded(std::string head, std::shared_ptr<const std::string> tail) {
    if (storage_) storage_->contents.clear_contents();
    // Looked up once per kind: this runs once per ring-buffer record.
    static const int kField = field_number_of(Message::descriptor());
    wire_field_ = kField;
    wire_ = std::move(head);
    wire_tail_ = std::move(tail);
  }

  // Keeps `held` for as long as the builder, or a copy of it, lives: what its contents stand for
  // elsewhere, such as the share of a memory budget that an answer's bytes take until they have
  // left. Replaces what was held before.
  void hold(std::shared_ptr<const void> held) { held_ = std::move(held); }
  // Lets go of what `hold` keeps, once what it stood for is gone (the bytes have left).
  void release_held() { held_.reset(); }

  // The envelope's wire bytes, equal byte for byte to `encode_to_vec` of what `build` gives (a
  // fresh id drawn when none was set), written without building the envelope.
  std::vector<std::uint8_t> encode() &&;
  // The same bytes appended to `out`, with no buffer of their own: a writer that sends many
  // envelopes puts them straight into its output.
  void encode_into(std::vector<std::uint8_t>& out) &&;
  // As `origin(origin)` then `encode_into(out)`, without a copy of the origin or of the builder:
  // the builder is consumed where it lies.
  void encode_into(std::vector<std::uint8_t>& out, std::string_view origin) &&;

  // The header is always present: version 1, the set message id or a fresh one, the set origin or
  // none. Contents only if a message was given. The envelope is copied off the arena.
  MessageEnvelope build() &&;

  // About the memory the builder holds for its contents and header fields: what a bound on
  // replies waiting to leave counts. Walks the contents, so it costs about what encoding them does.
  // A shared tail (`set_encoded(head, tail)`) is counted where it is shared, not here.
  std::size_t space_used() const;
  // About the bytes the builder stands for, found without walking its contents: the wire bytes
  // given to `set_encoded` (a shared tail whole), else its storage and the arena's blocks (contents
  // adopted from the heap are not seen: `space_used` walks them), and its header fields.
  std::size_t held_size() const;
  // The length of the contents' wire bytes given to `set_encoded`, head and tail; 0 for contents
  // built in place.
  std::size_t encoded_size() const {
    return wire_field_ == 0 ? 0 : wire_.size() + (wire_tail_ ? wire_tail_->size() : 0);
  }

  MessageEnvelope::ContentsCase contents_case() const {
    if (wire_field_ != 0) return static_cast<MessageEnvelope::ContentsCase>(wire_field_);
    return storage_ ? storage_->contents.contents_case() : MessageEnvelope::CONTENTS_NOT_SET;
  }

  // For log lines: "MessageEnvelopeBuilder { version: 1, message_id: None, origin: Some(\"h\"),
  // contents: ... }", the contents in protobuf's one-line text form.
  std::string debug_string() const;

 private:
  template <OutgoingMessage Message>
  friend MessageEnvelopeBuilder envelope_builder(Message message);

  // Big enough for a decoded record of a few hundred bytes as a Struct, so such an event costs one
  // allocation; larger contents continue in blocks the arena allocates.
  static constexpr std::size_t kInlineArena = 2560;

  struct Storage {
    Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    // Declared first so that it outlives the arena that starts in it.
    alignas(std::max_align_t) char block[kInlineArena];
    google::protobuf::Arena arena;
    MessageEnvelope& contents;
  };

  // The envelope's field number for a contents kind.
  static int field_number_of(const google::protobuf::Descriptor* message);

  // No message id and no origin set, their room given back.
  void clear_header_fields();
  // The contents as one envelope field: key, length and the message's bytes.
  std::string contents_field() const;
  // Appends that field to `out`.
  template <typename Bytes>
  void put_contents_field(Bytes& out) const;
  // Both encode_into: the origin written is `origin` when given, else the set one.
  void encode_with_origin(std::vector<std::uint8_t>& out, std::optional<std::string_view> origin);

  Storage& storage() {
    if (!storage_) storage_ = std::make_unique<Storage>();
    return *storage_;
  }

  std::unique_ptr<Storage> storage_;
  // Contents given as wire bytes: the envelope's field number, 0 when the contents (if any) are
  // the arena's message instead.
  int wire_field_ = 0;
  // Whether a message id and an origin were set (`message_id_`, `origin_`): flags beside the field
  // number rather than two optionals, so that the builder stays as small as it was before it could
  // hold a shared tail.
  bool has_message_id_ = false;
  bool has_origin_ = false;
  std::string wire_;
  // What follows `wire_` in the contents' bytes, shared with other builders; null for none.
  std::shared_ptr<const std::string> wire_tail_;
  std::string message_id_;
  std::string origin_;
  std::shared_ptr<const void> held_;
};

// The message moves into the builder's contents, in its own variant; header fields stay unset.
template <OutgoingMessage Message>
MessageEnvelopeBuilder envelope_builder(Message message) {
  MessageEnvelopeBuilder builder;
  detail::OutgoingSlot<Message>::adopt(builder.storage().contents, new Message(std::move(message)));
  return builder;
}

}  // namespace common::protocol
