#include "common/sync/select.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <numeric>
#include <utility>

#include "common/sync/detail/quiet_wait.hpp"
#include "common/sync/detail/services.hpp"

namespace common::sync::detail {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kUndecided = static_cast<std::size_t>(-1);

// The caller's completion while it waits for the branches, its type erased.
struct ErasedWaiter {
  virtual ~ErasedWaiter() = default;
  virtual void invoke(std::exception_ptr error) = 0;
};

template <typename Handler>
struct WaiterOf final : ErasedWaiter {
  explicit WaiterOf(Handler&& h) : handler(std::move(h)) {}
  void invoke(std::exception_ptr error) override { std::move(handler)(std::move(error)); }
  Handler handler;
};

// Which branch finished first, each branch's own cancellation signal, and the caller waiting for
// every branch to end. Shared by first_of and every branch, so it outlives whichever of them ends
// last. Used on the strand only.
//
// A branch ends in one of two ways: it completes (its value stored, or an exception), or, when it
// is cancelled in a wait of the kit, its stack is dropped (detail/quiet_wait.hpp) and its
// completion handler goes with it uncalled. Either way the race counts it; no exception unwinds a
// branch that lost.
struct Race : std::enable_shared_from_this<Race> {
  Race(asio::any_io_executor ex, std::size_t branches)
      : executor(std::move(ex)), signals(branches) {}

  bool decided() const { return winner != kUndecided; }

  // The first branch to finish wins. The others are cancelled at once, on this executor, before
  // anything else it has queued runs: a loser already handed a wake-up that has not resumed yet
  // gives it back instead of taking it.
  void finish(std::size_t index, std::exception_ptr branch_error) {
    if (decided()) return;
    winner = index;
    error = std::move(branch_error);
    for (std::size_t other = 0; other < signals.size(); ++other) {
      if (other != index) signals[other].emit(asio::cancellation_type::terminal);
    }
  }

  // A branch ended (or was never started). The caller goes on once none runs, in a turn of its
  // own: the last end may come from inside a stack being destroyed.
  void branch_ended() {
    if (--running != 0 || !waiter) return;
    asio::post(executor, [race = shared_from_this()] { race->complete(); });
  }

  void complete() {
    auto handler = std::move(waiter);
    if (decided()) {
      caller_slot.clear();
      handler->invoke(error);
    } else if (cancelled) {
      // Every branch was dropped because the caller itself was cancelled: the caller is dropped
      // too, the same way.
      drop_waiter(caller_slot, std::move(handler));
    } else {
      caller_slot.clear();
      handler->invoke(
          std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
    }
  }

  asio::any_io_executor executor;
  std::vector<asio::cancellation_signal> signals;
  std::size_t winner = kUndecided;
  std::exception_ptr error;  // the winner's
  std::size_t running = 0;   // branches started and not yet ended
  bool cancelled = false;    // the caller was cancelled while it waited
  std::unique_ptr<ErasedWaiter> waiter;
  asio::cancellation_slot caller_slot;
};

// True on a thread that runs `strand` (the executor of a race is always one).
bool running_on(const asio::any_io_executor& strand) {
  if (const auto* s = strand.target<asio::strand<asio::any_io_executor>>())
    return s->running_in_this_thread();
  if (const auto* s = strand.target<asio::strand<asio::io_context::executor_type>>())
    return s->running_in_this_thread();
  return false;
}

// The winner is marked in the branch's own step, so that a branch ready at once keeps the ones
// after it from starting: they would otherwise take what they wait for (a value, a message, a
// finished task's result) only for select to throw it away. The race outlives the frame: the
// branch's completion handler, below this frame on its stack, holds it.
asio::awaitable<void> run_branch(asio::awaitable<void> work, Race* race, std::size_t index) {
  // A failure decides the race in the step it happens, as a return does: its completion (below)
  // would reach the race only in a later turn, after a branch ready at once had taken its place
  // and its failure been thrown away.
  std::exception_ptr failure;
  try {
    co_await std::move(work);
  } catch (...) {
    failure = std::current_exception();
  }
  race->finish(index, std::move(failure));
}

// The branch's completion: called when it completed, destroyed uncalled when its stack was
// dropped. A stack destroyed off the strand is the io_context's own teardown: the caller's handler
// is let go there too, as every other pending handler is.
class BranchEnd {
 public:
  BranchEnd(std::shared_ptr<Race> race, std::size_t index)
      : race_(std::move(race)), index_(index) {}
  BranchEnd(BranchEnd&&) noexcept = default;
  BranchEnd& operator=(BranchEnd&&) = delete;
  BranchEnd(const BranchEnd&) = delete;
  ~BranchEnd() {
    if (!race_) return;
    if (!running_on(race_->executor)) {
      if (--race_->running == 0) race_->waiter.reset();
      return;
    }
    race_->branch_ended();
  }

  void operator()(std::exception_ptr error) {
    auto race = std::exchange(race_, nullptr);
    if (error) race->finish(index_, std::move(error));
    race->branch_ended();
  }

