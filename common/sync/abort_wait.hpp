#pragma once
// Stopping a task and knowing it has stopped: `abort_and_wait` aborts it and wakes when the task
// has ended (its frame unwound, everything it held released), or when the limit runs out, whichever
// comes first. Nothing polls: the wait is on the task's own end.
//
//   if (!co_await abort_and_wait(handle, 10s)) log("did not end in time");

#include <boost/asio/awaitable.hpp>

#include "common/sync/task.hpp"
#include "common/sync/timer.hpp"

namespace common::sync {

// True when the task has ended (a task already ended, or no task at all, answers true at once);
// false when `limit` passed first. The abort is sent either way.
boost::asio::awaitable<bool> abort_and_wait(AbortHandle task, Duration limit);

}  // namespace common::sync
