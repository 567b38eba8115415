#pragma once
// One system-graph subscription as a worker of the workers manager: it pulls its stream of engine
// responses and publishes each, written straight into the wire bytes of a
// SysGraphSubscriptionEvent, through the manager's event rounds, until its lifetime runs out (a
// refresh restarts it), its stream ends, an item cannot be converted, or it is killed. Ending by
// itself, it publishes SysGraphSubscriptionWorkerFinished through a bus publisher of its own and
// waits, in `destroy`, for the manager's acknowledgement.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/protocol/type_conversion_error.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/oneshot.hpp"
#include "common/traits/error.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "daemon/core/sys_graph/streams/interval_stream.hpp"
#include "daemon/core/sys_graph/sys_graph.hpp"
#include "graphql/answer_budget.hpp"

namespace zelkd::core::sys_graph {

enum class SysGraphSubscriptionWorkerErrorKind : std::uint8_t {
  InvalidType,
  SysGraph,
  AckFinishedTimeout
};
std::span<const common::traits::ErrorRow<SysGraphSubscriptionWorkerErrorKind>> error_rows(
    SysGraphSubscriptionWorkerErrorKind);

class SysGraphSubscriptionWorkerError final
    : public common::traits::TableError<SysGraphSubscriptionWorkerErrorKind,
                                        common::traits::Error> {
 public:
  using TableError::TableError;

  static SysGraphSubscriptionWorkerError invalid_type(common::protocol::TypeConversionError e) {
    return SysGraphSubscriptionWorkerError(Kind::InvalidType, {},
                                           common::traits::share_error(std::move(e)));
  }
  static SysGraphSubscriptionWorkerError sys_graph(SysGraphError e) {
    return SysGraphSubscriptionWorkerError(Kind::SysGraph, {},
                                           common::traits::share_error(std::move(e)));
  }
  static SysGraphSubscriptionWorkerError ack_finished_timeout() {
    return SysGraphSubscriptionWorkerError(Kind::AckFinishedTimeout);
  }
};

// What became of the subscriptions of one manager, counted as it happens; read with `snapshot`.
struct SysGraphSubscriptionCounters {
  struct Snapshot {
    std::uint64_t spawned = 0;    // handed to the workers manager
    std::uint64_t refused = 0;    // refused by the cap or by the workers manager
    std::uint64_t refreshed = 0;  // refresh notifications sent to a live worker
    // The ends, one per subscription, by cause: the worker's own three, then the manager's.
    std::uint64_t ended_by_lifetime = 0;
    std::uint64_t ended_by_stream = 0;
    std::uint64_t ended_by_failure = 0;   // an item that could not be converted
    std::uint64_t ended_by_kill = 0;      // unsubscribe
    std::uint64_t ended_by_identity = 0;  // the identity changed or the link stopped
    std::uint64_t swept = 0;              // slots whose worker had gone without a finished message
    std::uint64_t acknowledged = 0;       // finished acknowledgements a worker received in destroy
    bool operator==(const Snapshot&) const = default;
  };

  std::atomic<std::uint64_t> spawned{0}, refused{0}, refreshed{0}, ended_by_lifetime{0},
      ended_by_stream{0}, ended_by_failure{0}, ended_by_kill{0}, ended_by_identity{0}, swept{0},
      acknowledged{0};

