#include "daemon/core/sys_graph/manager/manager.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "common/log/logger.hpp"
#include "common/sync/task.hpp"
#include "common/text/utf8.hpp"

namespace zelkd::core::sys_graph {

namespace {

using boost::asio::awaitable;
using message_bus::Message;
using message_bus::MessageKind;

constexpr const char* kTarget = "zelkd::core::sys_graph::manager";

common::log::Logger logger() { return common::log::get(kTarget); }

// A ticket as a log line shows it: refreshes and unsubscribes bring the gateway's text, which may
// hold line breaks.
std::string shown_ticket(std::string_view ticket) {
  return common::text::escape_control_characters(ticket);
}

constexpr common::traits::ErrorRow<SysGraphManagerErrorKind> kManagerErrors[] = {
    {SysGraphManagerErrorKind::SpawnWorker, "SpawnWorker",
     "Failed To Spawn Subscription Worker: {}", "SYS_GRAPH_MANAGER_SPAWN_WORKER"},
    {SysGraphManagerErrorKind::KillWorker, "KillWorker", "Failed To Kill Subscription Worker: {}",
     "SYS_GRAPH_MANAGER_KILL_WORKER"},
    // The code is the system-graph error's.
    {SysGraphManagerErrorKind::SysGraph, "SysGraph", "System Graph Error: {source}", ""},
};
static_assert(common::traits::error_table_ok(kManagerErrors));

// A worker's stream keeps the schema it runs on alive: the worker may outlive the manager.
class GraphBoundStream : public SysGraphStream {
 public:
  GraphBoundStream(std::shared_ptr<const SysGraph> graph, std::unique_ptr<SysGraphStream> inner)
      : graph_(std::move(graph)), inner_(std::move(inner)) {}
  awaitable<std::shared_ptr<const graphql::Response>> next_response() override {
    return inner_->next_response();
  }
  std::optional<std::chrono::steady_clock::time_point> due() const override {
    return inner_->due();
  }
  awaitable<std::shared_ptr<const graphql::Response>> next_response_due() override {
    return inner_->next_response_due();
  }

