#pragma once
// The identity's life cycle. `init` gives the daemon an identity at start (provisioned with an auth
// key, else loaded from the identity file, else none); afterwards `set_whoami` is the one gate for
// setting or deleting it, and it starts or stops the token refresh task to match. The remote link
// reads copies of the access token and host id from here.
//
//   auto manager = std::make_shared<WhoAmIManager>(executor, task, config, handle);
//   if (auto started = co_await manager->init(); !started) { ... }

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/objects/whoami/whoami.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/core/whoami/error.hpp"
#include "daemon/core/whoami/handle.hpp"
#include "daemon/core/whoami/refresh_task.hpp"

namespace zelkd::core::whoami {

inline constexpr std::string_view kAuthKeyVariable = "ZELK_AUTH_KEY";

struct WhoAmIManagerConfig {
  boost::urls::url api_base_url;
  // The daemon's home joined with "whoami".
  std::filesystem::path directory;
  // The configured key (`--key`, or the configuration file's); ZELK_AUTH_KEY takes precedence.
  std::optional<std::string> auth_key;
  // Where HostInfo reads the distribution from.
  std::filesystem::path os_release =
      std::filesystem::path(common::objects::host_info::kOsReleasePath);
  RefreshTimings refresh;
  // The provisioning request's time-out.
  std::chrono::nanoseconds api_timeout = common::clients::kDefaultApiTimeout;
};

class WhoAmIManager {
 public:
  WhoAmIManager(boost::asio::any_io_executor executor, common::sync::TaskHandle task,
                std::shared_ptr<const WhoAmIManagerConfig> config,
                std::shared_ptr<WhoAmIHandle> handle);
  WhoAmIManager(const WhoAmIManager&) = delete;
  WhoAmIManager& operator=(const WhoAmIManager&) = delete;
  ~WhoAmIManager();

  boost::asio::awaitable<std::expected<void, WhoAmIManagerError>> init();
  // None deletes. Setting over a held identity is a conflict; deleting nothing only warns.
  boost::asio::awaitable<std::expected<void, WhoAmIManagerError>> set_whoami(
      std::optional<common::objects::whoami::WhoAmI> requested);
  boost::asio::awaitable<std::optional<common::objects::whoami::WhoAmI>> whoami();
  boost::asio::awaitable<std::optional<std::string>> cloned_access_token();
  boost::asio::awaitable<std::optional<std::string>> cloned_host_id();

  WhoAmIHandle& handle() { return *handle_; }

 private:
  friend struct WhoAmIManagerTestPeer;

  boost::asio::awaitable<std::expected<void, WhoAmIManagerError>> provision_with_key(
      std::string key);
  boost::asio::awaitable<void> spawn_whoami_refresh_task();
  boost::asio::awaitable<void> kill_refresh_whoami_task();

  boost::asio::any_io_executor executor_;
  common::sync::TaskHandle task_;
  std::shared_ptr<const WhoAmIManagerConfig> config_;
  std::shared_ptr<WhoAmIHandle> handle_;
  common::sync::RwLock slot_lock_;
  std::optional<common::sync::JoinHandle<void>> refresh_task_;  // guarded by slot_lock_
};

// The auth key in effect: ZELK_AUTH_KEY when set (empty counts; not valid UTF-8 does not), else
// `configured`.
std::optional<std::string> choose_auth_key(std::optional<std::string> configured);

}  // namespace zelkd::core::whoami
