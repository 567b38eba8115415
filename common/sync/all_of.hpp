#pragma once
// `co_await all_of(branches)` runs awaitables side by side on the caller's executor and waits for
// every one; the first exception, in branch order, is then rethrown. The caller's cancellation
// reaches every branch. Branches that share state want a strand as the caller's executor.

#include <boost/asio/awaitable.hpp>
#include <vector>

namespace common::sync {

boost::asio::awaitable<void> all_of(std::vector<boost::asio::awaitable<void>> branches);

}  // namespace common::sync
