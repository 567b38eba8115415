#pragma once
// What the tests of the manager and of its callers read of it: how many slots its index holds.
#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "daemon/core/sys_graph/manager/manager.hpp"

namespace zelkd::core::sys_graph {

struct SysGraphManagerTestPeer {
  static boost::asio::awaitable<std::size_t> subscription_count(SysGraphManager& manager) {
    auto guard = co_await manager.lock_.read();
    co_return manager.index_.size();
  }
};

}  // namespace zelkd::core::sys_graph
