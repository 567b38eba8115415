#pragma once
// What travels on the daemon's in-process bus. A `Message` is one of the kinds of the table below;
// subscribers register for `MessageKind`s, and every channel on the way hands out lower priority
// levels first (`priority(message)`: 0 for the clock tick, 3 for decoded records and exported
// statistics).
//
//   co_await publisher->publish(Message::clock_tick(1000));
//   co_await publisher->publish(Message::zelk_index_updated(envelope_builder(std::move(update))));
//
// A message owns its payload and is moved from channel to channel; `clone` makes a deep copy.

#include <atomic>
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

using EnvelopeBuilder = common::protocol::MessageEnvelopeBuilder;

// One install step of a package installer worker, relayed to the gateway by the package workers
// manager.
struct ZlmInstallerWorkerStatusUpdate {
  std::string ticket;
  common::objects::install_zelk::InstallZelkStatus status;

  // "ZlmInstallerWorkerStatusUpdate { ticket: \"t\", status: InstallZelkStatus { ... } }"
  std::string debug_string() const;
};

// A gateway handler's reply on its way to the link, with what it keeps held until it is gone:
// `hold` is released once the last copy of the message is dropped, whether the reply was written
// or dropped on the way (the gateway counts its requests in flight this way).
struct HandlerReply {
  EnvelopeBuilder envelope;
  std::shared_ptr<void> hold;
};

// Set once the subscription an event came from has ended and its end is about to be answered:
// its events still on their way (in the bus, in a subscriber's queue) are not written to the link
// after that. Each event holds its subscription's mark, shared with the subscription; null for an
// event that no end withdraws.
using WithdrawnMark = std::shared_ptr<const std::atomic<bool>>;

// One system-graph subscription event with its subscription's mark.
struct SubscriptionEvent {
  EnvelopeBuilder envelope;
  WithdrawnMark withdrawn;
};

// The one table of message kinds, one row each: the kind's name (its enumerator and its text), the
// value subscribers register it by, its level and its payload. Rows are in the order of
// `Message`'s variants; the kind enumeration, names, levels, the variant and every dispatch on it
// are made from this table.
#define ZELK_MESSAGE_KINDS(ROW)                                                              \
  ROW(ClockTick, 0, 0, std::uint64_t)                                                        \
  ROW(WhoAmISet, 1, 1, std::monostate)                                                       \
  ROW(WhoAmIDeleted, 2, 1, std::monostate)                                                   \
  ROW(WhoAmIRefreshed, 3, 1, std::monostate)                                                 \
  ROW(ZlmInstallerWorkerStatusUpdate, 7, 2, std::unique_ptr<ZlmInstallerWorkerStatusUpdate>) \
  ROW(SysGraphSubscriptionWorkerFinished, 11, 2, std::string)                                \
  ROW(WebSocketMessageHandlerResponse, 4, 2, std::unique_ptr<HandlerReply>)                  \
  ROW(BpfReceiverEndpointEvent, 5, 3, EnvelopeBuilder)                                       \
  ROW(StatsExporterEvent, 6, 3, EnvelopeBuilder)                                             \
  ROW(InstallZelkStatusEvent, 8, 2, EnvelopeBuilder)                                         \
  ROW(ZelkIndexUpdated, 9, 2, EnvelopeBuilder)                                               \
  ROW(SysGraphSubscriptionEvent, 10, 3, SubscriptionEvent)

// The name subscribers register by. Its values differ from the order of `Message`'s variants.
enum class MessageKind : std::uint8_t {
#define ZELK_MESSAGE_KIND_VALUE(name, value, level, payload) name = value,
  ZELK_MESSAGE_KINDS(ZELK_MESSAGE_KIND_VALUE)
#undef ZELK_MESSAGE_KIND_VALUE
};

inline constexpr std::size_t kMessageKinds = 0
#define ZELK_MESSAGE_KIND_COUNT(name, value, level, payload) +1
    ZELK_MESSAGE_KINDS(ZELK_MESSAGE_KIND_COUNT)
