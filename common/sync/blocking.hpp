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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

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

// Starts `fn` on a thread of its own that the blocking pool of `executor`'s runtime counts among
// its running jobs until `fn` returns: for work that holds its thread for as long as a transfer
// lasts (a download's extraction), so that it never takes one of the pool's threads from the short
// jobs. Nobody waits for it here, so `fn` hands on its own result; the runtime's end waits for it
// as for any job of the pool. False, with `fn` not run, once the pool has ended or when no thread
// can be had.
bool start_on_own_thread(const boost::asio::any_io_executor& executor,
                         std::move_only_function<void()> fn);

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto job = std::make_shared<detail::BlockingJob<F, R>>(std::move(fn));
  co_await detail::run_blocking(job);
  co_return job->take();
}

}  // namespace common::sync