 private:
  std::shared_ptr<Race> race_;
  std::size_t index_;
};

// Passes the caller's cancellation on to every branch. Installed only while the caller waits,
// when the race is held by the caller's frame.
struct ForwardCancel {
  Race* race;

  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    race->cancelled = true;
    for (auto& signal : race->signals) signal.emit(type);
  }
};

bool is_strand(const asio::any_io_executor& executor) {
  return executor.target<asio::strand<asio::any_io_executor>>() != nullptr ||
         executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
}

// A select called from a coroutine that is not on a strand runs its group on a strand of its own
// and the caller waits for it. The caller's cancellation reaches the group through `signal`,
// emitted on that strand and only until the group has ended (its machinery is gone after).
struct Hop {
  explicit Hop(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool ended = false;  // on the strand
};

struct ForwardToStrand {
  std::shared_ptr<Hop> hop;

  void operator()(asio::cancellation_type_t type) const {
    asio::post(hop->strand, [hop = hop, type] {
      if (!hop->ended) hop->signal.emit(type);
    });
  }
};

// The group's completion, which resumes the caller on its own executor with its slot freed for its
// next wait. Destroyed uncalled on the strand, the group's stack was dropped because the caller
// was cancelled: the caller is dropped too (detail/quiet_wait.hpp).
template <typename Handler>
class HopEnd {
 public:
  HopEnd(std::shared_ptr<Hop> hop, asio::cancellation_slot slot, asio::any_io_executor resume,
         Handler handler)
      : hop_(std::move(hop)),
        slot_(slot),
        resume_(std::move(resume)),
        handler_(std::move(handler)) {}
  HopEnd(HopEnd&&) noexcept = default;
  HopEnd& operator=(HopEnd&&) = delete;
  HopEnd(const HopEnd&) = delete;
  ~HopEnd() {
    if (!hop_) return;
    hop_->ended = true;
    if (!hop_->strand.running_in_this_thread()) return;  // the io_context's teardown
    asio::post(resume_, [slot = slot_, handler = std::move(handler_)]() mutable {
      drop_waiter(slot, std::move(handler));
    });
  }

  template <typename... Args>
  void operator()(Args... args) {
    std::exchange(hop_, nullptr)->ended = true;
    asio::post(resume_, [slot = slot_, handler = std::move(handler_), args...]() mutable {
      slot.clear();
      std::move(handler)(std::move(args)...);
    });
  }

 private:
  std::shared_ptr<Hop> hop_;
  asio::cancellation_slot slot_;
  asio::any_io_executor resume_;
  Handler handler_;
};

asio::awaitable<std::size_t> first_of_on(asio::strand<asio::any_io_executor> strand,
                                         std::vector<asio::awaitable<void>> branches,
                                         bool shuffle) {
  auto hop = std::make_shared<Hop>(std::move(strand));
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::exception_ptr, std::size_t)>(
      [hop, shuffle, branches = std::move(branches)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<ForwardToStrand>(hop);
        auto resume = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
        asio::co_spawn(hop->strand, first_of(std::move(branches), shuffle),
                       asio::bind_cancellation_slot(
                           hop->signal.slot(),
                           HopEnd<decltype(handler)>(hop, slot, resume, std::move(handler))));
      },
      asio::use_awaitable);
}

}  // namespace

// The work is spawned on the strand itself, not as the one branch of a race: nothing else waits on
// it, and the hop costs the two hand-offs it takes to go there and back (a race adds one more
// frame, its allocations and two more hand-offs). A cancelled caller cancels the work the same way.
asio::awaitable<void> run_on_erased(asio::strand<asio::any_io_executor> strand,
                                    asio::awaitable<void> work) {
  auto hop = std::make_shared<Hop>(std::move(strand));
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [hop, work = std::move(work)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<ForwardToStrand>(hop);
        auto resume = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
        asio::co_spawn(hop->strand, std::move(work),
                       asio::bind_cancellation_slot(
                           hop->signal.slot(),
                           HopEnd<decltype(handler)>(hop, slot, resume, std::move(handler))));
      },
      asio::use_awaitable);
}

asio::awaitable<std::size_t> first_of(std::vector<asio::awaitable<void>> branches, bool shuffle) {
  auto executor = co_await asio::this_coro::executor;
  // The branches' cancellation and the wake-ups they are handed must not race: they all run on one
  // strand.
  if (!is_strand(executor)) {
    co_return co_await first_of_on(asio::make_strand(executor), std::move(branches), shuffle);
  }

  std::vector<std::size_t> order(branches.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (shuffle && order.size() > 1) {
    auto& random = asio::use_service<RandomSource>(context_of(executor));
    for (std::size_t i = order.size() - 1; i > 0; --i)
      std::swap(order[i], order[random.next() % (i + 1)]);
  }

  auto race = std::make_shared<Race>(executor, branches.size());
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      [&race, &branches, &order](auto handler) {
        race->caller_slot = asio::get_associated_cancellation_slot(handler);
        race->waiter = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
        if (race->caller_slot.is_connected())
          race->caller_slot.template emplace<ForwardCancel>(ForwardCancel{race.get()});
        // Counted before any starts, so no early end can find the count at zero.
        race->running = order.size() + 1;
        for (std::size_t index : order) {
          if (race->decided()) {
            --race->running;
            continue;
          }
          asio::co_spawn(
              race->executor, run_branch(std::move(branches[index]), race.get(), index),
              asio::bind_cancellation_slot(race->signals[index].slot(), BranchEnd(race, index)));
        }
        race->branch_ended();
      },
      asio::use_awaitable);
  co_return race->winner;
}

}  // namespace common::sync::detail