#undef ZELK_MESSAGE_KIND_COUNT
    ;

// Routing indexes its tables by kind value: the values are exactly 0 to kMessageKinds - 1.
static_assert([] {
  bool seen[kMessageKinds] = {};
  std::size_t distinct = 0;
#define ZELK_MESSAGE_KIND_SEEN(name, value, level, payload) \
  if (value < kMessageKinds && !seen[value]) {              \
    seen[value] = true;                                     \
    ++distinct;                                             \
  }
  ZELK_MESSAGE_KINDS(ZELK_MESSAGE_KIND_SEEN)
#undef ZELK_MESSAGE_KIND_SEEN
  return distinct == kMessageKinds;
}());

// "ZelkIndexUpdated"; "MessageKind(?)" for a value outside the enumeration.
std::string_view to_string(MessageKind kind);

namespace detail {

// One variant of `Message`: the row's kind and level with its payload.
template <MessageKind Kind, std::size_t Level, typename Payload>
struct Alternative {
  static constexpr MessageKind kind = Kind;
  static constexpr std::size_t level = Level;
  Payload payload;
};

// Events of one kind that travel together: a ring buffer's consume round of map events, or the
// subscription events of one tick.
struct Round {
  std::vector<EnvelopeBuilder> events;
  // Of subscription events, their subscriptions' marks, one per event; empty for map events.
  std::vector<WithdrawnMark> marks;
};

template <MessageKind Kind>
struct AlternativeOf;
#define ZELK_MESSAGE_ALTERNATIVE_OF(name, value, level, payload) \
  template <>                                                    \
  struct AlternativeOf<MessageKind::name> {                      \
    using type = Alternative<MessageKind::name, level, payload>; \
  };
ZELK_MESSAGE_KINDS(ZELK_MESSAGE_ALTERNATIVE_OF)
#undef ZELK_MESSAGE_ALTERNATIVE_OF

using RoundAlternative = Alternative<MessageKind::BpfReceiverEndpointEvent, 3, Round>;
using SysGraphRoundAlternative = Alternative<MessageKind::SysGraphSubscriptionEvent, 3, Round>;

}  // namespace detail

class Message {
 public:
  using EnvelopeBuilder = message_bus::EnvelopeBuilder;

  // Variant positions, in the table's order, and the rounds of events after them.
  enum class Variant : std::uint8_t {
#define ZELK_MESSAGE_VARIANT(name, value, level, payload) name,
    ZELK_MESSAGE_KINDS(ZELK_MESSAGE_VARIANT)
#undef ZELK_MESSAGE_VARIANT
        BpfReceiverEndpointEvents,
    SysGraphSubscriptionEvents,
  };

  // The length of the tick in milliseconds (the clock sends 1000).
  static Message clock_tick(std::uint64_t millis);
  static Message whoami_set();
  static Message whoami_deleted();
  static Message whoami_refreshed();
  static Message zlm_installer_worker_status_update(ZlmInstallerWorkerStatusUpdate update);
  static Message sys_graph_subscription_worker_finished(std::string ticket);
  // `hold` goes with the message (see HandlerReply).
  static Message web_socket_message_handler_response(EnvelopeBuilder envelope,
                                                     std::shared_ptr<void> hold = nullptr);
  static Message bpf_receiver_endpoint_event(EnvelopeBuilder envelope);
  // A ring buffer's consume round of map events as one message of their kind: it crosses the
  // publisher channel, the bus channel and the router whole, taking room for each event on the
  // way, and reaches each subscriber's queue as single `bpf_receiver_endpoint_event` messages, so
  // subscribers never see a round.
  static Message bpf_receiver_endpoint_events(std::vector<EnvelopeBuilder> round);
  static Message stats_exporter_event(EnvelopeBuilder envelope);
  static Message install_zelk_status_event(EnvelopeBuilder envelope);
  static Message zelk_index_updated(EnvelopeBuilder envelope);
  static Message sys_graph_subscription_event(EnvelopeBuilder envelope,
                                              WithdrawnMark withdrawn = nullptr);
  // Subscription events gathered over one tick as one message, carried like a ring buffer's round
  // and split into single `sys_graph_subscription_event` messages at each subscriber's queue, each
  // with its mark: `marks` holds one per event (or none).
  static Message sys_graph_subscription_events(std::vector<EnvelopeBuilder> round,
                                               std::vector<WithdrawnMark> marks = {});