 private:
  std::shared_ptr<const SysGraph> graph_;  // declared first: released after the stream
  std::unique_ptr<SysGraphStream> inner_;
};

}  // namespace

std::span<const common::traits::ErrorRow<SysGraphManagerErrorKind>> error_rows(
    SysGraphManagerErrorKind) {
  return kManagerErrors;
}

std::string SysGraphManagerError::message() const {
  if (kind() == Kind::SysGraph && source()) return source()->display();
  return display();
}

void SysGraphManager::Slot::ack_finished() && {
  // A worker that no longer listens needs no acknowledgement.
  (void)ack_finished_tx.send(std::monostate{});
  refresh_notify.reset();
  worker.reset();
}

SysGraphManager::SysGraphManager(std::shared_ptr<message_bus::MessageBus> bus,
                                 std::shared_ptr<workers::WorkersManager> workers,
                                 SysGraphManagerOptions options)
    : sys_graph_(std::make_shared<SysGraph>(options.paths)),
      bus_(std::move(bus)),
      workers_(std::move(workers)),
      options_(std::move(options)) {}

std::vector<MessageKind> SysGraphManager::message_kinds() const {
  return {MessageKind::SysGraphSubscriptionWorkerFinished, MessageKind::WhoAmISet,
          MessageKind::WhoAmIDeleted};
}

std::shared_ptr<SysGraphEventSource> SysGraphManager::remove_slot_locked(Index::iterator it) {
  const std::string ticket = it->first;
  Slot slot = std::move(it->second);
  index_.erase(it);
  auto source = std::move(slot.source);
  std::move(slot).ack_finished();
  logger()->info("The sys graph manager has sent a finished acknowledgement message to worker: {}",
                 ticket);
  return source;
}

void SysGraphManager::keep_ended_locked(const std::string& ticket,
                                        std::shared_ptr<SysGraphEventSource> source) {
  if (!source) return;
  ended_.insert_or_assign(ticket, std::move(source));
  if (ended_.size() >= 2 * ended_swept_size_) {
    std::erase_if(ended_, [](const auto& entry) { return entry.second.expired(); });
    ended_swept_size_ = std::max<std::size_t>(ended_.size(), 8);
  }
}

std::shared_ptr<SysGraphEventSource> SysGraphManager::take_ended_locked(const std::string& ticket) {
  const auto it = ended_.find(ticket);
  if (it == ended_.end()) return nullptr;
  auto source = it->second.lock();
  ended_.erase(it);
  return source;
}

bool SysGraphManager::sweep_if_dead_locked(Index::iterator it) {
  if (!it->second.worker.expired()) return false;
  const std::string ticket = it->first;
  keep_ended_locked(ticket, remove_slot_locked(it));
  counters_->swept.fetch_add(1, std::memory_order_relaxed);
  logger()->info(
      "The dead sys graph subscription worker: {} has been removed from the manager's index.",
      ticket);
  return true;
}

awaitable<void> SysGraphManager::log_count() {
  if (!logger()->should_log(spdlog::level::info)) co_return;
  auto guard = co_await lock_.read();
  logger()->info("The sys graph manager has {} subscription worker(s) in its index.",
                 index_.size());
}

awaitable<std::expected<std::string, SysGraphManagerError>>
SysGraphManager::spawn_subscription_worker(std::string query, Lifetime lifetime) {
  co_return co_await spawn_worker(
      std::make_unique<GraphBoundStream>(sys_graph_, sys_graph_->execute_stream(std::move(query))),
      lifetime);
}

awaitable<std::expected<std::string, SysGraphManagerError>> SysGraphManager::spawn_worker(
    std::unique_ptr<SysGraphStream> stream, Lifetime lifetime) {
  auto refresh = std::make_shared<common::sync::Notify>();
  auto [ack_tx, ack_rx] = common::sync::oneshot::channel<std::monostate>();
  SysGraphSubscriptionWorker worker(lifetime, bus_, refresh, std::move(ack_rx), std::move(stream),
                                    options_.ack_timeout, counters_, rounds_, answers_, ticks_);
  const std::string ticket = worker.id();
  auto source = worker.source();
  logger()->info("Spawning sys graph subscription worker: {}", ticket);
  {
    // Held until the slot is filed, so a worker that ends at once finds its slot.
    auto guard = co_await lock_.write();
    // Slots whose worker went without its finished message being handled hold no subscription.
    for (auto it = index_.begin(); it != index_.end();) {
      auto next = std::next(it);
      (void)sweep_if_dead_locked(it);
      it = next;
    }
    if (index_.size() >= options_.max_workers) {
      counters_->refused.fetch_add(1, std::memory_order_relaxed);
      logger()->warn(
          "The sys graph manager refused subscription worker: {}. It already runs {} subscription "
          "worker(s).",
          ticket, index_.size());
      co_return std::unexpected(SysGraphManagerError::spawn_worker(ticket));
    }
    auto spawned = co_await workers_->spawn_worker(workers::box_worker(std::move(worker)));
    if (!spawned) {
      counters_->refused.fetch_add(1, std::memory_order_relaxed);
      co_return std::unexpected(SysGraphManagerError::spawn_worker(ticket));
    }
    counters_->spawned.fetch_add(1, std::memory_order_relaxed);
    index_.insert_or_assign(ticket, Slot{std::move(ack_tx), std::move(refresh), std::move(*spawned),
                                         lifetime, std::move(source)});
  }
  co_await log_count();
  co_return ticket;
}

awaitable<std::shared_ptr<SysGraphEventSource>>
SysGraphManager::remove_from_subscription_workers_index(std::string ticket, EndCause cause) {
  auto guard = co_await lock_.write();
  auto it = index_.find(ticket);
  if (it == index_.end()) {
    logger()->warn(
        "The sys graph subscription worker: {} is missing from the subscription workers index. "
        "Perhaps it is already dead.",
        shown_ticket(ticket));
    co_return cause == EndCause::Finished ? nullptr : take_ended_locked(ticket);
  }
  auto source = remove_slot_locked(it);
  if (cause != EndCause::Finished) co_return source;
  // Nobody is answered this end: the events the worker sent last go on to the link, unless an end
  // answered later withdraws them.
  keep_ended_locked(ticket, std::move(source));
  co_return nullptr;
}

awaitable<std::optional<SysGraphManager::Lifetime>> SysGraphManager::refresh_subscription_worker(
    std::string ticket) {
  logger()->info("Refreshing sys graph subscription worker: {}", shown_ticket(ticket));
  {
    auto guard = co_await lock_.read();
    auto it = index_.find(ticket);
    if (it == index_.end()) {
      logger()->info("The sys graph subscription worker: {} was not found.", shown_ticket(ticket));
      co_return std::nullopt;
    }
    if (!it->second.worker.expired()) {
      logger()->info("Sending a refresh notification to sys graph subscription worker: {}",
                     shown_ticket(ticket));
      it->second.refresh_notify->notify_one();
      counters_->refreshed.fetch_add(1, std::memory_order_relaxed);
      co_return it->second.lifetime;
    }
    logger()->info("The sys graph subscription worker: {} is no longer alive.",
                   shown_ticket(ticket));
  }
  auto guard = co_await lock_.write();
  // Looked up again: the slot may have gone while no lock was held.
  if (auto it = index_.find(ticket); it != index_.end()) (void)sweep_if_dead_locked(it);
  co_return std::nullopt;
}

awaitable<std::expected<void, SysGraphManagerError>> SysGraphManager::kill_subscription_worker(
    std::string ticket) {
  logger()->info("Killing sys graph subscription worker: {}", shown_ticket(ticket));
  co_return co_await end_subscription(std::move(ticket), EndCause::Unsubscribed);
}

awaitable<std::expected<void, SysGraphManagerError>> SysGraphManager::end_subscription(
    std::string ticket, EndCause cause) {
  // The slot goes first, acknowledged, so a worker killed below finds its acknowledgement sent.
  const auto source = co_await remove_from_subscription_workers_index(ticket, cause);
  // Once its end is answered the subscription sends nothing more, whether the manager ends it or it
  // had ended by itself before: events of its still on their way (a pull in flight in the tick
  // batch, a round waiting for room, a message on the bus or in the link's queue) are dropped.
  if (source) rounds_->withdraw(*source);
  if (cause == EndCause::Finished) {
    // The worker ended by itself and counted why.
    co_await log_count();
    co_return std::expected<void, SysGraphManagerError>{};
  }
  auto killed = co_await workers_->kill_worker(ticket);
  if (killed) {
    logger()->info("Successfully killed the sys graph subscription worker: {}",
                   shown_ticket(ticket));
    (cause == EndCause::Unsubscribed ? counters_->ended_by_kill : counters_->ended_by_identity)
        .fetch_add(1, std::memory_order_relaxed);
  } else if (killed.error().kind() == workers::WorkersManagerError::Kind::WorkerMissing) {
    logger()->warn(
        "The sys graph subscription worker: {} is missing from the workers sub-system's index. "
        "Perhaps it is already dead.",
        shown_ticket(ticket));
  } else {
    logger()->error("Failed to kill sys graph subscription worker: {}. Received error: {}",
                    shown_ticket(ticket), killed.error().display());
    co_return std::unexpected(SysGraphManagerError::kill_worker(ticket));
  }
  co_await log_count();
  co_return std::expected<void, SysGraphManagerError>{};
}

awaitable<void> SysGraphManager::kill_all_subscription_workers() {
  co_await end_all_subscriptions(EndCause::IdentityChanged);
}

awaitable<void> SysGraphManager::end_all_subscriptions(EndCause cause) {
  std::vector<std::string> tickets;
  decltype(ended_) ended;
  {
    auto guard = co_await lock_.write();
    for (const auto& [ticket, slot] : index_) tickets.push_back(ticket);
    ended = std::exchange(ended_, {});
  }
  // The last events of the subscriptions that ended by themselves belong to the same link.
  for (const auto& [ticket, weak] : ended) {
    if (auto source = weak.lock()) rounds_->withdraw(*source);
  }
  // Side by side: each end waits for its worker's task to end.
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<common::sync::JoinHandle<std::expected<void, SysGraphManagerError>>> ends;
  struct AbortAll {
    decltype(ends)& handles;
    ~AbortAll() {
      for (auto& h : handles) h.abort();
    }
  } abort_all{ends};
  for (auto& ticket : tickets) {
    ends.push_back(
        common::sync::spawn(executor, end_in_task(shared_from_this(), std::move(ticket), cause)));
  }
  for (auto& end : ends) (void)co_await end.join();
}

awaitable<std::expected<void, SysGraphManagerError>> SysGraphManager::end_in_task(
    std::shared_ptr<SysGraphManager> self, std::string ticket, EndCause cause) {
  co_return co_await self->end_subscription(std::move(ticket), cause);
}

awaitable<SysGraphResult> SysGraphManager::execute(std::string query) {
  co_return co_await sys_graph_->execute(std::move(query));
}

awaitable<EncodedAnswer> SysGraphManager::execute_encoded(std::string query) {
  co_return co_await sys_graph_->execute_encoded(std::move(query));
}

awaitable<message_bus::MessageBusAck> SysGraphManager::handle_message(Message message) {
  if (const auto* ticket = message.finished_ticket()) {
    logger()->info("The sys graph manager has received a finished message from worker: {}",
                   *ticket);
    co_await end_subscription(*ticket, EndCause::Finished);
  } else if (message.kind() == MessageKind::WhoAmISet ||
             message.kind() == MessageKind::WhoAmIDeleted) {
    // The events of the running subscriptions belong to the link of the identity that asked for
    // them; a new identity or none has no use for them.
    logger()->info("The sys graph manager ends its subscription workers: the identity changed.");
    co_await end_all_subscriptions(EndCause::IdentityChanged);
  } else {
    logger()->warn(
        "The sys graph manager received a message of kind: {} which it was not expecting.",
        message_bus::to_string(message.kind()));
  }
  co_return message_bus::MessageBusAck::Ok;
}

}  // namespace zelkd::core::sys_graph
