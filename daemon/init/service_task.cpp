/*
 * Carries the daemon from its start record to its shutdown in one coroutine. make_service_config
 * spreads the record over the records of the service's parts, and the service built from them
 * moves into the server, which is then set up, started, announced and run. A failed setup or start
 * ends the coroutine early, with no readiness message and no call to stop. remove_socket_file
 * stands apart from this path.
 */
#include "daemon/init/service_task.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>

#include "common/log/logger.hpp"
#include "common/sync/select.hpp"
#include "common/text/file.hpp"
#include "common/text/utf8.hpp"
#include "daemon/core/blobs/storage/package_reads.hpp"
#include "daemon/core/service/service.hpp"
#include "daemon/init/readiness.hpp"
#include "daemon/server/server.hpp"

namespace zelkd::init {
namespace {

using core::service::ServiceConfig;

// Call it straight after the failed call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

// The start record is only read, because service_task still needs its socket paths and notify
// address afterwards. The API base URL goes to both the transponder and the whoami manager, and
// each call makes a PackageReads of its own.
ServiceConfig make_service_config(const ServiceStart& start) {
  const std::filesystem::path home(start.home);
  return ServiceConfig{
      .transponder_config =
          {
              .api_base_url = start.api_base_url,
              .ws_base_url = start.ws_base_url,
              .disable_transponder = start.disable_transponder,
          },
      .whoami_manager_config =
          core::whoami::WhoAmIManagerConfig{
              .api_base_url = start.api_base_url,
              .directory = home / "whoami",
              .auth_key = start.key,
          },
      .blobs_manager_config = {.storage_path = home / "blobs",
                               .package_reads =
                                   std::make_shared<const core::blobs::storage::PackageReads>(
                                       core::blobs::storage::PackageReads::kThreads,
                                       start.package_read_deadline)},
      .bpf_loader_config = start.bpf_loader,
      .enable_stats = start.enable_stats,
      .package_index_dir = start.package_index,
  };
}

std::error_code remove_socket_file(const std::string& path) {
  struct stat info{};
  // lstat judges a symbolic link as the link it is, so even one that points at a socket is refused
  // as not_a_socket and its target is left alone.
  if (::lstat(path.c_str(), &info) != 0) return last_error();
  if (!S_ISSOCK(info.st_mode)) return std::make_error_code(std::errc::not_a_socket);
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

// The record is taken by value so that it lives in the coroutine's frame: a reference could dangle
// once the coroutine has been suspended.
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
  // Both sockets listen and the service runs: a service manager that waits for this (a unit of
  // Type=notify) lets what needs the daemon start now, and `systemctl start` returns.
  if (auto told = notify_ready(start.notify_socket); !told) {
    // A failed notice is only logged and the daemon serves on. The address comes from outside, so
    // its control characters are escaped before they reach the log.
    launch_log->warn(
        "Failed to tell the service manager at {} that the daemon is ready. Received error: {}",
        common::text::escape_control_characters(start.notify_socket),
        common::text::os_error_text(told.error()));
  } else if (*told) {
    // An empty address gives false, which passes both branches without a log line.
    launch_log->info("Told the service manager that the daemon is ready.");
  }

  // The accept loop retries its errors and ends only when cancelled, so the signal ends serving.
  auto first = co_await common::sync::select((*server)->run_forever(), task.shutdown_requested());
  // The index follows the order of the arguments to select: 0 is the accept loop, 1 the shutdown
  // signal.
  if (first.index() == 0)
    launch_log->warn("Server task unexpectedly finished: the listening sockets were closed.");
  else
    launch_log->info("Server received shutdown signal.");

  // Reached whichever of the two ended first. It is awaited so that the server and the task handle
  // stay alive in this frame until the stop is done.
  co_await (*server)->stop();
}

}  // namespace zelkd::init
