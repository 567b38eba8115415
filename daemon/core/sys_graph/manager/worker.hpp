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
#include <string>
#include <variant>

#include "common/protocol/type_conversion_error.hpp"
#include "common/sync/notify.hpp"
#include "common/sync/oneshot.hpp"
#include "common/traits/error.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "daemon/core/sys_graph/sys_graph.hpp"

namespace zelkd::core::sys_graph {

class SysGraphSubscriptionWorkerError : public common::traits::Error {
 public:
  enum class Kind { InvalidType, SysGraph, AckFinishedTimeout };

  static SysGraphSubscriptionWorkerError invalid_type(common::protocol::TypeConversionError e);
  static SysGraphSubscriptionWorkerError sys_graph(SysGraphError e);
  static SysGraphSubscriptionWorkerError ack_finished_timeout();

  Kind kind() const { return kind_; }
  std::string display() const override;
  std::string debug() const override;
  const common::traits::Error* source() const override;

 private:
  explicit SysGraphSubscriptionWorkerError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::shared_ptr<const common::protocol::TypeConversionError> conversion_;
  std::shared_ptr<const SysGraphError> sys_graph_;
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
  boost::asio::awaitable<std::expected<void, Error>> publish_result(SysGraphResult item) const;

  std::unique_ptr<State> state_;
};

}  // namespace zelkd::core::sys_graph
