#include "daemon/core/sys_graph/manager/worker.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log/logger.hpp"
#include "common/protocol/outgoing_message.hpp"
#include "common/protocol/value_conversions.hpp"
#include "common/random/random.hpp"
#include "common/sync/select.hpp"
#include "common/sync/task.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/sys_graph/answer_encoding.hpp"
#include "pb_types/messages_v1.pb.h"

namespace zelkd::core::sys_graph {

namespace {

using boost::asio::awaitable;
using message_bus::Message;

constexpr const char* kWorkerTarget = "zelkd::core::sys_graph::worker";

common::log::Logger worker_logger() { return common::log::get(kWorkerTarget); }

constexpr common::traits::ErrorRow<SysGraphSubscriptionWorkerErrorKind> kWorkerErrors[] = {
    {SysGraphSubscriptionWorkerErrorKind::InvalidType, "InvalidType", "Invalid Type: {source}"},
    {SysGraphSubscriptionWorkerErrorKind::SysGraph, "SysGraph", "System Graph Error: {source}"},
    {SysGraphSubscriptionWorkerErrorKind::AckFinishedTimeout, "AckFinishedTimeout",
     "Ack Finished Timeout Error."},
};
static_assert(common::traits::error_table_ok(kWorkerErrors));

}  // namespace

std::string encode_answer_fields(const graphql::Response& response) {
  namespace wire = sys_graph::wire;
  std::string out;
  out.reserve(384);
  wire::put_bytes(out, 3, to_string(answer_root(response)));
  wire::put_message(out, 4, [&] { encode_answer_struct(response, out); });
  return out;
}

std::string encode_subscription_event(std::string_view ticket, std::int64_t seconds,
                                      std::int32_t nanos, std::string_view answer_fields) {
  namespace wire = sys_graph::wire;
  // The fields of SysGraphSubscriptionEvent in number order, as its own encoder writes them:
  // texts only when not empty, the timestamp always (it has presence), its zero parts left out.
  std::string out;
  out.reserve(ticket.size() + 32 + answer_fields.size());
  if (!ticket.empty()) wire::put_bytes(out, 1, ticket);
  wire::put_message(out, 2, [&] {
    if (seconds != 0) {
      wire::put_key(out, 1, 0);
      wire::put_varint(out, static_cast<std::uint64_t>(seconds));
    }
    if (nanos != 0) {
      wire::put_key(out, 2, 0);
      wire::put_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(nanos)));
    }
  });
  out += answer_fields;
  return out;
}

std::string encode_subscription_event(std::string_view ticket, std::int64_t seconds,
                                      std::int32_t nanos, const graphql::Response& response) {
  return encode_subscription_event(ticket, seconds, nanos, encode_answer_fields(response));
}

std::shared_ptr<const std::string> SysGraphAnswerBytes::fields_of(
    const graphql::Response& response) {
  if (response.shared) {
    std::lock_guard lock(mutex_);
    for (const auto& kept : kept_) {
      if (kept.shared == response.shared) return kept.fields;
    }
  }
  // Written without the lock; two workers meeting a new answer at once may both write it.
  auto fields = std::make_shared<const std::string>(encode_answer_fields(response));
  if (response.shared) {
    std::lock_guard lock(mutex_);
    kept_[next_] = Kept{response.shared, fields};
    next_ = (next_ + 1) % kKept;
  }
  return fields;
}

std::vector<common::protocol::MessageEnvelopeBuilder> SysGraphEventRounds::take_locked() {
  carried_ = false;
  auto round = std::exchange(round_, {});
  round_.reserve(round.size());
  return round;
}

