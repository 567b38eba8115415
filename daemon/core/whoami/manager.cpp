/*
 * Decides at start which identity the daemon runs with and afterwards keeps a token refresh task
 * running to match it. `init` prepares the directory, tries an auth key if there is one, and falls
 * back to the identity file when provisioning fails. The identity itself lives in the shared
 * handle; what the manager guards is the slot holding the refresh task, behind `slot_lock_`.
 * Changes made through `set_whoami` go to the handle first and start or stop the task only
 * afterwards. The task can also delete the identity through the handle and end by itself, so a
 * filled slot does not prove that a task is running.
 */
#include "daemon/core/whoami/manager.hpp"

#include <cstdlib>
#include <utility>
#include <variant>

#include "common/clients/api_client.hpp"
#include "common/clients/https_client.hpp"
#include "common/log/logger.hpp"
#include "common/objects/host_info/host_info.hpp"
#include "common/sync/blocking.hpp"
#include "common/text/utf8.hpp"

namespace zelkd::core::whoami {
namespace {

using common::objects::whoami::WhoAmI;
using Error = WhoAmIManagerError;
using ManagerResult = std::expected<void, Error>;

constexpr std::string_view kManagerTarget = "zelkd::core::whoami::manager";

common::log::Logger manager_logger() { return common::log::get(kManagerTarget); }

std::unexpected<Error> fail(Error::Kind kind) { return std::unexpected(Error(kind)); }

}  // namespace

std::optional<std::string> choose_auth_key(std::optional<std::string> configured) {
  // `getenv` needs a terminated string, which a string_view does not promise, so a temporary is
  // built that lives until the call returns. The value is copied out because a later change to the
  // environment may invalidate the pointer.
  if (const char* value = std::getenv(std::string(kAuthKeyVariable).c_str())) {
    if (common::text::is_valid_utf8(value)) return std::string(value);
  }
  return configured;
}

WhoAmIManager::WhoAmIManager(boost::asio::any_io_executor executor, common::sync::TaskHandle task,
                             std::shared_ptr<const WhoAmIManagerConfig> config,
                             std::shared_ptr<WhoAmIHandle> handle)
    : executor_(std::move(executor)),
      task_(std::move(task)),
      config_(std::move(config)),
      handle_(std::move(handle)) {}

// A destructor cannot wait for the slot lock, so no coroutine of this manager may still be running
// here. The abort is requested without waiting for the task to end.
WhoAmIManager::~WhoAmIManager() {
  if (refresh_task_) refresh_task_->abort();
}

// The directory comes first because a provisioned identity is stored in it. A failed provisioning
// is logged and does not fail the start; a directory that cannot be made, or an identity file that
// exists but cannot be loaded, does.
boost::asio::awaitable<ManagerResult> WhoAmIManager::init() {
  manager_logger()->info("Initializing the WhoAmI manager.");
  // The jobs own what they read: a caller aborted meanwhile leaves them running on, and the
  // manager may go before they end.
  auto make = [config = config_] { return storage::create_private_directory(config->directory); };
  if (auto made = co_await common::sync::blocking(make); !made) {
    manager_logger()->error(
        "Failed to a create home directory for the WhoAmI manager at {}. Received error: {}",
        config_->directory.string(), made.error());
    co_return fail(Error::Kind::FailedToCreateHomeDirectory);
  }
  if (auto key = choose_auth_key(config_->auth_key)) {
    manager_logger()->info("Using the auth key strategy to provision the WhoAmI manager.");
    auto provisioned = co_await provision_with_key(std::move(*key));
    if (provisioned) co_return ManagerResult{};
    manager_logger()->error(
        "Failed to provision the WhoAmI manager with the auth key strategy.\n"
        "                        Received error: {}",
        provisioned.error().display());
  }
  // Asking first keeps a missing file, the normal state of a daemon that was not provisioned,
  // apart from a broken one, which is an error.
  if (!co_await handle_->whoami_exists_on_disk()) {
    manager_logger()->info("WhoAmI object was not found on disk: Continuing in anonymous mode.");
    co_return ManagerResult{};
  }
  auto loaded = co_await handle_->load_whoami_from_disk();
  // Starts out as success and stays so when loading fails, which is why the test below looks at
  // `loaded` before it picks the error to print.
  std::expected<void, WhoAmIHandleError> set;
  // This goes straight to the handle and not through the manager's `set_whoami`, so the refresh
  // task has to be started explicitly further down.
  if (loaded) set = co_await handle_->set_whoami(std::move(*loaded));
  if (!loaded || !set) {
    manager_logger()->error("Failed to load WhoAmI object from disk at {}. Received error: {}",
                            config_->directory.string(),
                            (!loaded ? loaded.error() : set.error()).display());
    co_return fail(Error::Kind::FailedToLoadWhoAmI);
  }
  co_await spawn_whoami_refresh_task();
  co_return ManagerResult{};
}

// Trades the key for a new identity. An error return means that the key was not judged, and `init`
// then turns to the stored identity; success means either a new identity or a refused key.
boost::asio::awaitable<ManagerResult> WhoAmIManager::provision_with_key(std::string key) {
  auto connector = common::clients::HttpsConnector::create();
  if (!connector) {
    manager_logger()->error("Unable to build the HTTPS connector for provisioning: {}",
                            connector.error().display());
    co_return fail(Error::Kind::ApiClient);
  }
  auto api = common::clients::ApiClientBuilder()
                 .https_connector(std::move(*connector))
                 .api_base_url(config_->api_base_url)
                 .timeout(config_->api_timeout)
                 .inactivity_timeout(config_->api_timeout)
                 .build();
  if (!api) co_return fail(Error::Kind::ApiClient);
  auto gather = [config = config_] {
    return common::objects::host_info::HostInfo::try_new(config->os_release);
  };
  auto info = co_await common::sync::blocking(gather);
  if (!info) {
    manager_logger()->error("Unable to gather host information: {}", info.error().display());
    co_return fail(Error::Kind::HostInfo);
  }
  auto answer = co_await api->create_host(std::move(key), std::move(*info));
  if (!answer) {
    manager_logger()->error("The provisioning request failed: {}", answer.error().display());
    co_return fail(Error::Kind::ApiClient);
  }
  if (auto* created = std::get_if<common::clients::ApiSuccess<WhoAmI>>(&*answer)) {
    WhoAmI whoami = std::move(created->data);
    // The token lifetime counts from this stamp. With `expires_in` 3600 and a 3 s lead, the
    // refresh falls due about 3597 s from now.
    whoami.timestamp = WhoAmI::Clock::now();
    co_return co_await set_whoami(std::move(whoami));
  }
  const auto& refused = std::get<common::clients::ApiFailure>(*answer);
  // Only the server's own verdict on the key counts as a refusal; a failing server says nothing
  // about the key, so the stored identity is used instead.
  if (refused.status < 400 || refused.status > 499) {
    manager_logger()->error("The provisioning request was answered with status {}.",
                            refused.status);
    co_return fail(Error::Kind::ApiClient);
  }
  manager_logger()->warn("The API server refused the auth key with status {}.", refused.status);
  // During `init` nothing is held yet, so this merely warns and succeeds. `init` then returns
  // without looking at the identity file: the daemon stays anonymous and a stored file remains
  // where it is.
  co_return co_await set_whoami(std::nullopt);
}

boost::asio::awaitable<ManagerResult> WhoAmIManager::set_whoami(std::optional<WhoAmI> requested) {
  const bool held = co_await handle_->is_whoami_set();
  if (!held && !requested) {
    manager_logger()->warn(
        "Ignoring WhoAmI overwrite request: Tho WhoAmI object is already not set.");
    co_return ManagerResult{};
  }
  // The handle would ignore a record over a held one and report success, so the conflict has to be
  // detected here for the caller to learn of it.
  if (held && requested) {
    manager_logger()->warn("Ignoring WhoAmI overwrite request: The WhoAmI object is already set.");
    co_return fail(Error::Kind::WhoAmIConflict);
  }
  // Recorded before `requested` is moved into the handle, since the direction is needed again
  // after the call.
  const bool deleting = !requested;
  auto changed = co_await handle_->set_whoami(std::move(requested));
  if (!changed) {
    manager_logger()->error("Failed to set WhoAmI object. Received error: {}",
                            changed.error().display());
    // A delete whose file could not be removed has still cleared the identity, so its refresh
    // task must stop all the same.
    if (deleting && changed.error().kind() == WhoAmIHandleError::Kind::RemoveFailed)
      co_await kill_refresh_whoami_task();
    co_return fail(Error::Kind::FailedToSetWhoAmI);
  }
  if (deleting) {
    co_await kill_refresh_whoami_task();
  } else {
    co_await spawn_whoami_refresh_task();
  }
  co_return ManagerResult{};
}

boost::asio::awaitable<std::optional<WhoAmI>> WhoAmIManager::whoami() {
  co_return co_await handle_->whoami();
}

boost::asio::awaitable<std::optional<std::string>> WhoAmIManager::cloned_access_token() {
  co_return co_await handle_->access_token();
}

boost::asio::awaitable<std::optional<std::string>> WhoAmIManager::cloned_host_id() {
  co_return co_await handle_->host_id();
}

boost::asio::awaitable<void> WhoAmIManager::spawn_whoami_refresh_task() {
  // The write lock covers both the check and the assignment, so two callers cannot each find the
  // slot free and start a task.
  auto guard = co_await slot_lock_.write();
  // A task that ended by itself (its identity deleted, or refused for good) leaves a finished
  // handle behind; it must not keep a later identity from being refreshed.
  if (refresh_task_ && !refresh_task_->is_finished()) {
    manager_logger()->warn("Ignoring request to spawn WhoAmI refresh task: Task already spawned.");
    co_return;
  }
  // The task receives the handle and not the manager, so it does not keep the manager alive. The
  // assignment also discards the handle of a finished predecessor.
  refresh_task_ = common::sync::spawn(executor_, refresh_whoami(task_, handle_, config_->refresh));
}

boost::asio::awaitable<void> WhoAmIManager::kill_refresh_whoami_task() {
  auto guard = co_await slot_lock_.write();
  if (!refresh_task_) {
    manager_logger()->warn("Ignoring request to kill WhoAmI refresh task: Task already killed.");
    co_return;
  }
  // Stopping is left to a task of its own, so a delete does not wait for the refresh to wind down.
  // The abort handle must be taken before the slot is emptied below.
  common::sync::spawn(executor_, kill_refresh_whoami(task_, refresh_task_->abort_handle(),
                                                     config_->refresh.kill_poll));
  // Emptying the slot at once lets a new identity start its own task even while the old one is
  // still ending.
  refresh_task_.reset();
}

}  // namespace zelkd::core::whoami
