#pragma once
// The background task that keeps the identity's tokens fresh: it sleeps until shortly before the
// access token runs out, refreshes through the handle, and schedules itself again; it ends when
// the identity is gone or the server refuses for good. The kill task stops it on request.
//
//   auto task = spawn(executor, refresh_whoami(task_token, handle, timings));
//   spawn(executor, kill_refresh_whoami(task_token, task.abort_handle(), timings.kill_poll));

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "common/sync/task.hpp"
#include "common/sync/task_manager.hpp"
#include "daemon/core/whoami/handle.hpp"

namespace zelkd::core::whoami {

struct RefreshTimings {
  RefreshSchedule schedule;
  // The wait after a refresh that failed for a reason that may pass.
  std::chrono::milliseconds retry{30000};
  // The wait between two abort attempts of the kill task.
  std::chrono::milliseconds kill_poll{100};
};

// One scheduling pass: the delay before the next pass, or none to stop.
boost::asio::awaitable<std::optional<std::chrono::milliseconds>> schedule_refresh_whoami(
    WhoAmIHandle& handle, const RefreshTimings& timings);

boost::asio::awaitable<void> refresh_whoami(common::sync::TaskHandle task,
                                            std::shared_ptr<WhoAmIHandle> handle,
                                            RefreshTimings timings);

boost::asio::awaitable<void> kill_refresh_whoami(common::sync::TaskHandle task,
                                                 common::sync::AbortHandle refresh,
                                                 std::chrono::milliseconds poll);

}  // namespace zelkd::core::whoami
