#pragma once
// `co_await blocking(fn)` runs a blocking call (file system, libbpf, archives, /proc) on the
// runtime's blocking pool and resumes the caller on its own executor with fn's value; an exception
// from fn is rethrown in the caller.
//
// A blocking call cannot be interrupted. When the caller is cancelled (an abort, a timeout, a
// select another branch won) its stack ends at once, as every cancelled wait of the kit does, and
// the job runs on to its end detached, its value thrown away. The runtime's end does not wait for
// such a job past its shutdown time either. So `fn` owns what it uses: capture by value, never a
// reference into the caller's frame, which may be gone before the job ends.
//   auto text = co_await blocking([path] { return read_file(path); });
// Work that holds its thread for as long as a transfer lasts runs on a thread of its own instead
// (`start_on_own_thread`, `OwnThreads`), which the pool counts; it is joined like a task.
//   auto job = start_on_own_thread(executor, [feed] { return extract(feed); });
//   if (job) auto extracted = co_await job->join();  // its value, or Panicked

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/sync/oneshot.hpp"
#include "common/sync/task.hpp"

namespace common::sync {

namespace detail {

// A job for the blocking pool and the coroutine waiting for it. Exactly one of three ends claims
// the waiter: the job's end resumes it, the caller's cancellation or the pool's end drops it (a
// pool that has already ended when the job comes resumes it with operation_aborted).
class BlockingCall : public std::enable_shared_from_this<BlockingCall> {
 public:
  BlockingCall();
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;
  virtual ~BlockingCall();

  // On a pool thread.
  void run();
  // The pool ends without running the job to its end: the waiter is destroyed, not resumed.
  void abandon();

  struct Waiter;
  Waiter& waiter() { return *waiter_; }

 protected:
  virtual void execute() noexcept = 0;

 private:
  std::unique_ptr<Waiter> waiter_;
};

// Hands `call` to the blocking pool of the caller's runtime and waits for it; a caller cancelled
// first does not come back.
boost::asio::awaitable<void> run_blocking(std::shared_ptr<BlockingCall> call);

template <typename F, typename R>
class BlockingJob final : public BlockingCall {
 public:
  explicit BlockingJob(F fn) : fn_(std::in_place, std::move(fn)) {}

  // After the job ended. What the job handed back leaves it here, its stored exception too: the
  // pool thread may hold the job a little longer, and nothing of the caller's may end there then.
  R take() {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    if constexpr (!std::is_void_v<R>) {
      R out = std::move(*value_);
      value_.reset();
      return out;
    }
  }

 private:
  friend struct BlockingJobTestPeer;

  // What fn captured is destroyed here, before the waiter resumes: a share of the caller's state
  // never outlives the wait on the pool thread, where its last owner could end it at any later
  // time.
  void execute() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn_)();
      } else {
        value_.emplace((*fn_)());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
    try {
      fn_.reset();
    } catch (...) {
      if (!error_) error_ = std::current_exception();
    }
  }

  std::optional<F> fn_;
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value_;
  std::exception_ptr error_;
};

}  // namespace detail

namespace detail {

// What a blocking pool's threads share; it outlives the pool, and so do the handles below.
struct BlockingPoolState;

// Runs `job` on a thread started for it, which the pool counts among its running jobs until `job`
// returns. False, with `job` not run, once the pool has ended or when no thread can be had.
bool start_own_thread(const std::shared_ptr<BlockingPoolState>& pool,
                      std::move_only_function<void()> job);
// Queues `job` on the pool's threads with nobody waiting for it. False, with `job` not run and
// let go on the caller's thread, once the pool has ended.
bool post_detached(const std::shared_ptr<BlockingPoolState>& pool,
                   std::move_only_function<void()> job);

}  // namespace detail

// The end of a job on a thread of its own, for whoever waits for it. Its error comes back as a pool
// job's does: a job that throws ends as Panicked, holding the exception, instead of ending the
// process. Dropped, the job runs on, and what it answers goes on its own thread.
template <typename R>
class OwnThreadJob {
 public:
  // Waits for the job's end: its value, or Panicked. Joined once.
  boost::asio::awaitable<std::expected<R, JoinError>> join() {
    auto ended = co_await receiver_.receive();
    if (!ended) co_return std::unexpected(JoinError::cancelled());
    if (!*ended) co_return std::unexpected(JoinError::panicked(std::move(ended->error())));
    if constexpr (std::is_void_v<R>) {
      co_return std::expected<void, JoinError>{};
    } else {
      co_return std::move(**ended);
    }
  }

 private:
  friend class OwnThreads;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  using Outcome = std::expected<Value, std::exception_ptr>;

  explicit OwnThreadJob(oneshot::Receiver<Outcome> receiver) : receiver_(std::move(receiver)) {}

  oneshot::Receiver<Outcome> receiver_;
};

