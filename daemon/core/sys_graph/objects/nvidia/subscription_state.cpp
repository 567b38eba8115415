/*
 * Turns batches of process samples into busy times per process: apply() credits a batch against
 * one stored stamp, drop_gone() prunes the map, and report() copies out what is left.
 */
#include "daemon/core/sys_graph/objects/nvidia/subscription_state.hpp"

#include <algorithm>

namespace zelkd::core::sys_graph::objects::nvidia {

void SubscriptionState::apply(std::span<const NvmlProcessSample> samples) {
  std::uint64_t newest = 0;
  for (const auto& s : samples) {
    if (last_seen_timestamp && s.time_stamp <= *last_seen_timestamp) continue;
    newest = std::max<std::uint64_t>(newest, s.time_stamp);
    if (last_seen_timestamp) {
      times[s.pid].accumulate(s, s.time_stamp - *last_seen_timestamp);
    }
  }
  // Moved only after the loop, so the whole batch is measured from the old stamp; 0 means no
  // sample was accepted.
  if (newest != 0) last_seen_timestamp = newest;
}

void SubscriptionState::drop_gone(const std::function<bool(std::uint32_t)>& alive) {
  std::erase_if(times, [&](const auto& entry) { return !alive(entry.first); });
}

std::vector<Times> SubscriptionState::report() const {
  std::vector<Times> out;
  out.reserve(times.size());
  for (const auto& [pid, t] : times) out.push_back(t);
  return out;
}

}  // namespace zelkd::core::sys_graph::objects::nvidia
