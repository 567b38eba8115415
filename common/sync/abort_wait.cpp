#include "common/sync/abort_wait.hpp"

namespace common::sync {

boost::asio::awaitable<bool> abort_and_wait(AbortHandle task, Duration limit) {
  task.abort();
  if (task.is_finished()) co_return true;
  // The outcome is held by this frame, so the wait stays valid however the task's owners drop it.
  auto ended = co_await timeout(limit, task.outcome_->wait_finished());
  co_return ended.has_value() || task.is_finished();
}

}  // namespace common::sync
