/*
 * Tests how a bus message carries its kind, priority level and payload, and how these survive
 * cloning, taking the payload out and splitting a round into single events. A table of one factory
 * per variant drives the checks that are the same for each kind, while the later tests follow one
 * message through a sequence of steps, destroying or emptying the source before reading what came
 * from it. The last test sends messages through the real priority channel, so the levels are
 * checked by the order in which they come out as well as by value.
 */
#include "daemon/core/message_bus/message.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "common/channel/priority_channel.hpp"
#include "common/sync/runtime.hpp"
#include "pb_types/messages_v1.pb.h"

namespace zelkd::core::message_bus {
namespace {

using common::objects::install_zelk::InstallZelkState;
using common::objects::install_zelk::InstallZelkStatus;

// The op string is the only thing that differs between two of these envelopes, so tests use it as
// a label to trace an event. The same contents are handed to factories of several kinds: a
// message's kind comes from the factory called, not from what the envelope holds.
Message::EnvelopeBuilder index_update(const std::string& id) {
  messages::v1::ZelkIndexUpdated update;
  update.set_op(id);
  return common::protocol::envelope_builder(std::move(update));
}

// A case holds a factory rather than a finished message, so each check builds its own. `level`
// counts down in urgency: 0 leaves the channel first.
struct VariantCase {
  std::string name;
  std::function<Message()> make;
  MessageKind kind;
  std::size_t level;
};

// Every variant with the kind and level it must carry; kinds and levels are looked up by variant
// position, so a table shifted by one shows up here.
std::vector<VariantCase> variant_cases() {
  // Row order matters: the test compares each row's position with `variant()`, so a new kind has
  // to be inserted at its variant's position and not simply appended.
  return {
      {"ClockTick", [] { return Message::clock_tick(1000); }, MessageKind::ClockTick, 0},
      {"WhoAmISet", [] { return Message::whoami_set(); }, MessageKind::WhoAmISet, 1},
      {"WhoAmIDeleted", [] { return Message::whoami_deleted(); }, MessageKind::WhoAmIDeleted, 1},
      {"WhoAmIRefreshed", [] { return Message::whoami_refreshed(); }, MessageKind::WhoAmIRefreshed,
       1},
      {"ZlmInstallerWorkerStatusUpdate",
       [] {
         return Message::zlm_installer_worker_status_update(
             {"t1", InstallZelkStatus(InstallZelkState(InstallZelkState::Pending{}))});
       },
       MessageKind::ZlmInstallerWorkerStatusUpdate, 2},
      {"SysGraphSubscriptionWorkerFinished",
       [] { return Message::sys_graph_subscription_worker_finished("t2"); },
       MessageKind::SysGraphSubscriptionWorkerFinished, 2},
      {"WebSocketMessageHandlerResponse",
       [] { return Message::web_socket_message_handler_response(index_update("a")); },
       MessageKind::WebSocketMessageHandlerResponse, 2},
      {"BpfReceiverEndpointEvent",
       [] { return Message::bpf_receiver_endpoint_event(index_update("a")); },
       MessageKind::BpfReceiverEndpointEvent, 3},
      {"StatsExporterEvent", [] { return Message::stats_exporter_event(index_update("a")); },
       MessageKind::StatsExporterEvent, 3},
      {"InstallZelkStatusEvent",
       [] { return Message::install_zelk_status_event(index_update("a")); },
       MessageKind::InstallZelkStatusEvent, 2},
      {"ZelkIndexUpdated", [] { return Message::zelk_index_updated(index_update("a")); },
       MessageKind::ZelkIndexUpdated, 2},
      {"SysGraphSubscriptionEvent",
       [] { return Message::sys_graph_subscription_event(index_update("a")); },
       MessageKind::SysGraphSubscriptionEvent, 3},
  };
}

TEST(Message, EachVariantHasItsKindLevelAndName) {
  const auto cases = variant_cases();
  // Stops the test at once when a kind has no row or a row too many, since the loop below runs
  // over the rows and would not notice a missing kind.
  ASSERT_EQ(cases.size(), kMessageKinds);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Message message = cases[i].make();
    EXPECT_EQ(static_cast<std::size_t>(message.variant()), i);
    EXPECT_EQ(message.kind(), cases[i].kind);
    EXPECT_EQ(message.priority(), cases[i].level);
    EXPECT_EQ(priority(message), cases[i].level);
    EXPECT_EQ(to_string(message.kind()), cases[i].name);
    // Only the start is compared because kinds with a payload append it, as in "ClockTick(1000)";
    // the full texts are checked in DebugForms.
    EXPECT_TRUE(message.debug_string().starts_with(cases[i].name));
    const Message copy = message.clone();
    EXPECT_EQ(copy.variant(), message.variant());
    EXPECT_EQ(copy.debug_string(), message.debug_string());
  }
}

TEST(Message, DebugForms) {
  struct Case {
    Message message;
    std::string expected;
  };
  // A plain array lets each message be built in place, where a vector's initializer list would
  // have to copy them. The ticket with a quote in it checks escaping: sub"1 must print as sub\"1.
  Case cases[] = {
      {Message::clock_tick(1000), "ClockTick(1000)"},
      {Message::whoami_set(), "WhoAmISet"},
      {Message::sys_graph_subscription_worker_finished("sub\"1"),
       "SysGraphSubscriptionWorkerFinished(\"sub\\\"1\")"},
      {Message::zelk_index_updated(index_update("SYNC")),
       "ZelkIndexUpdated(MessageEnvelopeBuilder { version: 1, message_id: None, origin: None, "
       "contents: zelk_index_updated { op: \"SYNC\" } })"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message.debug_string(), c.expected);

  const Message update = Message::zlm_installer_worker_status_update(
      {"tk", InstallZelkStatus(InstallZelkState(InstallZelkState::Pending{}),
                               InstallZelkStatus::Clock::time_point{})});
  // The status text is taken from the status itself, so this pins only the wrapper around it: the
  // field names, the quoted ticket and their order.
  EXPECT_EQ(update.debug_string(),
            "ZlmInstallerWorkerStatusUpdate(ZlmInstallerWorkerStatusUpdate { ticket: \"tk\", "
            "status: " +
                update.status_update()->status.debug_string() + " })");
}

TEST(Message, CloneIsDeepAndOutlivesTheOriginal) {
  // Held in an optional so that the original can be destroyed in the middle of the test, while the
  // copy is still to be read.
  std::optional<Message> original = Message::zelk_index_updated(index_update("ADD"));
  const Message copy = original->clone();
  // Addresses are compared while both messages are alive; after the reset the original's pointer
  // would no longer be usable.
  EXPECT_NE(copy.envelope(), original->envelope());
  original.reset();
  ASSERT_NE(copy.envelope(), nullptr);
  EXPECT_EQ(copy.envelope()->contents_case(), messages::v1::MessageEnvelope::kZelkIndexUpdated);
  EXPECT_NE(copy.debug_string().find("ADD"), std::string::npos);

  const Message ticket = Message::sys_graph_subscription_worker_finished("t9");
  const Message ticket_copy = ticket.clone();
  EXPECT_EQ(*ticket_copy.finished_ticket(), "t9");
  // Equal text at different addresses: the clone owns its own ticket string.
  EXPECT_NE(ticket_copy.finished_ticket(), ticket.finished_ticket());
}

TEST(Message, PayloadAccessorsAnswerOnlyForTheirVariant) {
  Message tick = Message::clock_tick(250);
  EXPECT_EQ(tick.clock_tick_millis(), 250u);
  EXPECT_EQ(tick.envelope(), nullptr);
  EXPECT_EQ(tick.mutable_envelope(), nullptr);
  EXPECT_EQ(tick.finished_ticket(), nullptr);
  EXPECT_EQ(tick.status_update(), nullptr);
  EXPECT_FALSE(tick.take_envelope().has_value());

  Message event = Message::stats_exporter_event(index_update("x"));
  EXPECT_FALSE(event.clock_tick_millis().has_value());
  EXPECT_EQ(event.mutable_envelope(), event.envelope());
  // Taking moves the envelope out but leaves an empty one behind, so `envelope()` stays non-null
  // and can still be dereferenced below.
  auto taken = event.take_envelope();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->contents_case(), messages::v1::MessageEnvelope::kZelkIndexUpdated);
  // The message keeps its variant with an empty builder.
  EXPECT_EQ(event.kind(), MessageKind::StatsExporterEvent);
  EXPECT_EQ(event.envelope()->contents_case(), messages::v1::MessageEnvelope::CONTENTS_NOT_SET);
}

// A handler's reply keeps what it holds until the message and every copy of it are gone, also once
// its envelope has been taken out for writing.
TEST(Message, AHandlerReplyKeepsItsHoldUntilTheLastCopyIsGone) {
  // Once `hold` is moved into the reply, only messages own the object, and the weak pointer
  // reports when the last of them has let go without keeping it alive itself.
  auto hold = std::make_shared<int>(0);
  const std::weak_ptr<int> held = hold;
  std::optional<Message> reply =
      Message::web_socket_message_handler_response(index_update("r"), std::move(hold));
  std::optional<Message> copy = reply->clone();
  EXPECT_EQ(reply->mutable_envelope(), reply->envelope());
  auto taken = reply->take_envelope();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->contents_case(), messages::v1::MessageEnvelope::kZelkIndexUpdated);
  ASSERT_NE(copy->envelope(), nullptr);
  EXPECT_EQ(copy->envelope()->contents_case(), messages::v1::MessageEnvelope::kZelkIndexUpdated);
  // The taken envelope goes first, then the reply, which leaves the clone as the only possible
  // owner when `held` is checked.
  taken.reset();
  reply.reset();
  EXPECT_FALSE(held.expired());
  copy.reset();
  EXPECT_TRUE(held.expired());
}

