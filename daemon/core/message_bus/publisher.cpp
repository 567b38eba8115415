#include "daemon/core/message_bus/publisher.hpp"

#include <utility>
#include <variant>

#include "common/log/logger.hpp"
#include "common/sync/select.hpp"
#include "daemon/core/message_bus/subscriber_handle.hpp"

namespace zelkd::core::message_bus {

namespace {

using boost::asio::awaitable;

common::log::Logger publisher_log() {
  return common::log::get("zelkd::core::message_bus::publisher");
}

awaitable<void> mb_publisher_forwarder(common::sync::TaskHandle task, MessageReceiver rx,
                                       MessageSender bus, std::string id,
                                       std::shared_ptr<std::atomic<std::size_t>> unforwarded) {
  const auto log = common::log::get("zelkd::core::tasks::mb_publisher_forwarder");
  log->info("Spawned forwarder task for message bus publisher: {}", id);
  detail::FairShare fair;
  for (;;) {
    if (fair.due()) co_await detail::FairShare::yield();
    log->debug("Forwarder task acquired rx lock for message bus publisher: {}", id);
    if (task.is_shutdown()) break;
    // A backlog is drained without a select per message; only an empty channel waits on both.
    std::optional<Message> message = rx.try_recv();
    if (!message) {
      auto next = co_await common::sync::select(rx.recv(), task.shutdown_requested());
      if (next.index() == 1) break;
      message = std::move(std::get<0>(next));
      if (!message) break;
    }
    if (log->should_log(spdlog::level::debug)) {
      log->debug("Forwarder task for message bus publisher: {} is forwarding message: {}", id,
                 message->debug_string());
    }
    if (bus.try_send(*message)) {
      unforwarded->fetch_sub(1, std::memory_order_acq_rel);
      continue;
    }
    // The bus channel is full (or closed): wait for room, but never past the shutdown, or a
    // publisher waiting on this one could hold up the drain.
    auto sent =
        co_await common::sync::select(bus.send(std::move(*message)), task.shutdown_requested());
    if (sent.index() == 1) break;
    if (auto& result = std::get<0>(sent); !result) {
      log->warn("Forwarder task for message bus publisher: {} could not forward a message: {}", id,
                result.error().display());
      break;
    }
    unforwarded->fetch_sub(1, std::memory_order_acq_rel);
  }
  log->info("Terminating forwarder task for message bus publisher: {}", id);
  // `rx` goes with this frame: the channel closes, and publishes from now on fail.
}

}  // namespace

MessageBusPublisher::MessageBusPublisher(std::string id, boost::asio::any_io_executor executor,
                                         common::sync::TaskHandle task, std::size_t capacity,
                                         MessageSender bus,
                                         std::chrono::milliseconds kill_check_period)
    : MessageBusPublisher(std::move(id), std::move(executor), std::move(task),
                          common::channel::channel<Message>(capacity), std::move(bus),
                          kill_check_period) {}

MessageBusPublisher::MessageBusPublisher(std::string id, boost::asio::any_io_executor executor,
                                         common::sync::TaskHandle task,
                                         std::pair<MessageSender, MessageReceiver> channel,
                                         MessageSender bus,
                                         std::chrono::milliseconds kill_check_period)
    : id_(std::move(id)),
      executor_(std::move(executor)),
      task_(std::move(task)),
      tx_(std::move(channel.first)),
      bus_(std::move(bus)),
      kill_check_period_(kill_check_period),
      rx_(std::move(channel.second)) {}

MessageBusPublisher::~MessageBusPublisher() = default;

bool MessageBusPublisher::try_send_direct(Message& message) {
  // Nothing of this publisher's is queued or on its way: the message cannot pass one of them.
  return unforwarded_->load(std::memory_order_acquire) == 0 && bus_.try_send(message);
}

boost::asio::awaitable<PublishResult> MessageBusPublisher::publish(Message message) {
  if (is_stopped()) co_return std::unexpected(SendError(std::move(message)));
  if (try_send_direct(message)) co_return PublishResult{};
  // Counted from before it is queued until the forwarder has handed it on; a send that fails or
  // is cancelled while it waits for room takes its count back.
  struct Counted {
    std::atomic<std::size_t>& count;
    bool queued = false;
    ~Counted() {
      if (!queued) count.fetch_sub(1, std::memory_order_acq_rel);
    }
  } counted{*unforwarded_};
  unforwarded_->fetch_add(1, std::memory_order_acq_rel);
  auto sent = co_await tx_.send(std::move(message));
  counted.queued = sent.has_value();
  co_return sent;
}

bool MessageBusPublisher::try_publish(Message& message) {
  if (is_stopped()) return false;
  if (try_send_direct(message)) return true;
  unforwarded_->fetch_add(1, std::memory_order_acq_rel);
  if (tx_.try_send(message)) return true;
  unforwarded_->fetch_sub(1, std::memory_order_acq_rel);
  return false;
}

boost::asio::awaitable<void> MessageBusPublisher::room() {
  // A stopped publisher's channel is closed once its forwarder has gone, which ends the wait too.
  if (is_stopped()) co_return;
  co_await tx_.room();
}

void MessageBusPublisher::start() {
  publisher_log()->info("Starting message bus publisher: {}", id_);
  std::lock_guard lock(mutex_);
  if (!rx_) {
    publisher_log()->warn("Message bus publisher: {} has already been started.", id_);
    return;
  }
  if (task_.is_shutdown()) {
    // Nothing forwards after the shutdown: publishes fail at once rather than fill a channel.
    publisher_log()->warn(
        "Message bus publisher: {} was started after the shutdown began and will not forward.",
        id_);
    stopped_.store(true, std::memory_order_release);
    rx_.reset();
    return;
  }
  forwarder_ = common::sync::spawn(
      executor_, mb_publisher_forwarder(task_, std::move(*rx_), bus_, id_, unforwarded_));
  rx_.reset();
}

void MessageBusPublisher::stop() {
  publisher_log()->info("Stopping message bus publisher: {}", id_);
  std::lock_guard lock(mutex_);
  stopped_.store(true, std::memory_order_release);
  // A publisher stopped before it started closes its channel here; it never forwards.
  rx_.reset();
  if (!forwarder_) {
    publisher_log()->warn("Message bus publisher: {} has already been stopped.", id_);
    return;
  }
  common::sync::spawn(
      executor_,
      detail::kill_forwarder(task_, forwarder_->abort_handle(), id_, "publisher",
                             common::log::get("zelkd::core::tasks::kill_mb_publisher_forwarder"),
                             kill_check_period_));
  forwarder_.reset();
}

bool MessageBusPublisher::is_stopped() const {
  return stopped_.load(std::memory_order_acquire) || tx_.is_closed();
}

}  // namespace zelkd::core::message_bus
