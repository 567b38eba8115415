#pragma once
// The daemon's composition root: one shared reference to every long-lived component. The service
// task builds it with `Service::create`, starts it once with `start` after binding the local API's
// sockets, and stops it with `stop` at shutdown. No component refers back to the service.
//
//   auto service = Service::create(executor, task, std::move(config));
//   if (co_await service->start()) { ...serve...; co_await service->stop(); }
//
// Places still empty (each is filled where its component lands, at the position given here):
//   construction: the system-graph manager.
//   start: attaching the system-graph manager to the bus.
//   stop: detaching the system-graph manager.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "common/objects/whoami/whoami.hpp"
#include "common/sync/task_manager.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/blobs/index/schedule.hpp"
#include "daemon/core/blobs/manager/manager.hpp"
#include "daemon/core/cron/cron.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "daemon/core/service/service_config.hpp"
#include "daemon/core/stats/manager.hpp"
#include "daemon/core/sys_graph/manager/manager.hpp"
#include "daemon/core/transponder/transponder.hpp"
#include "daemon/core/whoami/error.hpp"
#include "daemon/core/whoami/manager.hpp"
#include "daemon/core/workers/workers_manager.hpp"

namespace zelkd::core::service {

enum class ServiceErrorKind : std::uint8_t {
  BlobsManager,          // the BLOB manager's init failed; its error is the source
  WhoAmIManagerMissing,  // the identity part is configured but its manager could not be built
  WhoAmIManager,         // the identity manager's init failed; its error is the source
};
std::span<const common::traits::ErrorRow<ServiceErrorKind>> error_rows(ServiceErrorKind);

// Why the service could not start.
class ServiceError final : public common::traits::TableError<ServiceErrorKind> {
 public:
  using TableError::TableError;
};

class Service {
 public:
  // Builds every component once, in dependency order. Touches neither disk nor network and
  // starts no task besides the forwarders of the publishers it attaches.
  // Components run their tasks on `executor`.
  // `loader` launches and kills BLOBs; empty means the daemon's own.
  static std::shared_ptr<Service> create(
      boost::asio::any_io_executor executor, common::sync::TaskHandle task, ServiceConfig config,
      std::shared_ptr<blobs::index::BlobLoader> loader = nullptr);

  Service(boost::asio::any_io_executor executor, common::sync::TaskHandle task,
          ServiceConfig config, std::shared_ptr<blobs::index::BlobLoader> loader = nullptr);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Connects the subscribers, initialises the components and spawns cron, the workers manager,
  // the message bus and the clock. Answers the unrecoverable failure, if any, for the caller to
  // report; none of those tasks is spawned then.
  boost::asio::awaitable<std::expected<void, ServiceError>> start();

  // Detaches the service's subscribers from the bus, in the reverse order of `start`.
  boost::asio::awaitable<void> stop();

  const ServiceConfig& config() const { return config_; }
  const std::shared_ptr<message_bus::MessageBus>& message_bus() const { return message_bus_; }
  const std::shared_ptr<cron::Cron>& cron() const { return cron_; }
  const std::shared_ptr<workers::WorkersManager>& workers_manager() const {
    return workers_manager_;
  }
  const std::shared_ptr<blobs::manager::BlobsManager>& blobs_manager() const {
    return blobs_manager_;
  }
  const std::shared_ptr<stats::StatsManager>& stats_manager() const { return stats_manager_; }
  // Null when the configuration holds no identity part (tests of other components).
  const std::shared_ptr<whoami::WhoAmIManager>& whoami_manager() const { return whoami_manager_; }
  // Null when the configuration holds no identity part.
  const std::shared_ptr<transponder::Transponder>& transponder() const { return transponder_; }

  // A copy of the host's identity, or none.
  boost::asio::awaitable<std::optional<common::objects::whoami::WhoAmI>> get_whoami();
  // Sets the identity (one given) or deletes it (none).
  boost::asio::awaitable<std::expected<void, whoami::WhoAmIManagerError>> set_whoami(
      std::optional<common::objects::whoami::WhoAmI> whoami);

 private:
  // The system-graph manager is reached by the gateway's handlers, not through the service; its
  // test reads it through this peer.
  friend class ServiceTestPeer;

  boost::asio::any_io_executor executor_;
  common::sync::TaskHandle task_;
  ServiceConfig config_;
  std::shared_ptr<message_bus::MessageBus> message_bus_;
  std::shared_ptr<cron::Cron> cron_;
  std::shared_ptr<workers::WorkersManager> workers_manager_;
  std::shared_ptr<blobs::manager::BlobsManager> blobs_manager_;
  std::shared_ptr<stats::StatsManager> stats_manager_;
  std::shared_ptr<whoami::WhoAmIManager> whoami_manager_;
  std::shared_ptr<transponder::Transponder> transponder_;
  std::shared_ptr<sys_graph::SysGraphManager> sys_graph_manager_;
};

}  // namespace zelkd::core::service
