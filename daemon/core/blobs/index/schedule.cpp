#include "daemon/core/blobs/index/schedule.hpp"

namespace zelkd::core::blobs::index {

void MapEventCounts::add(std::uint32_t map_id, std::uint64_t n) {
  if (n == 0) return;
  std::lock_guard lock(mutex_);
  auto& map = maps_[map_id];
  // One clock reading for the lot: the period is the time since the previous count.
  map.count_event();
  auto& count = map.stats->event_count;
  const std::uint64_t rest = n - 1;
  count = rest > UINT64_MAX - count ? UINT64_MAX : count + rest;
}

void MapEventCounts::fill(common::objects::blob::Blob& blob) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, counted] : maps_) {
    if (auto* map = blob.get_map_mut(id)) map->stats = counted.stats;
  }
}

void MapEventCounts::clear() {
  std::lock_guard lock(mutex_);
  maps_.clear();
}

boost::asio::awaitable<common::objects::blob::Blob> LockedBlob::snapshot() {
  common::objects::blob::Blob copy;
  {
    auto guard = co_await lock.read();
    copy = blob.clone();
  }
  events.fill(copy);
  co_return copy;
}

}  // namespace zelkd::core::blobs::index
