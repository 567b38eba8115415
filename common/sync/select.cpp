#include "common/sync/select.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <numeric>

#include "common/sync/detail/services.hpp"

namespace common::sync::detail {

namespace asio = boost::asio;

asio::awaitable<std::size_t> first_of(std::vector<asio::awaitable<void>> branches, bool shuffle) {
  auto executor = co_await asio::this_coro::executor;

  std::vector<std::size_t> order(branches.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (shuffle && order.size() > 1) {
    auto& random = asio::use_service<RandomSource>(context_of(executor));
    for (std::size_t i = order.size() - 1; i > 0; --i)
      std::swap(order[i], order[random.next() % (i + 1)]);
  }

  using Launch =
      decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Launch> launches;
  launches.reserve(order.size());
  for (std::size_t index : order)
    launches.push_back(asio::co_spawn(executor, std::move(branches[index]), asio::deferred));

  // wait_for_one cancels the others once one finishes; the group completes only when all have
  // ended.
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
  auto group = asio::experimental::make_parallel_group(std::move(launches));
  auto [completion_order, errors] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const std::size_t first = completion_order.front();
  if (errors[first]) std::rethrow_exception(errors[first]);
  co_return order[first];
}

}  // namespace common::sync::detail
