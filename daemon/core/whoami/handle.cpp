/*
 * Holds the current identity in memory, mirrors it to a file, revokes and refreshes its tokens
 * through the API client and announces changes on the message bus. Reads take the shared lock and
 * return copies. Setting, clearing and refreshing first take a modify permit, then hold the lock
 * only for short steps, so readers are not blocked while the server is being asked. Memory changes
 * before the file, and the message goes out last. The scheduling method turns the remaining token
 * lifetime into a sleep time, refreshing first when too little is left.
 */
#include "daemon/core/whoami/handle.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>
#include <variant>

#include "common/clients/downloader_client.hpp"
#include "common/log/logger.hpp"
#include "common/sync/blocking.hpp"

namespace zelkd::core::whoami {
namespace {

using common::objects::whoami::WhoAmI;
using Kind = WhoAmIHandleError::Kind;
using Result = std::expected<void, WhoAmIHandleError>;

constexpr std::string_view kTarget = "zelkd::core::whoami::handle";

common::log::Logger logger() { return common::log::get(kTarget); }

// Builds errors that carry only a kind. ApiClient errors go through WhoAmIHandleError::api_client
// instead, because they also carry the client's own error.
std::unexpected<WhoAmIHandleError> fail(Kind kind) {
  return std::unexpected(WhoAmIHandleError(kind));
}

std::string status_text(unsigned status) {
  return fmt::format("{} {}", status, common::clients::reason_phrase(status));
}

}  // namespace

namespace {
// These rows give no protocol code or HTTP status, unlike the manager's table. The {source} in the
// ApiClient text is a placeholder for the underlying client error.
constexpr common::traits::ErrorRow<WhoAmIHandleErrorKind> kErrorRows[] = {
    {Kind::StoragePathMissing, "StoragePathMissing", "The storage path does not exist."},
    {Kind::StoreFailed, "StoreFailed", "Unable to store WhoAmI object to disk."},
    {Kind::LoadFailed, "LoadFailed", "Unable to load WhoAmI object from disk."},
    {Kind::RemoveFailed, "RemoveFailed", "Unable to remove WhoAmI object from disk."},
    {Kind::NotSet, "NotSet", "WhoAmI object is not set."},
    {Kind::DeletedRefreshToken, "DeletedRefreshToken", "Deleted refresh token."},
    {Kind::UnauthorizedRefreshToken, "UnauthorizedRefreshToken", "Unauthorized refresh token."},
    {Kind::ApiClient, "ApiClient", "API client error: {source}"},
    {Kind::InvalidApiRequest, "InvalidApiRequest", "Invalid API request."},
    {Kind::ServerError, "ServerError", "Received a server error response from the API."},
    {Kind::SemaphoreAcquire, "SemaphoreAcquire",
     "Unable to acquire the semaphore to modify the WhoAmI object."},
    {Kind::ScheduleRefresh, "ScheduleRefresh", "Unable to schedule WhoAmI refresh task."},
};
static_assert(common::traits::error_table_ok(kErrorRows));
}  // namespace

std::span<const common::traits::ErrorRow<WhoAmIHandleErrorKind>> error_rows(WhoAmIHandleErrorKind) {
  return kErrorRows;
}

// Returns how long to sleep before looking at the token again, or nullopt when there is no expiry
// to work from or the refresh is already due. The lead is the time before expiry at which a
// refresh becomes due.
std::optional<std::chrono::milliseconds> refresh_delay(std::optional<std::int64_t> seconds,
                                                       RefreshSchedule schedule) {
  if (!seconds) return std::nullopt;
  // Largest number of whole seconds that can be turned into milliseconds without overflowing.
  // Values at or beyond it in either direction are clamped rather than multiplied, since signed
  // overflow is undefined.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  const std::int64_t millis = *seconds >= kMax
                                  ? std::numeric_limits<std::int64_t>::max()
                                  : (*seconds <= -kMax ? -kMax * 1000 : *seconds * 1000);
  const std::int64_t lead = schedule.lead.count();
  // The boundary counts as due: with a lead of 60000 ms, 60 seconds left gives 60000 and therefore
  // nullopt. Negative lifetimes end here too when the lead is not negative.
  if (millis <= lead) return std::nullopt;
  // With 3600 seconds left, a lead of 60000 ms and a max_sleep of 600000 ms, the wait would be
  // 3540000 ms and is cut to 600000. A capped result means look again then, not that a refresh is
  // due.
  return std::min(std::chrono::milliseconds(millis - lead), schedule.max_sleep);
}

// Only stores its collaborators. The file is not read here; a caller that wants the saved identity
// has to load it and then set it.
WhoAmIHandle::WhoAmIHandle(std::filesystem::path storage_path,
                           std::shared_ptr<message_bus::MessageBusPublisher> publisher,
                           common::clients::ApiClient api_client)
    : storage_path_(std::move(storage_path)),
      publisher_(std::move(publisher)),
      api_client_(std::move(api_client)) {}

boost::asio::awaitable<bool> WhoAmIHandle::is_whoami_set() {
  auto guard = co_await lock_.read();
  co_return whoami_.has_value();
}

boost::asio::awaitable<std::optional<std::int64_t>> WhoAmIHandle::seconds_until_expiration() {
  auto guard = co_await lock_.read();
  if (!whoami_) co_return std::nullopt;
  co_return whoami_->seconds_until_expiration();
}

// The copy is made while the read guard is still alive, so the caller gets a consistent snapshot
// that later changes do not touch.
boost::asio::awaitable<std::optional<WhoAmI>> WhoAmIHandle::whoami() {
  auto guard = co_await lock_.read();
  co_return whoami_;
}

boost::asio::awaitable<std::optional<std::string>> WhoAmIHandle::access_token() {
  auto guard = co_await lock_.read();
  if (!whoami_) co_return std::nullopt;
  co_return whoami_->access_token;
}

boost::asio::awaitable<std::optional<std::string>> WhoAmIHandle::host_id() {
  auto guard = co_await lock_.read();
  if (!whoami_) co_return std::nullopt;
  co_return whoami_->host_id;
}

// Serialises changes to the identity, which span several lock periods, a server request and a file
// write. The caller must keep the returned permit for the whole operation. It is separate from
// lock_, so plain reads go on meanwhile.
boost::asio::awaitable<std::expected<common::sync::SemaphorePermit, WhoAmIHandleError>>
WhoAmIHandle::acquire_modify_whoami_semaphore() {
  auto permit = co_await modify_.acquire();
  if (!permit) {
    logger()->error(
        "Aborting WhoAmI modification request. Unable to acquire semaphore. Received error: {}",
        common::sync::to_string(permit.error()));
    co_return fail(Kind::SemaphoreAcquire);
  }
  co_return std::move(*permit);
}

// Public entry for both setting and clearing: an object sets it, nullopt clears it. The permit
// lives in this coroutine's frame until the internal step has finished.
boost::asio::awaitable<Result> WhoAmIHandle::set_whoami(std::optional<WhoAmI> requested) {
  auto permit = co_await acquire_modify_whoami_semaphore();
  if (!permit) co_return std::unexpected(permit.error());
  co_return co_await set_whoami_internal(std::move(requested));
}

// A failed publish is logged and swallowed, because the state change it reports has already
// happened and must not be turned into an error.
boost::asio::awaitable<void> WhoAmIHandle::publish(message_bus::Message message,
                                                   std::string_view name) {
  auto sent = co_await publisher_->publish(std::move(message));
  if (!sent) {
    logger()->warn("Failed to publish {} message to the message bus. Received error: {}", name,
                   sent.error().display());
  }
}

// Requires the caller to hold the modify permit, as set_whoami and refresh_whoami do. The check of
// what is held and the later write take lock_ separately, and the permit is what keeps another
// modification from slipping in between.
boost::asio::awaitable<Result> WhoAmIHandle::set_whoami_internal(std::optional<WhoAmI> requested) {
  bool held = false;
  {
    auto guard = co_await lock_.read();
    held = whoami_.has_value();
  }
  // Clearing when nothing is held succeeds at once, with no server request, file access or
  // message.
  if (!held && !requested) co_return Result{};
  // An identity already held is left untouched and the call still returns success. Replacing it
  // takes a clear first, then a new set.
  if (held && requested) {
    logger()->warn(
        "Ignoring incoming set WhoAmI request: The requested modification would overwrite the "
        "WhoAmI object which is currently set.");
    co_return Result{};
  }

  if (requested) {
    {
      // This scope must close before the store below, which takes the read lock on the same object
      // and would otherwise wait on this guard.
      auto guard = co_await lock_.write();
      whoami_ = std::move(requested);
    }
    if (auto stored = co_await store_whoami_to_disk(); !stored) {
      // A record that never reached the file is not kept: the caller sees the error, and a retry
      // finds nothing held rather than a conflict.
      auto guard = co_await lock_.write();
      whoami_.reset();
      co_return stored;
    }
    co_await publish(message_bus::Message::whoami_set(), "WhoAmISet");
    co_return Result{};
  }

  // Revocation comes before the reset because it reads the refresh token from whoami_; after a
  // reset it would find nothing and report success without asking the server. A failure here is
  // only logged, so the local identity can be cleared while the server is unreachable.
  if (auto revoked = co_await delete_refresh_token(); revoked) {
    logger()->info("Successfully deleted refresh token on server.");
  } else {
    logger()->warn("Failed to delete refresh token on server. Received error: {}",
                   revoked.error().display());
  }
  {
    auto guard = co_await lock_.write();
    whoami_.reset();
  }
  Result result;
  // A missing file is no error when clearing. If removal fails, the result is kept until after the
  // message is published, so the caller gets RemoveFailed while memory is already empty.
  if (co_await whoami_exists_on_disk()) {
    logger()->info("Removing WhoAmI file from disk at {}.", storage_path_.string());
    if (auto removed = co_await remove_whoami_from_disk(); !removed) {
      // The identity is gone from memory all the same, so everyone must hear of it; the file left
      // behind is named so that it can be removed by hand.
      logger()->error("Unable to remove WhoAmI object at path {}. Received error: {}",
                      storage_path_.string(), storage::display(removed.error()));
      result = fail(Kind::RemoveFailed);
    }
  }
  co_await publish(message_bus::Message::whoami_deleted(), "WhoAmIDeleted");
  co_return result;
}

// Asks the server to revoke the held refresh token. With nothing held there is nothing to revoke,
// and that counts as success.
boost::asio::awaitable<Result> WhoAmIHandle::delete_refresh_token() {
  std::string token;
  {
    // The token is copied out and the lock released before the request, so a slow server does not
    // hold up writers.
    auto guard = co_await lock_.read();
    if (!whoami_) co_return Result{};
    token = whoami_->refresh_token;
  }
  auto answer = co_await api_client_.delete_refresh_token(std::move(token));
  if (!answer) {
    logger()->error("Delete refresh token API request failed. Received error: {}",
                    answer.error().display());
    co_return std::unexpected(WhoAmIHandleError::api_client(answer.error()));
  }
  // An answer means the server replied, whatever the status; a request that got no usable reply
  // was handled above. Each alternative of the variant has a status field, so one generic visitor
  // reads them all.
  const unsigned status = std::visit([](const auto& a) { return a.status; }, *answer);
  logger()->info("Delete refresh token request received a {} response from the server.",
                 status_text(status));
  if (std::holds_alternative<common::clients::ApiSuccess<std::monostate>>(*answer))
    co_return Result{};
  if (status >= 400 && status <= 499) {
    logger()->error(
        "Delete refresh token API request failed. The client made a bad request and the server "
        "responded with status: {}.",
        status_text(status));
    co_return fail(Kind::InvalidApiRequest);
  }
  // Catches every remaining non-success status, not just 5xx.
  logger()->error("Delete refresh token API request failed. The server responded with status: {}.",
                  status_text(status));
  co_return fail(Kind::ServerError);
}

// Writes the held identity to the storage path. The read lock stays held across the file write
// because to_file is given the object itself, so writers wait but other readers do not. With
// nothing held it writes nothing and succeeds.
boost::asio::awaitable<Result> WhoAmIHandle::store_whoami_to_disk() {
  logger()->info("Writing WhoAmI object to file at {}.", storage_path_.string());
  auto guard = co_await lock_.read();
  if (!whoami_) co_return Result{};
  auto stored = co_await storage::to_file(storage_path_, *whoami_);
  if (!stored) {
    logger()->error("Unable to store WhoAmI object to disk at path at {}. Received error: {}",
                    storage_path_.string(), storage::display(stored.error()));
    co_return fail(Kind::StoreFailed);
  }
  co_return Result{};
}

// Reads the saved identity and hands it to the caller without touching whoami_. Checking for the
// file first separates StoragePathMissing from LoadFailed; a file that vanishes between the check
// and the read ends as LoadFailed.
boost::asio::awaitable<std::expected<WhoAmI, WhoAmIHandleError>>
WhoAmIHandle::load_whoami_from_disk() {
  if (!co_await whoami_exists_on_disk()) {
    logger()->error("Unable to load WhoAmI object from disk. Path: {} does not exist.",
                    storage_path_.string());
    co_return fail(Kind::StoragePathMissing);
  }
  logger()->info("Reading WhoAmI object from disk at path: {}.", storage_path_.string());
  auto loaded = co_await storage::from_file(storage_path_);
  if (!loaded) {
    logger()->error("Unable to load WhoAmI object from disk at path: {}. Received error: {}",
                    storage_path_.string(), storage::display(loaded.error()));
    co_return fail(Kind::LoadFailed);
  }
  logger()->info("Loaded WhoAmI object with owner: {} and host: {}", loaded->owner_id,
                 loaded->host_id);
  co_return std::move(*loaded);
}

boost::asio::awaitable<bool> WhoAmIHandle::whoami_exists_on_disk() {
  // The job owns the path it looks at: a caller aborted meanwhile leaves it running on, and the
  // handle may go before it ends.
  auto check = [path = storage_path_] {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink counts as present. The type is
    // tested first because that call fills ec; any error then makes the answer false.
    return std::filesystem::symlink_status(path, ec).type() !=
               std::filesystem::file_type::not_found &&
           !ec;
  };
  co_return co_await common::sync::blocking(check);
}

boost::asio::awaitable<std::expected<void, storage::WhoAmIStorageError>>
WhoAmIHandle::remove_whoami_from_disk() {
  co_return co_await storage::remove_file(storage_path_);
}

// Returns the next sleep time, refreshing at most once per call. A lifetime still above the lead
// gives a delay straight away. Otherwise the tokens are refreshed and the lifetime is read again.
boost::asio::awaitable<std::expected<std::chrono::milliseconds, WhoAmIHandleError>>
WhoAmIHandle::schedule_refresh_whoami(RefreshSchedule schedule) {
  if (auto delay = refresh_delay(co_await seconds_until_expiration(), schedule)) co_return *delay;
  // With no identity held there is no lifetime either, so control arrives here and the refresh
  // returns NotSet to the caller.
  if (auto refreshed = co_await refresh_whoami(); !refreshed)
    co_return std::unexpected(refreshed.error());
  if (auto delay = refresh_delay(co_await seconds_until_expiration(), schedule)) co_return *delay;
  // Reached when even the new lifetime does not exceed the lead. For example, tokens with 30
  // seconds left under a 60000 ms lead give an error instead of an endless run of refreshes.
  co_return fail(Kind::ScheduleRefresh);
}

// Replaces the tokens and their lifetime under a single write guard, so no reader sees a new token
// beside an old expiry. The timestamp is the local time of this update. If no identity is held,
// the tokens are dropped.
boost::asio::awaitable<void> WhoAmIHandle::set_auth_tokens(std::string access_token,
                                                           std::string refresh_token,
                                                           std::uint64_t expires_in) {
  auto guard = co_await lock_.write();
  if (!whoami_) co_return;
  whoami_->access_token = std::move(access_token);
  whoami_->refresh_token = std::move(refresh_token);
  whoami_->expires_in = expires_in;
  whoami_->timestamp = WhoAmI::Clock::now();
}

// Trades the refresh token for new tokens, then updates memory, the file and the bus in that
// order. The permit is held from reading the old token until the end, so a concurrent set or clear
// cannot change the identity during the request.
boost::asio::awaitable<Result> WhoAmIHandle::refresh_whoami() {
  auto permit = co_await acquire_modify_whoami_semaphore();
  if (!permit) co_return std::unexpected(permit.error());
  std::string token;
  {
    auto guard = co_await lock_.read();
    if (!whoami_) co_return fail(Kind::NotSet);
    token = whoami_->refresh_token;
  }
  auto answer = co_await api_client_.refresh_token(std::move(token));
  if (!answer) {
    logger()->error("Refresh token API request failed. Received error: {}",
                    answer.error().display());
    co_return std::unexpected(WhoAmIHandleError::api_client(answer.error()));
  }
  const unsigned status = std::visit([](const auto& a) { return a.status; }, *answer);
  logger()->info("The WhoAmI object's refresh request received a {} response from the server.",
                 status_text(status));
  if (auto* ok =
          std::get_if<common::clients::ApiSuccess<common::clients::RefreshedTokens>>(&*answer)) {
    co_await set_auth_tokens(std::move(ok->data.access_token), std::move(ok->data.refresh_token),
                             ok->data.expires_in);
    // If the write fails, the new tokens stay in memory, the refreshed message is not sent and the
    // caller gets StoreFailed.
    if (auto stored = co_await store_whoami_to_disk(); !stored) co_return stored;
    logger()->info("Successfully refreshed WhoAmI object.");
    co_await publish(message_bus::Message::whoami_refreshed(), "WhoAmIRefreshed");
    co_return Result{};
  }
  // These three statuses are taken to mean the refresh token can no longer be used, so the whole
  // identity is cleared. Other failures below leave it in place for a later try.
  if (status == 401 || status == 403 || status == 404) {
    if (status == 404) {
      logger()->info(
          "Removing the WhoAmI object's authorization tokens. The server claims the refresh token "
          "has been deleted.");
    } else {
      logger()->warn(
          "Removing the WhoAmI object's authorization tokens. The server claims the refresh token "
          "is no longer valid.");
    }
    // Calls the internal version because the permit is already held; set_whoami would ask for a
    // second one while keeping the first. If clearing fails, that error is returned in place of
    // the token error.
    if (auto deleted = co_await set_whoami_internal(std::nullopt); !deleted) co_return deleted;
    co_return fail(status == 404 ? Kind::DeletedRefreshToken : Kind::UnauthorizedRefreshToken);
  }
  if (status >= 400 && status <= 499) {
    logger()->error(
        "Refresh token API request failed. The client made a bad request and the server responded "
        "with status: {}.",
        status_text(status));
    co_return fail(Kind::InvalidApiRequest);
  }
  // Any other status, such as 503, ends here with identity and file unchanged.
  logger()->error("Refresh token API request failed. The server responded with status: {}.",
                  status_text(status));
  co_return fail(Kind::ServerError);
}

}  // namespace zelkd::core::whoami
