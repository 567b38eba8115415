#pragma once
// One eBPF map that a BLOB's object created in the kernel: the kernel's description of it, the
// BLOB's binding of the same name, the record schema of its values and a count of the events read
// from it. Kept in the BLOB's map table by kernel id and written into the BLOB's JSON on the local
// API.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/objects/blob/binding.hpp"
#include "common/objects/bpf/prog.hpp"
#include "common/objects/schema/schema.hpp"

struct bpf_map;

namespace common::objects::bpf {

struct MapStats {
  std::uint64_t event_count = 0;
  WallTime now{};
  unsigned __int128 period_ns = 0;  // between the event before and the latest one
  // A ring buffer's troubles: records that stayed reserved and not committed at the head of what
  // the daemon had not read for over a second (nothing behind them can be read meanwhile), and
  // bytes it skipped unread when it found the ring's positions corrupt. In the JSON form only
  // when not 0.
  std::uint64_t held_records = 0;
  std::uint64_t lost_bytes = 0;

  bool operator==(const MapStats&) const = default;
};

struct Map {
  std::uint32_t id = 0;
  std::string name;
  std::string map_type;
  std::uint32_t key_size = 0;
  std::uint32_t value_size = 0;
  std::uint32_t max_entries = 0;
  std::optional<common::objects::blob::Binding> binding;
  std::optional<std::filesystem::path> pinned_path;
  std::optional<MapStats> stats;
  std::optional<common::objects::schema::Schema> schema;

  // The record of a map of a loaded object, carrying a copy of `binding`; nothing when the kernel
  // does not describe it or its name is not UTF-8.
  static std::optional<Map> from_bpf_map(const struct bpf_map* map,
                                         std::optional<common::objects::blob::Binding> binding,
                                         std::optional<std::filesystem::path> pinned_path);

  // Counts one event read from the map. A clock that went backwards keeps the period and time.
  const MapStats& count_event() { return count_event_with(wall_clock_now); }
  template <typename Now>
  const MapStats& count_event_with(Now&& now);

  bool operator==(const Map&) const = default;
};

std::expected<void, WriteError> write_json(common::json::Writer& w, const MapStats& s);
std::expected<void, WriteError> write_json(common::json::Writer& w, const Map& m);

std::expected<MapStats, common::json::Error> read_map_stats(const common::json::Value& v);
// `extra` is handed to the schema's reader.
std::expected<Map, common::json::Error> read_map(
    const common::json::Value& v, schema::ExtraKeys extra = schema::ExtraKeys::Ignore);

// Nanoseconds from `from` to `to`, or nothing when `to` is earlier.
std::optional<unsigned __int128> elapsed_ns(WallTime from, WallTime to);

template <typename Now>
const MapStats& Map::count_event_with(Now&& now) {
  if (!stats) stats = MapStats{0, now(), 0};
  if (stats->event_count != UINT64_MAX) ++stats->event_count;
  if (auto period = elapsed_ns(stats->now, now())) {
    stats->period_ns = *period;
    stats->now = now();
  }
  return *stats;
}

}  // namespace common::objects::bpf
