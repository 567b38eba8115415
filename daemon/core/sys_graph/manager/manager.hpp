#pragma once
// The daemon's one owner of the system graph: answers one-shot queries and runs each subscription
// as a worker of the workers manager that publishes one SysGraphSubscriptionEvent per item on the
// bus, indexed by ticket for refresh and unsubscribe.
//   auto manager = std::make_shared<SysGraphManager>(bus, workers);
//   co_await bus->attach_subscriber(manager);
//   auto ticket = co_await manager->spawn_subscription_worker(query, std::chrono::seconds(60));
//   co_await manager->refresh_subscription_worker(*ticket);
//   co_await manager->kill_subscription_worker(*ticket);
// Workers also end when the identity is set anew or deleted (the link they feed is gone). Every
// end, whatever its cause, goes through `end_subscription`, and every slot leaves the index through
// `remove_slot_locked`; `counters()` tells what became of the subscriptions.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "common/sync/notify.hpp"
#include "common/sync/oneshot.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/traits/error.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "daemon/core/message_bus/subscriber.hpp"
#include "daemon/core/sys_graph/manager/worker.hpp"
#include "daemon/core/sys_graph/sys_graph.hpp"
#include "daemon/core/workers/workers_manager.hpp"

namespace zelkd::core::sys_graph {

enum class SysGraphManagerErrorKind : std::uint8_t { SpawnWorker, KillWorker, SysGraph };
std::span<const common::traits::ErrorRow<SysGraphManagerErrorKind>> error_rows(
    SysGraphManagerErrorKind);

class SysGraphManagerError final
    : public common::traits::TableError<SysGraphManagerErrorKind,
                                        common::traits::ZelkProtocolError> {
 public:
  using TableError::TableError;

  static SysGraphManagerError spawn_worker(std::string ticket) {
    return SysGraphManagerError(Kind::SpawnWorker, {std::move(ticket)});
  }
  static SysGraphManagerError kill_worker(std::string ticket) {
    return SysGraphManagerError(Kind::KillWorker, {std::move(ticket)});
  }
  static SysGraphManagerError sys_graph(SysGraphError error) {
    return SysGraphManagerError(Kind::SysGraph, {}, common::traits::share_error(std::move(error)));
  }

  // The ticket of SpawnWorker and KillWorker.
  std::string ticket() const { return args().empty() ? std::string() : args()[0].display(); }
  // The system-graph error's text alone for SysGraph, the display text otherwise.
  std::string message() const override;
};

struct SysGraphManagerOptions {
  // Subscriptions running at once; the next spawn fails with SpawnWorker.
  std::size_t max_workers = 256;
  // How long a worker that ended by itself waits for its finished message to be acknowledged.
  std::chrono::milliseconds ack_timeout{5000};
  SysGraphPaths paths;
};

class SysGraphManager : public message_bus::MessageBusSubscriber,
                        public std::enable_shared_from_this<SysGraphManager> {
 public:
  using Lifetime = std::optional<std::chrono::milliseconds>;

  SysGraphManager(std::shared_ptr<message_bus::MessageBus> bus,
                  std::shared_ptr<workers::WorkersManager> workers,
                  SysGraphManagerOptions options = {});

  // Starts a worker for the query; absent lifetime: until killed. Answers the worker's ticket.
  boost::asio::awaitable<std::expected<std::string, SysGraphManagerError>>
  spawn_subscription_worker(std::string query, Lifetime lifetime);
  // The slot's lifetime when the worker is alive (itself absent for an until-killed worker), or
  // nothing when the ticket is unknown or its worker is gone.
  boost::asio::awaitable<std::optional<Lifetime>> refresh_subscription_worker(std::string ticket);
  boost::asio::awaitable<std::expected<void, SysGraphManagerError>> kill_subscription_worker(
      std::string ticket);
  // Ends every indexed worker: the link they feed has gone.
  boost::asio::awaitable<void> kill_all_subscription_workers();
  // What became of the subscriptions so far.
  SysGraphSubscriptionCounters::Snapshot counters() const { return counters_->snapshot(); }
  // A one-shot query, as a map.
  boost::asio::awaitable<SysGraphResult> execute(std::string query);
  // The one-shot query of the gateway, written for the link (SysGraph::execute_encoded).
  boost::asio::awaitable<EncodedAnswer> execute_encoded(std::string query);

  std::size_t queue_size() const override { return 1024; }
  std::string subscriber_id() const override { return "sys_graph_manager"; }
  std::vector<message_bus::MessageKind> message_kinds() const override;
  boost::asio::awaitable<message_bus::MessageBusAck> handle_message(
      message_bus::Message message) override;

 private:
  friend struct SysGraphManagerTestPeer;

  // Why a subscription ends, as seen by the manager: the worker ended by itself (its finished
  // message), an unsubscribe, or the identity its link served changed.
  enum class EndCause { Finished, Unsubscribed, IdentityChanged };

  struct Slot {
    common::sync::oneshot::Sender<std::monostate> ack_finished_tx;
    std::shared_ptr<common::sync::Notify> refresh_notify;
    std::weak_ptr<workers::WorkerLock> worker;
    Lifetime lifetime;
    // Withdrawn from the event rounds when the manager ends the subscription itself.
    std::shared_ptr<SysGraphEventSource> source;

    // Consumes the slot: the acknowledgement goes to the worker if it still listens.
    void ack_finished() &&;
  };
  using Index = std::unordered_map<std::string, Slot>;

  // Starts a worker over `stream`; the rest of `spawn_subscription_worker`.
  boost::asio::awaitable<std::expected<std::string, SysGraphManagerError>> spawn_worker(
      std::unique_ptr<SysGraphStream> stream, Lifetime lifetime);
  // The one place a subscription ends, for every cause: its slot is removed and acknowledged, then
  // a worker the manager ends itself is killed.
  boost::asio::awaitable<std::expected<void, SysGraphManagerError>> end_subscription(
      std::string ticket, EndCause cause);
  // Ends every indexed subscription for `cause`, side by side.
  boost::asio::awaitable<void> end_all_subscriptions(EndCause cause);
  // Removes the ticket's slot; answers the event source to withdraw before the end is answered:
  // the slot's, or for a subscription that ended by itself before, its source if events of it may
  // still be on their way. Nothing for `Finished`: the source is kept among the ended ones.
  boost::asio::awaitable<std::shared_ptr<SysGraphEventSource>>
  remove_from_subscription_workers_index(std::string ticket, EndCause cause);
  // The one path by which a slot leaves the index: taken out and acknowledged; under the write
  // lock. Answers its event source.
  std::shared_ptr<SysGraphEventSource> remove_slot_locked(Index::iterator it);
  // Files the source of a subscription that ended with no end answered among the ended ones, and
  // takes it back out; under the write lock.
  void keep_ended_locked(const std::string& ticket, std::shared_ptr<SysGraphEventSource> source);
  std::shared_ptr<SysGraphEventSource> take_ended_locked(const std::string& ticket);
  // Removes the slot at `it` if its worker is gone (destroyed without its finished message being
  // handled); under the write lock. Answers whether it did.
  bool sweep_if_dead_locked(Index::iterator it);
  // An end run as its own task: it holds the manager for as long as it runs.
  static boost::asio::awaitable<std::expected<void, SysGraphManagerError>> end_in_task(
      std::shared_ptr<SysGraphManager> self, std::string ticket, EndCause cause);
  boost::asio::awaitable<void> log_count();

  std::shared_ptr<SysGraph> sys_graph_;
  std::shared_ptr<message_bus::MessageBus> bus_;
  std::shared_ptr<workers::WorkersManager> workers_;
  SysGraphManagerOptions options_;
  common::sync::RwLock lock_;
  Index index_;
  // The subscriptions that ended by themselves, or whose worker went without its finished message,
  // while events of theirs may still be on their way to the link (replies overtake events): an
  // unsubscribe or a change of identity that comes later withdraws them before it is answered.
  // An entry expires once its worker and its last event are gone; swept whenever the map has
  // doubled since the last sweep.
  std::unordered_map<std::string, std::weak_ptr<SysGraphEventSource>> ended_;
  std::size_t ended_swept_size_ = 8;
  // Every event of the manager's subscriptions leaves through the rounds' publisher.
  std::shared_ptr<SysGraphEventRounds> rounds_ =
      std::make_shared<SysGraphEventRounds>(bus_, "sys_graph_subscription_events");
  std::shared_ptr<SysGraphAnswerBytes> answers_ = std::make_shared<SysGraphAnswerBytes>();
  std::shared_ptr<SysGraphTickBatch> ticks_ =
      std::make_shared<SysGraphTickBatch>(rounds_, answers_);
  std::shared_ptr<SysGraphSubscriptionCounters> counters_ =
      std::make_shared<SysGraphSubscriptionCounters>();
};

}  // namespace zelkd::core::sys_graph
