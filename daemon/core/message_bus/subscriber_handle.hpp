#pragma once
// Inside the bus: a subscriber's queue (`Mailbox`) and the handle that owns it with its forwarder
// task. Not for components; they see only `MessageBusSubscriber`.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/core/message_bus/publisher.hpp"
#include "daemon/core/message_bus/subscriber.hpp"

namespace zelkd::core::message_bus::detail {

// A subscriber's queue: four levels, lowest first, one consumer. Pushing never waits for a level-3
// event: past `cap` queued messages the oldest queued level-3 event is dropped to make room (or
// the new event itself when none is queued). Queued messages of levels 0-2 are never dropped: they
// may exceed `cap` by `urgent_allowance`; past that a new one is refused (Full) and the router
// passes the subscriber by. With a byte share, the bytes of what is queued and of what was last
// taken (until `handed_done`) stay within it while the reader takes none: a push that would take
// them past it is dropped with every queued message that has bytes (PastShare). While the reader
// takes bytes (`reader_takes_bytes`) that push is queued past the share instead, and the share is
// watched (`check_share`) until what waits is under it again or the reader stops.
class Mailbox {
 public:
  enum class Push {
    Queued,
    QueuedAfterDrop,  // queued; an older level-3 event was dropped for it
    Dropped,          // the new level-3 event itself was dropped
    Full,             // an urgent message found no room; nothing changed
    Closed,           // the consumer is gone; nothing changed
    PastShare,        // dropped, with every queued message that has bytes: the share was passed
  };

  // What the watch over a share passed while the reader took bytes found.
  enum class Share {
    Under,    // what waits is within the share again; the watch ends
    Reading,  // still past it, and the reader takes bytes: look again later
    LetGo,    // past it while the reader took none: what waited was let go; the watch ends
    Closed,   // the consumer is gone; the watch ends
  };

  // `byte_share` 0 bounds no bytes. `reader_takes_bytes`, when given, is asked (under the lock)
  // whenever what waits would pass the share; without it the share is held at once.
  Mailbox(std::size_t cap, std::size_t urgent_allowance, std::size_t byte_share = 0,
          std::function<bool()> reader_takes_bytes = {});
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Never waits. The message is moved from unless the answer is Full or Closed. `first_drop` is set
  // when this push starts a run of drops (none since the last report). A round of events is queued
  // as its single events, each under the rules above; the answer is then the last that was not
  // Queued.
  // `past_share`, when given, is set to the bytes that waited (the push's included) when the share
  // was passed; what that lets go is moved to `let_go` when given (for its caller to free where it
  // chooses), else freed before the push returns.
  // `watch_share`, when given, is set when this push was queued past the share with no watch over
  // it yet: its caller starts one, which calls `check_share` until it answers other than Reading.
  Push try_push(Message& message, bool* first_drop = nullptr, std::size_t* past_share = nullptr,
                std::vector<Message>* let_go = nullptr, bool* watch_share = nullptr);
  // The watch's look at a share passed while the reader took bytes. On LetGo, `past_share` is the
  // bytes that waited and what was let go is moved to `let_go`, as for a push past the share.
  Share check_share(std::size_t& past_share, std::vector<Message>& let_go);
  // The next message, lowest level first; nullopt once closed.
  boost::asio::awaitable<std::optional<Message>> pop();
  // The next message if one is queued now and the mailbox is open.
  std::optional<Message> try_pop();
  // Appends up to `max` queued messages to `out`, in the order try_pop would give them, under one
  // lock; answers how many. None once closed.
  std::size_t try_pop_into(std::vector<Message>& out, std::size_t max);
  // The consumer is done with what it took (written or dropped): its bytes no longer wait.
  void handed_done();
  // The bytes queued and taken but not yet done with.
  std::size_t waiting_bytes() const;
  // No more pushes succeed and waiting ones fail; what is queued is dropped at once.
  void close();

  // Drops not yet reported, when it is time to report them: the queue has caught up (is empty) or
  // `report_every` has passed since the last report. Resets the count.
  std::optional<std::size_t> take_drop_report(std::chrono::steady_clock::duration report_every);
  // Drops not yet reported, reset to 0.
  std::size_t take_dropped();
  // Every drop since the mailbox was made, reported or not.
  std::uint64_t dropped_total() const;
  std::size_t len() const;
  bool is_closed() const;

