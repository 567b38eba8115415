#include "daemon/core/message_bus/message.hpp"

#include <algorithm>
#include <utility>

namespace zelkd::core::message_bus {

namespace {

constexpr std::array<std::string_view, kMessageKinds> kKindNames = {
    "ClockTick",
    "WhoAmISet",
    "WhoAmIDeleted",
    "WhoAmIRefreshed",
    "WebSocketMessageHandlerResponse",
    "BpfReceiverEndpointEvent",
    "StatsExporterEvent",
    "ZlmInstallerWorkerStatusUpdate",
    "InstallZelkStatusEvent",
    "ZelkIndexUpdated",
    "SysGraphSubscriptionEvent",
    "SysGraphSubscriptionWorkerFinished",
};

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string_view to_string(MessageKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  if (index < kKindNames.size()) return kKindNames[index];
  return "MessageKind(?)";
}

std::string ZlmInstallerWorkerStatusUpdate::debug_string() const {
  return "ZlmInstallerWorkerStatusUpdate { ticket: " + quote_text(ticket) +
         ", status: " + status.debug_string() + " }";
}

Message Message::clock_tick(std::uint64_t millis) {
  return Message(Value(std::in_place_index<0>, millis));
}
Message Message::whoami_set() { return Message(Value(std::in_place_index<1>)); }
Message Message::whoami_deleted() { return Message(Value(std::in_place_index<2>)); }
Message Message::whoami_refreshed() { return Message(Value(std::in_place_index<3>)); }

Message Message::zlm_installer_worker_status_update(ZlmInstallerWorkerStatusUpdate update) {
  return Message(Value(std::in_place_index<4>,
                       std::make_unique<ZlmInstallerWorkerStatusUpdate>(std::move(update))));
}

Message Message::sys_graph_subscription_worker_finished(std::string ticket) {
  return Message(Value(std::in_place_index<5>, std::move(ticket)));
}

Message Message::web_socket_message_handler_response(EnvelopeBuilder envelope) {
  return with_envelope(Variant::WebSocketMessageHandlerResponse, std::move(envelope));
}
Message Message::bpf_receiver_endpoint_event(EnvelopeBuilder envelope) {
  return with_envelope(Variant::BpfReceiverEndpointEvent, std::move(envelope));
}
Message Message::bpf_receiver_endpoint_events(std::vector<EnvelopeBuilder> round) {
  return Message(Value(std::in_place_index<12>, std::move(round)));
}
Message Message::stats_exporter_event(EnvelopeBuilder envelope) {
  return with_envelope(Variant::StatsExporterEvent, std::move(envelope));
}
Message Message::install_zelk_status_event(EnvelopeBuilder envelope) {
  return with_envelope(Variant::InstallZelkStatusEvent, std::move(envelope));
}
Message Message::zelk_index_updated(EnvelopeBuilder envelope) {
  return with_envelope(Variant::ZelkIndexUpdated, std::move(envelope));
}
Message Message::sys_graph_subscription_event(EnvelopeBuilder envelope) {
  return with_envelope(Variant::SysGraphSubscriptionEvent, std::move(envelope));
}

Message Message::with_envelope(Variant variant, EnvelopeBuilder envelope) {
  switch (variant) {
    case Variant::WebSocketMessageHandlerResponse:
      return Message(Value(std::in_place_index<6>, std::move(envelope)));
    case Variant::BpfReceiverEndpointEvent:
      return Message(Value(std::in_place_index<7>, std::move(envelope)));
    case Variant::StatsExporterEvent:
      return Message(Value(std::in_place_index<8>, std::move(envelope)));
    case Variant::InstallZelkStatusEvent:
      return Message(Value(std::in_place_index<9>, std::move(envelope)));
    case Variant::ZelkIndexUpdated:
      return Message(Value(std::in_place_index<10>, std::move(envelope)));
    default:
      return Message(Value(std::in_place_index<11>, std::move(envelope)));
  }
}

MessageKind Message::kind() const { return kKindOfVariant[value_.index()]; }

std::size_t Message::priority() const { return kLevelOfVariant[value_.index()]; }

bool Message::is_envelope() const {
  return value_.index() >= static_cast<std::size_t>(Variant::WebSocketMessageHandlerResponse) &&
         value_.index() <= static_cast<std::size_t>(Variant::SysGraphSubscriptionEvent);
}

std::size_t Message::weight() const {
  if (const auto* round = std::get_if<12>(&value_)) return std::max<std::size_t>(round->size(), 1);
  return 1;
}

std::optional<std::vector<Message::EnvelopeBuilder>> Message::take_round() {
  auto* round = std::get_if<12>(&value_);
  if (round == nullptr) return std::nullopt;
  return std::exchange(*round, {});
}

Message Message::clone() const {
  switch (variant()) {
    case Variant::ClockTick:
      return clock_tick(std::get<0>(value_));
    case Variant::WhoAmISet:
      return whoami_set();
    case Variant::WhoAmIDeleted:
      return whoami_deleted();
    case Variant::WhoAmIRefreshed:
      return whoami_refreshed();
    case Variant::ZlmInstallerWorkerStatusUpdate:
      // A moved-from message holds no record; its copy is an empty one.
      if (const auto& update = std::get<4>(value_))
        return zlm_installer_worker_status_update(*update);
      return Message(Value(std::in_place_index<4>));
    case Variant::SysGraphSubscriptionWorkerFinished:
      return sys_graph_subscription_worker_finished(std::get<5>(value_));
    case Variant::BpfReceiverEndpointEvents:
      return bpf_receiver_endpoint_events(std::get<12>(value_));
    default:
      if (const EnvelopeBuilder* held = envelope()) return with_envelope(variant(), *held);
      return with_envelope(variant(), EnvelopeBuilder());
  }
}

std::string Message::debug_string() const {
  const std::string name(to_string(kind()));
  switch (variant()) {
    case Variant::ClockTick:
      return name + "(" + std::to_string(std::get<0>(value_)) + ")";
    case Variant::WhoAmISet:
    case Variant::WhoAmIDeleted:
    case Variant::WhoAmIRefreshed:
      return name;
    case Variant::ZlmInstallerWorkerStatusUpdate:
      if (const auto& update = std::get<4>(value_))
        return name + "(" + update->debug_string() + ")";
      return name + "(<moved>)";
    case Variant::SysGraphSubscriptionWorkerFinished:
      return name + "(" + quote_text(std::get<5>(value_)) + ")";
    case Variant::BpfReceiverEndpointEvents: {
      std::string out = name + "[";
      for (const auto& event : std::get<12>(value_)) {
        if (out.back() != '[') out += ", ";
        out += event.debug_string();
      }
      return out + "]";
    }
    default:
      if (const EnvelopeBuilder* held = envelope()) return name + "(" + held->debug_string() + ")";
      return name + "(<moved>)";
  }
}

std::optional<std::uint64_t> Message::clock_tick_millis() const {
  if (value_.index() != 0) return std::nullopt;
  return std::get<0>(value_);
}

const ZlmInstallerWorkerStatusUpdate* Message::status_update() const {
  if (value_.index() != 4) return nullptr;
  return std::get<4>(value_).get();
}

const std::string* Message::finished_ticket() const {
  if (value_.index() != 5) return nullptr;
  return &std::get<5>(value_);
}

const Message::EnvelopeBuilder* Message::envelope() const {
  if (!is_envelope()) return nullptr;
  const EnvelopeBuilder* held = nullptr;
  std::visit(
      [&held](const auto& value) {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, EnvelopeBuilder>) held = &value;
      },
      value_);
  return held;
}

std::optional<Message::EnvelopeBuilder> Message::take_envelope() {
  if (!is_envelope()) return std::nullopt;
  std::optional<EnvelopeBuilder> out;
  std::visit(
      [&out](auto& held) {
        if constexpr (std::is_same_v<std::decay_t<decltype(held)>, EnvelopeBuilder>) {
          out.emplace(std::exchange(held, EnvelopeBuilder()));
        }
      },
      value_);
  return out;
}

}  // namespace zelkd::core::message_bus