awaitable<message_bus::PublishResult> SysGraphEventRounds::add(
    common::protocol::MessageEnvelopeBuilder event, message_bus::MessageBusPublisher& publisher) {
  bool carry = false;
  {
    std::lock_guard lock(mutex_);
    round_.push_back(std::move(event));
    const bool full = round_.size() >= max_round_;
    if (!full && carried_) co_return message_bus::PublishResult{};
    if (!full) carry = carried_ = true;
  }
  // Until the round is taken, this worker answers for it. Aborted before (an unsubscribe), it hands
  // the round to its publisher if there is room now, so that the other subscriptions' events do not
  // wait for the next event; otherwise the round stays for the next event's worker.
  struct Release {
    SysGraphEventRounds& rounds;
    message_bus::MessageBusPublisher& publisher;
    bool active;
    ~Release() {
      if (!active) return;
      std::lock_guard lock(rounds.mutex_);
      rounds.carried_ = false;
      if (rounds.round_.empty()) return;
      auto message = Message::sys_graph_subscription_events(std::exchange(rounds.round_, {}));
      const std::size_t events = message.weight();
      if (publisher.try_publish(message)) {
        rounds.rounds_.fetch_add(1, std::memory_order_relaxed);
        rounds.events_.fetch_add(events, std::memory_order_relaxed);
        return;
      }
      // Left in place by the refusal; events added since go after these.
      auto kept = std::move(*message.take_round());
      for (auto& event : rounds.round_) kept.push_back(std::move(event));
      rounds.round_ = std::move(kept);
    }
  } release{*this, publisher, carry};
  // The carrier lets the handlers that are ready now run first: the other subscriptions of its
  // tick, woken by the same expiry, add their events in the meantime. (A timed window of 1 ms
  // measured no better, and costs a timer per round.)
  if (carry) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
  }
  // Rounds leave one at a time, in the order they were taken: a subscription's events keep their
  // order even when two rounds are carried by two workers' publishers.
  auto sending = co_await send_lock_.write();
  std::vector<common::protocol::MessageEnvelopeBuilder> round;
  {
    std::lock_guard lock(mutex_);
    round = take_locked();
  }
  release.active = false;
  if (round.empty()) co_return message_bus::PublishResult{};
  rounds_.fetch_add(1, std::memory_order_relaxed);
  events_.fetch_add(round.size(), std::memory_order_relaxed);
  co_return co_await publisher.publish(Message::sys_graph_subscription_events(std::move(round)));
}

awaitable<message_bus::PublishResult> SysGraphEventRounds::send(
    std::vector<common::protocol::MessageEnvelopeBuilder> events,
    message_bus::MessageBusPublisher& publisher) {
  auto sending = co_await send_lock_.write();
  {
    // A round being gathered holds events added before these: it leaves first, and its carrier,
    // waiting for the send lock, then finds nothing to send.
    std::lock_guard lock(mutex_);
    if (!round_.empty()) {
      auto gathered = take_locked();
      for (auto& event : events) gathered.push_back(std::move(event));
      events = std::move(gathered);
    }
  }
  message_bus::PublishResult outcome;
  for (std::size_t at = 0; at < events.size(); at += max_round_) {
    const auto end =
        events.begin() + static_cast<std::ptrdiff_t>(std::min(events.size(), at + max_round_));
    std::vector<common::protocol::MessageEnvelopeBuilder> round(
        std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(at)),
        std::make_move_iterator(end));
    rounds_.fetch_add(1, std::memory_order_relaxed);
    events_.fetch_add(round.size(), std::memory_order_relaxed);
    auto sent =
        co_await publisher.publish(Message::sys_graph_subscription_events(std::move(round)));
    if (!sent && outcome) outcome = std::move(sent);
  }
  co_return outcome;
}

struct SysGraphTickBatch::Member {
  std::string ticket;
  std::shared_ptr<SysGraphStream> stream;
  std::shared_ptr<message_bus::MessageBusPublisher> publisher;
  common::sync::Notify handed_back;
  // Under the batch's mutex.
  std::optional<std::expected<void, Error>> outcome;
  std::optional<Queue::iterator> queued;  // its place in the queue, while it waits for its tick
  bool left = false;                      // handed back, or its caller was cancelled
};

SysGraphTickBatch::SysGraphTickBatch(std::shared_ptr<SysGraphEventRounds> rounds,
                                     std::shared_ptr<SysGraphAnswerBytes> answers)
    : rounds_(std::move(rounds)), answers_(std::move(answers)) {}

std::size_t SysGraphTickBatch::serving() const {
  std::lock_guard lock(mutex_);
  return serving_;
}

