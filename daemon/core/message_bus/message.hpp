#pragma once
// What travels on the daemon's in-process bus. A `Message` is one of twelve variants; subscribers
// register for `MessageKind`s, and every channel on the way hands out lower priority levels first
// (`priority(message)`: 0 for the clock tick, 3 for decoded records and exported statistics).
//
//   co_await publisher->publish(Message::clock_tick(1000));
//   co_await publisher->publish(Message::zelk_index_updated(envelope_builder(std::move(update))));
//
// A message owns its payload and is moved from channel to channel; `clone` makes a deep copy.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/objects/install_zelk/install_zelk_status.hpp"
#include "common/protocol/outgoing_message.hpp"

namespace zelkd::core::message_bus {

inline constexpr std::size_t kMessageKinds = 12;

// The name subscribers register by. Its values differ from the order of `Message`'s variants.
enum class MessageKind : std::uint8_t {
  ClockTick = 0,
  WhoAmISet = 1,
  WhoAmIDeleted = 2,
  WhoAmIRefreshed = 3,
  WebSocketMessageHandlerResponse = 4,
  BpfReceiverEndpointEvent = 5,
  StatsExporterEvent = 6,
  ZlmInstallerWorkerStatusUpdate = 7,
  InstallZelkStatusEvent = 8,
  ZelkIndexUpdated = 9,
  SysGraphSubscriptionEvent = 10,
  SysGraphSubscriptionWorkerFinished = 11,
};

// "ZelkIndexUpdated"; "MessageKind(<n>)" for a value outside the enumeration.
std::string_view to_string(MessageKind kind);

// One install step of a package installer worker, relayed to the gateway by the package workers
// manager.
struct ZlmInstallerWorkerStatusUpdate {
  std::string ticket;
  common::objects::install_zelk::InstallZelkStatus status;

  // "ZlmInstallerWorkerStatusUpdate { ticket: \"t\", status: InstallZelkStatus { ... } }"
  std::string debug_string() const;
};

class Message {
 public:
  using EnvelopeBuilder = common::protocol::MessageEnvelopeBuilder;

  // Variant positions, in declaration order: the index of the level and kind tables.
  enum class Variant : std::uint8_t {
    ClockTick = 0,
    WhoAmISet = 1,
    WhoAmIDeleted = 2,
    WhoAmIRefreshed = 3,
    ZlmInstallerWorkerStatusUpdate = 4,
    SysGraphSubscriptionWorkerFinished = 5,
    WebSocketMessageHandlerResponse = 6,
    BpfReceiverEndpointEvent = 7,
    StatsExporterEvent = 8,
    InstallZelkStatusEvent = 9,
    ZelkIndexUpdated = 10,
    SysGraphSubscriptionEvent = 11,
    BpfReceiverEndpointEvents = 12,
  };

  // The length of the tick in milliseconds (the clock sends 1000).
  static Message clock_tick(std::uint64_t millis);
  static Message whoami_set();
  static Message whoami_deleted();
  static Message whoami_refreshed();
  static Message zlm_installer_worker_status_update(ZlmInstallerWorkerStatusUpdate update);
  static Message sys_graph_subscription_worker_finished(std::string ticket);
  static Message web_socket_message_handler_response(EnvelopeBuilder envelope);
  static Message bpf_receiver_endpoint_event(EnvelopeBuilder envelope);
  // A ring buffer's consume round of map events as one message of their kind: it crosses the
  // publisher channel, the bus channel and the router whole, taking room for each event on the
  // way, and reaches each subscriber's queue as single `bpf_receiver_endpoint_event` messages, so
  // subscribers never see a round.
  static Message bpf_receiver_endpoint_events(std::vector<EnvelopeBuilder> round);
  static Message stats_exporter_event(EnvelopeBuilder envelope);
  static Message install_zelk_status_event(EnvelopeBuilder envelope);
  static Message zelk_index_updated(EnvelopeBuilder envelope);
  static Message sys_graph_subscription_event(EnvelopeBuilder envelope);

  // Moved, never copied implicitly: `clone` says where a deep copy is made.
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() = default;

  Variant variant() const { return static_cast<Variant>(value_.index()); }
  MessageKind kind() const;
  // 0 (served first) to 3 (served last), fixed per variant.
  std::size_t priority() const;
  // The events the message stands for: a round's size (at least 1), else 1.
  std::size_t weight() const;
  // A round's events, leaving the round empty; nullopt for any other message.
  std::optional<std::vector<EnvelopeBuilder>> take_round();
  // A deep copy: payload records and envelope builders are duplicated into new allocations.
  Message clone() const;
  // "WhoAmISet", "ClockTick(1000)", "SysGraphSubscriptionWorkerFinished(\"t\")", ...
  std::string debug_string() const;

  // Payloads; null (or nullopt) when the message is another variant.
  std::optional<std::uint64_t> clock_tick_millis() const;
  const ZlmInstallerWorkerStatusUpdate* status_update() const;
  const std::string* finished_ticket() const;
  // The envelope of any of the six envelope variants.
  const EnvelopeBuilder* envelope() const;
  // Takes the envelope out of an envelope variant (the message keeps an empty builder); nullopt
  // for other variants.
  std::optional<EnvelopeBuilder> take_envelope();

 private:
  template <std::size_t I>
  struct Unit {};
  // A builder is one pointer to its arena, so it travels unboxed.
  using Value = std::variant<std::uint64_t, Unit<1>, Unit<2>, Unit<3>,
                             std::unique_ptr<ZlmInstallerWorkerStatusUpdate>, std::string,
                             EnvelopeBuilder, EnvelopeBuilder, EnvelopeBuilder, EnvelopeBuilder,
                             EnvelopeBuilder, EnvelopeBuilder, std::vector<EnvelopeBuilder>>;

  explicit Message(Value value) : value_(std::move(value)) {}
  static Message with_envelope(Variant variant, EnvelopeBuilder envelope);
  bool is_envelope() const;

  Value value_;
};

// The level and the room the priority channels ask for, found by argument-dependent lookup.
inline std::size_t priority(const Message& message) { return message.priority(); }
inline std::size_t weight(const Message& message) { return message.weight(); }

inline constexpr std::size_t kMessageVariants = 13;

// Kind of each variant, indexed by `Message::Variant`.
inline constexpr std::array<MessageKind, kMessageVariants> kKindOfVariant = {
    MessageKind::ClockTick,
    MessageKind::WhoAmISet,
    MessageKind::WhoAmIDeleted,
    MessageKind::WhoAmIRefreshed,
    MessageKind::ZlmInstallerWorkerStatusUpdate,
    MessageKind::SysGraphSubscriptionWorkerFinished,
    MessageKind::WebSocketMessageHandlerResponse,
    MessageKind::BpfReceiverEndpointEvent,
    MessageKind::StatsExporterEvent,
    MessageKind::InstallZelkStatusEvent,
    MessageKind::ZelkIndexUpdated,
    MessageKind::SysGraphSubscriptionEvent,
    MessageKind::BpfReceiverEndpointEvent,
};

// Level of each variant, indexed by `Message::Variant` (not by `MessageKind`).
inline constexpr std::array<std::uint8_t, kMessageVariants> kLevelOfVariant = {
    0, 1, 1, 1, 2, 2, 2, 3, 3, 2, 2, 3, 3};

}  // namespace zelkd::core::message_bus
