#include "daemon/core/service/service.hpp"

#include "common/log/logger.hpp"
#include "common/sync/task.hpp"
#include "daemon/core/tasks/clock.hpp"

namespace zelkd::core::service {

namespace {
constexpr std::size_t kBusCapacity = 4096;
}

Service::Service(boost::asio::any_io_executor executor, common::sync::TaskHandle task,
                 ServiceConfig config)
    : executor_(std::move(executor)),
      task_(std::move(task)),
      config_(std::move(config)),
      message_bus_(std::make_shared<message_bus::MessageBus>(executor_, task_, kBusCapacity)),
      cron_(std::make_shared<cron::Cron>(executor_)),
      workers_manager_(std::make_shared<workers::WorkersManager>(executor_)) {}

std::shared_ptr<Service> Service::create(boost::asio::any_io_executor executor,
                                         common::sync::TaskHandle task, ServiceConfig config) {
  return std::make_shared<Service>(std::move(executor), std::move(task), std::move(config));
}

boost::asio::awaitable<bool> Service::start() {
  common::log::get("zelkd::core::service")->info("Starting the service.");
  // Routing starts only now, so everything published during the start waits in the bus channel
  // until every subscriber is attached.
  common::sync::spawn(executor_, cron::spawn_cron(task_, cron_));
  common::sync::spawn(executor_, workers::spawn_workers_manager(task_, workers_manager_));
  common::sync::spawn(executor_, message_bus::spawn_message_bus(task_, message_bus_));
  common::sync::spawn(executor_, tasks::clock(task_, message_bus_));
  co_return true;
}

boost::asio::awaitable<void> Service::stop() {
  common::log::get("zelkd::core::service")->info("Stopping the service.");
  co_return;
}

}  // namespace zelkd::core::service
