#include "daemon/core/transponder/web_socket/publisher.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "common/log/logger.hpp"
#include "common/sync/blocking.hpp"
#include "common/sync/select.hpp"
#include "common/sync/timer.hpp"
#include "daemon/core/blobs/manager/manager.hpp"
#include "daemon/core/whoami/manager.hpp"

namespace zelkd::core::transponder::web_socket {
namespace {

namespace v1 = ::messages::v1;
using boost::asio::awaitable;
using message_bus::Message;
using message_bus::MessageBusAck;
using message_bus::MessageKind;
using Clock = std::chrono::steady_clock;

common::log::Logger publisher_logger() { return common::log::get(kPublisherLogTarget); }
common::log::Logger task_logger() {
  return common::log::get("zelkd::core::tasks::web_socket_publisher");
}

// The texts of one event branch.
struct Branch {
  std::string_view missing;
  std::string_view closed;
  std::string_view failed;
};

std::optional<Branch> branch_of(Message::Variant variant) {
  switch (variant) {
    case Message::Variant::WebSocketMessageHandlerResponse:
      return Branch{
          "Failed to publish a handler response to the web socket gateway: The WhoAmI object is "
          "missing.",
          "Failed to publish a handler response to the web socket gateway: The connection is "
          "currently closed.",
          "Failed to publish a handler response to the web socket gateway: Received error: "};
    case Message::Variant::BpfReceiverEndpointEvent:
      return Branch{
          "Failed to publish a BPF receiver endpoint event to the web socket gateway: The WhoAmI "
          "object is missing.",
          "Failed to publish a BPF receiver endpoint event to the web socket gateway: The "
          "connection is currently closed.",
          "Failed to publish a BPF receiver endpoint event to the web socket gateway: Received "
          "error: "};
    case Message::Variant::StatsExporterEvent:
      return Branch{
          "Failed to publish a stats exporter event to the web socket gateway: The WhoAmI object "
          "is missing.",
          "Failed to publish a stats exporter event to the web socket gateway: The connection is "
          "currently closed.",
          "Failed to publish a stats exporter event to the web socket gateway: Received error: "};
    case Message::Variant::InstallZelkStatusEvent:
      return Branch{
          "Failed to publish a install zelk status event to the web socket gateway: The WhoAmI "
          "object is missing.",
          "Failed to publish a install zelk status event to the web socket gateway: The "
          "connection is currently closed.",
          "Failed to publish a install zelk status event to the web socket gateway: Received "
          "error: "};
    case Message::Variant::ZelkIndexUpdated:
      return Branch{
          "Failed to publish a zelk index updated message to the web socket gateway: The WhoAmI "
          "object is missing.",
          "Failed to publish a zelk index updated message to the web socket gateway: The "
          "connection is currently closed.",
          "Failed to publish a zelk index updated message to the web socket gateway: Received "
          "error: "};
    case Message::Variant::SysGraphSubscriptionEvent:
      return Branch{
          "Failed to publish a sys graph subscription event message to the web socket gateway: "
          "The WhoAmI object is missing.",
          "Failed to publish a sys graph subscription event message to the web socket gateway: "
          "The connection is currently closed.",
          "Failed to publish a sys graph subscription message to the web socket gateway: Received "
          "error: "};
    default:
      return std::nullopt;
  }
}

// Messages of a run dropped unwritten (a closed link, a passed share, a failed write) whose
// envelopes hold this many bytes together are let go on the blocking pool: a run of large replies,
// each a tree of many pieces, would hold the runtime's thread for as long as freeing them took.
constexpr std::size_t kUnwrittenOnRuntime = 256 * 1024;

// The bytes the envelopes of `run`'s dropped messages hold.
std::size_t unwritten_bytes(std::span<const Message> run, std::span<const MessageBusAck> acks) {
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < run.size() && i < acks.size(); ++i) {
    if (acks[i] != MessageBusAck::Drop) continue;
    if (const auto* envelope = run[i].envelope()) bytes += envelope->held_size();
  }
  return bytes;
}

// The publish connection is read only to see its close: what else the gateway sends there is
// dropped as it arrives rather than held until the next poll.
ConnectionOptions publish_options(ConnectionOptions options) {
  options.close_frames_only = true;
  return options;
}

}  // namespace