  Snapshot snapshot() const {
    auto get = [](const std::atomic<std::uint64_t>& a) {
      return a.load(std::memory_order_relaxed);
    };
    return {get(spawned),         get(refused),          get(refreshed),     get(ended_by_lifetime),
            get(ended_by_stream), get(ended_by_failure), get(ended_by_kill), get(ended_by_identity),
            get(swept),           get(acknowledged)};
  }
};

// The wire bytes of one SysGraphSubscriptionEvent (without a key or length of its own): the
// ticket, the time as seconds and nanoseconds since the epoch, the root ("data" or "error") and the
// answer's `Struct`, written in one pass with no message or map built on the way.
std::string encode_subscription_event(std::string_view ticket, std::int64_t seconds,
                                      std::int32_t nanos, const graphql::Response& response);
// The same event around an answer already written by `encode_answer_fields`.
std::string encode_subscription_event(std::string_view ticket, std::int64_t seconds,
                                      std::int32_t nanos, std::string_view answer_fields);
// The event's root and answer fields for `response`, which come last in the event, written into
// room for `room` bytes taken at once (encode_exec_response).
std::string encode_answer_fields(const graphql::Response& response, std::size_t room = 0);
// `response`'s answer fields as an event holds them, with no spare room: with a share of the
// answer's budget of their own, beside the answer's, which stays taken until the last holder of
// the fields has gone. The share is taken before they are written, as much as the answer counts
// (which they do not pass), and they are written into that room: what they hold while written is
// counted too. Past what that budget holds, the fields of the budget's refusal, the answer left
// unwritten.
std::shared_ptr<const std::string> held_answer_fields(const graphql::Response& response);

// The answer fields of the latest shared answers (graphql::Response::shared) that the workers of
// one manager wrote: the subscriptions of one query that were handed the same reading hold copies
// of one answer, and it is written once for all of them, its bytes held once by all their events.
// The fields hold a share of their own of the answer's event budget (`held_answer_fields`): they
// stay counted until the last event written from them has left, or been dropped. Nothing here keeps
// them: fields no event holds any more are written again when an answer is met again.
class SysGraphAnswerBytes {
 public:
  static constexpr std::size_t kKept = 8;

  // Answers counted past this are written on the blocking pool, not on a runtime thread: a large
  // answer's writing would hold the thread, and every task queued behind it, for tens of ms.
  static constexpr std::size_t kWriteOnRuntime = 256 * 1024;

  // `response`'s answer fields: those written for its shared answer while an event still holds
  // them, written now otherwise.
  std::shared_ptr<const std::string> fields_of(const graphql::Response& response);
  // The same, a large answer written on the blocking pool; `answers` may be null (nothing kept).
  static boost::asio::awaitable<std::shared_ptr<const std::string>> fields_for_event(
      SysGraphAnswerBytes* answers, std::shared_ptr<const graphql::Response> response);

 private:
  struct Kept {
    std::weak_ptr<const void> shared;
    std::weak_ptr<const std::string> fields;
  };
  // The fields written for `response`'s shared answer, while an event holds them.
  std::shared_ptr<const std::string> kept(const graphql::Response& response);
  void keep(const graphql::Response& response, std::shared_ptr<const std::string> fields);
  std::mutex mutex_;
  // The latest shared answers, replaced oldest first: a few queries' answers of one moment each
  // find theirs.
  std::array<Kept, kKept> kept_;
  std::size_t next_ = 0;
};

// One subscription as the way of its events to the link knows it: its ticket, and whether its
// events may still be handed on and written. Shared by the worker, the manager's slot, the tick
// batch and the events waiting to leave; its mark goes with each of its events through the bus, so
// that the link writes none of them once it is withdrawn.
//
// It also counts its events in flight: written and not yet gone (left on the link's socket, or
// dropped on the way). A subscription whose events have not left is not pulled for more: its
// reader is behind, and it is sent fewer events rather than holding more of the daemon's memory.
class SysGraphEventSource {
 public:
  // Events in flight past which a subscription that pulls its stream itself waits for them to
  // leave, and the bytes past which it waits as well.
  static constexpr std::size_t kMostInFlight = 64;
  static constexpr std::size_t kMostInFlightBytes = std::size_t{8} << 20;

  explicit SysGraphEventSource(std::string ticket) : ticket_(std::move(ticket)) {}
  const std::string& ticket() const { return ticket_; }
  // The mark the events of `source` carry, sharing its ownership; null for no source.
  static message_bus::WithdrawnMark mark_of(const std::shared_ptr<SysGraphEventSource>& source) {
    if (!source) return nullptr;
    return message_bus::WithdrawnMark(source, &source->withdrawn_);
  }

