/*
 * Turns identity messages from the bus into starts and stops of the gateway link. Failures to
 * spawn or kill the host info job are logged here and go no further, so the bus gets Ok either
 * way. The job itself belongs to cron; this class keeps only a weak handle to it, read and changed
 * under the write lock.
 */
#include "daemon/core/transponder/transponder.hpp"

#include "common/log/logger.hpp"

namespace zelkd::core::transponder {
namespace {

using boost::asio::awaitable;
using message_bus::Message;
using message_bus::MessageBusAck;
using message_bus::MessageKind;

common::log::Logger logger() { return common::log::get(kTransponderLogTarget); }

// Forwards both calls unchanged, so that the transponder depends on the small interface and a test
// can do without the real service.
class LinkedZlmService final : public LinkedService {
 public:
  explicit LinkedZlmService(std::shared_ptr<zlm::ZlmService> service)
      : service_(std::move(service)) {}
  awaitable<void> start() override { co_await service_->start(); }
  awaitable<void> stop() override { co_await service_->stop(); }

 private:
  std::shared_ptr<zlm::ZlmService> service_;
};

}  // namespace

std::shared_ptr<LinkedService> linked_package_service(std::shared_ptr<zlm::ZlmService> service) {
  // Null stays null: a wrapper around a null service would pass the transponder's null checks and
  // then be dereferenced.
  if (!service) return nullptr;
  return std::make_shared<LinkedZlmService>(std::move(service));
}

// Only stores its parts; nothing runs before start. The web-socket manager and cron are used
// without a null check, while the package service and the system graph may be null.
Transponder::Transponder(TransponderSettings settings,
                         std::unique_ptr<web_socket::WebSocketManager> manager,
                         std::shared_ptr<cron::Cron> cron,
                         std::shared_ptr<whoami::WhoAmIManager> whoami,
                         std::shared_ptr<LinkedService> package_service)
    : settings_(std::move(settings)),
      manager_(std::move(manager)),
      cron_(std::move(cron)),
      whoami_(std::move(whoami)),
      package_service_(std::move(package_service)) {}

// The switch acts only here, through an empty subscription list; start and stop do not look at it.
std::vector<MessageKind> Transponder::message_kinds() const {
  if (settings_.disable_transponder) return {};
  return {MessageKind::WhoAmISet, MessageKind::WhoAmIDeleted};
}

awaitable<MessageBusAck> Transponder::handle_message(Message message) {
  logger()->info("Transponder received a message: {}", message.debug_string());
  switch (message.kind()) {
    case MessageKind::WhoAmISet:
      co_await start();
      break;
    case MessageKind::WhoAmIDeleted:
      co_await stop();
      break;
    default:
      logger()->warn("Transponder received a message of kind: {} which it was not expecting.",
                     to_string(message.kind()));
  }
  co_return MessageBusAck::Ok;
}

// The lock is held across the spawn, so a stop running at the same time sees the handle either
// before or after the change, not in between.
awaitable<void> Transponder::start() {
  if (package_service_) co_await package_service_->start();
  co_await manager_->spawn_tasks();
  auto guard = co_await host_info_lock_.write();
  auto spawned = co_await cron_->spawn_cron_job(std::make_unique<host_info::HostInfoUpdater>(
      settings_.api_base_url, whoami_, settings_.host_info_timings));
  // Without the host info job the rest of the link stays up.
  if (!spawned) {
    logger()->error(
        "Transponder failed to spawn the host info updater cron job. Received error: {}",
        spawned.error().display());
    co_return;
  }
  host_info_job_ = *spawned;
}

// May be called on a link that was never started. The subscriptions end before the job check
// because that check can return early.
awaitable<void> Transponder::stop() {
  if (package_service_) co_await package_service_->stop();
  co_await manager_->kill_tasks();
  // Their events have no link left to reach; a new link starts with none.
  if (settings_.sys_graph) co_await settings_.sys_graph->kill_all_subscription_workers();
  auto guard = co_await host_info_lock_.write();
  // Expired covers a job never spawned, one already stopped and one that has since ended.
  if (host_info_job_.expired()) {
    logger()->warn("Transponder is ignoring the request to kill the host info updater: Not alive.");
    co_return;
  }
  host_info_job_.reset();
  // The job can leave cron by itself, for instance after a Kill verdict; asking first avoids
  // reporting that as a failed kill.
  if (!co_await cron_->has_cron_job(host_info::HostInfoUpdater::kId)) co_return;
  if (auto killed = co_await cron_->kill_cron_job(host_info::HostInfoUpdater::kId); !killed) {
    logger()->error("Transponder failed to kill the host info updater. Received error: {}",
                    killed.error().display());
  }
}

}  // namespace zelkd::core::transponder
