/*
 * Counts map events and ring troubles under a mutex of their own, and merges them into a copy of
 * the BLOB when a snapshot is taken. Counters stop at their maximum instead of wrapping.
 */
#include "daemon/core/blobs/index/schedule.hpp"

namespace zelkd::core::blobs::index {

void MapEventCounts::add(std::uint32_t map_id, std::uint64_t n) {
  if (n == 0) return;
  std::lock_guard lock(mutex_);
  auto& map = maps_[map_id];
  // One clock reading for the lot: the period is the time since the previous count.
  map.count_event();
  auto& count = map.stats->event_count;
  // One event is counted already, so n = 5 adds 4 more. The room left is compared before adding,
  // since the sum itself could wrap.
  const std::uint64_t rest = n - 1;
  count = rest > UINT64_MAX - count ? UINT64_MAX : count + rest;
}

// The caller holds the mutex, also while it uses the returned reference. The time is set at the
// first trouble only.
MapEventCounts::Troubles& MapEventCounts::troubles_locked(std::uint32_t map_id) {
  const auto [at, made] = troubles_.try_emplace(map_id);
  if (made) at->second.since = common::objects::bpf::wall_clock_now();
  return at->second;
}

void MapEventCounts::add_held(std::uint32_t map_id) {
  std::lock_guard lock(mutex_);
  auto& held = troubles_locked(map_id).held_records;
  if (held != UINT64_MAX) ++held;
}

void MapEventCounts::add_lost(std::uint32_t map_id, std::uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mutex_);
  auto& lost = troubles_locked(map_id).lost_bytes;
  lost = bytes > UINT64_MAX - lost ? UINT64_MAX : lost + bytes;
}

void MapEventCounts::fill(common::objects::blob::Blob& blob) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, counted] : maps_) {
    if (auto* map = blob.get_map_mut(id)) map->stats = counted.stats;
  }
  // Troubles come second because the loop above replaces a map's whole statistics.
  for (const auto& [id, troubles] : troubles_) {
    auto* map = blob.get_map_mut(id);
    if (map == nullptr) continue;
    if (!map->stats) map->stats = common::objects::bpf::MapStats{.now = troubles.since};
    map->stats->held_records = troubles.held_records;
    map->stats->lost_bytes = troubles.lost_bytes;
  }
}

void MapEventCounts::clear() {
  std::lock_guard lock(mutex_);
  maps_.clear();
  troubles_.clear();
}

boost::asio::awaitable<common::objects::blob::Blob> LockedBlob::snapshot() {
  common::objects::blob::Blob copy;
  {
    auto guard = co_await lock.read();
    copy = blob.clone();
  }
  // The copy is private by now, so the BLOB's lock is already released.
  events.fill(copy);
  co_return copy;
}

}  // namespace zelkd::core::blobs::index
