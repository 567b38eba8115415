#include "daemon/init/service_task.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>

#include "common/log/logger.hpp"
#include "common/sync/select.hpp"
#include "daemon/core/service/service.hpp"
#include "daemon/server/server.hpp"

namespace zelkd::init {
namespace {

using core::service::BlobsManagerConfig;
using core::service::BlobsSchedulerConfig;
using core::service::BpfLoaderConfig;
using core::service::ServiceConfig;
using core::service::TransponderConfig;
using core::service::WhoAmIManagerConfig;

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

ServiceConfig make_service_config(const ServiceStart& start) {
  const std::filesystem::path home(start.home);
  auto enable_stats = std::make_shared<const bool>(start.enable_stats);
  auto transponder = std::make_shared<const TransponderConfig>(TransponderConfig{
      .api_base_url = start.api_base_url,
      .ws_base_url = start.ws_base_url,
      .disable_transponder = start.disable_transponder,
  });
  auto whoami = std::make_shared<const WhoAmIManagerConfig>(WhoAmIManagerConfig{
      .api_base_url = start.api_base_url,
      .home_dir = home / "whoami",
      .key = start.key,
  });
  auto loader = std::make_shared<const BpfLoaderConfig>(start.bpf_loader);
  auto scheduler = std::make_shared<const BlobsSchedulerConfig>(
      BlobsSchedulerConfig{.bpf_loader_config = loader});
  auto blobs = std::make_shared<const BlobsManagerConfig>(BlobsManagerConfig{
      .storage_path = home / "blobs",
      .scheduler_config = scheduler,
  });
  return ServiceConfig{
      .transponder_config = std::move(transponder),
      .whoami_manager_config = std::move(whoami),
      .blobs_manager_config = std::move(blobs),
      .enable_stats = std::move(enable_stats),
  };
}

std::error_code remove_socket_file(const std::string& path) {
  struct stat info{};
  if (::lstat(path.c_str(), &info) != 0) return last_error();
  if (!S_ISSOCK(info.st_mode)) return std::make_error_code(std::errc::not_a_socket);
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

boost::asio::awaitable<void> service_task(ServiceStart start, common::sync::TaskHandle task) {
  auto launch_log = common::log::get("zelkd::init::launch");

  auto service = core::service::Service::create(co_await boost::asio::this_coro::executor, task,
                                                make_service_config(start));

  auto server = co_await server::Server::setup(start.socket, start.user_socket, std::move(service));
  if (!server) {
    launch_log->error("Failed to setup server: {}", server.error().display());
    co_return;
  }
  if (!co_await (*server)->start()) co_return;

  // The accept loop retries its errors and ends only when cancelled, so the signal ends serving.
  auto first = co_await common::sync::select((*server)->run_forever(), task.shutdown_requested());
  if (first.index() == 0)
    launch_log->warn("Server task unexpectedly finished: the listening sockets were closed.");
  else
    launch_log->info("Server received shutdown signal.");

  co_await (*server)->stop();
}

}  // namespace zelkd::init
