#include "common/sync/select.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <numeric>

#include "common/sync/detail/services.hpp"

namespace common::sync::detail {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kUndecided = static_cast<std::size_t>(-1);

// Which branch finished first, and each branch's own cancellation signal. Shared by first_of and
// every branch, so it outlives whichever of them ends last.
struct Race {
  explicit Race(std::size_t branches) : signals(branches) {}

  bool decided() const { return winner.load() != kUndecided; }

  // The first branch to finish wins. The others are cancelled at once, on this executor, before
  // anything else it has queued runs: a loser already handed a wake-up that has not resumed yet
  // gives it back instead of taking it (waiting for the group's own cancellation would let it
  // resume first).
  void finish(std::size_t index, std::exception_ptr branch_error) {
    std::size_t expected = kUndecided;
    if (!winner.compare_exchange_strong(expected, index)) return;
    error = std::move(branch_error);
    for (std::size_t other = 0; other < signals.size(); ++other) {
      if (other != index) signals[other].emit(asio::cancellation_type::terminal);
    }
  }

  std::vector<asio::cancellation_signal> signals;
  std::atomic<std::size_t> winner = kUndecided;
  std::exception_ptr error;  // the winner's; read once every branch has ended
};

// A branch whose turn to start comes after another one has already finished is never started: it
// would otherwise take what it waits for (a value, a message, a finished task's result) only for
// select to throw it away.
asio::awaitable<void> run_branch(asio::awaitable<void> work, std::shared_ptr<Race> race,
                                 std::size_t index) {
  if (race->decided()) co_return;
  std::exception_ptr error;
  try {
    co_await std::move(work);
  } catch (...) {
    error = std::current_exception();
  }
  race->finish(index, std::move(error));
}

// Passes the group's cancellation (the caller's own, or the group's after the first completion) on
// to the branch's signal.
struct ForwardCancel {
  std::shared_ptr<Race> race;
  std::size_t index;

  void operator()(asio::cancellation_type_t type) const { race->signals[index].emit(type); }
};

struct LaunchBranch {
  asio::any_io_executor executor;
  std::shared_ptr<Race> race;
  std::size_t index;

  template <typename Handler>
  void operator()(Handler handler, asio::awaitable<void> work) const {
    auto group_slot = asio::get_associated_cancellation_slot(handler);
    if (group_slot.is_connected()) group_slot.template emplace<ForwardCancel>(race, index);
    asio::co_spawn(executor, run_branch(std::move(work), race, index),
                   asio::bind_cancellation_slot(race->signals[index].slot(), std::move(handler)));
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
        asio::co_spawn(
            hop->strand, first_of(std::move(branches), shuffle),
            asio::bind_cancellation_slot(
                hop->signal.slot(), [hop, slot, resume, handler = std::move(handler)](
                                        std::exception_ptr error, std::size_t winner) mutable {
                  hop->ended = true;
                  // The caller resumes on its own executor, its slot freed for its next wait.
                  asio::post(resume, [slot, handler = std::move(handler), error, winner]() mutable {
                    slot.clear();
                    std::move(handler)(error, winner);
                  });
                }));
      },
      asio::use_awaitable);
}

}  // namespace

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

  auto race = std::make_shared<Race>(branches.size());
  using Launch = decltype(asio::async_initiate<const asio::deferred_t&, void(std::exception_ptr)>(
      std::declval<LaunchBranch>(), asio::deferred, std::declval<asio::awaitable<void>>()));
  std::vector<Launch> launches;
  launches.reserve(order.size());
  for (std::size_t index : order) {
    launches.push_back(asio::async_initiate<const asio::deferred_t&, void(std::exception_ptr)>(
        LaunchBranch{executor, race, index}, asio::deferred, std::move(branches[index])));
  }

  // wait_for_one cancels the others once one finishes; the group completes only when all have
  // ended. The branches report their own outcome through `race`; the group's answer is unused.
  [[maybe_unused]] auto ended =
      co_await asio::experimental::make_parallel_group(std::move(launches))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (race->error) std::rethrow_exception(race->error);
  co_return race->winner.load();
}

}  // namespace common::sync::detail
