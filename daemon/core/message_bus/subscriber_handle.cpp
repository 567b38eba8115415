#include "daemon/core/message_bus/subscriber_handle.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <variant>

#include "common/log/exception_text.hpp"
#include "common/sync/abort_wait.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/select.hpp"
#include "common/sync/timer.hpp"

namespace zelkd::core::message_bus::detail {

namespace {

using boost::asio::awaitable;

constexpr std::size_t kEventLevel = 3;

// What a passed byte share lets go, when it waited for this many bytes or more, is freed off the
// router's thread.
constexpr std::size_t kLetGoOnRouter = 256 * 1024;

common::log::Logger subscriber_log() {
  return common::log::get("zelkd::core::message_bus::subscriber");
}
common::log::Logger forwarder_log() {
  return common::log::get("zelkd::core::tasks::mb_subscriber_forwarder");
}

}  // namespace

// ---- Mailbox ----

Mailbox::Mailbox(std::size_t cap, std::size_t urgent_allowance, std::size_t byte_share,
                 std::function<bool()> reader_takes_bytes)
    : cap_(cap),
      urgent_allowance_(urgent_allowance),
      byte_share_(byte_share),
      reader_takes_bytes_(std::move(reader_takes_bytes)) {}

Mailbox::Push Mailbox::try_push(Message& message, bool* first_drop, std::size_t* past_share,
                                std::vector<Message>* let_go_out, bool* watch_share) {
  // Declared before the lock: what a passed share lets go is destroyed once it is released, unless
  // the caller takes it.
  std::vector<Message> own_let_go;
  std::vector<Message>& let_go = let_go_out != nullptr ? *let_go_out : own_let_go;
  // A reply's bytes are measured whole, outside the lock; a round's events each as it is queued.
  const std::optional<std::size_t> events = message.round_size();
  const std::size_t bytes = byte_share_ != 0 && !events ? message.waiting_bytes() : 0;
  std::lock_guard lock(mutex_);
  if (closed_) return Push::Closed;
  if (events) {
    // A round is split here: each of its events is queued, or dropped, as if it came alone.
    Push outcome = Push::Queued;
    for (std::size_t i = 0; i < *events; ++i) {
      Message single = message.take_single_of_round(i);
      const std::size_t single_bytes = byte_share_ != 0 ? single.waiting_bytes() : 0;
      const Push pushed =
          push_locked(single, single_bytes, first_drop, past_share, let_go, watch_share);
      if (pushed != Push::Queued) outcome = pushed;
    }
    if (len_ != 0) ready_.notify_one();
    return outcome;
  }
  const Push outcome = push_locked(message, bytes, first_drop, past_share, let_go, watch_share);
  if (outcome == Push::Queued || outcome == Push::QueuedAfterDrop) ready_.notify_one();
  return outcome;
}

void Mailbox::let_go_locked(std::vector<Message>& let_go) {
  for (auto& level : levels_) {
    std::erase_if(level, [&](Entry& entry) {
      if (entry.bytes == 0) return false;
      let_go.push_back(std::move(entry.message));
      --len_;
      return true;
    });
  }
  queued_bytes_ = 0;
}

Mailbox::Push Mailbox::push_locked(Message& message, std::size_t bytes, bool* first_drop,
                                   std::size_t* past_share, std::vector<Message>& let_go,
                                   bool* watch_share) {
  if (byte_share_ != 0 && bytes != 0 && queued_bytes_ + handed_bytes_ + bytes > byte_share_) {
    // A reader that takes bytes is sent what it asked for, however much of it came at once; the
    // watch lets it go if the reader stops while it is still past the share.
    const bool keep = reader_takes_bytes_ && reader_takes_bytes_();
    if (!keep) {
      if (past_share != nullptr) *past_share = queued_bytes_ + handed_bytes_ + bytes;
      let_go.push_back(std::move(message));
      let_go_locked(let_go);
      return Push::PastShare;
    }
    if (!share_watched_) {
      share_watched_ = true;
      if (watch_share != nullptr) *watch_share = true;
    }
  }
  const std::size_t level = message.priority();
  Push outcome = Push::Queued;
  const auto count_drop = [&] {
    ++dropped_total_;
    if (dropped_++ == 0) {
      first_unreported_drop_ = std::chrono::steady_clock::now();
      if (first_drop != nullptr) *first_drop = true;
    }
  };
  if (len_ >= cap_) {
    if (!levels_[kEventLevel].empty()) {
      queued_bytes_ -= levels_[kEventLevel].front().bytes;
      levels_[kEventLevel].pop_front();
      --len_;
      count_drop();
      outcome = Push::QueuedAfterDrop;
    } else if (level == kEventLevel) {
      count_drop();
      return Push::Dropped;
    } else if (len_ >= cap_ + urgent_allowance_) {
      return Push::Full;
    }
  }
  levels_[level].push_back(Entry{std::move(message), bytes});
  queued_bytes_ += bytes;
  ++len_;
  return outcome;
}

Message Mailbox::take_locked(std::deque<Entry>& level) {
  Entry entry = std::move(level.front());
  level.pop_front();
  --len_;
  queued_bytes_ -= entry.bytes;
  handed_bytes_ += entry.bytes;
  return std::move(entry.message);
}

std::optional<Message> Mailbox::try_pop() {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  for (auto& level : levels_) {
    if (!level.empty()) return take_locked(level);
  }
  return std::nullopt;
}

std::size_t Mailbox::try_pop_into(std::vector<Message>& out, std::size_t max) {
  std::lock_guard lock(mutex_);
  if (closed_) return 0;
  const std::size_t taken = std::min(max, len_);
  out.reserve(out.size() + taken);
  std::size_t left = taken;
  for (auto& level : levels_) {
    for (; left != 0 && !level.empty(); --left) out.push_back(take_locked(level));
  }
  return taken;
}

Mailbox::Share Mailbox::check_share(std::size_t& past_share, std::vector<Message>& let_go) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    share_watched_ = false;
    return Share::Closed;
  }
  const std::size_t waiting = queued_bytes_ + handed_bytes_;
  if (waiting <= byte_share_) {
    share_watched_ = false;
    return Share::Under;
  }
  if (reader_takes_bytes_ && reader_takes_bytes_()) return Share::Reading;
  share_watched_ = false;
  past_share = waiting;
  let_go_locked(let_go);
  return Share::LetGo;
}

