#pragma once
// One system-graph subscription as a worker of the workers manager: it pulls its stream of engine
// responses and publishes each, written straight into the wire bytes of a
// SysGraphSubscriptionEvent, through a bus publisher of its own, until its lifetime runs out (a
// refresh restarts it), its stream ends, an item cannot be converted, or it is killed. Ending by
// itself, it publishes SysGraphSubscriptionWorkerFinished and waits, in `destroy`, for the
// manager's acknowledgement.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/protocol/type_conversion_error.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/oneshot.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/traits/error.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "daemon/core/sys_graph/streams/interval_stream.hpp"
#include "daemon/core/sys_graph/sys_graph.hpp"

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
// The event's root and answer fields for `response`, which come last in the event.
std::string encode_answer_fields(const graphql::Response& response);

// The answer fields of the latest shared answers (graphql::Response::shared) that the workers of
// one manager wrote: the subscriptions of one query that were handed the same reading hold copies
// of one answer, and it is written once for all of them.
class SysGraphAnswerBytes {
 public:
  static constexpr std::size_t kKept = 8;

  // `response`'s answer fields: those written for its shared answer when they are still kept,
  // written now otherwise (and kept, when the answer is shared).
  std::shared_ptr<const std::string> fields_of(const graphql::Response& response);

 private:
  struct Kept {
    std::shared_ptr<const void> shared;  // held, so that no other answer takes its token's address
    std::shared_ptr<const std::string> fields;
  };
  std::mutex mutex_;
  // The latest shared answers, replaced oldest first: a few queries' answers of one moment each
  // find theirs.
  std::array<Kept, kKept> kept_;
  std::size_t next_ = 0;
};

// Gathers the events that the subscriptions of one manager publish close together (the events of
// one tick, woken by one expiry) into one bus message: one hand-off through the bus per round
// rather than one per subscription. The first event of a round makes its worker the round's
// carrier: it lets the handlers that are ready run, then publishes the round through its own
// publisher. A round that reaches `max_round` events leaves at once, with the worker that filled
// it.
class SysGraphEventRounds {
 public:
  static constexpr std::size_t kMaxRound = 256;

  explicit SysGraphEventRounds(std::size_t max_round = kMaxRound) : max_round_(max_round) {}

  // Adds the event; when it starts a round or fills one, publishes the round through `publisher`
  // (waiting for room) and answers what the publish answered. A carrier aborted before it took its
  // round hands the round to `publisher` if there is room at once, and otherwise leaves it to the
  // next event's worker.
  boost::asio::awaitable<message_bus::PublishResult> add(
      common::protocol::MessageEnvelopeBuilder event, message_bus::MessageBusPublisher& publisher);

  // Hands `events`, written together by one task, to the bus through `publisher` in rounds of at
  // most `max_round` (waiting for room), after the round being gathered: the events added before
  // go first. Answers the first failed publish, if any.
  boost::asio::awaitable<message_bus::PublishResult> send(
      std::vector<common::protocol::MessageEnvelopeBuilder> events,
      message_bus::MessageBusPublisher& publisher);

  // Rounds and events handed to the bus, for tests and benchmarks.
  std::uint64_t rounds() const { return rounds_.load(std::memory_order_relaxed); }
  std::uint64_t events() const { return events_.load(std::memory_order_relaxed); }

 private:
  std::vector<common::protocol::MessageEnvelopeBuilder> take_locked();

  const std::size_t max_round_;
  common::sync::RwLock send_lock_;  // held from taking a round until it is in the bus
  std::mutex mutex_;
  std::vector<common::protocol::MessageEnvelopeBuilder> round_;
  bool carried_ = false;  // a worker waits to carry the round being gathered
  std::atomic<std::uint64_t> rounds_{0}, events_{0};
};

// The ticks of the subscriptions of one manager whose streams let their caller wait for their
// ticks (SysGraphStream::due: a snapshot field's stream, once past its first event), served by one
// task: it wakes when the earliest of them is due, pulls each stream that is due once (the streams
// of one request share one resolution of one reading), writes each event and hands those of the
// pass to the bus together, rather than each subscription's task being woken on its own strand
// for its tick. Each stream keeps its schedule: it is pulled only once its tick is due, one tick
// per pass, and a stream behind its schedule (the bus had no room, the machine was busy) is pulled
// again in the next pass, after a turn through the executor, until it is on time.
class SysGraphTickBatch : public std::enable_shared_from_this<SysGraphTickBatch> {
 public:
  using Error = SysGraphSubscriptionWorkerError;

  SysGraphTickBatch(std::shared_ptr<SysGraphEventRounds> rounds,
                    std::shared_ptr<SysGraphAnswerBytes> answers);

  // Pulls `stream` and publishes each response, as the event of `ticket`, from the batch's task
  // until the stream ends (success) or an event cannot be written (its error). Nothing when the
  // stream no longer tells when it is due: its caller pulls it from then on. Cancelled, the stream
  // leaves the batch; a pull in progress finishes first, its event still published.
  boost::asio::awaitable<std::optional<std::expected<void, Error>>> serve(
      std::string ticket, std::shared_ptr<SysGraphStream> stream,
      std::shared_ptr<message_bus::MessageBusPublisher> publisher);

  // The streams being served, and the passes made, for tests and benchmarks.
  std::size_t serving() const;
  std::uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }

 private:
  struct Member;
  using Queue = std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Member>>;

  static boost::asio::awaitable<void> run(std::shared_ptr<SysGraphTickBatch> self);
  void leave_locked(Member& member);
  // Takes `member` out of the batch with its outcome, and wakes its caller.
  void hand_back(const std::shared_ptr<Member>& member,
                 std::optional<std::expected<void, Error>> outcome);

  const std::shared_ptr<SysGraphEventRounds> rounds_;
  const std::shared_ptr<SysGraphAnswerBytes> answers_;
  mutable std::mutex mutex_;
  // The streams waiting for their next tick, by its deadline; a stream being pulled is not in it.
  Queue queue_;
  std::size_t serving_ = 0;           // the streams served, queued or being pulled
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
      const graphql::Response& response) const;

  std::unique_ptr<State> state_;
};

}  // namespace zelkd::core::sys_graph