WebSocketPublisher::WebSocketPublisher(boost::asio::any_io_executor executor, boost::urls::url url,
                                       std::shared_ptr<whoami::WhoAmIManager> whoami,
                                       std::shared_ptr<blobs::manager::BlobsManager> blobs,
                                       ConnectionOptions connection_options, LinkTimings timings,
                                       std::size_t queue_size)
    : queue_size_(queue_size),
      share_(connection_options.waiting_share),
      stall_window_(connection_options.stall_window),
      whoami_(std::move(whoami)),
      blobs_(std::move(blobs)),
      timings_(timings),
      connection_(std::move(executor), std::move(url), publish_options(connection_options)) {}

std::vector<MessageKind> WebSocketPublisher::message_kinds() const {
  return {MessageKind::ClockTick,
          MessageKind::StatsExporterEvent,
          MessageKind::BpfReceiverEndpointEvent,
          MessageKind::InstallZelkStatusEvent,
          MessageKind::WebSocketMessageHandlerResponse,
          MessageKind::ZelkIndexUpdated,
          MessageKind::SysGraphSubscriptionEvent};
}

awaitable<MessageBusAck> WebSocketPublisher::handle_message(Message message) {
  if (auto millis = message.clock_tick_millis()) co_return co_await handle_clock_tick(*millis);
  co_return co_await publish_event(std::move(message));
}

awaitable<MessageBusAck> WebSocketPublisher::handle_clock_tick(std::uint64_t millis) {
  auto log = publisher_logger();
  {
    auto clock = co_await clock_mutex_.lock();
    // Saturating: a tick of absurd length never wraps the sum round to a small value.
    elapsed_ms_ = millis > UINT64_MAX - elapsed_ms_ ? UINT64_MAX : elapsed_ms_ + millis;
    if (elapsed_ms_ <= timings_.host_ping_after_ms && !ping_now_) co_return MessageBusAck::Ok;
    elapsed_ms_ = 0;
    ping_now_ = false;
  }
  log->info("Publishing a host ping message to the web socket gateway.");
  auto host_id = co_await whoami_->cloned_host_id();
  if (!host_id) {
    log->error(
        "Failed to publish a host ping message to the web socket gateway: The WhoAmI object is "
        "missing.");
    co_return MessageBusAck::Drop;
  }
  auto guard = co_await connection_mutex_.lock();
  auto bytes = common::protocol::envelope_builder(v1::HostPing{}).origin(*host_id).encode();
  auto wrote = co_await connection_.write_payload(bytes);
  if (wrote) {
    host_pings_.fetch_add(1, std::memory_order_relaxed);
    co_return MessageBusAck::Ok;
  }
  log->error(
      "Failed to publish a host ping message to the web socket gateway. Resetting the ping clock. "
      "Received error: {}",
      to_string(wrote.error()));
  auto clock = co_await clock_mutex_.lock();
  elapsed_ms_ = 0;
  ping_now_ = true;
  co_return MessageBusAck::Drop;
}

awaitable<MessageBusAck> WebSocketPublisher::publish_event(Message message) {
  std::vector<MessageBusAck> acks;
  co_await publish_events(std::span(&message, 1), acks);
  co_return acks.front();
}

awaitable<std::vector<MessageBusAck>> WebSocketPublisher::handle_messages(
    std::vector<Message> messages) {
  std::vector<MessageBusAck> acks;
  acks.reserve(messages.size());
  // Clock ticks keep their place in the order: the events before one leave before its ping. The
  // events between two ticks go out as they lie in `messages`, without being moved elsewhere.
  const std::span<Message> all(messages);
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto millis = all[i].clock_tick_millis();
    if (!millis) continue;
    if (i > run_start) co_await publish_events(all.subspan(run_start, i - run_start), acks);
    acks.push_back(co_await handle_clock_tick(*millis));
    run_start = i + 1;
  }
  if (all.size() > run_start) co_await publish_events(all.subspan(run_start), acks);
  if (unwritten_bytes(messages, acks) >= kUnwrittenOnRuntime) {
    co_await common::sync::blocking([gone = std::move(messages)]() mutable { gone.clear(); });
  }
  co_return acks;
}