void Mailbox::handed_done() {
  std::lock_guard lock(mutex_);
  handed_bytes_ = 0;
}

std::size_t Mailbox::waiting_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_ + handed_bytes_;
}

awaitable<std::optional<Message>> Mailbox::pop() {
  for (;;) {
    if (auto message = try_pop()) co_return message;
    if (is_closed()) co_return std::nullopt;
    co_await ready_.notified();
  }
}

void Mailbox::close() {
  // What is queued will never be taken: it goes now, outside the lock, so that what its messages
  // hold (a gateway request's place among those in flight, say) is let go with the consumer, not
  // whenever the last owner of the mailbox ends.
  decltype(levels_) dropped;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(levels_);
    len_ = 0;
    queued_bytes_ = 0;
    handed_bytes_ = 0;
  }
  // One consumer at most waits; a stored permit reaches it if it is about to.
  ready_.notify_one();
}

std::optional<std::size_t> Mailbox::take_drop_report(
    std::chrono::steady_clock::duration report_every) {
  std::lock_guard lock(mutex_);
  if (dropped_ == 0) return std::nullopt;
  // The clock is read only once there is something to report.
  const auto now = std::chrono::steady_clock::now();
  if (len_ != 0 && now - first_unreported_drop_ < report_every) return std::nullopt;
  return std::exchange(dropped_, 0);
}

std::uint64_t Mailbox::dropped_total() const {
  std::lock_guard lock(mutex_);
  return dropped_total_;
}

std::size_t Mailbox::take_dropped() {
  std::lock_guard lock(mutex_);
  return std::exchange(dropped_, 0);
}

std::size_t Mailbox::len() const {
  std::lock_guard lock(mutex_);
  return len_;
}

bool Mailbox::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- forwarder and kill tasks ----

awaitable<void> FairShare::yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

