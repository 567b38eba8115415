#include "daemon/init/service_task.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log/logger.hpp"
#include "common/sync/blocking.hpp"
#include "common/text/file.hpp"
#include "daemon/core/service/service.hpp"

namespace zelkd::init {
namespace {

using core::service::BlobsManagerConfig;
using core::service::BlobsSchedulerConfig;
using core::service::BpfLoaderConfig;
using core::service::ServiceConfig;
using core::service::TransponderConfig;
using core::service::WhoAmIManagerConfig;

std::error_code last_error() { return {errno, std::generic_category()}; }

// A bound Unix socket, closed when dropped; its file stays on disk.
class BoundSocket {
 public:
  explicit BoundSocket(int fd) : fd_(fd) {}
  BoundSocket(BoundSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  BoundSocket& operator=(BoundSocket&&) = delete;
  ~BoundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// Binds under umask 077, so the file never exists with a looser mode than `mode`, then sets it.
std::expected<BoundSocket, std::error_code> bind_unix(const std::string& path, mode_t mode) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path))
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  std::memcpy(address.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  BoundSocket socket(fd);
  const mode_t previous = ::umask(077);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const std::error_code bind_error = bound == 0 ? std::error_code{} : last_error();
  ::umask(previous);
  if (bind_error) return std::unexpected(bind_error);
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(last_error());
  return socket;
}

// A socket file left from an earlier run; nothing there is fine.
std::error_code remove_stale_socket(const std::string& path) {
  const std::error_code ec = remove_socket_file(path);
  return ec == std::errc::no_such_file_or_directory ? std::error_code{} : ec;
}

std::error_code set_up_sockets(const std::string& user_socket, const std::string& root_socket,
                               std::vector<BoundSocket>& bound) {
  if (auto ec = remove_stale_socket(user_socket)) return ec;
  if (auto ec = remove_stale_socket(root_socket)) return ec;
  auto user = bind_unix(user_socket, 0666);
  if (!user) return user.error();
  bound.push_back(std::move(*user));
  auto root = bind_unix(root_socket, 0600);
  if (!root) return root.error();
  bound.push_back(std::move(*root));
  return {};
}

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
  std::optional<std::filesystem::path> btf;
  if (start.btf_custom_path) btf = *start.btf_custom_path;
  auto loader = std::make_shared<const BpfLoaderConfig>(BpfLoaderConfig{
      .bpf_fs = start.bpf_fs,
      .btf_custom_path = std::move(btf),
      .dump_sym_tab = start.dump_sym_tab,
      .dump_sym_tab_tree = start.dump_sym_tab_tree,
      .dump_hex = start.dump_hex,
      .dump_dyn_obj = start.dump_dyn_obj,
      .dump_dyn_obj_json = start.dump_dyn_obj_json,
      .dump_btf = start.dump_btf,
      .dump_bpf_obj = start.dump_bpf_obj,
      .debug = start.debug,
      .relaxed_maps = start.relaxed_maps,
  });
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
  auto server_log = common::log::get("zelkd::server");

  auto service = core::service::Service::create(co_await boost::asio::this_coro::executor, task,
                                                make_service_config(start));

  // The job owns what it uses: a cancelled caller does not wait for it.
  auto set_up = [user_socket = start.user_socket, root_socket = start.socket] {
    std::vector<BoundSocket> bound;
    const std::error_code ec = set_up_sockets(user_socket, root_socket, bound);
    return std::pair{ec, std::move(bound)};
  };
  auto [ec, sockets] = co_await common::sync::blocking(set_up);
  if (ec) {
    launch_log->error("Failed to setup server: {}", common::text::os_error_text(ec));
    co_return;
  }

  server_log->info("Starting server.");
  if (!co_await service->start()) co_return;

  co_await task.shutdown_requested();
  launch_log->info("Server received shutdown signal.");

  server_log->info("Stopping server.");
  co_await service->stop();
}

}  // namespace zelkd::init
