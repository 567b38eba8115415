#pragma once
// The per-process GPU busy times that one `nvidia` answer (a query) or one `nvidia` subscription
// (all its ticks) builds up, shared by every device of that answer behind one async mutex. The
// first update of a fresh state only fixes the starting time stamp; later updates credit each new
// sample with the time from that stamp to its own. Processes that have gone are dropped, so the
// state of a long subscription stays as large as the set of live GPU processes.
//   auto shared = std::make_shared<SharedSubscriptionState>();
//   auto guard = co_await shared->mutex.lock();
//   shared->state.apply(samples);
//   shared->state.drop_gone(alive);
//   auto list = shared->state.report();

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/sync/mutex.hpp"
#include "daemon/core/sys_graph/objects/nvidia/device/process/utilization.hpp"
#include "daemon/core/sys_graph/objects/nvidia/nvml_handle.hpp"

namespace zelkd::core::sys_graph::objects::nvidia {

struct SubscriptionState {
  // The newest sample time stamp already accounted (microseconds, the library's clock).
  std::optional<std::uint64_t> last_seen_timestamp;
  std::unordered_map<std::uint32_t, Times> times;

  // The time stamp to ask the library for samples newer than: 0 while none was seen.
  std::uint64_t since() const { return last_seen_timestamp.value_or(0); }
  // Credits each sample, in order, with the time from `last_seen_timestamp` to its own stamp (when
  // a stamp was seen before), then moves the stamp to the newest sample's. A sample stamped at or
  // before the stamp was already accounted and is left out.
  void apply(std::span<const NvmlProcessSample> samples);
  // Drops the entries of processes for which `alive` answers false.
  void drop_gone(const std::function<bool(std::uint32_t)>& alive);
  // A copy of every entry, in the map's order, without the process ids.
  std::vector<Times> report() const;
};

struct SharedSubscriptionState {
  common::sync::Mutex mutex;
  SubscriptionState state;
};

}  // namespace zelkd::core::sys_graph::objects::nvidia
