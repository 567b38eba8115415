#pragma once
// One system-graph subscription as a worker of the workers manager: it pulls its converted stream
// and publishes each item as a SysGraphSubscriptionEvent through a bus publisher of its own, until
// its lifetime runs out (a refresh restarts it), its stream ends, an item cannot be converted, or
// it is killed. Ending by itself, it publishes SysGraphSubscriptionWorkerFinished and waits, in
// `destroy`, for the manager's acknowledgement.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "common/protocol/type_conversion_error.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/oneshot.hpp"
#include "common/traits/error.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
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

class SysGraphSubscriptionWorker {
 public:
  using Error = SysGraphSubscriptionWorkerError;
  using Lifetime = std::optional<std::chrono::milliseconds>;

  // Draws the ticket and attaches the worker's publisher.
  SysGraphSubscriptionWorker(Lifetime lifetime, std::shared_ptr<message_bus::MessageBus> bus,
                             std::shared_ptr<common::sync::Notify> refresh_notify,
                             common::sync::oneshot::Receiver<std::monostate> ack_finished_rx,
                             std::unique_ptr<SysGraphStream> stream,
                             std::chrono::milliseconds ack_timeout = std::chrono::seconds(5));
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
  boost::asio::awaitable<std::expected<void, Error>> publish_result(SysGraphResult item) const;

  std::unique_ptr<State> state_;
};

}  // namespace zelkd::core::sys_graph
