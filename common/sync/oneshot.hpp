#pragma once
// One-shot channel: one value from one sender to one receiver. `send` fails if the receiver is
// gone; `receive` fails if the sender was dropped without sending. The value sent before the
// receiver waits is kept for it.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/sync/detail/event.hpp"

namespace common::sync {
struct SyncTestPeer;
}  // namespace common::sync

namespace common::sync::oneshot {

enum class SendError {
  Closed,  // the receiver is gone, or a value was sent already
};

enum class RecvError {
  Closed,  // the sender was dropped without sending, or the value was taken already
};

std::string_view to_string(SendError error);
std::string_view to_string(RecvError error);

namespace detail {

template <typename T>
struct State {
  std::mutex mu;
  std::optional<T> value;
  bool sent = false;
  bool receiver_gone = false;
  common::sync::detail::Event ready;  // set on send or on the sender's drop
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  std::expected<void, SendError> send(T value) {
    if (!state_) return std::unexpected(SendError::Closed);
    {
      std::lock_guard lock(state_->mu);
      if (state_->receiver_gone || state_->sent) return std::unexpected(SendError::Closed);
      state_->value.emplace(std::move(value));
      state_->sent = true;
    }
    state_->ready.set();
    return {};
  }

 private:
  friend struct common::sync::SyncTestPeer;

  void drop() {
    if (state_) std::exchange(state_, nullptr)->ready.set();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  boost::asio::awaitable<std::expected<T, RecvError>> receive() {
    auto state = state_;
    if (!state) co_return std::unexpected(RecvError::Closed);
    co_await state->ready.wait();
    std::lock_guard lock(state->mu);
    if (!state->value) co_return std::unexpected(RecvError::Closed);
    T value = std::move(*state->value);
    state->value.reset();
    co_return value;
  }

 private:
  void drop() {
    if (!state_) return;
    auto state = std::exchange(state_, nullptr);
    std::lock_guard lock(state->mu);
    state->receiver_gone = true;
    state->value.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace common::sync::oneshot
