#pragma once
// A bounded asynchronous channel with four priority levels: any number of senders, one receiver.
// The receiver always takes the oldest message of the lowest-numbered level that holds one. One
// capacity covers all levels together; a sender that finds the channel full waits until the
// receiver takes a message. Every channel of the daemon's message bus is one of these.
//
// A message that stands for several (a batch) takes room for each: `weight(message)`, found by
// argument-dependent lookup, 1 when the type has none. So the bound on what the channel holds is
// counted in the units the batches carry, whatever their grouping; a batch heavier than the whole
// capacity goes alone into an empty channel (a channel of capacity 0 takes nothing).
//
//   auto [tx, rx] = channel<Message>(64);  // level from priority(const Message&), by ADL
//   co_await tx.send(std::move(m));         // std::expected<void, SendError<Message>>
//   while (auto m = co_await rx.recv()) {}  // std::nullopt once closed or every Sender is gone
//
// Dropping the Receiver closes the channel: every send from then on fails with SendError, which
// hands the message back. Once every Sender is dropped (copies count, and so does a send still
// running), the receiver takes what is left and then gets std::nullopt.

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/sync/notify.hpp"
#include "common/traits/error_table.hpp"

namespace common::channel {

inline constexpr std::size_t kLevels = 4;

// The default level of a message: `priority(message)`, found by argument-dependent lookup.
template <typename T>
struct PriorityOf {
  std::size_t operator()(const T& message) const {
    return static_cast<std::size_t>(priority(message));
  }
};

// The room a message takes: `weight(message)` when the type declares one, else 1.
template <typename T>
std::size_t weight_of(const T& message) {
  if constexpr (requires {
                  { weight(message) } -> std::convertible_to<std::size_t>;
                }) {
    return static_cast<std::size_t>(weight(message));
  } else {
    return 1;
  }
}

template <typename T>
concept HasDebugString = requires(const T& t) {
  { t.debug_string() } -> std::convertible_to<std::string>;
};

// Why a send did not happen: one reason, whatever the message type.
enum class SendErrorKind : std::uint8_t { Closed };
std::span<const common::traits::ErrorRow<SendErrorKind>> error_rows(SendErrorKind);

// A send that did not happen: the channel was closed (or the level out of range). Carries the
// message.
template <typename T>
class SendError {
 public:
  explicit SendError(T message) : message_(std::move(message)) {}

  const T& message() const& { return message_; }
  T& message() & { return message_; }
  T into_message() && { return std::move(message_); }

  // "channel closed"
  std::string display() const {
    return std::string(common::traits::error_text(SendErrorKind::Closed));
  }
  std::string debug() const
    requires HasDebugString<T>
  {
    return "SendError(" + message_.debug_string() + ")";
  }

 private:
  T message_;
};

namespace detail {

// Room accounting and wake-ups, the same for every message type. `count` holds the units of every
// message reserved or queued, so memory stays bounded by the capacity over all levels.
class ChannelGate {
 public:
  explicit ChannelGate(std::size_t capacity) : capacity_(capacity) {}
  ChannelGate(const ChannelGate&) = delete;
  ChannelGate& operator=(const ChannelGate&) = delete;

  // Reserves `units` of room (one message of that weight): true once reserved; false when the
  // channel is closed, whether it was closed before the call or while the caller waited for room.
  // Tries, and while the channel is full waits for room and tries again.
  boost::asio::awaitable<bool> reserve(std::size_t units = 1);

  // The steps of reserve(). One attempt, without waiting; `woken` says that the caller has just
  // come back from wait_for_room(), so that it passes on what one wake-up may stand for.
  enum class Room { Reserved, Closed, Full };
  // More units than the capacity are reserved only in an empty channel.
  Room try_reserve(bool woken, std::size_t units = 1);
  // Waits until room may have been given back or the channel was closed. A close or a receive
  // between a Full answer and this wait leaves a permit, so the wait still ends.
  boost::asio::awaitable<void> wait_for_room() { return send_notify_.notified(); }

