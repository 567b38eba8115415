#pragma once
// The one task that launch spawns: it turns the start record into the service's configuration,
// builds the service, sets up the local API's two Unix sockets, starts the service, tells a waiting
// service manager that the daemon is ready, and runs until
// the task manager's shutdown signal, then stops the service and drops everything it holds.

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "common/sync/task_manager.hpp"
#include "daemon/core/service/service_config.hpp"

namespace zelkd::init {

struct ServiceStart {
  std::string home;
  std::string socket;
  std::string user_socket;
  std::string package_index;
  // How long a mount holding packages may go without an answer (PackageReads' deadline).
  std::chrono::milliseconds package_read_deadline{5000};
  std::optional<std::string> key;
  bool enable_stats = false;
  bool disable_transponder = false;
  // The BPF loader's options (file system, BTF path, dumps), passed on to it as they stand.
  core::service::BpfLoaderConfig bpf_loader;
  boost::urls::url api_base_url;
  boost::urls::url ws_base_url;
  // Where to say that the daemon is ready ($NOTIFY_SOCKET of a service manager); empty for nowhere.
  std::string notify_socket;
};

// The service's configuration records for a start record (plain path joins, nothing on disk).
core::service::ServiceConfig make_service_config(const ServiceStart& start);

// Removes the socket file at `path`. Anything else standing there is refused (the daemon never
// deletes a file it did not make), and so is a missing path.
std::error_code remove_socket_file(const std::string& path);

boost::asio::awaitable<void> service_task(ServiceStart start, common::sync::TaskHandle task);

}  // namespace zelkd::init