void SysGraphTickBatch::leave_locked(Member& member) {
  member.left = true;
  if (member.queued) {
    queue_.erase(*member.queued);
    member.queued.reset();
  }
  --serving_;
}

void SysGraphTickBatch::hand_back(const std::shared_ptr<Member>& member,
                                  std::optional<std::expected<void, Error>> outcome) {
  {
    std::lock_guard lock(mutex_);
    if (member->left) return;
    leave_locked(*member);
    member->outcome = std::move(outcome);
  }
  member->handed_back.notify_one();
}

awaitable<std::optional<std::expected<void, SysGraphSubscriptionWorkerError>>>
SysGraphTickBatch::serve(std::string ticket, std::shared_ptr<SysGraphStream> stream,
                         std::shared_ptr<message_bus::MessageBusPublisher> publisher) {
  const auto due = stream->due();
  if (!due) co_return std::nullopt;
  auto member = std::make_shared<Member>();
  member->ticket = std::move(ticket);
  member->stream = std::move(stream);
  member->publisher = std::move(publisher);
  // The batch's task runs on a strand of its own, on the executor under the caller's strand.
  auto executor = co_await boost::asio::this_coro::executor;
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  if (const auto* strand = executor.target<Strand>()) executor = strand->get_inner_executor();
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (!alarm_) alarm_ = std::make_unique<TickAlarm>(executor);
    member->queued = queue_.emplace(*due, member);
    ++serving_;
    start = !running_;
    running_ = true;
  }
  // Cancelled (a kill, the lifetime's end), the stream leaves the batch; the last to leave wakes
  // the task, which then ends rather than wait for a tick nobody is owed.
  struct Leave {
    SysGraphTickBatch& batch;
    Member& member;
    ~Leave() {
      bool last = false;
      {
        std::lock_guard lock(batch.mutex_);
        if (member.left) return;
        batch.leave_locked(member);
        last = batch.serving_ == 0;
      }
      if (last) batch.alarm_->wake();
    }
  } leave{*this, *member};
  if (start) {
    (void)common::sync::spawn(executor, run(shared_from_this()));
  } else {
    // Its tick may come before the one the task waits for.
    alarm_->wake();
  }
  co_await member->handed_back.notified();
  std::optional<std::expected<void, Error>> outcome;
  {
    std::lock_guard lock(mutex_);
    outcome = std::move(member->outcome);
  }
  co_return outcome;
}

