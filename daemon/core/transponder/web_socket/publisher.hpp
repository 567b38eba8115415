#pragma once
// The outgoing half of the gateway link. `WebSocketPublisher` is the bus subscriber
// "web_socket_publisher": each event envelope and handler reply that reaches it is stamped with the
// host id and written as one binary frame on the publish connection, and every 60 s of clock ticks
// it sends a HostPing. Nothing is queued or retried: what cannot go now is dropped with a line. An
// event of a subscription withdrawn since it was sent (its end is being answered) is dropped
// without one. The bytes waiting for the connection, in the bus's queue for it and in the run being
// written, have a share (`ConnectionOptions::waiting_share`): a gateway that has stopped reading
// (a write it has taken nothing of for `ConnectionOptions::stall_window`) while they are past it
// has its connection closed with a close frame of code 1008 (policy violation) once the write
// running then has ended, everything waiting for it is let go, and the link reconnects as after
// any close. A gateway that reads keeps its connection and everything that waits for it, however
// much of it came at once: answers it asked for that finished together are bounded by the budget
// they were built in, not by the share.
//
// `web_socket_publisher` is its task: it attaches the publisher to the bus, keeps the connection
// open (reconnecting 2 s after a failure or a close) and polls it for close frames and pings,
// waiting for them outside the connection's lock so that the poll never holds up an event;
// `kill_web_socket_publisher` takes it down.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "common/sync/mutex.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "daemon/core/transponder/web_socket/connection.hpp"
#include "daemon/core/transponder/web_socket/link_task.hpp"

namespace zelkd::core::blobs::manager {
class BlobsManager;
}
namespace zelkd::core::whoami {
class WhoAmIManager;
}

namespace zelkd::core::transponder::web_socket {

inline constexpr std::string_view kPublisherLogTarget =
    "zelkd::core::transponder::web_socket::publisher";

// The link's periods; tests shorten them.
struct LinkTimings {
  std::chrono::milliseconds reconnect{2000};
  std::chrono::milliseconds poll_read{100};
  std::chrono::milliseconds poll_pause{300};
  std::chrono::milliseconds subscriber_yield{250};
  std::chrono::milliseconds ping{5000};
  std::chrono::milliseconds kill_check{200};
  // A ping goes out once the ticks add up past this.
  std::uint64_t host_ping_after_ms = 59'999;
};

class WebSocketPublisher final : public message_bus::MessageBusSubscriber {
 public:
  WebSocketPublisher(boost::asio::any_io_executor executor, boost::urls::url url,
                     std::shared_ptr<whoami::WhoAmIManager> whoami,
                     std::shared_ptr<blobs::manager::BlobsManager> blobs,
                     ConnectionOptions connection_options = {}, LinkTimings timings = {},
                     std::size_t queue_size = kQueueSize);

  // Events the bus holds for the link before it drops the oldest.
  static constexpr std::size_t kQueueSize = 4096;
  // The most bytes of frames one socket write takes: the frames of a batch past it go in writes of
  // about this size, each event's hold (the budget share of its bytes) let go once its write is
  // done, and the write buffer keeps no more room than this between batches.
  static constexpr std::size_t kWriteBytes = std::size_t{1} << 20;
  // An event whose envelope takes this many bytes or more is copied into its frame and masked on
  // the blocking pool: a smaller one takes well under a millisecond on the runtime's thread.
  static constexpr std::size_t kFrameOnRuntime = 256 * 1024;
  std::size_t queue_size() const override { return queue_size_; }
  std::size_t byte_share() const override { return share_; }
  // False once a write has waited `ConnectionOptions::stall_window` with none of its bytes taken.
  bool reader_takes_bytes() const override { return !progress_->stalled(stall_window_); }
  // Logs the close once, drops nothing itself (the bus has let go of what was queued), and has the
  // connection closed after its running write: by the run being written, which stops there, or by
  // the publisher task.
  void share_passed(std::size_t waiting, std::size_t share) override;
  // The close code and reason sent when the share is passed.
  static constexpr std::uint16_t kShareCloseCode = 1008;
  static constexpr std::string_view kShareCloseReason =
      "the bytes waiting for this connection passed its share: the gateway does not read them";
  std::string subscriber_id() const override { return "web_socket_publisher"; }
  std::vector<message_bus::MessageKind> message_kinds() const override;
  boost::asio::awaitable<message_bus::MessageBusAck> handle_message(
      message_bus::Message message) override;
  // Events queued together leave in one socket write, still one frame per event.
  std::size_t batch_size() const override { return kBatch; }
  boost::asio::awaitable<std::vector<message_bus::MessageBusAck>> handle_messages(
      std::vector<message_bus::Message> messages) override;