// A round is a map event of many: its kind and level, room for each event, a deep copy, and the
// events given back whole; no other message answers as a round.
TEST(Message, RoundsCarryTheirEventsUnderTheEventKind) {
  std::vector<Message::EnvelopeBuilder> events;
  for (const char* op : {"a", "b", "c"}) events.push_back(index_update(op));
  std::optional<Message> round = Message::bpf_receiver_endpoint_events(std::move(events));
  EXPECT_EQ(round->kind(), MessageKind::BpfReceiverEndpointEvent);
  EXPECT_EQ(round->priority(), 3u);
  EXPECT_EQ(round->weight(), 3u);
  // A round shares its kind with a single event but has no single envelope, so code that switches
  // on the kind must still be ready for null here.
  EXPECT_EQ(round->envelope(), nullptr);
  EXPECT_TRUE(round->debug_string().starts_with("BpfReceiverEndpointEvent[MessageEnvelopeBuilder"));
  Message copy = round->clone();
  round.reset();
  auto taken = copy.take_round();
  ASSERT_TRUE(taken.has_value());
  ASSERT_EQ(taken->size(), 3u);
  // Builds from a temporary copy, which leaves the element in the vector untouched.
  EXPECT_EQ(Message::EnvelopeBuilder((*taken)[2]).build().zelk_index_updated().op(), "c");
  EXPECT_EQ(copy.weight(), 1u);  // emptied, it still stands for one message
  // Weight never drops to zero here: three events weigh 3, while an empty round weighs 1, the same
  // as a single message.
  EXPECT_EQ(Message::bpf_receiver_endpoint_events({}).weight(), 1u);

  Message single = Message::bpf_receiver_endpoint_event(index_update("x"));
  EXPECT_EQ(single.weight(), 1u);
  EXPECT_FALSE(single.take_round().has_value());
  EXPECT_NE(single.envelope(), nullptr);
}