  // A message was queued: wake the receiver (or leave it a permit).
  void pushed() { recv_notify_.notify_one(); }
  // A message was taken: give its room back and wake one waiting sender (or leave a permit).
  void taken(std::size_t units = 1);
  // Waits until a message may have been queued or the channel was closed; the caller re-checks.
  boost::asio::awaitable<void> wait_for_message() { return recv_notify_.notified(); }
  void close();

  // Counts the live Senders; the last one to go wakes the receiver.
  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }
  void drop_sender() {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) recv_notify_.notify_one();
  }
  // True once every Sender is gone. Every send ended before that, so what they queued is
  // visible to the receiver by then.
  bool senders_gone() const { return senders_.load(std::memory_order_acquire) == 0; }

  bool is_closed() const { return closed_.load(std::memory_order_acquire); }
  std::size_t len() const { return count_.load(std::memory_order_acquire); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::atomic<std::size_t> count_{0};
  const std::size_t capacity_;
  common::sync::Notify recv_notify_;
  common::sync::Notify send_notify_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> senders_{0};
};

// Unbounded first-in-first-out queue for many producers and one consumer, without a lock: producers
// swap themselves in at the head, the consumer walks from the tail.
template <typename T>
class MpscQueue {
 public:
  struct Node {
    explicit Node(std::optional<T> v) : value(std::move(v)) {}
    std::atomic<Node*> next{nullptr};
    std::optional<T> value;
  };

  MpscQueue() {
    auto stub = std::make_unique<Node>(std::nullopt);
    tail_ = stub.get();
    head_.store(stub.release(), std::memory_order_relaxed);
  }
  MpscQueue(const MpscQueue&) = delete;
  MpscQueue& operator=(const MpscQueue&) = delete;
  ~MpscQueue() {
    while (tail_ != nullptr) {
      std::unique_ptr<Node> node(tail_);
      tail_ = node->next.load(std::memory_order_acquire);
    }
  }

  // Any thread. The node is made by the caller, so nothing here can fail.
  void push(std::unique_ptr<Node> node) {
    Node* n = node.release();
    Node* prev = head_.exchange(n, std::memory_order_acq_rel);
    prev->next.store(n, std::memory_order_release);
  }

  // The consumer only. A push still linking itself in is not seen yet; its sender wakes the
  // receiver once it is linked.
  std::optional<T> pop() {
    Node* next = tail_->next.load(std::memory_order_acquire);
    if (next == nullptr) return std::nullopt;
    std::unique_ptr<Node> old(tail_);
    tail_ = next;
    return std::exchange(next->value, std::nullopt);
  }

 private:
  std::atomic<Node*> head_;
  Node* tail_;
};

}  // namespace detail

// The state shared by the Senders and the Receiver of one channel.
template <typename T, typename LevelFn = PriorityOf<T>>
class PriorityChannel {
 public:
  PriorityChannel(std::size_t capacity, LevelFn level)
      : gate(capacity), level_of(std::move(level)) {}

  detail::ChannelGate gate;
  std::array<detail::MpscQueue<T>, kLevels> levels;
  LevelFn level_of;
};