  // The event of `source` at `seconds` and `nanos`, around answer fields held as they are (never
  // copied for it), counted in flight until the builder and every copy of it have gone.
  static common::protocol::MessageEnvelopeBuilder event(
      const std::shared_ptr<SysGraphEventSource>& source, std::int64_t seconds, std::int32_t nanos,
      std::shared_ptr<const std::string> answer_fields);

  // Events of this source written and not gone, and their answer fields' bytes.
  std::size_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }
  std::size_t in_flight_bytes() const { return in_flight_bytes_.load(std::memory_order_acquire); }
  // Waits while the source has more than `kMostInFlight` events or `kMostInFlightBytes` bytes in
  // flight (never while it has none).
  boost::asio::awaitable<void> wait_in_flight();

 private:
  friend class SysGraphEventRounds;
  struct InFlight;
  bool over_in_flight() const {
    const std::size_t events = in_flight();
    return events > 0 && (events >= kMostInFlight || in_flight_bytes() >= kMostInFlightBytes);
  }
  const std::string ticket_;
  std::atomic<bool> withdrawn_{false};  // set under the rounds' mutex, read anywhere
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::size_t> in_flight_bytes_{0};
  common::sync::Notify left_;  // an event of it has gone
};

// The events of the subscriptions of one manager on their way to the bus, through one publisher
// that the rounds own (not a subscription's, whose end would drop what its channel holds). Events
// queued close together (one tick's, woken by one expiry) leave as one bus message of at most
// `max_round` events: one hand-off through the bus per round rather than one per subscription.
// They leave in the order queued, so a subscription's events keep theirs whichever task queued
// them. One hand-off runs at a time: `send`'s caller (the tick batch's task) hands its own events
// on itself, and a task of the rounds' own, started by a worker's event or by what is left after
// such a caller, hands on the rest and ends when none is left. An event waits in the rounds, not in
// a message, until the publisher has room for it, so the end of the subscription (or of the task)
// that queued it never loses it, and an event of a withdrawn subscription is never handed on.
class SysGraphEventRounds : public std::enable_shared_from_this<SysGraphEventRounds> {
 public:
  static constexpr std::size_t kMaxRound = 256;
  // The room of the rounds' publisher, in events.
  static constexpr std::size_t kPublisherCapacity = 1024;

  struct Event {
    std::shared_ptr<SysGraphEventSource> source;
    common::protocol::MessageEnvelopeBuilder builder;
  };

  // Attaches the rounds' publisher under `publisher_id`, with room for `publisher_capacity` events.
  SysGraphEventRounds(std::shared_ptr<message_bus::MessageBus> bus, std::string publisher_id,
                      std::size_t max_round = kMaxRound,
                      std::size_t publisher_capacity = kPublisherCapacity);
  SysGraphEventRounds(const SysGraphEventRounds&) = delete;
  SysGraphEventRounds& operator=(const SysGraphEventRounds&) = delete;
  // Detaches the publisher. The task holds the rounds while it runs, so nothing is on its way then;
  // events it could not hand on (it ended by a throw) are counted as dropped.
  ~SysGraphEventRounds();

  // Queues one event and answers; waits first while `waiting_bound` events queued before it have
  // not left (the bus has no room), so that a subscription publishing faster than the bus takes
  // never queues without bound.
  boost::asio::awaitable<void> add(Event event);
  // Queues `events`, written together by one task, after the events queued before, and waits until
  // they have left (handed to the bus, or dropped).
  boost::asio::awaitable<void> send(std::vector<Event> events);
  // None of the source's events still waiting is handed on from now on, and none already handed on
  // is written to the link: the subscription has ended and its end may be answered.
  void withdraw(SysGraphEventSource& source);