// A subscription event keeps its subscription's mark from the round it was sent in, through the
// split at a subscriber's queue and through every copy: a withdrawal after any of these steps is
// seen on what came out of it, and on nothing of another subscription.
TEST(Message, SubscriptionEventsKeepTheirMarkThroughSplitAndCopies) {
  // Each mark is a shared flag, not a value copied into the event: storing true once reaches every
  // event and copy that holds the same pointer.
  auto going = std::make_shared<std::atomic<bool>>(false);
  auto staying = std::make_shared<std::atomic<bool>>(false);
  // The rows interleave two subscriptions and one event without a mark, so a mark attached to the
  // wrong position after the split would show up.
  struct Sent {
    const char* op;
    WithdrawnMark mark;
    bool withdrawn;  // once `going` is withdrawn
  };
  const std::vector<Sent> sent = {
      {"g1", going, true}, {"s1", staying, false}, {"none", nullptr, false}, {"g2", going, true}};
  std::vector<Message::EnvelopeBuilder> events;
  std::vector<WithdrawnMark> marks;
  for (const auto& s : sent) {
    events.push_back(index_update(s.op));
    marks.push_back(s.mark);
  }
  Message round = Message::sys_graph_subscription_events(std::move(events), std::move(marks));
  EXPECT_FALSE(round.withdrawn());  // a round is not itself an event
  // Cloned before the loop below takes the events out of `round`, so it still has all four to
  // split later on.
  const Message round_copy = round.clone();
  ASSERT_EQ(round.round_size(), sent.size());
  std::vector<Message> singles, copies;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    singles.push_back(round.take_single_of_round(i));
    copies.push_back(singles.back().clone());
  }

  // Run on the same messages before and after the withdrawal, so nothing but the flag can account
  // for a difference. An ASSERT that fails in here leaves only this lambda, not the whole test.
  auto check = [&](bool after) {
    for (std::size_t i = 0; i < sent.size(); ++i) {
      SCOPED_TRACE(std::string(sent[i].op) + (after ? " after" : " before"));
      const bool expected = after && sent[i].withdrawn;
      for (const Message* m : {&singles[i], &copies[i]}) {
        EXPECT_EQ(m->kind(), MessageKind::SysGraphSubscriptionEvent);
        EXPECT_EQ(m->withdrawn(), expected);
        ASSERT_NE(m->envelope(), nullptr);
        EXPECT_EQ(Message::EnvelopeBuilder(*m->envelope()).build().zelk_index_updated().op(),
                  sent[i].op);
        EXPECT_EQ(m->debug_string().ends_with(" withdrawn)"), expected);
      }
    }
    // The round's text mentions a withdrawal as soon as one of its events is withdrawn, here g1
    // and g2, although the round itself answers false to `withdrawn()`.
    EXPECT_EQ(round_copy.debug_string().find(" withdrawn") != std::string::npos, after);
  };
  check(false);
  going->store(true);
  check(true);
  // The copy of the round made before the withdrawal splits into marked events as well.
  Message later = round_copy.clone();
  std::vector<bool> withdrawn;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    withdrawn.push_back(later.take_single_of_round(i).withdrawn());
  }
  // Positions 0 and 3 are g1 and g2; s1 and the unmarked event stay false. The extra parentheses
  // keep the macro from splitting its arguments at the commas in the braces.
  EXPECT_EQ(withdrawn, (std::vector<bool>{true, false, false, true}));

  // A round of map events and a round sent without marks split into events no withdrawal reaches.
  std::vector<Message> unmarked;
  unmarked.push_back(Message::bpf_receiver_endpoint_events({index_update("b")}));
  unmarked.push_back(Message::sys_graph_subscription_events({index_update("p")}));
  for (Message& other : unmarked) {
    SCOPED_TRACE(other.debug_string());
    ASSERT_EQ(other.round_size(), 1u);
    const Message single = other.take_single_of_round(0);
    EXPECT_EQ(single.kind(), other.kind());
    EXPECT_FALSE(single.withdrawn());
    EXPECT_NE(single.envelope(), nullptr);
  }
  // A round of one reports size 1, while a single event reports no size at all; that is how the
  // two are told apart.
  EXPECT_FALSE(Message::stats_exporter_event(index_update("x")).round_size().has_value());
}