awaitable<void> WebSocketPublisher::publish_events(std::span<Message> events,
                                                   std::vector<MessageBusAck>& acks) {
  auto log = publisher_logger();
  // An event with no texts or no envelope is dropped here; the others are Ok unless an outcome
  // below drops them, each logged with its own texts. Nothing is copied aside: the texts are
  // found again from each message's variant, and the envelopes are taken out only to be encoded.
  // An event of a subscription that has ended is dropped too, here and again as the run is
  // encoded, under the connection's lock: its end is answered through this connection once it has
  // been withdrawn, so whatever of its events was encoded before is on the wire before the answer,
  // and nothing of it after.
  const std::size_t first = acks.size();
  bool any = false;
  std::size_t withdrawn = 0;
  const auto log_withdrawn = [&] {
    if (withdrawn > 0) {
      log->debug("Dropped {} sys graph subscription event(s) of ended subscriptions.", withdrawn);
    }
  };
  for (const auto& message : events) {
    const bool publishable = branch_of(message.variant()) && message.envelope() != nullptr;
    if (!publishable) {
      log->warn("The web socket publisher received a message with no associated handler: {}",
                message.debug_string());
    }
    const bool ended = publishable && message.withdrawn();
    withdrawn += ended ? 1 : 0;
    acks.push_back(publishable && !ended ? MessageBusAck::Ok : MessageBusAck::Drop);
    any = any || (publishable && !ended);
  }
  // Drops every event from `from` on that was still to be written.
  auto drop_from = [&](std::size_t from, auto&& text_of) {
    for (std::size_t i = from; i < events.size(); ++i) {
      if (acks[first + i] != MessageBusAck::Ok) continue;
      text_of(*branch_of(events[i].variant()));
      acks[first + i] = MessageBusAck::Drop;
    }
  };
  auto drop_all = [&](auto&& text_of) { drop_from(0, text_of); };
  if (!any) {
    log_withdrawn();
    co_return;
  }
  // One read of the identity for the round: its lock is not taken per event.
  auto host_id = co_await whoami_->cloned_host_id();
  if (!host_id) {
    log_withdrawn();
    drop_all([&](const Branch& b) { log->error("{}", b.missing); });
    co_return;
  }
  // One line for what waited for a connection closed past its share: the close's own line has said
  // why.
  const auto drop_past_share = [&](std::size_t from) {
    std::size_t dropped = 0;
    drop_from(from, [&](const Branch&) { ++dropped; });
    if (dropped > 0) {
      log->warn("Dropped {} message(s) that waited for the connection closed past its share.",
                dropped);
    }
  };
  auto guard = co_await connection_mutex_.lock();
  if (co_await close_past_share_locked()) {
    guard.unlock();
    log_withdrawn();
    drop_past_share(0);
    co_return;
  }
  if (connection_.is_closed()) {
    guard.unlock();
    log_withdrawn();
    drop_all([&](const Branch& b) { log->warn("{}", b.closed); });
    co_return;
  }
  // Each envelope is encoded straight into its frame in the write buffer, which is written out
  // whenever it holds `kWriteBytes`: the events' bytes are in memory once (their envelope or their
  // frame) and counted until their write is done, when what each holds (its answer's share of the
  // budget) is let go.
  batch_.clear();
  std::size_t written_to = 0;  // the events before it have been written or dropped
  std::optional<WebSocketConnectionError> failure;
  // The share was passed: the run stops after the write that was running, and the connection
  // closes behind it.
  bool past_share = false;
  for (std::size_t i = 0; i <= events.size() && !failure && !past_share; ++i) {
    const bool last = i == events.size();
    if (!last) {
      if (acks[first + i] != MessageBusAck::Ok) continue;
      if (events[i].withdrawn()) {
        acks[first + i] = MessageBusAck::Drop;
        ++withdrawn;
        continue;
      }
      auto& envelope = *events[i].mutable_envelope();
      if (envelope.encoded_size() < kFrameOnRuntime) {
        std::move(envelope).encode_into(batch_.begin_frame(), *host_id);
        batch_.end_frame();
      } else {
        // Copying and masking a large event's bytes would hold the runtime's thread for as long
        // as its answer's writing did. The job owns the batch and the envelope while it runs, and
        // hands both back: past the runtime's end, which waits for no job, the publisher may be
        // gone before the job has ended.
        struct Framed {
          FrameBatch batch;
          message_bus::EnvelopeBuilder envelope;
        };
        auto framed = co_await common::sync::blocking_to_its_end(
            [framed = Framed{std::move(batch_), std::move(envelope)}, host = *host_id]() mutable {
              std::move(framed.envelope).encode_into(framed.batch.begin_frame(), host);
              framed.batch.end_frame();
              return std::move(framed);
            });
        batch_ = std::move(framed.batch);
        envelope = std::move(framed.envelope);
      }
      if (batch_.bytes() < kWriteBytes) continue;
    }
    past_share = share_close_wanted_.load();
    if (batch_.frames() > 0 && !past_share) {
      auto wrote = co_await connection_.write_batch(batch_);
      if (!wrote) failure = wrote.error();
    }
    batch_.clear_and_trim(kWriteBytes);
    if (failure || past_share) break;
    const std::size_t to = last ? events.size() : i + 1;
    for (; written_to < to; ++written_to) {
      if (auto* envelope = events[written_to].mutable_envelope()) envelope->release_held();
    }
    past_share = share_close_wanted_.load();
  }
  if (past_share) co_await close_past_share_locked();
  guard.unlock();
  log_withdrawn();
  if (failure) {
    drop_from(written_to,
              [&](const Branch& b) { log->error("{}{}", b.failed, to_string(*failure)); });
  } else if (past_share) {
    drop_past_share(written_to);
  }
}