  // Rounds and events handed to the bus, and events dropped (their subscription withdrawn, or the
  // bus refused them), for tests and benchmarks.
  std::uint64_t rounds() const { return rounds_.load(std::memory_order_relaxed); }
  std::uint64_t events() const { return events_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Events queued and not yet left beyond which `add` waits: four full rounds.
  std::size_t waiting_bound() const { return 4 * max_round_; }

 private:
  struct Running;
  struct Waiter {
    std::uint64_t until;  // woken once `left_` has reached it
    std::shared_ptr<common::sync::Notify> woken;
  };

  // Queues `events`; answers the number the last of them takes in the order of leaving, and whether
  // no one hands events on (the caller is to start).
  std::pair<std::uint64_t, bool> queue(std::vector<Event> events);
  // Waits until `until` events have left, or the task has ended without them (a throw; the next
  // event queued starts it again).
  boost::asio::awaitable<void> wait_left(std::uint64_t until);
  // Hands the queued events on until none is left; with `until`, until that many have left, and
  // then passes what is left to a task of its own.
  static boost::asio::awaitable<void> hand_on(Running running, std::uint64_t until);
  // Takes the next round and offers it to the publisher, under the mutex: answers whether there is
  // more to do now (false: nothing left, or no room; `full` says which). The tickets of events the
  // bus refused (it has stopped) are added to `refused`.
  bool offer_round_locked(bool& full, std::vector<std::string>& refused);
  // Wakes the waiters whose events have left, or all of them.
  void wake_locked(std::vector<std::shared_ptr<common::sync::Notify>>& woken, bool all);

  const std::shared_ptr<message_bus::MessageBus> bus_;
  const std::shared_ptr<message_bus::MessageBusPublisher> publisher_;
  const std::size_t max_round_;
  std::mutex mutex_;
  std::deque<Event> queued_;
  std::uint64_t queued_count_ = 0;  // every event ever queued
  std::uint64_t left_count_ = 0;    // every event that has left the queue: handed on or dropped
  std::vector<Waiter> waiters_;
  bool running_ = false;  // a hand-off runs; it ends when nothing is queued
  std::atomic<std::uint64_t> rounds_{0}, events_{0}, dropped_{0};
};

// The ticks of the subscriptions of one manager whose streams let their caller wait for their
// ticks (SysGraphStream::due: a snapshot field's stream, once past its first event), served by one
// task: it wakes when the earliest of them is due, pulls each stream that is due once (the streams
// of one request share one resolution of one reading), writes each event and hands those of the
// pass to the rounds together, rather than each subscription's task being woken on its own strand
// for its tick. Each stream keeps its schedule: it is pulled only once its tick is due, one tick
// per pass, and a stream behind its schedule (the bus had no room, the machine was busy) is pulled
// again in the next pass, after a turn through the executor, until it is on time. A pass over many
// streams gives the executor a turn every `kMembersPerTurn` streams or `kTurnEvery`, so the other
// tasks, timers and sockets of its io_context are not held up for the length of the pass. A stream
// whose pull throws is handed back with that error and the pass goes on; however the task ends,
// every stream it served is handed back and the next stream served starts a new one.
class SysGraphTickBatch : public std::enable_shared_from_this<SysGraphTickBatch> {
 public:
  using Error = SysGraphSubscriptionWorkerError;
  static constexpr std::size_t kMembersPerTurn = 256;
  static constexpr std::chrono::microseconds kTurnEvery{1000};
  // How soon a stream whose last event has not left is looked at again.
  static constexpr std::chrono::milliseconds kBehindRetry{5};

  SysGraphTickBatch(std::shared_ptr<SysGraphEventRounds> rounds,
                    std::shared_ptr<SysGraphAnswerBytes> answers);

  // Pulls `stream` and publishes each response, as the event of `source`, from the batch's task
  // until the stream ends (success) or its pull fails or an event cannot be written (its error).
  // Nothing when the stream no longer tells when it is due, or when the task ended otherwise: its
  // caller pulls it from then on. Cancelled, the stream leaves the batch; a pull in progress
  // finishes first, and its event is dropped.
  boost::asio::awaitable<std::optional<std::expected<void, Error>>> serve(
      std::shared_ptr<SysGraphEventSource> source, std::shared_ptr<SysGraphStream> stream);

