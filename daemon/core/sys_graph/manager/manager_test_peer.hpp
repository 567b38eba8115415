#pragma once
// What the tests of the manager and of its callers read of it: how many slots its index holds, its
// tick batch, event rounds and graph; and a worker started over a stream of the test's own.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "daemon/core/sys_graph/manager/manager.hpp"

namespace zelkd::core::sys_graph {

struct SysGraphManagerTestPeer {
  static boost::asio::awaitable<std::size_t> subscription_count(SysGraphManager& manager) {
    auto guard = co_await manager.lock_.read();
    co_return manager.index_.size();
  }
  static boost::asio::awaitable<std::expected<std::string, SysGraphManagerError>> spawn_over(
      SysGraphManager& manager, std::unique_ptr<SysGraphStream> stream,
      SysGraphManager::Lifetime lifetime) {
    return manager.spawn_worker(std::move(stream), lifetime);
  }
  static const SysGraphTickBatch& ticks(const SysGraphManager& manager) { return *manager.ticks_; }
  static const SysGraphEventRounds& rounds(const SysGraphManager& manager) {
    return *manager.rounds_;
  }
  static const SysGraph& graph(const SysGraphManager& manager) { return *manager.sys_graph_; }
};

}  // namespace zelkd::core::sys_graph
