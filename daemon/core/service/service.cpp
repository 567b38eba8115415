#include "daemon/core/service/service.hpp"

#include "common/log/logger.hpp"

namespace zelkd::core::service {

Service::Service(common::sync::TaskHandle task, ServiceConfig config)
    : task_(std::move(task)), config_(std::move(config)) {}

std::shared_ptr<Service> Service::create(common::sync::TaskHandle task, ServiceConfig config) {
  return std::shared_ptr<Service>(new Service(std::move(task), std::move(config)));
}

boost::asio::awaitable<bool> Service::start() {
  common::log::get("zelkd::core::service")->info("Starting the service.");
  co_return true;
}

boost::asio::awaitable<void> Service::stop() {
  common::log::get("zelkd::core::service")->info("Stopping the service.");
  co_return;
}

}  // namespace zelkd::core::service