awaitable<void> SysGraphTickBatch::run(std::shared_ptr<SysGraphTickBatch> self) {
  using Clock = std::chrono::steady_clock;
  const auto executor = co_await boost::asio::this_coro::executor;
  // Whether the task has given the executor a turn since its last pass: woken by the alarm it
  // has; a pass right after another (streams behind their schedule) takes one first, so catching
  // up never holds a thread that other tasks wait for.
  bool fresh = true;
  for (;;) {
    // Taken out of the queue with their nodes, which go back with their next deadlines.
    std::vector<Queue::node_type> due;
    std::optional<Clock::time_point> earliest;
    {
      std::lock_guard lock(self->mutex_);
      if (self->queue_.empty() && self->serving_ == 0) {
        self->running_ = false;
        co_return;
      }
      const auto now = Clock::now();
      const auto end = self->queue_.upper_bound(now);
      if (fresh) {
        for (auto it = self->queue_.begin(); it != end;) {
          it->second->queued.reset();
          due.push_back(self->queue_.extract(it++));
        }
      } else if (end != self->queue_.begin()) {
        earliest = now;  // due now, after a turn
      }
      if (due.empty() && !earliest && !self->queue_.empty()) {
        earliest = self->queue_.begin()->first;
      }
    }
    if (due.empty()) {
      if (!fresh && earliest && *earliest <= Clock::now()) {
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
      } else {
        // Nothing queued: its streams are being stepped elsewhere, or about to leave; a wake ends
        // the wait.
        co_await self->alarm_->wait(earliest);
      }
      fresh = true;
      continue;
    }
    fresh = false;
    self->passes_.fetch_add(1, std::memory_order_relaxed);
    std::vector<common::protocol::MessageEnvelopeBuilder> events;
    std::vector<std::shared_ptr<Member>> sent;
    events.reserve(due.size());
    sent.reserve(due.size());
    for (auto& node : due) {
      const std::shared_ptr<Member> member = node.mapped();
      {
        std::lock_guard lock(self->mutex_);
        if (member->left) continue;
      }
      auto response = co_await member->stream->next_response_due();
      if (!response) {
        self->hand_back(member, std::expected<void, Error>{});
        continue;
      }
      auto timestamp = common::protocol::to_protobuf_timestamp(std::chrono::system_clock::now());
      if (!timestamp) {
        self->hand_back(member, std::unexpected(Error::invalid_type(std::move(timestamp.error()))));
        continue;
      }
      common::protocol::MessageEnvelopeBuilder builder;
      builder.set_encoded<messages::v1::SysGraphSubscriptionEvent>(
          encode_subscription_event(member->ticket, timestamp->seconds(), timestamp->nanos(),
                                    *self->answers_->fields_of(*response)));
      events.push_back(std::move(builder));
      sent.push_back(member);
      // Its next tick: queued again, or handed back to its caller when it no longer says.
      if (const auto next = member->stream->due()) {
        std::lock_guard lock(self->mutex_);
        if (!member->left) {
          node.key() = *next;
          member->queued = self->queue_.insert(std::move(node));
        }
      } else {
        self->hand_back(member, std::nullopt);
      }
    }
    if (events.empty()) continue;
    // Through the publisher of a subscription still served, if any: a publisher is stopped once
    // its worker has gone.
    std::shared_ptr<message_bus::MessageBusPublisher> publisher = sent.front()->publisher;
    {
      std::lock_guard lock(self->mutex_);
      for (const auto& member : sent) {
        if (!member->left) {
          publisher = member->publisher;
          break;
        }
      }
    }
    if (auto published = co_await self->rounds_->send(std::move(events), *publisher); !published) {
      for (const auto& member : sent) {
        worker_logger()->warn(
            "The sys graph subscription worker: {} failed to publish a subscription event. "
            "Received error: {}",
            member->ticket, published.error().display());
      }
    }
  }
}

std::span<const common::traits::ErrorRow<SysGraphSubscriptionWorkerErrorKind>> error_rows(
    SysGraphSubscriptionWorkerErrorKind) {
  return kWorkerErrors;
}

struct SysGraphSubscriptionWorker::State {
  std::string ticket;
  Lifetime lifetime;
  std::shared_ptr<message_bus::MessageBus> bus;
  std::shared_ptr<common::sync::Notify> refresh_notify;
  std::optional<common::sync::oneshot::Receiver<std::monostate>> ack_finished_rx;
  std::shared_ptr<message_bus::MessageBusPublisher> publisher;
  std::shared_ptr<SysGraphStream> stream;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds ack_timeout;
  std::shared_ptr<SysGraphSubscriptionCounters> counters;
  std::shared_ptr<SysGraphEventRounds> rounds;   // none: each event is published alone
  std::shared_ptr<SysGraphAnswerBytes> answers;  // none: each answer is written by its worker
  std::shared_ptr<SysGraphTickBatch> ticks;      // none: the worker pulls every tick itself

  void count(std::atomic<std::uint64_t> SysGraphSubscriptionCounters::* which) const {
    if (counters) ((*counters).*which).fetch_add(1, std::memory_order_relaxed);
  }
};