void WebSocketPublisher::share_passed(std::size_t waiting, std::size_t share) {
  if (share_close_wanted_.exchange(true)) return;
  publisher_logger()->error(
      "The web socket publisher is closing its connection to {}: {} bytes wait for it, past its "
      "share of {} bytes; the gateway does not read what it is sent.",
      connection_.url().buffer(), waiting, share);
  share_close_due_.notify_one();
}

awaitable<void> WebSocketPublisher::share_close_due() { co_await share_close_due_.notified(); }

awaitable<void> WebSocketPublisher::close_past_share() {
  auto guard = co_await connection_mutex_.lock();
  co_await close_past_share_locked();
}

awaitable<bool> WebSocketPublisher::close_past_share_locked() {
  if (!share_close_wanted_.load()) co_return false;
  co_await connection_.close(kShareCloseCode, kShareCloseReason);
  share_close_wanted_.store(false);
  co_return true;
}

awaitable<LinkConnectResult> WebSocketPublisher::connect() {
  auto log = publisher_logger();
  auto token = co_await whoami_->cloned_access_token();
  if (!token) {
    log->error(
        "Failed to connect to the web socket publisher endpoint: The WhoAmI object is missing.");
    co_return LinkConnect::NoIdentity;
  }
  {
    auto guard = co_await connection_mutex_.lock();
    auto connected = co_await connection_.connect(std::move(*token));
    if (!connected) co_return std::unexpected(connected.error());
    // A share passed before was the old connection's, which is gone.
    share_close_wanted_.store(false);
  }
  if (blobs_) {
    if (auto synced = co_await blobs_->trigger_index_sync(); !synced) {
      log->error(
          "The web socket publisher failed to trigger an BLOBs index sync message after "
          "connecting. Received error: {}",
          synced.error().display());
    }
  }
  co_return LinkConnect::Connected;
}

