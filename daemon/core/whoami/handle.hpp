#pragma once
// The one shared access point to the daemon's identity: the optional `WhoAmI` in memory, mirrored
// in the identity file, revoked at the API server on delete, announced on the bus. Every change
// takes the one modification permit first; the identity itself sits behind a read-write lock
// taken only after the permit. The manager reaches it for sets and deletes, the refresh task for
// token refreshes.
//
//   auto handle = std::make_shared<WhoAmIHandle>(path, bus->attach_publisher("whoami_handle", 10),
//                                                std::move(api_client));
//   co_await handle->set_whoami(record);

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/clients/api_client.hpp"
#include "common/objects/whoami/whoami.hpp"
#include "common/sync/rw_lock.hpp"
#include "common/sync/semaphore.hpp"
#include "common/traits/error_table.hpp"
#include "daemon/core/message_bus/publisher.hpp"
#include "daemon/core/whoami/storage.hpp"

namespace zelkd::core::whoami {

inline constexpr std::string_view kHandlePublisherId = "whoami_handle";
inline constexpr std::size_t kHandlePublisherCapacity = 10;

enum class WhoAmIHandleErrorKind : std::uint8_t {
  StoragePathMissing,
  StoreFailed,
  LoadFailed,
  RemoveFailed,
  NotSet,
  DeletedRefreshToken,
  UnauthorizedRefreshToken,
  ApiClient,
  InvalidApiRequest,
  ServerError,
  SemaphoreAcquire,
  ScheduleRefresh,
};
std::span<const common::traits::ErrorRow<WhoAmIHandleErrorKind>> error_rows(WhoAmIHandleErrorKind);

class WhoAmIHandleError final : public common::traits::TableError<WhoAmIHandleErrorKind> {
 public:
  explicit WhoAmIHandleError(Kind kind) : TableError(kind) {}
  static WhoAmIHandleError api_client(common::clients::ApiClientError error) {
    return WhoAmIHandleError(Kind::ApiClient, common::traits::share_error(std::move(error)));
  }

  // The client's error of an ApiClient failure; null for every other variant.
  const common::clients::ApiClientError* api() const {
    const auto* held =
        dynamic_cast<const common::traits::HeldError<common::clients::ApiClientError>*>(source());
    return held != nullptr ? &held->get() : nullptr;
  }

 private:
  WhoAmIHandleError(Kind kind, std::shared_ptr<const common::traits::Error> source)
      : TableError(kind, {}, std::move(source)) {}
};

// When the refresh task wakes: `lead` before the access token runs out, never more than
// `max_sleep` at once (a huge lifetime then only re-checks, it does not refresh early).
struct RefreshSchedule {
  std::chrono::milliseconds lead{3000};
  std::chrono::milliseconds max_sleep{std::chrono::hours(24)};
};

class WhoAmIHandle {
 public:
  WhoAmIHandle(std::filesystem::path storage_path,
               std::shared_ptr<message_bus::MessageBusPublisher> publisher,
               common::clients::ApiClient api_client);
  WhoAmIHandle(const WhoAmIHandle&) = delete;
  WhoAmIHandle& operator=(const WhoAmIHandle&) = delete;

  const std::filesystem::path& storage_path() const { return storage_path_; }

  boost::asio::awaitable<bool> is_whoami_set();
  boost::asio::awaitable<std::optional<common::objects::whoami::WhoAmI>> whoami();
  boost::asio::awaitable<std::optional<std::string>> access_token();
  boost::asio::awaitable<std::optional<std::string>> host_id();

  boost::asio::awaitable<std::expected<common::sync::SemaphorePermit, WhoAmIHandleError>>
  acquire_modify_whoami_semaphore();

  // Sets a record when none is held, deletes the held one when given none; a record over a record
  // (or nothing over nothing) changes nothing and succeeds. Takes the permit itself.
  boost::asio::awaitable<std::expected<void, WhoAmIHandleError>> set_whoami(
      std::optional<common::objects::whoami::WhoAmI> requested);

  boost::asio::awaitable<std::expected<common::objects::whoami::WhoAmI, WhoAmIHandleError>>
  load_whoami_from_disk();
  boost::asio::awaitable<bool> whoami_exists_on_disk();

  // The delay until the next refresh, refreshing first when the tokens are due.
  boost::asio::awaitable<std::expected<std::chrono::milliseconds, WhoAmIHandleError>>
  schedule_refresh_whoami(RefreshSchedule schedule = {});
  // One exchange of the refresh token for a new pair, with the outcome handled under the permit.
  boost::asio::awaitable<std::expected<void, WhoAmIHandleError>> refresh_whoami();

 private:
  // Seconds the access token has left; none with no identity or a timestamp in the future.
  boost::asio::awaitable<std::optional<std::int64_t>> seconds_until_expiration();

  // Revokes the held refresh token at the API server; success with nothing held.
  boost::asio::awaitable<std::expected<void, WhoAmIHandleError>> delete_refresh_token();

  boost::asio::awaitable<void> publish(message_bus::Message message, std::string_view name);
  // The same with the permit already held by the caller.
  boost::asio::awaitable<std::expected<void, WhoAmIHandleError>> set_whoami_internal(
      std::optional<common::objects::whoami::WhoAmI> requested);
  boost::asio::awaitable<std::expected<void, WhoAmIHandleError>> store_whoami_to_disk();
  boost::asio::awaitable<std::expected<void, storage::WhoAmIStorageError>>
  remove_whoami_from_disk();
  // Replaces the token pair and lifetime of the held record and stamps it now.
  boost::asio::awaitable<void> set_auth_tokens(std::string access_token, std::string refresh_token,
                                               std::uint64_t expires_in);

  std::filesystem::path storage_path_;
  std::shared_ptr<message_bus::MessageBusPublisher> publisher_;
  common::clients::ApiClient api_client_;
  common::sync::RwLock lock_;
  std::optional<common::objects::whoami::WhoAmI> whoami_;  // guarded by lock_
  common::sync::Semaphore modify_{1};
};

// The delay before the next refresh for `seconds` of lifetime left: none when the tokens are due
// (no more than `lead` left, or no lifetime known). Saturating, and bounded by `max_sleep`.
std::optional<std::chrono::milliseconds> refresh_delay(std::optional<std::int64_t> seconds,
                                                       RefreshSchedule schedule);

}  // namespace zelkd::core::whoami
