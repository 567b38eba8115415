/*
 * Wraps the branches as deferred spawns, launches them as one parallel group and inspects their
 * exceptions after the last has finished.
 */
#include "common/sync/all_of.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

namespace common::sync {

boost::asio::awaitable<void> all_of(std::vector<boost::asio::awaitable<void>> branches) {
  if (branches.empty()) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  using Op =
      decltype(boost::asio::co_spawn(executor, std::move(branches[0]), boost::asio::deferred));
  std::vector<Op> ops;
  ops.reserve(branches.size());
  for (auto& branch : branches) {
    // Deferred, so no branch starts before the group is awaited.
    ops.push_back(boost::asio::co_spawn(executor, std::move(branch), boost::asio::deferred));
  }
  auto [order, errors] =
      co_await boost::asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  // Errors sit in branch order, not completion order: if branch 2 fails before branch 0, branch
  // 0's is rethrown and the other dropped.
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace common::sync