SysGraphSubscriptionWorker::SysGraphSubscriptionWorker(
    Lifetime lifetime, std::shared_ptr<message_bus::MessageBus> bus,
    std::shared_ptr<common::sync::Notify> refresh_notify,
    common::sync::oneshot::Receiver<std::monostate> ack_finished_rx,
    std::unique_ptr<SysGraphStream> stream, std::chrono::milliseconds ack_timeout,
    std::shared_ptr<SysGraphSubscriptionCounters> counters,
    std::shared_ptr<SysGraphEventRounds> rounds, std::shared_ptr<SysGraphAnswerBytes> answers,
    std::shared_ptr<SysGraphTickBatch> ticks)
    : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.ticket = "sys_graph_sub_" + common::random::random_string(12);
  s.lifetime = lifetime;
  s.bus = std::move(bus);
  s.refresh_notify = std::move(refresh_notify);
  s.ack_finished_rx.emplace(std::move(ack_finished_rx));
  s.publisher = s.bus->attach_publisher("sys_graph_subscription_worker_" + s.ticket, 1024);
  s.stream = std::move(stream);
  if (lifetime) s.deadline = std::chrono::steady_clock::now() + *lifetime;
  s.ack_timeout = ack_timeout;
  s.counters = std::move(counters);
  s.rounds = std::move(rounds);
  s.answers = std::move(answers);
  s.ticks = std::move(ticks);
}

SysGraphSubscriptionWorker::SysGraphSubscriptionWorker(SysGraphSubscriptionWorker&&) noexcept =
    default;

SysGraphSubscriptionWorker::~SysGraphSubscriptionWorker() {
  if (state_) state_->bus->detach_publisher(state_->publisher->id());
}

const std::string& SysGraphSubscriptionWorker::id() const { return state_->ticket; }

awaitable<std::expected<void, SysGraphSubscriptionWorkerError>> SysGraphSubscriptionWorker::init() {
  worker_logger()->info("Initializing sys graph subscription worker: {}", state_->ticket);
  co_return std::expected<void, Error>{};
}

awaitable<std::expected<void, SysGraphSubscriptionWorkerError>> SysGraphSubscriptionWorker::exec()
    const {
  const auto& s = *state_;
  worker_logger()->info("Executing sys graph subscription worker with ID: {}", s.ticket);
  auto outcome = co_await run_event_loop();
  if (auto sent =
          co_await s.publisher->publish(Message::sys_graph_subscription_worker_finished(s.ticket));
      !sent) {
    worker_logger()->warn(
        "The sys graph subscription worker: {} failed to publish a status update. Received "
        "error: {}",
        s.ticket, sent.error().display());
  }
  co_return outcome;
}

awaitable<std::expected<void, SysGraphSubscriptionWorkerError>>
SysGraphSubscriptionWorker::run_event_loop() const {
  // The stream is pulled by one loop for the worker's whole life, and the lifetime and refresh are
  // watched beside it: one select per run rather than a task and a select per item. Whichever
  // ends first ends the other.
  auto ended = co_await common::sync::select(pump(), watch());
  if (ended.index() == 0) {
    auto outcome = std::move(std::get<0>(ended));
    state_->count(outcome ? &SysGraphSubscriptionCounters::ended_by_stream
                          : &SysGraphSubscriptionCounters::ended_by_failure);
    co_return outcome;
  }
  state_->count(&SysGraphSubscriptionCounters::ended_by_lifetime);
  co_return std::expected<void, Error>{};
}

awaitable<std::expected<void, SysGraphSubscriptionWorkerError>> SysGraphSubscriptionWorker::pump()
    const {
  const auto& s = *state_;
  // Held by this frame as well: the stream stays whole until this loop has let go of it.
  const std::shared_ptr<SysGraphStream> stream = s.stream;
  for (;;) {
    // Past its first event, a stream that tells when it is due is pulled with the others of its
    // tick by the manager's one task, until it ends (or stops telling).
    if (s.ticks && stream->due()) {
      if (auto served = co_await s.ticks->serve(s.ticket, stream, s.publisher)) {
        if (*served) {
          worker_logger()->info("Stream for subscription worker: {} has finished.", s.ticket);
        }
        co_return std::move(*served);
      }
    }
    auto item = co_await stream->next_response();
    if (!item) {
      worker_logger()->info("Stream for subscription worker: {} has finished.", s.ticket);
      co_return std::expected<void, Error>{};
    }
    if (auto published = co_await publish_result(*item); !published) {
      co_return published;
    }
  }
}