// The priority channel takes each message's level from the table: a clock tick queued behind a
// backlog of events leaves first, and messages of one level keep their order.
TEST(Message, ChannelServesLevelsFromTheTable) {
  common::sync::Runtime rt(common::sync::RuntimeOptions{.worker_threads = 1});
  rt.block_on([]() -> boost::asio::awaitable<void> {
    // Room for 16 messages, so the six sends complete although nothing is received until all of
    // them are queued; the order seen is then purely the channel's choice.
    auto [tx, rx] = common::channel::channel<Message>(16);
    (void)co_await tx.send(Message::stats_exporter_event(index_update("1")));
    (void)co_await tx.send(Message::install_zelk_status_event(index_update("2")));
    (void)co_await tx.send(Message::bpf_receiver_endpoint_event(index_update("3")));
    (void)co_await tx.send(Message::clock_tick(1));
    (void)co_await tx.send(Message::whoami_refreshed());
    (void)co_await tx.send(Message::clock_tick(2));
    std::vector<std::string> order;
    // Exactly as many receives as sends: `tx` is still open, so a seventh would wait. Names are
    // cut to 16 characters, which turns "InstallZelkStatusEvent" into "InstallZelkStatu".
    for (int i = 0; i < 6; ++i) order.push_back((co_await rx.recv())->debug_string().substr(0, 16));
    // Sent with levels 3, 2, 3, 0, 1, 0 and received as 0, 0, 1, 2, 3, 3. The stats event precedes
    // the map event because it was sent first at the same level.
    EXPECT_EQ(order, (std::vector<std::string>{"ClockTick(1)", "ClockTick(2)", "WhoAmIRefreshed",
                                               "InstallZelkStatu", "StatsExporterEve",
                                               "BpfReceiverEndpo"}));
  }());
}

}  // namespace
}  // namespace zelkd::core::message_bus
