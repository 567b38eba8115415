#include "common/sync/blocking.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>

#include "common/sync/detail/quiet_wait.hpp"
#include "common/sync/detail/services.hpp"

namespace common::sync::detail {

namespace asio = boost::asio;

namespace {

struct Resume {
  virtual ~Resume() = default;
  virtual void invoke(boost::system::error_code ec) = 0;
};

template <typename Handler>
struct ResumeWith final : Resume {
  explicit ResumeWith(Handler&& h) : handler(std::move(h)) {}
  void invoke(boost::system::error_code ec) override { std::move(handler)(ec); }
  Handler handler;
};

}  // namespace

struct BlockingCall::Waiter {
  std::mutex mu;
  bool claimed = false;
  std::unique_ptr<Resume> resume;
  asio::any_io_executor executor;  // the waiter's, tracked as work until it resumes
  asio::cancellation_slot slot;

  // Resumes the waiter with `ec` unless another end claimed it; a cancelled waiter is dropped
  // instead (detail/quiet_wait.hpp). The post happens under the lock, so once abandon() has
  // returned nothing of this call reaches the executor any more.
  void finish(boost::system::error_code ec, bool cancelled = false) {
    std::lock_guard lock(mu);
    if (claimed) return;
    claimed = true;
    auto executor_now = std::move(executor);
    asio::post(executor_now, [slot = slot, resume = std::move(resume), ec, cancelled]() mutable {
      // On the waiter's executor, where its slot is used: free it before the waiter goes on.
      if (cancelled) {
        drop_waiter(slot, std::move(resume));
        return;
      }
      slot.clear();
      resume->invoke(ec);
    });
  }
};

// Runs on the waiter's executor when it is cancelled.
struct CancelBlocking {
  std::shared_ptr<BlockingCall> call;

  void operator()(asio::cancellation_type_t type) const {
    if (type != asio::cancellation_type::none)
      call->waiter().finish(asio::error::operation_aborted, true);
  }
};

BlockingCall::BlockingCall() : waiter_(std::make_unique<Waiter>()) {}
BlockingCall::~BlockingCall() = default;

void BlockingCall::run() {
  execute();
  waiter_->finish({});
}

void BlockingCall::abandon() {
  std::unique_ptr<Resume> resume;
  asio::any_io_executor executor;
  {
    std::lock_guard lock(waiter_->mu);
    if (waiter_->claimed) return;
    waiter_->claimed = true;
    resume = std::move(waiter_->resume);
    executor = std::move(waiter_->executor);
  }
  // Destroyed here, with the waiting coroutine's frame, never resumed.
}

asio::awaitable<void> run_blocking(std::shared_ptr<BlockingCall> call) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  auto& pool = asio::use_service<BlockingPool>(context_of(co_await asio::this_coro::executor));
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [call, &pool](auto handler) {
        BlockingCall::Waiter& w = call->waiter();
        {
          std::lock_guard lock(w.mu);
          w.slot = asio::get_associated_cancellation_slot(handler);
          w.executor = asio::prefer(asio::get_associated_executor(handler),
                                    asio::execution::outstanding_work.tracked);
          w.resume = std::make_unique<ResumeWith<decltype(handler)>>(std::move(handler));
          if (w.slot.is_connected()) w.slot.template emplace<CancelBlocking>(call);
        }
        // A pool that has ended takes no job: the waiter resumes with the cancellation.
        if (!pool.submit(call)) w.finish(asio::error::operation_aborted);
      },
      asio::use_awaitable);
}

}  // namespace common::sync::detail

namespace common::sync {

OwnThreads::OwnThreads(const boost::asio::any_io_executor& executor)
    : pool_(boost::asio::use_service<detail::BlockingPool>(detail::context_of(executor)).state()) {}

}  // namespace common::sync
