#pragma once
// The daemon's composition root: one shared reference to every long-lived component. The service
// task builds it with `Service::create`, starts it once with `start` after binding the local API's
// sockets, and stops it with `stop` at shutdown. No component refers back to the service.
//
//   auto service = Service::create(executor, task, std::move(config));
//   if (co_await service->start()) { ...serve...; co_await service->stop(); }
//
// Places still empty (each is filled where its component lands, at the position given here):
//   construction: after the workers manager, the "blobs_manager" publisher, the BLOB scheduler,
//     index, store and manager; the identity handle ("whoami_handle" publisher, API client) and
//     manager; the statistics manager; the system-graph manager; the package workers manager and
//     service; the web-socket manager; the transponder.
//   start: attaching the transponder and the system-graph manager to the bus; initialising the
//     BLOB manager and the identity (both unrecoverable on failure); initialising statistics.
//   stop: detaching the system-graph manager, then the transponder.
//   operations for the local API: set_whoami, get_whoami and the BLOB operations.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/sync/task_manager.hpp"
#include "daemon/core/cron/cron.hpp"
#include "daemon/core/message_bus/message_bus.hpp"
#include "daemon/core/service/service_config.hpp"
#include "daemon/core/workers/workers_manager.hpp"

namespace zelkd::core::service {

class Service {
 public:
  // Builds every component once, in dependency order. Touches neither disk nor network and
  // starts no task besides the forwarders of the publishers it attaches.
  // Components run their tasks on `executor`.
  static std::shared_ptr<Service> create(boost::asio::any_io_executor executor,
                                         common::sync::TaskHandle task, ServiceConfig config);

  Service(boost::asio::any_io_executor executor, common::sync::TaskHandle task,
          ServiceConfig config);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Connects the subscribers, initialises the components and spawns cron, the workers manager,
  // the message bus and the clock. Answers false after an unrecoverable failure, which it reports
  // on standard error; none of those tasks is spawned then.
  boost::asio::awaitable<bool> start();

  // Detaches the service's subscribers from the bus, in the reverse order of `start`.
  boost::asio::awaitable<void> stop();

  const ServiceConfig& config() const { return config_; }
  const std::shared_ptr<message_bus::MessageBus>& message_bus() const { return message_bus_; }
  const std::shared_ptr<cron::Cron>& cron() const { return cron_; }
  const std::shared_ptr<workers::WorkersManager>& workers_manager() const {
    return workers_manager_;
  }

 private:
  boost::asio::any_io_executor executor_;
  common::sync::TaskHandle task_;
  ServiceConfig config_;
  std::shared_ptr<message_bus::MessageBus> message_bus_;
  std::shared_ptr<cron::Cron> cron_;
  std::shared_ptr<workers::WorkersManager> workers_manager_;
};

}  // namespace zelkd::core::service
