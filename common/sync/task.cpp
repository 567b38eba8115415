#include "common/sync/task.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <mutex>

#include "common/sync/detail/services.hpp"
#include "common/sync/join_set.hpp"
#include "common/traits/error.hpp"

namespace common::sync {

namespace asio = boost::asio;

std::string JoinError::debug() const {
  if (kind_ == Kind::Cancelled) return "Cancelled";
  try {
    if (error_) std::rethrow_exception(error_);
  } catch (const std::exception& e) {
    return std::string("Panicked(\"") + e.what() + "\")";
  } catch (...) {
  }
  return "Panicked";
}

std::string JoinError::display() const {
  switch (kind_) {
    case Kind::Cancelled:
      return "task was cancelled";
    case Kind::Panicked:
      return "task panicked";
  }
  return "task failed";
}

namespace detail {

namespace {

bool is_operation_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// A task spawned from inside another one with `co_await this_coro::executor` would otherwise get a
// strand stacked on its parent's strand and never run in parallel with it.
asio::any_io_executor unwrap_strand(const asio::any_io_executor& executor) {
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return strand->get_inner_executor();
  if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

}  // namespace

struct TaskCore::Impl {
  explicit Impl(const asio::any_io_executor& executor)
      : strand(asio::make_strand(unwrap_strand(executor))) {}

  asio::strand<asio::any_io_executor> strand;
  // Emitted only on the strand and only before the end: the co_spawn machinery it reaches is gone
  // after.
  asio::cancellation_signal signal;
  std::atomic<bool> abort_requested = false;
  std::atomic<bool> finished = false;  // written on the strand
  std::optional<JoinError> error;      // written before `done` is set
  Event done;
  std::weak_ptr<JoinSetCore> set;
  TaskRegistry* registry = nullptr;
  TaskRegistry::Entry entry;
};

TaskCore::TaskCore(const asio::any_io_executor& executor)
    : impl_(std::make_unique<Impl>(executor)) {}
TaskCore::~TaskCore() = default;

void TaskCore::start(const std::shared_ptr<TaskCore>& task, asio::awaitable<void> body,
                     const std::shared_ptr<JoinSetCore>& set) {
  Impl& impl = *task->impl_;
  impl.set = set;
  impl.registry = &asio::use_service<TaskRegistry>(context_of(impl.strand.get_inner_executor()));
  impl.entry = impl.registry->add(task);
  // co_spawn runs on the task's own strand, not in the spawning thread. Asio's entry point takes
  // its first step (and, when the body throws before ever suspending, its last one) outside the
  // body's try block and throws there if the coroutine is already cancelled. Launched from the
  // spawning thread, an abort emitted meanwhile on the strand by another thread (the runtime's end)
  // made that throw escape the spawner or a worker's run(), and the task never ended. On the
  // strand, an abort comes either before the launch (the body is then never started) or while it is
  // suspended.
  asio::post(impl.strand, [task, body = std::move(body)]() mutable {
    if (task->impl_->abort_requested.load()) {
      // Aborted before it ever ran: the body is dropped unstarted.
      task->finish(JoinError::cancelled());
      return;
    }
    launch(task, std::move(body));
  });
  // Registered after the runtime's end began aborting every task: nobody else will abort it.
  // Checked after the add, so a task is either in that sweep or sees the flag.
  if (impl.registry->is_closing()) task->abort();
}

// On the task's strand.
void TaskCore::launch(const std::shared_ptr<TaskCore>& task, asio::awaitable<void> body) {
  Impl& impl = *task->impl_;
  auto on_end = [task](std::exception_ptr error) {
    if (!error) {
      task->finish(std::nullopt);
    } else if (task->impl_->abort_requested.load() && is_operation_aborted(error)) {
      task->finish(JoinError::cancelled());
    } else {
      task->finish(JoinError::panicked(error));
    }
  };
  asio::co_spawn(impl.strand, std::move(body),
                 asio::bind_cancellation_slot(impl.signal.slot(),
                                              asio::bind_executor(impl.strand, std::move(on_end))));
}

// On the task's strand, once.
void TaskCore::finish(std::optional<JoinError> error) {
  Impl& impl = *impl_;
  impl.error = std::move(error);
  impl.finished.store(true);
  impl.done.set();
  if (auto set = impl.set.lock()) set->push_finished(this);
  impl.registry->remove(impl.entry);
}

void TaskCore::abort() {
  impl_->abort_requested.store(true);
  asio::post(impl_->strand, [self = shared_from_this()] {
    if (!self->impl_->finished.load()) self->impl_->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::is_finished() const { return impl_->finished.load(); }

asio::awaitable<void> TaskCore::wait_finished() { return impl_->done.wait(); }

std::optional<JoinError> TaskCore::error() const { return impl_->error; }

struct JoinSetCore::Impl {
  std::mutex mu;
  std::deque<const TaskCore*> finished;
  Notify notify;
};

JoinSetCore::JoinSetCore() : impl_(std::make_unique<Impl>()) {}
JoinSetCore::~JoinSetCore() = default;

void JoinSetCore::push_finished(const TaskCore* task) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->finished.push_back(task);
  }
  impl_->notify.notify_one();
}

const TaskCore* JoinSetCore::pop_finished() {
  std::lock_guard lock(impl_->mu);
  if (impl_->finished.empty()) return nullptr;
  const TaskCore* task = impl_->finished.front();
  impl_->finished.pop_front();
  return task;
}

asio::awaitable<void> JoinSetCore::wait() { return impl_->notify.notified(); }

}  // namespace detail

}  // namespace common::sync

static_assert(common::traits::ErrorText<common::sync::JoinError>);
