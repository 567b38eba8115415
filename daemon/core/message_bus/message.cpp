/*
 * Builds, inspects and takes apart `Message`, a variant in which the alternative's type fixes kind
 * and level and only the payload is stored. Factories wrap a payload into its alternative;
 * accessors visit the variant or ask for one alternative and answer null, nullopt or false for the
 * rest. A `Round` of events shares kind and level with the single event, so `kind()` cannot tell
 * the two apart and `round_of` looks at the payload's type instead. Rounds are emptied whole or
 * split event by event. Taking something out leaves an empty value behind, and the message keeps
 * its alternative.
 */
#include "daemon/core/message_bus/message.hpp"

#include <algorithm>
#include <cassert>
#include <type_traits>
#include <utility>

namespace zelkd::core::message_bus {

namespace {

// Puts a backslash before quotes and backslashes, so a"b is shown as "a\"b". Other characters,
// line breaks included, pass unchanged.
std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A payload's deep copy.
template <typename Payload>
Payload copy_of(const Payload& payload) {
  // Serves the payloads that can be copied as they are. Marks are shared pointers, so a clone of a
  // subscription event or round watches the same flag as the original, and a later withdrawal
  // reaches both.
  return payload;
}

// A unique_ptr cannot be copied, so the two pointer payloads need overloads of their own; as plain
// functions they win over the template.
std::unique_ptr<ZlmInstallerWorkerStatusUpdate> copy_of(
    const std::unique_ptr<ZlmInstallerWorkerStatusUpdate>& update) {
  // A moved-from message holds no record; its copy is an empty one.
  return update ? std::make_unique<ZlmInstallerWorkerStatusUpdate>(*update) : nullptr;
}

std::unique_ptr<HandlerReply> copy_of(const std::unique_ptr<HandlerReply>& reply) {
  // The copy holds what the original holds, until both are gone.
  return reply ? std::make_unique<HandlerReply>(HandlerReply{reply->envelope, reply->hold})
               : nullptr;
}

// The envelope a payload carries, if it is one of the envelope kinds; const with the payload.
template <typename Payload>
auto* envelope_in(Payload& payload) {
  using Envelope =
      std::conditional_t<std::is_const_v<Payload>, const EnvelopeBuilder, EnvelopeBuilder>;
  using Plain = std::remove_const_t<Payload>;
  if constexpr (std::is_same_v<Plain, EnvelopeBuilder>) {
    return static_cast<Envelope*>(&payload);
  } else if constexpr (std::is_same_v<Plain, SubscriptionEvent>) {
    return static_cast<Envelope*>(&payload.envelope);
  } else if constexpr (std::is_same_v<Plain, std::unique_ptr<HandlerReply>>) {
    // A moved-from reply has no record behind its pointer and so counts as having no envelope.
    return payload ? static_cast<Envelope*>(&payload->envelope) : static_cast<Envelope*>(nullptr);
  } else {
    // Rounds end up here too: they hold many envelopes, so `envelope()` and `take_envelope()`
    // treat them as having none.
    return static_cast<Envelope*>(nullptr);
  }
}

// A payload's part of the debug form, after the kind's name.
std::string shown(std::uint64_t millis) { return "(" + std::to_string(millis) + ")"; }
std::string shown(std::monostate) { return ""; }
std::string shown(const std::string& ticket) { return "(" + quote_text(ticket) + ")"; }
std::string shown(const std::unique_ptr<ZlmInstallerWorkerStatusUpdate>& update) {
  return update ? "(" + update->debug_string() + ")" : "(<moved>)";
}
std::string shown(const EnvelopeBuilder& envelope) { return "(" + envelope.debug_string() + ")"; }
std::string shown(const std::unique_ptr<HandlerReply>& reply) {
  return reply ? shown(reply->envelope) : "(<moved>)";
}
// The acquire load pairs with a release store of the flag: whoever sees it set also sees what was
// written before it.
bool is_set(const WithdrawnMark& mark) { return mark && mark->load(std::memory_order_acquire); }
std::string shown(const SubscriptionEvent& event) {
  return "(" + event.envelope.debug_string() + (is_set(event.withdrawn) ? " withdrawn)" : ")");
}
std::string shown(const detail::Round& round) {
  std::string out = "[";
  for (std::size_t i = 0; i < round.events.size(); ++i) {
    if (i > 0) out += ", ";
    out += round.events[i].debug_string();
    // A round may carry fewer marks than events, or none, so the index is checked first; an event
    // without a mark is shown as not withdrawn.
    if (i < round.marks.size() && is_set(round.marks[i])) out += " withdrawn";
  }
  return out + "]";
}

}  // namespace

std::string_view to_string(MessageKind kind) {
  switch (kind) {
// Makes one case per row of the table, so a new row gets its name without a change here.
#define ZELK_MESSAGE_KIND_NAME(name, value, level, payload) \
  case MessageKind::name:                                   \
    return #name;
    ZELK_MESSAGE_KINDS(ZELK_MESSAGE_KIND_NAME)
#undef ZELK_MESSAGE_KIND_NAME
  }
  // Reached only by a value that no row has, such as 12 cast to the enumeration, whose values run
  // from 0 to 11.
  return "MessageKind(?)";
}

std::string ZlmInstallerWorkerStatusUpdate::debug_string() const {
  return "ZlmInstallerWorkerStatusUpdate { ticket: " + quote_text(ticket) +
         ", status: " + status.debug_string() + " }";
}

Message Message::clock_tick(std::uint64_t millis) { return make<MessageKind::ClockTick>(millis); }
Message Message::whoami_set() { return make<MessageKind::WhoAmISet>(); }
Message Message::whoami_deleted() { return make<MessageKind::WhoAmIDeleted>(); }
Message Message::whoami_refreshed() { return make<MessageKind::WhoAmIRefreshed>(); }

// The record goes behind a pointer, so moving the message from channel to channel moves a pointer
// and not the ticket and status.
Message Message::zlm_installer_worker_status_update(ZlmInstallerWorkerStatusUpdate update) {
  return make<MessageKind::ZlmInstallerWorkerStatusUpdate>(
      std::make_unique<ZlmInstallerWorkerStatusUpdate>(std::move(update)));
}

Message Message::sys_graph_subscription_worker_finished(std::string ticket) {
  return make<MessageKind::SysGraphSubscriptionWorkerFinished>(std::move(ticket));
}

Message Message::web_socket_message_handler_response(EnvelopeBuilder envelope,
                                                     std::shared_ptr<void> hold) {
  return make<MessageKind::WebSocketMessageHandlerResponse>(
      std::make_unique<HandlerReply>(HandlerReply{std::move(envelope), std::move(hold)}));
}
Message Message::bpf_receiver_endpoint_event(EnvelopeBuilder envelope) {
  return make<MessageKind::BpfReceiverEndpointEvent>(std::move(envelope));
}
Message Message::bpf_receiver_endpoint_events(std::vector<EnvelopeBuilder> round) {
  // Bypasses `make`, which finds the alternative by kind and would pick the one for a single
  // event.
  return Message(Value(std::in_place_type<detail::RoundAlternative>,
                       detail::RoundAlternative{detail::Round{std::move(round)}}));
}
Message Message::stats_exporter_event(EnvelopeBuilder envelope) {
  return make<MessageKind::StatsExporterEvent>(std::move(envelope));
}
Message Message::install_zelk_status_event(EnvelopeBuilder envelope) {
  return make<MessageKind::InstallZelkStatusEvent>(std::move(envelope));
}
Message Message::zelk_index_updated(EnvelopeBuilder envelope) {
  return make<MessageKind::ZelkIndexUpdated>(std::move(envelope));
}
Message Message::sys_graph_subscription_event(EnvelopeBuilder envelope, WithdrawnMark withdrawn) {
  return make<MessageKind::SysGraphSubscriptionEvent>(
      SubscriptionEvent{std::move(envelope), std::move(withdrawn)});
}
Message Message::sys_graph_subscription_events(std::vector<EnvelopeBuilder> round,
                                               std::vector<WithdrawnMark> marks) {
  return Message(
      Value(std::in_place_type<detail::SysGraphRoundAlternative>,
            detail::SysGraphRoundAlternative{detail::Round{std::move(round), std::move(marks)}}));
}

// Kind and level are constants of the alternative's type, so the payload is not touched and a
// moved-from message still answers both.
MessageKind Message::kind() const {
  return std::visit([](const auto& held) { return std::decay_t<decltype(held)>::kind; }, value_);
}

std::size_t Message::priority() const {
  return std::visit([](const auto& held) { return std::decay_t<decltype(held)>::level; }, value_);
}

namespace {

// The round a message holds, if it is one.
template <typename Value>
auto* round_of(Value& value) {
  using Round = std::conditional_t<std::is_const_v<Value>, const detail::Round, detail::Round>;
  // The lambda's return type is spelled out because its branches would otherwise deduce different
  // types, a pointer and nullptr.
  return std::visit(
      [](auto& held) -> Round* {
        if constexpr (std::is_same_v<std::decay_t<decltype(held.payload)>, detail::Round>) {
          return &held.payload;
        } else {
          return nullptr;
        }
      },
      value);
}

}  // namespace

std::size_t Message::weight() const {
  // A round of five events weighs 5. An emptied one still weighs 1, so that it takes up room like
  // any other message.
  if (const auto* round = round_of(value_)) return std::max<std::size_t>(round->events.size(), 1);
  return 1;
}

std::optional<std::vector<Message::EnvelopeBuilder>> Message::take_round() {
  auto* round = round_of(value_);
  if (round == nullptr) return std::nullopt;
  // The marks go with the events they belong to: the caller gets bare envelopes, and the message
  // is left as an empty round of size 0.
  round->marks.clear();
  // `exchange` puts a new vector in place, whereas a plain move would not promise an empty one.
  return std::exchange(round->events, {});
}

std::optional<std::size_t> Message::round_size() const {
  if (const auto* round = round_of(value_)) return round->events.size();
  return std::nullopt;
}

std::size_t Message::waiting_bytes() const {
  // Rounds must be handled first, as `envelope()` is null for them and they would be measured as 0
  // bytes below.
  if (const auto* round = round_of(value_)) {
    std::size_t bytes = 0;
    for (const auto& event : round->events) bytes += event.held_size();
    return bytes;
  }
  const EnvelopeBuilder* builder = envelope();
  if (builder == nullptr) return 0;
  // Map records come thousands a second, built in their arena; subscription events hold their
  // answer's wire bytes. The rest (replies, statistics, install and index news) come one at a
  // time and are measured whole.
  if (kind() == MessageKind::BpfReceiverEndpointEvent || builder->encoded_size() != 0) {
    return builder->held_size();
  }
  return builder->space_used();
}

// The message must be a round and `index` below its size; the assert checks this only in builds
// that keep asserts.
Message Message::take_single_of_round(std::size_t index) {
  auto* round = round_of(value_);
  assert(round != nullptr && index < round->events.size());
  // The place stays in the vector, so the other indexes do not shift: after event 0 of three is
  // taken, `round_size()` is still 3 and event 1 is still at 1.
  EnvelopeBuilder event = std::exchange(round->events[index], EnvelopeBuilder());
  if (std::holds_alternative<detail::SysGraphRoundAlternative>(value_)) {
    // Without a mark of its own the event gets null, which `withdrawn()` reads as not withdrawn.
    WithdrawnMark mark = index < round->marks.size() ? std::move(round->marks[index]) : nullptr;
    return sys_graph_subscription_event(std::move(event), std::move(mark));
  }
  return bpf_receiver_endpoint_event(std::move(event));
}

Message Message::clone() const {
  return std::visit(
      [](const auto& held) {
        using Held = std::decay_t<decltype(held)>;
        // Rebuilds the same alternative, not one looked up by kind, so the clone of a round is
        // again a round.
        return Message(Value(std::in_place_type<Held>, Held{copy_of(held.payload)}));
      },
      value_);
}

// Rounds and single events share the kind's name and differ in their brackets:
// BpfReceiverEndpointEvent[a, b] against BpfReceiverEndpointEvent(a).
std::string Message::debug_string() const {
  return std::string(to_string(kind())) +
         std::visit([](const auto& held) { return shown(held.payload); }, value_);
}

std::optional<std::uint64_t> Message::clock_tick_millis() const {
  if (const auto* tick = std::get_if<AlternativeOf<MessageKind::ClockTick>>(&value_))
    return tick->payload;
  return std::nullopt;
}

const ZlmInstallerWorkerStatusUpdate* Message::status_update() const {
  if (const auto* update =
          std::get_if<AlternativeOf<MessageKind::ZlmInstallerWorkerStatusUpdate>>(&value_))
    return update->payload.get();
  return nullptr;
}

// The pointer leads into the message itself, so it must not be used once the message is moved or
// destroyed.
const std::string* Message::finished_ticket() const {
  if (const auto* finished =
          std::get_if<AlternativeOf<MessageKind::SysGraphSubscriptionWorkerFinished>>(&value_))
    return &finished->payload;
  return nullptr;
}

// Looks at single events only. A round answers false even if its marks are set; they count once
// `take_single_of_round` has handed each to its own message.
bool Message::withdrawn() const {
  const auto* event = std::get_if<AlternativeOf<MessageKind::SysGraphSubscriptionEvent>>(&value_);
  return event != nullptr && is_set(event->payload.withdrawn);
}

const Message::EnvelopeBuilder* Message::envelope() const {
  return std::visit(
      [](const auto& held) -> const EnvelopeBuilder* { return envelope_in(held.payload); }, value_);
}

Message::EnvelopeBuilder* Message::mutable_envelope() {
  return std::visit([](auto& held) -> EnvelopeBuilder* { return envelope_in(held.payload); },
                    value_);
}

// Only the envelope leaves. A handler reply's `hold` stays in the message, so it is not released
// before the message itself goes.
std::optional<Message::EnvelopeBuilder> Message::take_envelope() {
  return std::visit(
      [](auto& held) -> std::optional<EnvelopeBuilder> {
        if (EnvelopeBuilder* envelope = envelope_in(held.payload)) {
          return std::exchange(*envelope, EnvelopeBuilder());
        }
        return std::nullopt;
      },
      value_);
}

}  // namespace zelkd::core::message_bus