template <typename T, typename LevelFn = PriorityOf<T>>
class Sender {
 public:
  using Channel = PriorityChannel<T, LevelFn>;

  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {
    if (channel_) channel_->gate.add_sender();
  }
  Sender(const Sender& other) : Sender(other.channel_) {}
  Sender(Sender&& other) noexcept : channel_(std::move(other.channel_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Resolves once the message is queued, or to SendError holding it when the channel is closed
  // (before or while this waits for room) or the message's level is 4 or more. The send holds a
  // Sender of its own, so it may outlive this one.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T message) const {
    return send_with(*this, std::move(message));
  }

  // Queues the message if there is room now, without waiting: true. False, with the message left
  // in place, when the channel is full or closed or the level is out of range. Lets a sender wait
  // (and watch something else meanwhile) only when it has to.
  bool try_send(T& message) const {
    using Node = typename detail::MpscQueue<T>::Node;
    const std::size_t level = channel_->level_of(message);
    if (level >= kLevels) return false;
    // Allocate before reserving, so that a reserved unit of room is always filled.
    auto node = std::make_unique<Node>(std::nullopt);
    if (channel_->gate.try_reserve(false, weight_of(message)) !=
        detail::ChannelGate::Room::Reserved)
      return false;
    node->value.emplace(std::move(message));
    channel_->levels[level].push(std::move(node));
    channel_->gate.pushed();
    return true;
  }

  // Completes once room may have been given back (the receiver took a message) or the channel was
  // closed; the caller tries `try_send` again. For a sender that decides what it sends only once
  // there is room. A receive since the last wait leaves a permit, so the wait never misses one.
  boost::asio::awaitable<void> room() const {
    const std::shared_ptr<Channel> channel = channel_;
    co_await channel->gate.wait_for_room();
  }

  bool is_closed() const { return channel_->gate.is_closed(); }
  // Messages reserved or queued, over all levels, not yet taken by the receiver.
  std::size_t len() const { return channel_->gate.len(); }

 private:
  static boost::asio::awaitable<std::expected<void, SendError<T>>> send_with(Sender self,
                                                                             T message) {
    using Node = typename detail::MpscQueue<T>::Node;
    Channel* channel = self.channel_.get();
    const std::size_t level = channel->level_of(message);
    if (level >= kLevels) co_return std::unexpected(SendError<T>(std::move(message)));
    // Allocate before reserving, so that a reserved unit of room is always filled.
    const std::size_t units = weight_of(message);
    auto node = std::make_unique<Node>(std::move(message));
    if (!co_await channel->gate.reserve(units)) {
      co_return std::unexpected(SendError<T>(std::move(*node->value)));
    }
    channel->levels[level].push(std::move(node));
    channel->gate.pushed();
    co_return std::expected<void, SendError<T>>{};
  }

  void drop() {
    if (auto channel = std::exchange(channel_, nullptr)) channel->gate.drop_sender();
  }

  std::shared_ptr<Channel> channel_;
};

template <typename T, typename LevelFn = PriorityOf<T>>
class Receiver {
 public:
  using Channel = PriorityChannel<T, LevelFn>;

  explicit Receiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next message, lowest level first and in arrival order within a level; std::nullopt once the
  // channel is closed, or once every Sender is gone and nothing is left. One task at a time. As a
  // branch of a select that loses, it takes no message.
  boost::asio::awaitable<std::optional<T>> recv() {
    std::shared_ptr<Channel> channel = channel_;
    for (;;) {
      if (auto message = try_take(*channel)) co_return message;
      if (channel->gate.is_closed()) co_return std::nullopt;
      if (channel->gate.senders_gone()) {
        // The last sends may have landed after the take above; they are all visible now.
        co_return try_take(*channel);
      }
      co_await channel->gate.wait_for_message();
    }
  }

  // The next message if one is queued now, without waiting; nullopt otherwise. Lets a busy
  // consumer drain a backlog without a wait per message. One task at a time, like `recv`.
  std::optional<T> try_recv() { return try_take(*channel_); }

  // Units reserved or queued, over all levels (messages, when none weighs more than 1).
  std::size_t len() const { return channel_->gate.len(); }

 private:
  static std::optional<T> try_take(Channel& channel) {
    for (auto& level : channel.levels) {
      if (auto message = level.pop()) {
        channel.gate.taken(weight_of(*message));
        return message;
      }
    }
    return std::nullopt;
  }

  void close() {
    if (channel_) channel_->gate.close();
  }

  std::shared_ptr<Channel> channel_;
};

// A channel of the given capacity (over all four levels) with the level taken from `level`.
template <typename T, typename LevelFn = PriorityOf<T>>
std::pair<Sender<T, LevelFn>, Receiver<T, LevelFn>> channel(std::size_t capacity,
                                                            LevelFn level = {}) {
  auto state = std::make_shared<PriorityChannel<T, LevelFn>>(capacity, std::move(level));
  return {Sender<T, LevelFn>(state), Receiver<T, LevelFn>(state)};
}

}  // namespace common::channel