awaitable<void> SysGraphSubscriptionWorker::watch() const {
  auto& s = *state_;
  for (;;) {
    if (s.lifetime) {
      const auto left = std::max(s.deadline - std::chrono::steady_clock::now(),
                                 std::chrono::steady_clock::duration::zero());
      auto woken =
          co_await common::sync::select(common::sync::sleep(left), s.refresh_notify->notified());
      if (woken.index() == 0) {
        worker_logger()->info(
            "The lifetime for sys graph subscription worker: {} has been exhausted and will now "
            "be terminated.",
            s.ticket);
        co_return;
      }
    } else {
      // An until-killed worker has no timer: only its stream, a kill or a conversion ends it.
      co_await s.refresh_notify->notified();
    }
    worker_logger()->debug("The sys graph subscription worker: {} has received a notification.",
                           s.ticket);
    if (s.lifetime) {
      worker_logger()->info(
          "The sys graph subscription worker: {} has been refreshed to live another: {}.", s.ticket,
          std::chrono::duration_cast<std::chrono::seconds>(*s.lifetime) == *s.lifetime
              ? fmt::format("{}s",
                            std::chrono::duration_cast<std::chrono::seconds>(*s.lifetime).count())
              : fmt::format("{}ms", s.lifetime->count()));
      s.deadline = std::chrono::steady_clock::now() + *s.lifetime;
    } else {
      worker_logger()->warn(
          "The sys graph subscription worker: {} has received a notification and chosen to "
          "ignore it.",
          s.ticket);
    }
  }
}

awaitable<std::expected<void, SysGraphSubscriptionWorkerError>>
SysGraphSubscriptionWorker::publish_result(const graphql::Response& response) const {
  const auto& s = *state_;
  auto timestamp = common::protocol::to_protobuf_timestamp(std::chrono::system_clock::now());
  if (!timestamp) co_return std::unexpected(Error::invalid_type(std::move(timestamp.error())));
  // The event leaves as the bytes written here: no map, no Struct and no second encoding.
  common::protocol::MessageEnvelopeBuilder builder;
  builder.set_encoded<messages::v1::SysGraphSubscriptionEvent>(
      s.answers ? encode_subscription_event(s.ticket, timestamp->seconds(), timestamp->nanos(),
                                            *s.answers->fields_of(response))
                : encode_subscription_event(s.ticket, timestamp->seconds(), timestamp->nanos(),
                                            response));
  auto sent = s.rounds ? co_await s.rounds->add(std::move(builder), *s.publisher)
                       : co_await s.publisher->publish(
                             Message::sys_graph_subscription_event(std::move(builder)));
  if (!sent) {
    worker_logger()->warn(
        "The sys graph subscription worker: {} failed to publish a subscription event. Received "
        "error: {}",
        s.ticket, sent.error().display());
  }
  co_return std::expected<void, Error>{};
}

awaitable<std::expected<void, SysGraphSubscriptionWorkerError>>
SysGraphSubscriptionWorker::destroy() {
  auto& s = *state_;
  worker_logger()->info("Destroying sys graph subscription worker: {}", s.ticket);
  if (!s.ack_finished_rx) {
    worker_logger()->warn(
        "The sys graph subscription worker: {} has already had its finished acknowledgement "
        "channel taken.",
        s.ticket);
    co_return std::expected<void, Error>{};
  }
  auto rx = std::move(*s.ack_finished_rx);
  s.ack_finished_rx.reset();
  worker_logger()->info(
      "The sys graph subscription worker: {} is waiting for its finished message to be "
      "acknowledged.",
      s.ticket);
  auto received = co_await common::sync::timeout(s.ack_timeout, rx.receive());
  if (!received) {
    worker_logger()->error(
        "The sys graph subscription worker: {} timed out while waiting for an acknowledgement of "
        "its finished message.",
        s.ticket);
    co_return std::unexpected(Error::ack_finished_timeout());
  }
  if (*received) {
    s.count(&SysGraphSubscriptionCounters::acknowledged);
    worker_logger()->info(
        "The sys graph subscription worker: {} received an acknowledgement of its finished "
        "message.",
        s.ticket);
  } else {
    worker_logger()->info(
        "The sys graph subscription worker: {} is orphaned and no longer has a sender to "
        "acknowledge its finished message.",
        s.ticket);
  }
  co_return std::expected<void, Error>{};
}

}  // namespace zelkd::core::sys_graph