awaitable<bool> WebSocketPublisher::is_closed() {
  auto guard = co_await connection_mutex_.lock();
  co_return connection_.is_closed();
}

awaitable<void> WebSocketPublisher::poll_close_frames() {
  auto failed = [](WebSocketConnectionError error) {
    publisher_logger()->error(
        "The web socket publisher failed to poll for close frames. Received error: {}",
        to_string(error));
  };
  std::optional<IncomingFrames> incoming;
  {
    auto guard = co_await connection_mutex_.lock();
    incoming = connection_.incoming();
    if (!incoming) {
      // Fails at once, with the connection's own line for a closed slot.
      if (auto read = co_await connection_.read_payload(); !read) failed(read.error());
    }
  }
  if (incoming) {
    // The wait for a frame holds no lock: events keep going out meanwhile.
    auto read = co_await common::sync::timeout(timings_.poll_read, incoming->read());
    if (read && !*read) {
      failed(read->error());
      auto guard = co_await connection_mutex_.lock();
      connection_.drop_if_current(*incoming);
    }
  }
  co_await common::sync::sleep(timings_.poll_pause);
}

awaitable<void> WebSocketPublisher::drop_connection() {
  auto guard = co_await connection_mutex_.lock();
  connection_.drop();
}

namespace {

// One pass of the publisher task's loop; false when the task ends.
awaitable<bool> publisher_pass(const common::sync::TaskHandle& task, WebSocketPublisher& publisher,
                               LinkReconnect& reconnect, const common::log::Logger& log) {
  const bool closed = co_await publisher.is_closed();
  auto next = co_await common::sync::select(reconnect.due(closed),
                                            when(!closed, publisher.poll_close_frames()),
                                            task.shutdown_requested(), publisher.share_close_due());
  if (next.index() == 0) co_return co_await reconnect.reconnect(publisher);
  if (next.index() == 1 || next.index() == 3) {
    if (next.index() == 3) co_await publisher.close_past_share();
    co_await reconnect.after_read(publisher);
    co_return true;
  }
  log->info("Terminating the web socket publisher task.");
  co_return false;
}

}  // namespace

awaitable<void> web_socket_publisher(common::sync::TaskHandle task,
                                     std::shared_ptr<message_bus::MessageBus> bus,
                                     std::shared_ptr<WebSocketPublisher> publisher) {
  auto log = task_logger();
  log->info("Spawned the web socket publisher task.");
  co_await bus->attach_subscriber(publisher);
  log->info("Attached the web socket publisher to the message bus.");
  LinkReconnect reconnect(log, "publisher", publisher->timings().reconnect);
  if (co_await reconnect.guard(*publisher, reconnect.first(*publisher))) {
    while (co_await reconnect.guard(*publisher, publisher_pass(task, *publisher, reconnect, log))) {
    }
  }
  log->info("Detaching the web socket publisher from the message bus.");
  co_await bus->detach_subscriber_instance(*publisher);
}

awaitable<void> kill_web_socket_publisher(common::sync::TaskHandle task,
                                          std::shared_ptr<message_bus::MessageBus> bus,
                                          std::shared_ptr<WebSocketPublisher> publisher,
                                          common::sync::AbortHandle running) {
  auto log = common::log::get("zelkd::core::tasks::kill_web_socket_publisher");
  log->info("Spawned web socket publisher kill task.");
  // The task is taken down before its publisher leaves the bus: a task that ran on after the
  // detach (or first ran then) would attach it again, with nothing left to drive or detach it.
  co_await kill_link_task(task, running, publisher->timings().kill_check,
                          KillTexts{"Terminating the web socket publisher kill task.",
                                    "Successfully killed the web socket publisher task.",
                                    "The web socket publisher task has not yet finished. Trying "
                                    "again."},
                          log);
  co_await bus->detach_subscriber_instance(*publisher);
  log->info("Detached the web socket publisher from the message bus.");
}

}  // namespace zelkd::core::transponder::web_socket