namespace {

// Under a lasting overload the count is reported every so often, not once per message.
constexpr std::chrono::seconds kDropReportEvery{10};

void log_drops(const std::string& id, std::size_t dropped) {
  forwarder_log()->warn(
      "Message bus subscriber: {} fell behind; {} queued event deliveries were dropped.", id,
      dropped);
}

void report_drops(Mailbox& mailbox, const std::string& id) {
  if (auto dropped = mailbox.take_drop_report(kDropReportEvery)) log_drops(id, *dropped);
}

void report_last_drops(Mailbox& mailbox, const std::string& id) {
  if (const std::size_t dropped = mailbox.take_dropped(); dropped > 0) log_drops(id, dropped);
}

void log_ack(const common::log::Logger& log, const std::string& shown, MessageBusAck ack) {
  if (ack == MessageBusAck::Ok) {
    log->debug("Received an ok acknowledgement on message: {}", shown);
  } else {
    log->debug("Received a drop acknowledgement on message: {}", shown);
  }
}

// Hands `first` and what is queued behind it, up to `batch` messages, to the subscriber in one
// call; answers how many it handed.
awaitable<std::size_t> forward_batch(Mailbox& mailbox, MessageBusSubscriber& subscriber,
                                     std::size_t batch, Message first, const std::string& id,
                                     const common::log::Logger& log) {
  // What is queued behind `first` comes out under one lock, into a vector sized once.
  std::vector<Message> messages;
  messages.push_back(std::move(first));
  mailbox.try_pop_into(messages, batch - 1);
  const std::size_t count = messages.size();
  // The debug forms are taken before the handler consumes the messages.
  std::vector<std::string> shown;
  if (log->should_log(spdlog::level::debug)) {
    for (const auto& message : messages) {
      shown.push_back(message.debug_string());
      log->debug("Forwarder task for message bus subscriber: {} is forwarding message: {}", id,
                 shown.back());
    }
  }
  const auto acks = co_await subscriber.handle_messages(std::move(messages));
  for (std::size_t i = 0; i < shown.size() && i < acks.size(); ++i) log_ack(log, shown[i], acks[i]);
  co_return count;
}

awaitable<void> forward_one(MessageBusSubscriber& subscriber, Message message,
                            const std::string& id, const common::log::Logger& log) {
  // The debug form is taken before the handler consumes the message.
  std::string shown;
  if (log->should_log(spdlog::level::debug)) {
    shown = message.debug_string();
    log->debug("Forwarder task for message bus subscriber: {} is forwarding message: {}", id,
               shown);
  }
  const MessageBusAck ack = co_await subscriber.handle_message(std::move(message));
  if (!shown.empty()) log_ack(log, shown, ack);
}

void log_handler_failure(const std::string& id, const std::exception_ptr& failure) {
  forwarder_log()->error(
      "Message bus subscriber: {} failed to handle the messages it was handed; they are dropped. "
      "Received error: {}",
      id, common::log::exception_text(failure, "unknown error"));
}

// Owns the mailbox's consuming end: however the task ends, the mailbox is closed with it, so no
// delivery waits for a consumer that is gone.
struct CloseOnExit {
  std::shared_ptr<Mailbox> mailbox;
  ~CloseOnExit() { mailbox->close(); }
};

// Why the forwarding loop ended.
enum class ForwardEnd { Shutdown, Closed };

// What the forwarding loop and the shutdown watch beside it share, on the forwarder's strand.
struct ForwardState {
  // A handler call is in progress: the shutdown waits for it instead of cancelling it.
  bool handling = false;
  common::sync::Notify idle;
};

// Hands each message to the subscriber until the mailbox is closed, or the shutdown is seen
// between two messages. Its only cancellable wait is for the next message.
awaitable<ForwardEnd> forward_until_closed(const common::sync::TaskHandle& task, Mailbox& mailbox,
                                           MessageBusSubscriber& subscriber, const std::string& id,
                                           ForwardState& state) {
  const auto log = forwarder_log();
  FairShare fair(kSubscriberTurn);
  const std::size_t batch = std::max<std::size_t>(subscriber.batch_size(), 1);
  unsigned handled = 1;
  for (;;) {
    if (fair.due(handled)) co_await FairShare::yield();
    log->debug("Forwarder task acquired rx lock for message bus subscriber: {}", id);
    if (task.is_shutdown()) co_return ForwardEnd::Shutdown;
    // A backlog is handled without a wait per message.
    std::optional<Message> message = mailbox.try_pop();
    if (!message) message = co_await mailbox.pop();
    if (!message) co_return ForwardEnd::Closed;
    report_drops(mailbox, id);
    state.handling = true;
    // However the handler's call ends, what it was handed no longer waits for it.
    struct Idle {
      ForwardState& state;
      Mailbox& mailbox;
      ~Idle() {
        mailbox.handed_done();
        state.handling = false;
        state.idle.notify_one();
      }
    } idle{state, mailbox};
    // A handler that throws loses what it was handed, and nothing more: the forwarder goes on
    // with the next message, as it would after a drop, instead of ending and leaving the mailbox
    // closed to every later delivery. The task's own cancellation passes through.
    std::exception_ptr failure;
    try {
      if (batch > 1) {
        handled = static_cast<unsigned>(
            co_await forward_batch(mailbox, subscriber, batch, std::move(*message), id, log));
        continue;
      }
      handled = 1;
      co_await forward_one(subscriber, std::move(*message), id, log);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none)
      std::rethrow_exception(failure);
    log_handler_failure(id, failure);
  }
}

// Completes once the shutdown was broadcast and no handler call is in progress.
awaitable<void> shutdown_when_idle(const common::sync::TaskHandle& task, ForwardState& state) {
  co_await task.shutdown_requested();
  while (state.handling) co_await state.idle.notified();
}

awaitable<void> mb_subscriber_forwarder(common::sync::TaskHandle task,
                                        std::shared_ptr<Mailbox> mailbox,
                                        std::shared_ptr<MessageBusSubscriber> subscriber,
                                        std::string id) {
  CloseOnExit closer{mailbox};
  const auto log = forwarder_log();
  log->info("Spawned forwarder task for message bus subscriber: {}", id);
  // The shutdown is watched beside the loop by one select for the forwarder's life, so a mailbox
  // that runs empty between two messages costs one park, not a select with its two branches,
  // cancellation and extra wake-ups. A handler in progress is never cancelled by the shutdown:
  // the watch waits for it, and the loop sees the shutdown before it takes another message.
  ForwardState state;
  auto ended =
      co_await common::sync::select(forward_until_closed(task, *mailbox, *subscriber, id, state),
                                    shutdown_when_idle(task, state));
  if (ended.index() == 1 || std::get<0>(ended) == ForwardEnd::Shutdown) {
    log->info("Terminating forwarder task for message bus subscriber: {}", id);
  }
  report_last_drops(*mailbox, id);
}

// Tells the subscriber its share was passed, and frees what that let go: off the caller's thread
// when large, as freeing a queue's messages, many of them trees of many pieces, would hold it.
void share_passed(const boost::asio::any_io_executor& executor, MessageBusSubscriber& subscriber,
                  std::size_t waiting, std::vector<Message> let_go) {
  subscriber.share_passed(waiting, subscriber.byte_share());
  if (waiting >= kLetGoOnRouter) {
    // Waited for by nobody.
    (void)common::sync::OwnThreads(executor).post(
        [gone = std::move(let_go)]() mutable { gone.clear(); });
  }
}

// Looks at a share passed while the subscriber's reader took bytes every `kShareWatch`, until what
// waits is under it again, or the reader has stopped taking bytes (then all of it is let go, as a
// delivery past the share lets it go), or the consumer is gone.
awaitable<void> watch_share_of(common::sync::TaskHandle task, std::weak_ptr<Mailbox> weak_mailbox,
                               std::weak_ptr<MessageBusSubscriber> weak_subscriber) {
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto woke = co_await common::sync::select(common::sync::sleep(SubscriberHandle::kShareWatch),
                                              task.shutdown_requested());
    if (woke.index() == 1) co_return;
    const auto mailbox = weak_mailbox.lock();
    const auto subscriber = weak_subscriber.lock();
    if (!mailbox || !subscriber) co_return;
    std::size_t waiting = 0;
    std::vector<Message> let_go;
    switch (mailbox->check_share(waiting, let_go)) {
      case Mailbox::Share::Reading:
        continue;
      case Mailbox::Share::LetGo:
        share_passed(executor, *subscriber, waiting, std::move(let_go));
        co_return;
      case Mailbox::Share::Under:
      case Mailbox::Share::Closed:
        co_return;
    }
  }
}

}  // namespace

