#include "common/sync/select.hpp"

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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

}  // namespace

asio::awaitable<std::size_t> first_of(std::vector<asio::awaitable<void>> branches, bool shuffle) {
  auto executor = co_await asio::this_coro::executor;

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
  // ended.
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
  auto group = asio::experimental::make_parallel_group(std::move(launches));
  // The branches report their own outcome through `race`; the group's answer is only named.
  [[maybe_unused]] auto ended =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (race->error) std::rethrow_exception(race->error);
  co_return race->winner.load();
}

}  // namespace common::sync::detail
