#pragma once
// What the tests of the workers manager and of its callers read of it: whether a worker is indexed.
#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "daemon/core/workers/workers_manager.hpp"

namespace zelkd::core::workers {

struct WorkersManagerTestPeer {
  // Whether a worker with this id is indexed (an insertion still in `init` is not).
  static boost::asio::awaitable<bool> has_worker(WorkersManager& manager, std::string_view id) {
    return manager.index_.contains(id);
  }
};

}  // namespace zelkd::core::workers
