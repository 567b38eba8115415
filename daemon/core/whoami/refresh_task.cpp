/*
 * Runs the refresh loop of the daemon's identity and the loop that aborts it. Each pass asks the
 * handle to schedule a refresh and turns the answer into a delay: the handle's own on success, the
 * retry wait after a failure that may pass, or none to finish. The refresh loop sleeps for that
 * delay and makes the next pass, and a shutdown request cuts the sleep short. The kill loop works
 * from outside through an abort handle, repeating the abort until the refresh task has ended or
 * shutdown is requested.
 */
#include "daemon/core/whoami/refresh_task.hpp"

#include <utility>
#include <variant>

#include "common/log/logger.hpp"
#include "common/sync/abort_wait.hpp"
#include "common/sync/select.hpp"
#include "common/sync/timer.hpp"

namespace zelkd::core::whoami {
namespace {

using Kind = WhoAmIHandleError::Kind;
using common::clients::ApiClientError;

// Both the scheduling pass and the loop around it log under this one target, so their lines read
// as a single task's story.
constexpr std::string_view kRefreshTarget = "zelkd::core::tasks::refresh_whoami";
constexpr std::string_view kKillTarget = "zelkd::core::tasks::kill_refresh_whoami";

}  // namespace

// Maps each error kind to a log line and a decision to stop or retry. The handle and timings are
// taken by reference, so they must outlive the await; refresh_whoami keeps both in its own
// coroutine frame.
boost::asio::awaitable<std::optional<std::chrono::milliseconds>> schedule_refresh_whoami(
    WhoAmIHandle& handle, const RefreshTimings& timings) {
  auto scheduled = co_await handle.schedule_refresh_whoami(timings.schedule);
  if (scheduled) co_return *scheduled;
  auto log = common::log::get(kRefreshTarget);
  // An empty optional ends the loop in refresh_whoami. Only two kinds can yield `retry`:
  // ServerError, and ApiClient when the URL itself was usable.
  const std::optional<std::chrono::milliseconds> stop;
  const std::optional<std::chrono::milliseconds> retry = timings.retry;
  const auto& error = scheduled.error();
  switch (error.kind()) {
    case Kind::StoragePathMissing:
      log->error("WhoAmI refresh task failed due to WhoAmI file not existing.");
      co_return stop;
    case Kind::StoreFailed:
      log->error("WhoAmI refresh task failed due to being unable to store the WhoAmI object.");
      co_return stop;
    case Kind::LoadFailed:
      log->error("WhoAmI refresh task failed due to being unable to load the WhoAmI object.");
      co_return stop;
    case Kind::RemoveFailed:
      log->error("WhoAmI refresh task failed due to being unable to remove the WhoAmI object.");
      co_return stop;
    case Kind::NotSet:
      log->info("WhoAmI refresh task detected a deleted WhoAmI object.");
      co_return stop;
    case Kind::DeletedRefreshToken:
      log->info("WhoAmI refresh task detected that it is using a deleted refresh token.");
      co_return stop;
    case Kind::UnauthorizedRefreshToken:
      log->warn("WhoAmI refresh task failed due to an unauthorized or expired refresh token.");
      co_return stop;
    case Kind::ApiClient: {
      log->error("WhoAmI refresh task failed to make a request to the server. Received error: {}.",
                 error.api() ? error.api()->display() : std::string());
      // A URI that is invalid or does not parse will fail the same way next time, so retrying is
      // pointless. Other client errors, and an ApiClient error that carries no detail, wait
      // `timings.retry` (30000 ms by default) and go round again.
      const bool unusable_url =
          error.api() && (error.api()->kind() == ApiClientError::Kind::InvalidUri ||
                          error.api()->kind() == ApiClientError::Kind::ParseError);
      co_return unusable_url ? stop : retry;
    }
    case Kind::InvalidApiRequest:
      log->error(
          "WhoAmI refresh task made a request to the server that the server rejected as invalid.");
      co_return stop;
    case Kind::ServerError:
      log->error(
          "WhoAmI refresh task made a request to the server that resulted in a server error "
          "response.");
      co_return retry;
    case Kind::SemaphoreAcquire:
      log->error("WhoAmI refresh task was unable to acquire the WhoAmI modification semaphore.");
      co_return stop;
    case Kind::ScheduleRefresh:
      log->error("WhoAmI refresh task was unable to reschedule itself.");
      co_return stop;
  }
  // Reached only if the kind matches no case. Running off the end of a coroutine that returns a
  // value is undefined, so an unknown kind stops the task.
  co_return stop;
}

// The shared pointer is held by value, which keeps the handle alive across every suspension of
// this coroutine, even if the spawner drops its own copy.
boost::asio::awaitable<void> refresh_whoami(common::sync::TaskHandle task,
                                            std::shared_ptr<WhoAmIHandle> handle,
                                            RefreshTimings timings) {
  auto log = common::log::get(kRefreshTarget);
  log->info("Spawned WhoAmI refresh task.");
  auto delay = co_await schedule_refresh_whoami(*handle, timings);
  for (;;) {
    if (!delay) {
      log->info("Terminating WhoAmI refresh task.");
      co_return;
    }
    log->info("Scheduling WhoAmI refresh task in {} ms.", delay->count());
    // Index 0 means the sleep ran out and index 1 means shutdown was requested. Shutdown is
    // watched only here, so a scheduling pass already under way runs to its end first.
    auto woke =
        co_await common::sync::select(common::sync::sleep(*delay), task.shutdown_requested());
    if (woke.index() == 1) {
      log->info("Stopping WhoAmI Refresh Task.");
      // Ends only after an identity change in progress has finished.
      auto permit = co_await handle->acquire_modify_whoami_semaphore();
      // A failed acquire is only logged; the task ends either way.
      if (!permit) {
        log->error("Failed to acquire WhoAmI modification semaphore. Received error: {}",
                   permit.error().display());
      }
      co_return;
    }
    log->info("WhoAmI refresh task is awake.");
    delay = co_await schedule_refresh_whoami(*handle, timings);
  }
}

// `refresh` must belong to the task being stopped, while `task` is watched only for shutdown.
boost::asio::awaitable<void> kill_refresh_whoami(common::sync::TaskHandle task,
                                                 common::sync::AbortHandle refresh,
                                                 std::chrono::milliseconds poll) {
  auto log = common::log::get(kKillTarget);
  log->info("Spawned WhoAmI refresh kill task.");
  for (;;) {
    // Wakes when the refresh task ends, or after `poll` to abort it again.
    auto woke = co_await common::sync::select(common::sync::abort_and_wait(refresh, poll),
                                              task.shutdown_requested());
    if (woke.index() == 1) {
      log->info("Terminating WhoAmI refresh kill task.");
      co_return;
    }
    // True means the refresh task ended within `poll`. False leads to another abort: with a poll
    // of 100 ms, a task that needs 250 ms to unwind is aborted three times before success is
    // logged.
    if (std::get<0>(woke)) {
      log->info("WhoAmI refresh task has successfully been aborted.");
      co_return;
    }
    log->info("WhoAmI refresh task has not been aborted. Trying again in {} ms.", poll.count());
  }
}

}  // namespace zelkd::core::whoami