// A runtime's blocking pool as the jobs on threads of their own see it: for work that holds its
// thread for as long as a transfer lasts (a download's extraction), so that it never takes one of
// the pool's threads from the short jobs, yet the pool counts it among its running jobs, so the
// runtime's end waits for it as for them (up to its shutdown time). Copies share the pool's state,
// never the runtime's: a job left running past the runtime's end may keep one, and use it on any
// thread, where it then starts nothing. `post` hands a short job to the pool's own threads, for a
// caller that can wait for nothing (a destructor, a frame that is going).
class OwnThreads {
 public:
  OwnThreads() = default;  // of no pool: starts nothing
  explicit OwnThreads(const boost::asio::any_io_executor& executor);

  // Starts `fn` on a thread of its own. None, with `fn` not run, once the pool has ended or when no
  // thread can be had. What `fn` captured goes before its end is answered, as a pool job's does.
  template <typename F>
  std::optional<OwnThreadJob<std::invoke_result_t<F&>>> start(F fn) const {
    using Job = OwnThreadJob<std::invoke_result_t<F&>>;
    using Outcome = typename Job::Outcome;
    if (!pool_) return std::nullopt;
    auto [sender, receiver] = oneshot::channel<Outcome>();
    auto run = [fn = std::optional<F>(std::move(fn)), sender = std::move(sender)]() mutable {
      std::optional<Outcome> outcome;
      try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
          (*fn)();
          outcome.emplace();
        } else {
          outcome.emplace((*fn)());
        }
      } catch (...) {
        outcome.emplace(std::unexpect, std::current_exception());
      }
      fn.reset();
      (void)sender.send(std::move(*outcome));
    };
    if (!detail::start_own_thread(pool_, std::move(run))) return std::nullopt;
    return Job(std::move(receiver));
  }

  // Runs `fn` on one of the pool's threads and waits for nothing: what a last owner that cannot
  // wait (a destructor, a frame being unwound) lets go of, there, with what `fn` captured. The
  // runtime's end waits for it as for any pool job. False, with `fn` not run and let go here, once
  // the pool has ended (or of no pool).
  template <typename F>
  bool post(F fn) const {
    if (!pool_) return false;
    return detail::post_detached(pool_, std::move_only_function<void()>(std::move(fn)));
  }

 private:
  std::shared_ptr<detail::BlockingPoolState> pool_;
};

namespace detail {
struct BlockingJobHold;
}  // namespace detail

namespace testing {

// For tests: from its making until `release` (or its end), every job that the blocking pool of
// `executor`'s runtime takes, but for the first `let_through`, waits before it runs, counted among
// the pool's running jobs. A test can then end the runtime, or let go of what the job's caller
// held, while the job stands at its start.
class BlockingJobsHold {
 public:
  explicit BlockingJobsHold(const boost::asio::any_io_executor& executor,
                            std::size_t let_through = 0);
  BlockingJobsHold(const BlockingJobsHold&) = delete;
  BlockingJobsHold& operator=(const BlockingJobsHold&) = delete;
  // Releases the jobs that wait, and holds no more.
  ~BlockingJobsHold();

  // Waits until `n` jobs wait at their start: false if they do not within `limit`.
  bool wait_held(std::size_t n, std::chrono::milliseconds limit) const;
  // Waits until `n` of the jobs taken since the hold's making have run and let go of what they
  // owned: false if they have not within `limit`.
  bool wait_ended(std::size_t n, std::chrono::milliseconds limit) const;
  // Lets the jobs that wait run, and those that come after run at once.
  void release();

 private:
  std::shared_ptr<detail::BlockingPoolState> pool_;
  std::shared_ptr<detail::BlockingJobHold> hold_;
};

}  // namespace testing

// `OwnThreads(executor).start(fn)`.
template <typename F>
std::optional<OwnThreadJob<std::invoke_result_t<F&>>> start_on_own_thread(
    const boost::asio::any_io_executor& executor, F fn) {
  return OwnThreads(executor).start(std::move(fn));
}

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto job = std::make_shared<detail::BlockingJob<F, R>>(std::move(fn));
  co_await detail::run_blocking(job);
  co_return job->take();
}

// As `blocking(fn)`, but the caller's wait outlasts an abort (or any cancellation) that comes
// while the job runs: the caller resumes once the job has ended, and only then ends as cancelled.
// For a job whose caller must not go on, or end, before it has (it works on the caller's state, or
// on what the caller's owner keeps only while it waits). So the job holds up its caller's end: only
// work of a bounded time belongs here, never a read the host can hold up. The runtime's end waits
// for it no more than for any job: past the shutdown time the caller's frame is dropped while the
// job runs on, so the job still owns (a share of) what it reads, as for `blocking`.
//   auto prepared = co_await blocking_to_its_end(
//       [&schema, owner = schema.weak_from_this().lock(), text] { return check(schema, text); });
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking_to_its_end(F fn) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  // What comes meanwhile is noted, not let through.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  co_await asio::this_coro::reset_cancellation_state([cancelled](asio::cancellation_type_t type) {
    if (type != asio::cancellation_type::none) cancelled->store(true);
    return asio::cancellation_type::none;
  });
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await blocking(std::move(fn));
      value.emplace();
    } else {
      value.emplace(co_await blocking(std::move(fn)));
    }
  } catch (...) {
    error = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  if (cancelled->load()) throw boost::system::system_error(asio::error::operation_aborted);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace common::sync