awaitable<void> kill_forwarder(common::sync::TaskHandle task, common::sync::AbortHandle forwarder,
                               std::string id, std::string what, common::log::Logger log,
                               std::chrono::milliseconds period) {
  log->info("Spawned forwarder kill task for message bus {}: {}", what, id);
  for (;;) {
    // Wakes when the forwarder ends, or after `period` to abort it again.
    auto woke = co_await common::sync::select(common::sync::abort_and_wait(forwarder, period),
                                              task.shutdown_requested());
    if (woke.index() == 1) {
      log->info("Terminating kill forwarder task for message bus {}: {}", what, id);
      co_return;
    }
    if (std::get<0>(woke)) {
      log->info("Successfully killed forwarder task for message bus {}: {}", what, id);
      co_return;
    }
    log->info("Forwarder task for message bus {}: {} has not finished. Trying again.", what, id);
  }
}

// ---- SubscriberHandle ----

SubscriberHandle::SubscriberHandle(boost::asio::any_io_executor executor,
                                   common::sync::TaskHandle task,
                                   std::shared_ptr<MessageBusSubscriber> subscriber,
                                   std::size_t urgent_allowance,
                                   std::chrono::milliseconds kill_check_period)
    : id_(subscriber->subscriber_id()),
      kinds_(subscriber->message_kinds()),
      executor_(std::move(executor)),
      task_(std::move(task)),
      subscriber_(std::move(subscriber)),
      // A queue of 0 would drop every event; it holds at least one.
      mailbox_(std::make_shared<Mailbox>(
          std::max<std::size_t>(subscriber_->queue_size(), 1), urgent_allowance,
          subscriber_->byte_share(),
          // Whoever holds the mailbox (the handle, its forwarder, a watch) holds the subscriber.
          [subscriber = subscriber_.get()] { return subscriber->reader_takes_bytes(); })),
      kill_check_period_(kill_check_period) {}

