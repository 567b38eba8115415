#pragma once
// The one way the package code runs a blocking step: on the runtime's blocking pool, with an
// exception inside the job (allocation failure) answered as the job having failed. A caller that is
// killed while its job runs leaves the job running on, so a job owns everything it touches: shared
// descriptors, owned buffers, copies of paths, and progress reported through a `JobProgress`,
// which never reaches a caller that is gone.
//
//   JobProgress progress(co_await this_coro::executor, std::move(on_bytes));
//   co_await on_blocking_pool<T>([fd = object.shared_handle(), report = progress.reporter()] {..},
//                                failure);

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "common/sync/blocking.hpp"

namespace common::zlm {

using ProgressFn = std::function<void(std::uint64_t)>;

// Runs `fn` (answering std::expected<T, E>) on the blocking pool; `on_exception` is answered when
// it throws.
template <typename T, typename E, typename F>
boost::asio::awaitable<std::expected<T, E>> on_blocking_pool(F fn, E on_exception) {
  auto guarded = [fn = std::move(fn),
                  on_exception = std::move(on_exception)]() mutable -> std::expected<T, E> {
    try {
      return fn();
    } catch (...) {
      return std::unexpected(std::move(on_exception));
    }
  };
  auto job = common::sync::blocking(std::move(guarded));
  co_return co_await std::move(job);
}

// Counts a blocking job reports, heard by its caller on the caller's executor. The caller keeps the
// JobProgress in its frame; the job keeps a `Reporter`. Once the JobProgress is gone (the caller
// ended or was killed) nothing more is heard, and a report never runs concurrently with its end.
class JobProgress {
  struct State {
    boost::asio::any_io_executor executor;
    std::mutex mutex;
    ProgressFn fn;  // under `mutex`; empty once the caller is gone
    std::atomic<std::uint64_t> latest{0};
    std::atomic<bool> posted{false};
  };

 public:
  class Reporter {
   public:
    Reporter() = default;
    explicit Reporter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // From the job's thread: the newest count wins; at most one delivery is queued at a time.
    void operator()(std::uint64_t count) const {
      if (!state_) return;
      state_->latest.store(count, std::memory_order_relaxed);
      if (state_->posted.exchange(true, std::memory_order_acq_rel)) return;
      boost::asio::post(state_->executor, [state = state_] {
        state->posted.store(false, std::memory_order_release);
        std::lock_guard lock(state->mutex);
        if (state->fn) state->fn(state->latest.load(std::memory_order_relaxed));
      });
    }

   private:
    std::shared_ptr<State> state_;
  };

  JobProgress(boost::asio::any_io_executor executor, ProgressFn fn) {
    if (!fn) return;
    state_ = std::make_shared<State>();
    state_->executor = std::move(executor);
    state_->fn = std::move(fn);
  }
  JobProgress(const JobProgress&) = delete;
  JobProgress& operator=(const JobProgress&) = delete;
  ~JobProgress() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->fn = nullptr;
  }

  Reporter reporter() const { return Reporter(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace common::zlm
