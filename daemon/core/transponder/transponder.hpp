#pragma once
// Decides when the gateway link exists: the bus subscriber "transponder" starts it on WhoAmISet
// and stops it on WhoAmIDeleted. Starting means: the package service, the two web-socket tasks,
// and the host-information job in cron; stopping undoes the same three in the same order. With
// the link switched off (`--disable-transponder`) it subscribes to nothing.
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <memory>

#include "common/sync/rw_lock.hpp"
#include "daemon/core/cron/cron.hpp"
#include "daemon/core/message_bus/subscriber.hpp"
#include "daemon/core/sys_graph/manager/manager.hpp"
#include "daemon/core/transponder/host_info/updater.hpp"
#include "daemon/core/transponder/web_socket/manager.hpp"
#include "daemon/core/transponder/zlm/workers_manager.hpp"

namespace zelkd::core::transponder {

inline constexpr std::string_view kTransponderLogTarget = "zelkd::core::transponder";

// The package service as the transponder drives it; it attaches its workers manager to the bus on
// start and detaches it on stop. Null leaves the link without installs.
class LinkedService {
 public:
  virtual ~LinkedService() = default;
  virtual boost::asio::awaitable<void> start() = 0;
  virtual boost::asio::awaitable<void> stop() = 0;
};

// The package service as the transponder's linked service.
std::shared_ptr<LinkedService> linked_package_service(std::shared_ptr<zlm::ZlmService> service);

struct TransponderSettings {
  boost::urls::url api_base_url;
  bool disable_transponder = false;
  host_info::HostInfoUpdaterTimings host_info_timings;
  // Its subscriptions feed the link: they end when the link stops. Null: no system graph.
  std::shared_ptr<sys_graph::SysGraphManager> sys_graph;
};

class Transponder final : public message_bus::MessageBusSubscriber {
 public:
  Transponder(TransponderSettings settings, std::unique_ptr<web_socket::WebSocketManager> manager,
              std::shared_ptr<cron::Cron> cron, std::shared_ptr<whoami::WhoAmIManager> whoami,
              std::shared_ptr<LinkedService> package_service = nullptr);

  std::size_t queue_size() const override { return 10; }
  std::string subscriber_id() const override { return "transponder"; }
  std::vector<message_bus::MessageKind> message_kinds() const override;
  boost::asio::awaitable<message_bus::MessageBusAck> handle_message(
      message_bus::Message message) override;

  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> stop();

 private:
  TransponderSettings settings_;
  std::unique_ptr<web_socket::WebSocketManager> manager_;
  std::shared_ptr<cron::Cron> cron_;
  std::shared_ptr<whoami::WhoAmIManager> whoami_;
  std::shared_ptr<LinkedService> package_service_;
  common::sync::RwLock host_info_lock_;
  std::weak_ptr<cron::CronJobLock> host_info_job_;  // guarded by host_info_lock_
};

}  // namespace zelkd::core::transponder
