#include "common/sync/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <mutex>
#include <utility>

#include "common/sync/detail/task_run.hpp"
#include "common/sync/join_set.hpp"
#include "common/traits/error.hpp"

namespace common::sync {

namespace asio = boost::asio;

namespace {
constexpr traits::ErrorRow<JoinErrorKind> kJoinErrorRows[] = {
    {JoinErrorKind::Cancelled, "Cancelled", "task was cancelled"},
    {JoinErrorKind::Panicked, "Panicked", "task panicked"},
};
static_assert(traits::error_table_ok(kJoinErrorRows));
}  // namespace

std::span<const traits::ErrorRow<JoinErrorKind>> error_rows(JoinErrorKind) {
  return kJoinErrorRows;
}

JoinError JoinError::panicked(std::exception_ptr error) {
  // The exception's text shows in debug() only; the display text stays the variant's.
  std::vector<traits::ErrorArg> args;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    args.emplace_back(std::string(), traits::ErrorArg(e.what()).debug());
  } catch (...) {
  }
  return JoinError(Kind::Panicked, std::move(args), std::move(error));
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

void TaskOutcome::finish(std::optional<JoinError> error) {
  error_ = std::move(error);
  // The set hears of the end before anyone can see the task finished, so a set joins its tasks
  // in the order they are seen to finish (the result is complete before either). The flag comes
  // last: whoever sees the task finished finds its join ready without a wait.
  if (auto set = set_.lock()) set->push_finished(this);
  done_.set();
  finished_.store(true, std::memory_order_release);
}

TaskRun::TaskRun(const asio::any_io_executor& executor, std::shared_ptr<TaskOutcome> outcome)
    : strand_(asio::make_strand(unwrap_strand(executor))), outcome_(std::move(outcome)) {}

void TaskRun::start(asio::awaitable<void> body, const std::shared_ptr<JoinSetCore>& set) {
  outcome_->set_ = set;
  registry_ = &asio::use_service<TaskRegistry>(context_of(strand_.get_inner_executor())).owner();
  entry_ = registry_->add(shared_from_this());
  // co_spawn runs on the task's own strand, not in the spawning thread. Asio's entry point takes
  // its first step (and, when the body throws before ever suspending, its last one) outside the
  // body's try block and throws there if the coroutine is already cancelled. Launched from the
  // spawning thread, an abort emitted meanwhile on the strand by another thread (the runtime's end)
  // made that throw escape the spawner or a worker's run(), and the task never ended. On the
  // strand, an abort comes either before the launch (the body is then never started) or while it is
  // suspended.
  asio::post(strand_, [self = shared_from_this(), body = std::move(body)]() mutable {
    if (self->abort_requested_.load()) {
      // Aborted before it ever ran: the body is dropped unstarted.
      self->finish(JoinError::cancelled());
      return;
    }
    self->launch(std::move(body));
  });
  // Registered after the runtime's end began aborting every task: nobody else will abort it.
  // Checked after the add, so a task is either in that sweep or sees the flag.
  if (registry_->is_closing()) abort();
}

namespace {

// The completion of a task's coroutine. A cancelled wait of the kit drops the coroutine's stack
// instead of resuming it (detail/quiet_wait.hpp), and this handler, at the stack's bottom, goes
// with it uncalled: its destructor then ends the task as cancelled. That runs on the task's strand;
// a stack destroyed anywhere else is the io_context's own teardown, where nothing is left to tell.
class TaskEnd {
 public:
  explicit TaskEnd(std::shared_ptr<TaskRun> run) : run_(std::move(run)) {}
  TaskEnd(TaskEnd&&) noexcept = default;
  TaskEnd& operator=(TaskEnd&&) = delete;
  TaskEnd(const TaskEnd&) = delete;
  ~TaskEnd() {
    if (run_) run_->dropped();
  }

  void operator()(std::exception_ptr error) { std::exchange(run_, nullptr)->ended(error); }

 private:
  std::shared_ptr<TaskRun> run_;
};

}  // namespace

// On the task's strand.
void TaskRun::launch(asio::awaitable<void> body) {
  asio::co_spawn(strand_, std::move(body),
                 asio::bind_cancellation_slot(
                     signal_.slot(), asio::bind_executor(strand_, TaskEnd(shared_from_this()))));
}

void TaskRun::ended(const std::exception_ptr& error) {
  if (!error) {
    finish(std::nullopt);
  } else if (abort_requested_.load() && is_operation_aborted(error)) {
    finish(JoinError::cancelled());
  } else {
    finish(JoinError::panicked(error));
  }
}

void TaskRun::dropped() {
  if (!finished_ && strand_.running_in_this_thread()) finish(JoinError::cancelled());
}

// On the task's strand, once.
void TaskRun::finish(std::optional<JoinError> error) {
  finished_ = true;
  outcome_->finish(std::move(error));
  registry_->remove(entry_);
}

void TaskRun::abort() {
  abort_requested_.store(true);
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->finished_) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

std::weak_ptr<TaskRun> start_task(const asio::any_io_executor& executor,
                                  const std::shared_ptr<TaskOutcome>& outcome,
                                  asio::awaitable<void> body,
                                  const std::shared_ptr<JoinSetCore>& set) {
  auto run = std::make_shared<TaskRun>(executor, outcome);
  run->start(std::move(body), set);
  return run;
}

void abort_task(const std::weak_ptr<TaskRun>& run) {
  if (auto live = run.lock()) live->abort();
}

struct JoinSetCore::Impl {
  std::mutex mu;
  std::deque<const TaskOutcome*> finished;
  Notify notify;
};

JoinSetCore::JoinSetCore() : impl_(std::make_unique<Impl>()) {}
JoinSetCore::~JoinSetCore() = default;

void JoinSetCore::push_finished(const TaskOutcome* task) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->finished.push_back(task);
  }
  impl_->notify.notify_one();
}

const TaskOutcome* JoinSetCore::pop_finished() {
  std::lock_guard lock(impl_->mu);
  if (impl_->finished.empty()) return nullptr;
  const TaskOutcome* task = impl_->finished.front();
  impl_->finished.pop_front();
  return task;
}

asio::awaitable<void> JoinSetCore::wait() { return impl_->notify.notified(); }

}  // namespace detail

}  // namespace common::sync

static_assert(common::traits::ErrorText<common::sync::JoinError>);