  // Moved, never copied implicitly: `clone` says where a deep copy is made.
  Message(Message&&) noexcept = default;
  Message& operator=(Message&&) noexcept = default;
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() = default;

  Variant variant() const { return static_cast<Variant>(value_.index()); }
  MessageKind kind() const;
  // 0 (served first) to 3 (served last), fixed per kind.
  std::size_t priority() const;
  // The events the message stands for: a round's size (at least 1), else 1.
  std::size_t weight() const;
  // A round's events, leaving the round empty; nullopt for any other message.
  std::optional<std::vector<EnvelopeBuilder>> take_round();
  // The number of a round's events; nullopt for any other message.
  std::optional<std::size_t> round_size() const;
  // A round's event `index` (below `round_size()`), taken out as the message it would have been
  // alone, with its mark; its place in the round keeps an empty builder.
  Message take_single_of_round(std::size_t index);
  // About the bytes the message would put on a connection, found without walking many contents: a
  // map record's and a subscription event's read from what they hold
  // (`MessageEnvelopeBuilder::held_size`), a round's summed, any other envelope measured whole
  // (they come one at a time); 0 for messages without an envelope.
  std::size_t waiting_bytes() const;
  // A deep copy: payload records and envelope builders are duplicated into new allocations.
  Message clone() const;
  // "WhoAmISet", "ClockTick(1000)", "SysGraphSubscriptionWorkerFinished(\"t\")", ...
  std::string debug_string() const;

  // Payloads; null (or nullopt) when the message is another variant.
  std::optional<std::uint64_t> clock_tick_millis() const;
  const ZlmInstallerWorkerStatusUpdate* status_update() const;
  const std::string* finished_ticket() const;
  // A subscription event whose subscription has been withdrawn; false for any other message.
  bool withdrawn() const;
  // The envelope of any of the six envelope variants.
  const EnvelopeBuilder* envelope() const;
  // Takes the envelope out of an envelope variant (the message keeps an empty builder); nullopt
  // for other variants.
  std::optional<EnvelopeBuilder> take_envelope();
  // The envelope of any of the envelope variants, to be consumed where it lies (a writer that
  // encodes it straight into its output moves nothing); null for other variants.
  EnvelopeBuilder* mutable_envelope();

 private:
  template <MessageKind Kind>
  using AlternativeOf = typename detail::AlternativeOf<Kind>::type;

  using Value = std::variant<
#define ZELK_MESSAGE_ALTERNATIVE(name, value, level, payload) AlternativeOf<MessageKind::name>,
      ZELK_MESSAGE_KINDS(ZELK_MESSAGE_ALTERNATIVE)
#undef ZELK_MESSAGE_ALTERNATIVE
          detail::RoundAlternative,
      detail::SysGraphRoundAlternative>;

  template <MessageKind Kind, typename... Payload>
  static Message make(Payload&&... payload) {
    return Message(Value(std::in_place_type<AlternativeOf<Kind>>,
                         AlternativeOf<Kind>{std::forward<Payload>(payload)...}));
  }

  explicit Message(Value value) : value_(std::move(value)) {}

  Value value_;
};

// The level and the room the priority channels ask for, found by argument-dependent lookup.
inline std::size_t priority(const Message& message) { return message.priority(); }
inline std::size_t weight(const Message& message) { return message.weight(); }

}  // namespace zelkd::core::message_bus