  // The streams being served, and the passes made, for tests and benchmarks.
  std::size_t serving() const;
  std::uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }

 private:
  struct Member;
  struct Running;
  using Queue = std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Member>>;

  static boost::asio::awaitable<void> run(Running running);
  // One due stream's tick: pulled, written as its event and queued for its next tick; nothing when
  // the stream has been handed back or its caller has gone. May throw.
  boost::asio::awaitable<std::optional<SysGraphEventRounds::Event>> step(
      const std::shared_ptr<Member>& member, Queue::node_type& node);
  void leave_locked(Member& member);
  // Takes `member` out of the batch with its outcome, and wakes its caller.
  void hand_back(const std::shared_ptr<Member>& member,
                 std::optional<std::expected<void, Error>> outcome);
  // The task has ended, however: every stream still served goes back to its caller.
  void task_ended();

  const std::shared_ptr<SysGraphEventRounds> rounds_;
  const std::shared_ptr<SysGraphAnswerBytes> answers_;
  mutable std::mutex mutex_;
  // The streams waiting for their next tick, by its deadline; a stream being pulled is not in it.
  Queue queue_;
  // Every stream served, queued or being pulled.
  std::unordered_map<const Member*, std::shared_ptr<Member>> members_;
  bool running_ = false;              // the task runs; it ends when no stream is served
  std::unique_ptr<TickAlarm> alarm_;  // made on the executor of the first stream served
  std::atomic<std::uint64_t> passes_{0};
};

class SysGraphSubscriptionWorker {
 public:
  using Error = SysGraphSubscriptionWorkerError;
  using Lifetime = std::optional<std::chrono::milliseconds>;

  // Draws the ticket and attaches the worker's publisher.
  SysGraphSubscriptionWorker(Lifetime lifetime, std::shared_ptr<message_bus::MessageBus> bus,
                             std::shared_ptr<common::sync::Notify> refresh_notify,
                             common::sync::oneshot::Receiver<std::monostate> ack_finished_rx,
                             std::unique_ptr<SysGraphStream> stream,
                             std::chrono::milliseconds ack_timeout = std::chrono::seconds(5),
                             std::shared_ptr<SysGraphSubscriptionCounters> counters = nullptr,
                             std::shared_ptr<SysGraphEventRounds> rounds = nullptr,
                             std::shared_ptr<SysGraphAnswerBytes> answers = nullptr,
                             std::shared_ptr<SysGraphTickBatch> ticks = nullptr);
  SysGraphSubscriptionWorker(SysGraphSubscriptionWorker&&) noexcept;
  SysGraphSubscriptionWorker& operator=(SysGraphSubscriptionWorker&&) = delete;
  // Detaches the publisher.
  ~SysGraphSubscriptionWorker();

  const std::string& id() const;
  // The subscription as its events' way to the bus knows it: withdrawn by the manager when it ends
  // the subscription itself.
  const std::shared_ptr<SysGraphEventSource>& source() const;
  boost::asio::awaitable<std::expected<void, Error>> init();
  boost::asio::awaitable<std::expected<void, Error>> exec() const;
  boost::asio::awaitable<std::expected<void, Error>> destroy();

 private:
  struct State;

  boost::asio::awaitable<std::expected<void, Error>> run_event_loop() const;
  // Pulls the stream and publishes each item until the stream ends or an item cannot be converted.
  boost::asio::awaitable<std::expected<void, Error>> pump() const;
  // Ends when the lifetime runs out; a refresh restarts it. Never ends for an until-killed worker.
  boost::asio::awaitable<void> watch() const;
  boost::asio::awaitable<std::expected<void, Error>> publish_result(
      std::shared_ptr<const graphql::Response> response) const;

  std::unique_ptr<State> state_;
};

}  // namespace zelkd::core::sys_graph