  boost::asio::awaitable<LinkConnectResult> connect();
  boost::asio::awaitable<bool> is_closed();
  // One short wait for a close frame, then a pause; the connection's lock is taken only to look at
  // the slot, never for the wait.
  boost::asio::awaitable<void> poll_close_frames();
  // Empties the connection's slot, as a failed read does.
  boost::asio::awaitable<void> drop_connection();
  // Completes once the share has been passed (at once if it was since the last close).
  boost::asio::awaitable<void> share_close_due();
  // Closes the connection for a passed share, unless that was done already.
  boost::asio::awaitable<void> close_past_share();

  const LinkTimings& timings() const { return timings_; }
  // HostPings written so far.
  std::uint64_t host_pings() const { return host_pings_.load(std::memory_order_relaxed); }

 private:
  // Two subscriber turns (kSubscriberTurn). A write's hand-offs let the ring task run a few of its
  // 64-record rounds meanwhile; at one turn per write those refilled the queue as fast as the write
  // emptied it, and a ring drained at full speed overran the daemon's queue. At two the link
  // catches up, and each write's fixed cost is spread over twice the events.
  static constexpr std::size_t kBatch = 512;

  boost::asio::awaitable<message_bus::MessageBusAck> handle_clock_tick(std::uint64_t millis);
  boost::asio::awaitable<message_bus::MessageBusAck> publish_event(message_bus::Message message);
  // Publishes events in order, all in one write; one acknowledgement each.
  boost::asio::awaitable<void> publish_events(std::span<message_bus::Message> events,
                                              std::vector<message_bus::MessageBusAck>& acks);
  // Under connection_mutex_: closes the connection if the share was passed; true if it did.
  boost::asio::awaitable<bool> close_past_share_locked();

  std::size_t queue_size_;
  std::size_t share_;
  std::chrono::milliseconds stall_window_;
  std::shared_ptr<whoami::WhoAmIManager> whoami_;
  std::shared_ptr<blobs::manager::BlobsManager> blobs_;
  LinkTimings timings_;
  common::sync::Mutex connection_mutex_;
  WebSocketConnection connection_;  // guarded by connection_mutex_
  // The connection's, read without its lock.
  std::shared_ptr<const WriteProgress> progress_ = connection_.write_progress();
  FrameBatch batch_;  // guarded by connection_mutex_
  common::sync::Mutex clock_mutex_;
  std::uint64_t elapsed_ms_ = 0;  // guarded by clock_mutex_
  bool ping_now_ = true;          // guarded by clock_mutex_
  std::atomic<std::uint64_t> host_pings_{0};
  // Set by the first share_passed since the last close, cleared by the close.
  std::atomic<bool> share_close_wanted_{false};
  common::sync::Notify share_close_due_;
};

boost::asio::awaitable<void> web_socket_publisher(common::sync::TaskHandle task,
                                                  std::shared_ptr<message_bus::MessageBus> bus,
                                                  std::shared_ptr<WebSocketPublisher> publisher);

boost::asio::awaitable<void> kill_web_socket_publisher(
    common::sync::TaskHandle task, std::shared_ptr<message_bus::MessageBus> bus,
    std::shared_ptr<WebSocketPublisher> publisher, common::sync::AbortHandle running);

}  // namespace zelkd::core::transponder::web_socket
