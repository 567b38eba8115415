#include "daemon/core/sys_graph/manager/worker.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "common/log/logger.hpp"
#include "common/protocol/outgoing_message.hpp"
#include "common/protocol/value_conversions.hpp"
#include "common/random/random.hpp"
#include "common/sync/blocking.hpp"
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

std::string encode_answer_fields(const graphql::Response& response, std::size_t room) {
  namespace wire = sys_graph::wire;
  std::string out;
  out.reserve(std::max<std::size_t>(room, 384));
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

std::shared_ptr<const std::string> held_answer_fields(const graphql::Response& response) {
  struct Held {
    std::string fields;
    graphql::AnswerBudget::Share share;
  };
  // Counted of the answer's budget apart from the answer, which its own share keeps counted for as
  // long as it lives (kept as a snapshot's latest answer, or waiting to be let go): while both
  // live, both are counted, and each gives its bytes back as it goes. Past what the budget holds
  // (the answer's subscription past its part), the event is the budget's refusal instead.
  graphql::AnswerBudget::Share share;
  const std::shared_ptr<graphql::AnswerBudget> budget =
      response.held ? response.held->budget() : nullptr;
  if (budget) share = budget->share();
  // Taken before they are written, the room they are written into, as much as the answer counts:
  // grown as they were written, they held up to three times their length, counted only once
  // written.
  const std::size_t room = budget ? response.held->bytes() : 0;
  std::string fields;
  bool refused = budget && !share.grow(room);
  if (!refused) {
    fields = encode_answer_fields(response, room);
    // The count is what the heap holds: no room the writing left spare. The copy without it is
    // made while the room is held, and counted for that while; without the bytes for that, the
    // room stays, counted.
    if (!budget || share.grow(fields.size() + 1)) fields.shrink_to_fit();
    const std::size_t held = fields.capacity() + 1;
    refused = budget && held > share.bytes() && !share.grow(held - share.bytes());
  }
  if (refused) {
    graphql::Response refusal;
    refusal.errors.push_back({budget->refusal()});
    fields = encode_answer_fields(refusal);
    fields.shrink_to_fit();
    share.shrink_to(0);
    (void)share.grow(fields.capacity() + 1);
  }
  share.shrink_to(fields.capacity() + 1);
  auto held = std::make_shared<Held>(Held{std::move(fields), std::move(share)});
  return std::shared_ptr<const std::string>(held, &held->fields);
}

std::shared_ptr<const std::string> SysGraphAnswerBytes::kept(const graphql::Response& response) {
  if (!response.shared) return nullptr;
  std::lock_guard lock(mutex_);
  for (const auto& kept : kept_) {
    if (kept.shared.lock() != response.shared) continue;
    if (auto fields = kept.fields.lock()) return fields;
  }
  return nullptr;
}

void SysGraphAnswerBytes::keep(const graphql::Response& response,
                               std::shared_ptr<const std::string> fields) {
  if (!response.shared) return;
  std::lock_guard lock(mutex_);
  kept_[next_] = Kept{response.shared, std::move(fields)};
  next_ = (next_ + 1) % kKept;
}

std::shared_ptr<const std::string> SysGraphAnswerBytes::fields_of(
    const graphql::Response& response) {
  if (auto fields = kept(response)) return fields;
  // Written without the lock; two workers meeting a new answer at once may both write it.
  auto fields = held_answer_fields(response);
  keep(response, fields);
  return fields;
}

awaitable<std::shared_ptr<const std::string>> SysGraphAnswerBytes::fields_for_event(
    SysGraphAnswerBytes* answers, std::shared_ptr<const graphql::Response> response) {
  if (answers) {
    if (auto fields = answers->kept(*response)) co_return fields;
  }
  std::shared_ptr<const std::string> fields;
  if (response->held && response->held->bytes() >= kWriteOnRuntime) {
    // The job holds the answer: it stays whole while it is written, whatever its caller does.
    fields = co_await common::sync::blocking([response]() -> std::shared_ptr<const std::string> {
      return held_answer_fields(*response);
    });
  } else {
    fields = held_answer_fields(*response);
  }
  if (answers) answers->keep(*response, fields);
  co_return fields;
}

// Lets go of `response` on the blocking pool when it is large: freeing an answer of many values
// would hold a runtime thread as long as writing it does. Another holder keeps it all the same.
namespace {

awaitable<void> let_go_of_answer(std::shared_ptr<const graphql::Response> response) {
  if (!response || !response->held ||
      response->held->bytes() < SysGraphAnswerBytes::kWriteOnRuntime) {
    co_return;
  }
  co_await common::sync::blocking([gone = std::move(response)]() mutable { gone.reset(); });
}

}  // namespace

// An event's count in flight: taken when it is written, given back when the last copy of its
// builder goes (left on the socket, dropped, or never sent).
struct SysGraphEventSource::InFlight {
  InFlight(std::shared_ptr<SysGraphEventSource> of, std::shared_ptr<const std::string> held,
           std::size_t size)
      : source(std::move(of)), fields(std::move(held)), bytes(size) {
    source->in_flight_bytes_.fetch_add(bytes, std::memory_order_acq_rel);
    source->in_flight_.fetch_add(1, std::memory_order_acq_rel);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    fields.reset();
    source->in_flight_bytes_.fetch_sub(bytes, std::memory_order_acq_rel);
    source->in_flight_.fetch_sub(1, std::memory_order_acq_rel);
    source->left_.notify_one();
  }

  std::shared_ptr<SysGraphEventSource> source;
  // The fields, with their answer's share of the budget, go when the event does.
  std::shared_ptr<const std::string> fields;
  std::size_t bytes;
};

common::protocol::MessageEnvelopeBuilder SysGraphEventSource::event(
    const std::shared_ptr<SysGraphEventSource>& source, std::int64_t seconds, std::int32_t nanos,
    std::shared_ptr<const std::string> answer_fields) {
  common::protocol::MessageEnvelopeBuilder builder;
  const std::size_t bytes = answer_fields->size();
  builder.set_encoded<messages::v1::SysGraphSubscriptionEvent>(
      encode_subscription_event(source->ticket(), seconds, nanos, std::string_view()),
      answer_fields);
  builder.hold(std::make_shared<const InFlight>(source, std::move(answer_fields), bytes));
  return builder;
}

awaitable<void> SysGraphEventSource::wait_in_flight() {
  while (over_in_flight()) co_await left_.notified();
}

// The hand-off (a task of the rounds' own, or `send`'s caller) holds this: however it ends (nothing
// left to hand on, a throw, a cancellation, or never started at all), the next event queued starts
// another, and whoever waits for events to leave is woken to look again.
struct SysGraphEventRounds::Running {
  explicit Running(std::shared_ptr<SysGraphEventRounds> of) : rounds(std::move(of)) {}
  Running(Running&& other) noexcept
      : rounds(std::move(other.rounds)), armed(std::exchange(other.armed, false)) {}
  Running& operator=(Running&&) = delete;
  ~Running() {
    if (!armed || !rounds) return;
    std::vector<std::shared_ptr<common::sync::Notify>> woken;
    {
      std::lock_guard lock(rounds->mutex_);
      rounds->running_ = false;
      rounds->wake_locked(woken, true);
    }
    for (const auto& notify : woken) notify->notify_one();
  }

  std::shared_ptr<SysGraphEventRounds> rounds;
  bool armed = true;  // cleared when the task ends by finding nothing left, under the mutex
};

SysGraphEventRounds::SysGraphEventRounds(std::shared_ptr<message_bus::MessageBus> bus,
                                         std::string publisher_id, std::size_t max_round,
                                         std::size_t publisher_capacity)
    : bus_(std::move(bus)),
      publisher_(bus_->attach_publisher(std::move(publisher_id), publisher_capacity)),
      max_round_(std::max<std::size_t>(max_round, 1)) {}

SysGraphEventRounds::~SysGraphEventRounds() {
  // What the publisher's channel still holds goes with its forwarder.
  const std::size_t lost = queued_.size() + publisher_->pending();
  if (lost > 0) {
    dropped_.fetch_add(lost, std::memory_order_relaxed);
    worker_logger()->warn(
        "{} sys graph subscription event(s) had not reached the bus when the publisher {} was "
        "detached, and were dropped.",
        lost, publisher_->id());
  }
  bus_->detach_publisher_instance(*publisher_);
}

std::pair<std::uint64_t, bool> SysGraphEventRounds::queue(std::vector<Event> events) {
  std::lock_guard lock(mutex_);
  for (auto& event : events) queued_.push_back(std::move(event));
  queued_count_ += events.size();
  const bool start = !running_;
  running_ = true;
  return {queued_count_, start};
}

awaitable<void> SysGraphEventRounds::add(Event event) {
  std::vector<Event> one;
  one.push_back(std::move(event));
  const auto [number, start] = queue(std::move(one));
  if (start) {
    // A task of the rounds' own: the worker may end at any moment, the others' events with it.
    // A task that cannot be made (or is dropped unstarted) ends through its `Running` all the same.
    (void)common::sync::spawn(co_await boost::asio::this_coro::executor,
                              hand_on(Running(shared_from_this()), 0));
  }
  if (number > waiting_bound()) co_await wait_left(number - waiting_bound());
}

awaitable<void> SysGraphEventRounds::send(std::vector<Event> events) {
  if (events.empty()) co_return;
  const auto [last, start] = queue(std::move(events));
  // The caller hands its events on itself, no task started nor woken for them; what others queued
  // meanwhile goes on to a task of the rounds' own once its own have left. Should the caller end
  // first, its events still wait in the rounds for the next task.
  if (start) co_await hand_on(Running(shared_from_this()), last);
  co_await wait_left(last);
}

void SysGraphEventRounds::withdraw(SysGraphEventSource& source) {
  std::lock_guard lock(mutex_);
  source.withdrawn_.store(true, std::memory_order_release);
}

awaitable<void> SysGraphEventRounds::wait_left(std::uint64_t until) {
  for (;;) {
    std::shared_ptr<common::sync::Notify> woken;
    {
      std::lock_guard lock(mutex_);
      // A hand-off that ended without them (a throw, a cancellation) left them for the next one.
      if (left_count_ >= until || !running_) co_return;
      woken = std::make_shared<common::sync::Notify>();
      waiters_.push_back({until, woken});
    }
    co_await woken->notified();
  }
}

void SysGraphEventRounds::wake_locked(std::vector<std::shared_ptr<common::sync::Notify>>& woken,
                                      bool all) {
  std::erase_if(waiters_, [&](Waiter& waiter) {
    if (!all && waiter.until > left_count_) return false;
    woken.push_back(std::move(waiter.woken));
    return true;
  });
}

bool SysGraphEventRounds::offer_round_locked(bool& full, std::vector<std::string>& refused) {
  full = false;
  std::vector<common::protocol::MessageEnvelopeBuilder> round;
  std::vector<std::shared_ptr<SysGraphEventSource>> sources;
  std::vector<message_bus::WithdrawnMark> marks;
  std::uint64_t withdrawn = 0;
  while (!queued_.empty() && round.size() < max_round_) {
    Event& event = queued_.front();
    if (event.source && event.source->withdrawn_.load(std::memory_order_relaxed)) {
      ++withdrawn;
    } else {
      round.push_back(std::move(event.builder));
      // A withdrawal after the round has left is still seen where the link writes its events.
      marks.push_back(SysGraphEventSource::mark_of(event.source));
      sources.push_back(std::move(event.source));
    }
    queued_.pop_front();
  }
  left_count_ += withdrawn;
  dropped_.fetch_add(withdrawn, std::memory_order_relaxed);
  if (round.empty()) return !queued_.empty();
  auto message = Message::sys_graph_subscription_events(std::move(round), std::move(marks));
  const std::size_t events = message.weight();
  if (publisher_->try_publish(message)) {
    left_count_ += events;
    rounds_.fetch_add(1, std::memory_order_relaxed);
    events_.fetch_add(events, std::memory_order_relaxed);
    return !queued_.empty();
  }
  if (publisher_->is_stopped()) {
    // The bus is going (its shutdown stopped every publisher): nothing queued will ever leave.
    left_count_ += events;
    dropped_.fetch_add(events, std::memory_order_relaxed);
    for (const auto& source : sources) refused.push_back(source ? source->ticket() : std::string());
    return !queued_.empty();
  }
  // No room: the round goes back to the front, as it was, until the publisher has room.
  auto back = std::move(*message.take_round());
  for (std::size_t i = back.size(); i-- > 0;) {
    queued_.push_front(Event{std::move(sources[i]), std::move(back[i])});
  }
  full = true;
  return false;
}

awaitable<void> SysGraphEventRounds::hand_on(Running running, std::uint64_t until) {
  using Clock = std::chrono::steady_clock;
  const std::shared_ptr<SysGraphEventRounds> self = running.rounds;
  const auto executor = co_await boost::asio::this_coro::executor;
  auto turn_at = Clock::now();
  for (;;) {
    bool more = false;
    bool full = false;
    bool pass_on = false;
    std::vector<std::string> refused;
    std::vector<std::shared_ptr<common::sync::Notify>> woken;
    {
      std::lock_guard lock(self->mutex_);
      more = self->offer_round_locked(full, refused);
      if (!more && !full) {
        self->running_ = false;
        running.armed = false;
      } else {
        pass_on = until != 0 && self->left_count_ >= until;
      }
      self->wake_locked(woken, !self->running_);
    }
    for (const auto& notify : woken) notify->notify_one();
    for (const auto& ticket : refused) {
      worker_logger()->warn(
          "The sys graph subscription worker: {} failed to publish a subscription event. Received "
          "error: {}",
          ticket, common::traits::error_text(common::channel::SendErrorKind::Closed));
    }
    if (!more && !full) co_return;
    if (pass_on) {
      // The caller's own events have left; the others' go on in a task of the rounds' own.
      (void)common::sync::spawn(executor, hand_on(std::move(running), 0));
      co_return;
    }
    if (full) {
      co_await self->publisher_->room();
      turn_at = Clock::now();
    } else if (Clock::now() - turn_at >= SysGraphTickBatch::kTurnEvery) {
      // A long queue (a pass over thousands of streams) is handed on a millisecond at a time.
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      turn_at = Clock::now();
    }
  }
}

struct SysGraphTickBatch::Member {
  std::shared_ptr<SysGraphEventSource> source;
  std::shared_ptr<SysGraphStream> stream;
  common::sync::Notify handed_back;
  // Under the batch's mutex.
  std::optional<std::expected<void, Error>> outcome;
  std::optional<Queue::iterator> queued;  // its place in the queue, while it waits for its tick
  bool left = false;                      // handed back, or its caller was cancelled
};

// The batch's task holds this: however the task ends (no stream left, a throw, the runtime's end,
// or never started at all), the streams it served go back to their callers and the next stream
// served starts another task.
struct SysGraphTickBatch::Running {
  explicit Running(std::shared_ptr<SysGraphTickBatch> of) : batch(std::move(of)) {}
  Running(Running&& other) noexcept
      : batch(std::move(other.batch)), armed(std::exchange(other.armed, false)) {}
  Running& operator=(Running&&) = delete;
  ~Running() {
    if (armed && batch) batch->task_ended();
  }

  std::shared_ptr<SysGraphTickBatch> batch;
  bool armed = true;  // cleared when the task ends by finding no stream served, under the mutex
};

SysGraphTickBatch::SysGraphTickBatch(std::shared_ptr<SysGraphEventRounds> rounds,
                                     std::shared_ptr<SysGraphAnswerBytes> answers)
    : rounds_(std::move(rounds)), answers_(std::move(answers)) {}

std::size_t SysGraphTickBatch::serving() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

void SysGraphTickBatch::leave_locked(Member& member) {
  member.left = true;
  if (member.queued) {
    queue_.erase(*member.queued);
    member.queued.reset();
  }
  members_.erase(&member);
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

void SysGraphTickBatch::task_ended() {
  std::vector<std::shared_ptr<Member>> back;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    for (const auto& [_, member] : members_) back.push_back(member);
    // Each for its caller to pull from now on; the caller's next stream served starts a new task.
    for (const auto& member : back) leave_locked(*member);
  }
  if (back.empty()) return;
  worker_logger()->warn(
      "The sys graph subscription tick batch ended while it served {} stream(s); each goes back "
      "to its worker.",
      back.size());
  for (const auto& member : back) member->handed_back.notify_one();
}

awaitable<std::optional<std::expected<void, SysGraphSubscriptionWorkerError>>>
SysGraphTickBatch::serve(std::shared_ptr<SysGraphEventSource> source,
                         std::shared_ptr<SysGraphStream> stream) {
  const auto due = stream->due();
  if (!due) co_return std::nullopt;
  auto member = std::make_shared<Member>();
  member->source = std::move(source);
  member->stream = std::move(stream);
  // The batch's task runs on a strand of its own, on the executor under the caller's strand.
  auto executor = co_await boost::asio::this_coro::executor;
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  if (const auto* strand = executor.target<Strand>()) executor = strand->get_inner_executor();
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (!alarm_) alarm_ = std::make_unique<TickAlarm>(executor);
    member->queued = queue_.emplace(*due, member);
    members_.emplace(member.get(), member);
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
        last = batch.members_.empty();
      }
      if (last) batch.alarm_->wake();
    }
  } leave{*this, *member};
  if (start) {
    // A task that cannot be made (or is dropped unstarted) ends through its `Running` all the same.
    (void)common::sync::spawn(executor, run(Running(shared_from_this())));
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

awaitable<std::optional<SysGraphEventRounds::Event>> SysGraphTickBatch::step(
    const std::shared_ptr<Member>& member, Queue::node_type& node) {
  if (member->source->in_flight() > 0) {
    // Its last event has not left: its reader is behind, and the stream is not read again until
    // it has. The tick it misses is taken later, as the reading of that moment.
    std::lock_guard lock(mutex_);
    if (!member->left) {
      node.key() = std::chrono::steady_clock::now() + kBehindRetry;
      member->queued = queue_.insert(std::move(node));
    }
    co_return std::nullopt;
  }
  auto response = co_await member->stream->next_response_due();
  if (!response) {
    hand_back(member, std::expected<void, Error>{});
    co_return std::nullopt;
  }
  {
    // Its caller has gone while it was pulled (an unsubscribe, its lifetime): nobody is owed the
    // event.
    std::lock_guard lock(mutex_);
    if (member->left) co_return std::nullopt;
  }
  auto timestamp = common::protocol::to_protobuf_timestamp(std::chrono::system_clock::now());
  if (!timestamp) {
    hand_back(member, std::unexpected(Error::invalid_type(std::move(timestamp.error()))));
    co_return std::nullopt;
  }
  auto fields = co_await SysGraphAnswerBytes::fields_for_event(answers_.get(), response);
  co_await let_go_of_answer(std::move(response));
  SysGraphEventRounds::Event event{
      member->source, SysGraphEventSource::event(member->source, timestamp->seconds(),
                                                 timestamp->nanos(), std::move(fields))};
  // Its next tick: queued again, or handed back to its caller when it no longer says.
  if (const auto next = member->stream->due()) {
    std::lock_guard lock(mutex_);
    if (!member->left) {
      node.key() = *next;
      member->queued = queue_.insert(std::move(node));
    }
  } else {
    hand_back(member, std::nullopt);
  }
  co_return event;
}

awaitable<void> SysGraphTickBatch::run(Running running) {
  using Clock = std::chrono::steady_clock;
  const std::shared_ptr<SysGraphTickBatch> self = running.batch;
  const auto executor = co_await boost::asio::this_coro::executor;
  // Whether the task has given the executor a turn since its last pass: woken by the alarm it
  // has; a pass right after another (streams behind their schedule) takes one first, so catching
  // up never holds a thread that other tasks wait for.
  bool fresh = true;
  try {
    for (;;) {
      // Taken out of the queue with their nodes, which go back with their next deadlines.
      std::vector<Queue::node_type> due;
      std::optional<Clock::time_point> earliest;
      {
        std::lock_guard lock(self->mutex_);
        if (self->members_.empty()) {
          self->running_ = false;
          running.armed = false;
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
          // Nothing queued: its streams are being stepped elsewhere, or about to leave; a wake
          // ends the wait.
          co_await self->alarm_->wait(earliest);
        }
        fresh = true;
        continue;
      }
      fresh = false;
      self->passes_.fetch_add(1, std::memory_order_relaxed);
      std::vector<SysGraphEventRounds::Event> events;
      events.reserve(due.size());
      std::size_t since_turn = 0;
      auto turn_at = Clock::now();
      for (auto& node : due) {
        // Every few hundred streams, or about every millisecond, the rest of the executor gets a
        // turn: its timers and sockets would otherwise wait for the whole pass.
        if (since_turn >= kMembersPerTurn || Clock::now() - turn_at >= kTurnEvery) {
          co_await boost::asio::post(executor, boost::asio::use_awaitable);
          since_turn = 0;
          turn_at = Clock::now();
        }
        const std::shared_ptr<Member> member = node.mapped();
        {
          std::lock_guard lock(self->mutex_);
          if (member->left) continue;
        }
        ++since_turn;
        // A stream that throws (while it reads, resolves or is written) ends alone, as one whose
        // answer could not be converted; the pass goes on with the others.
        std::string failure;
        try {
          if (auto event = co_await self->step(member, node)) events.push_back(std::move(*event));
          continue;
        } catch (const std::exception& e) {
          failure = e.what();
        } catch (...) {
          failure = "unknown exception";
        }
        self->hand_back(member, std::unexpected(Error::sys_graph(SysGraphError::graphql(
                                    {graphql::Error{.message = std::move(failure)}}))));
      }
      co_await self->rounds_->send(std::move(events));
    }
  } catch (const std::exception& e) {
    worker_logger()->error("The sys graph subscription tick batch failed. Received error: {}",
                           e.what());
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
  std::shared_ptr<SysGraphEventSource> source;
  std::shared_ptr<SysGraphStream> stream;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds ack_timeout;
  std::shared_ptr<SysGraphSubscriptionCounters> counters;
  std::shared_ptr<SysGraphEventRounds> rounds;   // none: each event goes through its publisher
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
  s.source = std::make_shared<SysGraphEventSource>(s.ticket);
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

const std::shared_ptr<SysGraphEventSource>& SysGraphSubscriptionWorker::source() const {
  return state_->source;
}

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
      if (auto served = co_await s.ticks->serve(s.source, stream)) {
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
    auto published = co_await publish_result(std::move(item));
    if (!published) co_return published;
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
SysGraphSubscriptionWorker::publish_result(
    std::shared_ptr<const graphql::Response> response) const {
  const auto& s = *state_;
  auto timestamp = common::protocol::to_protobuf_timestamp(std::chrono::system_clock::now());
  if (!timestamp) {
    co_await let_go_of_answer(std::move(response));
    co_return std::unexpected(Error::invalid_type(std::move(timestamp.error())));
  }
  // The event leaves as the bytes written here: no map, no Struct and no second encoding.
  common::protocol::MessageEnvelopeBuilder builder = SysGraphEventSource::event(
      s.source, timestamp->seconds(), timestamp->nanos(),
      co_await SysGraphAnswerBytes::fields_for_event(s.answers.get(), response));
  // The event holds what it sends, counted apart: the answer is not kept beside it while the
  // event waits for its reader.
  co_await let_go_of_answer(std::move(response));
  if (s.rounds) {
    // The rounds tell of an event the bus refuses.
    co_await s.rounds->add({s.source, std::move(builder)});
    // A reader that is behind is sent fewer events: the stream is read again once enough of this
    // subscription's events have left.
    co_await s.source->wait_in_flight();
    co_return std::expected<void, Error>{};
  }
  if (auto sent = co_await s.publisher->publish(Message::sys_graph_subscription_event(
          std::move(builder), SysGraphEventSource::mark_of(s.source)));
      !sent) {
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
