/*
 * Waits, retry bookkeeping and the abort loop behind the two link tasks. A LinkReconnect holds one
 * due time: failed attempts, close frames and escaped exceptions move it, and the wait built from
 * it wakes the task's loop for the next attempt. The bool passed back from an attempt tells the
 * loop whether to go on, so a failed connect still counts as true.
 */
#include "daemon/core/transponder/web_socket/link_task.hpp"

#include "common/log/exception_text.hpp"
#include "common/sync/abort_wait.hpp"
#include "common/sync/select.hpp"
#include "common/sync/timer.hpp"

namespace zelkd::core::transponder::web_socket {

using boost::asio::awaitable;

awaitable<void> forever() {
  for (;;) co_await common::sync::sleep(std::chrono::hours(24));
}

// `due` is a copy, so moving the timer later affects only waits built afterwards.
awaitable<void> at(LinkClock::time_point due) {
  const auto left = due - LinkClock::now();
  if (left > LinkClock::duration::zero()) co_await common::sync::sleep(left);
}

// `work` is lazy: while disabled it is never started, only destroyed with this coroutine when the
// wait is cancelled.
awaitable<void> when(bool enabled, awaitable<void> work) {
  if (!enabled) co_await forever();
  co_await std::move(work);
}

LinkReconnect::LinkReconnect(common::log::Logger log, std::string_view side,
                             std::chrono::milliseconds retry)
    : log_(std::move(log)), side_(side), retry_(retry), due_(LinkClock::now() + retry) {}

bool LinkReconnect::settle(const LinkConnectResult& result, bool again) {
  if (!result) {
    log_->warn(
        "The web socket {} failed to establish a connection and will try again in {} ms. "
        "Received error: {}",
        side_, retry_.count(), to_string(result.error()));
    // The first attempt keeps the constructor's due time: with a 2000 ms retry, a failure 1500 ms
    // after construction is retried 500 ms later, not 2000.
    if (again) due_ = LinkClock::now() + retry_;
    return true;
  }
  if (*result == LinkConnect::NoIdentity) {
    log_->warn(
        "Terminating the web socket {} task: The web socket {} could not find a WhoAmI object to "
        "authenticate with.",
        side_, side_);
    return false;
  }
  if (again) log_->info("The web socket {} task has re-established its connection.", side_);
  return true;
}

void LinkReconnect::detected_closed() const {
  log_->info(
      "The web socket {} task has detected a closed web socket connection: Attempting to re-open "
      "the connection.",
      side_);
}

void LinkReconnect::close_frame() {
  log_->warn("The web socket {} received a close frame and will try again in {} ms.", side_,
             retry_.count());
  due_ = LinkClock::now() + retry_;
}

void LinkReconnect::failed(const std::exception_ptr& failure) {
  log_->error(
      "The web socket {} task failed and drops its connection; it will try again in {} ms. "
      "Received error: {}",
      side_, retry_.count(), common::log::exception_text(failure, "an exception of unknown type"));
  due_ = LinkClock::now() + retry_;
}

// `texts` is held by reference across suspensions, so the caller must keep it alive until this
// coroutine finishes.
awaitable<bool> kill_link_task(common::sync::TaskHandle task, common::sync::AbortHandle running,
                               std::chrono::milliseconds period, const KillTexts& texts,
                               common::log::Logger log) {
  for (;;) {
    // Wakes when the task ends, or after the check period to abort it again.
    auto next = co_await common::sync::select(common::sync::abort_and_wait(running, period),
                                              task.shutdown_requested());
    if (next.index() == 1) {
      log->info("{}", texts.terminating);
      co_return false;
    }
    // False means the period ran out with the task still running, so the loop aborts it again.
    if (std::get<0>(next)) {
      log->info("{}", texts.killed);
      co_return true;
    }
    log->info("{}", texts.not_yet);
  }
}

}  // namespace zelkd::core::transponder::web_socket