 private:
  struct Entry {
    Message message;
    std::size_t bytes;
  };
  // A past share moves what it lets go to `let_go`, to be destroyed outside the lock.
  Push push_locked(Message& message, std::size_t bytes, bool* first_drop, std::size_t* past_share,
                   std::vector<Message>& let_go, bool* watch_share);
  // Moves every queued message that has bytes to `let_go`.
  void let_go_locked(std::vector<Message>& let_go);
  Message take_locked(std::deque<Entry>& level);

  const std::size_t cap_;
  const std::size_t urgent_allowance_;
  const std::size_t byte_share_;
  const std::function<bool()> reader_takes_bytes_;
  mutable std::mutex mutex_;
  std::array<std::deque<Entry>, 4> levels_;
  std::size_t len_ = 0;
  std::size_t queued_bytes_ = 0;
  std::size_t handed_bytes_ = 0;
  std::size_t dropped_ = 0;
  std::uint64_t dropped_total_ = 0;
  std::chrono::steady_clock::time_point first_unreported_drop_;
  bool closed_ = false;
  bool share_watched_ = false;  // a watch over a share passed while the reader took bytes runs
  common::sync::Notify ready_;  // the consumer waits here for a message
};

class SubscriberHandle {
 public:
  SubscriberHandle(boost::asio::any_io_executor executor, common::sync::TaskHandle task,
                   std::shared_ptr<MessageBusSubscriber> subscriber, std::size_t urgent_allowance,
                   std::chrono::milliseconds kill_check_period);
  SubscriberHandle(const SubscriberHandle&) = delete;
  SubscriberHandle& operator=(const SubscriberHandle&) = delete;
  ~SubscriberHandle();

  const std::string& id() const { return id_; }
  const std::vector<MessageKind>& kinds() const { return kinds_; }
  const MessageBusSubscriber* subscriber() const { return subscriber_.get(); }

  // Spawns the forwarder unless it runs already or has been stopped.
  void start();
  // Starts the forwarder's kill sequence and returns at once.
  void stop();

  // A delivery that never waits (see Mailbox::try_push); logs the first of a run of drops. A
  // message refused for want of room (Full) is missed: counted and logged with its kind. What a
  // passed byte share lets go is freed on the blocking pool, by a task of its own when large. A
  // share passed while the subscriber's reader takes bytes is watched, every `kShareWatch`, by a
  // task of its own.
  Mailbox::Push try_deliver(Message& message);

  static constexpr std::chrono::milliseconds kShareWatch{250};

  std::size_t queued() const { return mailbox_->len(); }
  // Messages the router passed this subscriber by, since it was attached.
  std::uint64_t missed() const { return missed_.load(std::memory_order_relaxed); }
  // Events dropped from its queue to make room, since it was attached.
  std::uint64_t dropped() const { return mailbox_->dropped_total(); }

 private:
  std::string id_;
  std::vector<MessageKind> kinds_;
  boost::asio::any_io_executor executor_;
  common::sync::TaskHandle task_;
  std::shared_ptr<MessageBusSubscriber> subscriber_;
  std::shared_ptr<Mailbox> mailbox_;
  std::chrono::milliseconds kill_check_period_;

  std::atomic<std::uint64_t> missed_{0};

  std::mutex mutex_;
  std::optional<common::sync::JoinHandle<void>> forwarder_;
  bool started_ = false;
};

// Lets other tasks run every `kBatch` messages, so a loop that drains a long backlog without
// waiting does not keep its thread from tasks that are ready (a clock tick's forwarder, say).
//   if (fair.due()) co_await FairShare::yield();
class FairShare {
 public:
  static constexpr unsigned kBatch = 32;
  explicit FairShare(unsigned batch = kBatch) : batch_(batch) {}
  // Counts `handled` more messages; true once a turn's worth has been handled since the last yield.
  bool due(unsigned handled = 1) {
    handled_ += handled;
    if (handled_ < batch_) return false;
    handled_ = 0;
    return true;
  }
  static boost::asio::awaitable<void> yield();

 private:
  unsigned batch_;
  unsigned handled_ = 0;
};

// A subscriber's turn: long enough to take a whole consume round of a ring buffer (split into its
// events at the subscriber's queue) before others run, so a round costs one switch, not several.
inline constexpr unsigned kSubscriberTurn = 256;

// The kill sequence of a forwarder: asks for its abort every `period` until it has ended, or ends
// on the shutdown signal. `what` is "publisher" or "subscriber".
boost::asio::awaitable<void> kill_forwarder(common::sync::TaskHandle task,
                                            common::sync::AbortHandle forwarder, std::string id,
                                            std::string what, common::log::Logger log,
                                            std::chrono::milliseconds period);

}  // namespace zelkd::core::message_bus::detail