SubscriberHandle::~SubscriberHandle() = default;

void SubscriberHandle::start() {
  subscriber_log()->info("Starting message bus subscriber: {}", id_);
  std::lock_guard lock(mutex_);
  if (started_) {
    subscriber_log()->warn("Message bus subscriber: {} has already been started.", id_);
    return;
  }
  started_ = true;
  if (task_.is_shutdown()) {
    subscriber_log()->warn(
        "Message bus subscriber: {} was started after the shutdown began and will get nothing.",
        id_);
    mailbox_->close();
    return;
  }
  forwarder_ =
      common::sync::spawn(executor_, mb_subscriber_forwarder(task_, mailbox_, subscriber_, id_));
}

void SubscriberHandle::stop() {
  subscriber_log()->info("Stopping message bus subscriber: {}", id_);
  std::lock_guard lock(mutex_);
  // Deliveries from now on fail at once instead of queueing for a forwarder about to go.
  mailbox_->close();
  if (!forwarder_) {
    subscriber_log()->warn("Message bus subscriber: {} has already been stopped.", id_);
    return;
  }
  common::sync::spawn(
      executor_,
      kill_forwarder(task_, forwarder_->abort_handle(), id_, "subscriber",
                     common::log::get("zelkd::core::tasks::kill_mb_subscriber_forwarder"),
                     kill_check_period_));
  forwarder_.reset();
}

Mailbox::Push SubscriberHandle::try_deliver(Message& message) {
  bool first_drop = false;
  std::size_t past_share = 0;
  std::vector<Message> let_go;
  bool watch_share = false;
  const Mailbox::Push outcome =
      mailbox_->try_push(message, &first_drop, &past_share, &let_go, &watch_share);
  if (outcome == Mailbox::Push::PastShare) {
    share_passed(executor_, *subscriber_, past_share, std::move(let_go));
  }
  if (watch_share) {
    // Kept by nothing: it ends with the mailbox's consumer, or once the share is settled.
    (void)common::sync::spawn(executor_, watch_share_of(task_, mailbox_, subscriber_));
  }
  if (outcome == Mailbox::Push::Full) {
    const std::uint64_t missed = missed_.fetch_add(1, std::memory_order_relaxed) + 1;
    common::log::get("zelkd::core::message_bus::router")
        ->warn(
            "Message bus subscriber: {} is over its queue; the router passed it by, and it missed "
            "a {} message ({} missed so far).",
            id_, to_string(message.kind()), missed);
  }
  if (first_drop) {
    common::log::get("zelkd::core::message_bus::router")
        ->warn(
            "Message bus subscriber: {} is falling behind; its oldest queued events are being "
            "dropped.",
            id_);
  }
  return outcome;
}

}  // namespace zelkd::core::message_bus::detail
