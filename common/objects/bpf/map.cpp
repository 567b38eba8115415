/*
 * Builds a map's record from a loaded libbpf object and converts the record and its event
 * statistics to JSON and back. The writers test everything they can refuse before they write the
 * first byte. The readers learn of each field by its position in a name list, store it by that
 * number and then check that the required ones came, so the list, the numbers and the require call
 * must change together.
 */
#include "common/objects/bpf/map.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include "common/objects/bpf/record_json.hpp"
#include "common/text/utf8.hpp"

namespace common::objects::bpf {
namespace {

namespace json = common::json;
namespace schema = common::objects::schema;

}  // namespace

std::optional<Map> Map::from_bpf_map(const struct bpf_map* map,
                                     std::optional<common::objects::blob::Binding> binding,
                                     std::optional<std::filesystem::path> pinned_path) {
  // A map that was not created in the kernel has no descriptor, so the object must be loaded
  // first.
  const int fd = bpf_map__fd(map);
  if (fd < 0) return std::nullopt;
  struct bpf_map_info info = {};
  std::uint32_t len = sizeof info;
  if (bpf_map_get_info_by_fd(fd, &info, &len) != 0) return std::nullopt;
  const char* name = bpf_map__name(map);
  // The name is libbpf's, since the kernel's own copy in `info` is cut to 15 characters. JSON text
  // must be UTF-8, so another name gives no record.
  if (name == nullptr || !common::text::is_valid_utf8(name)) return std::nullopt;
  // `stats` and `schema` stay empty here; the first counted event creates the statistics.
  Map m;
  m.id = info.id;
  m.name = name;
  m.map_type = std::string(map_type_name(static_cast<std::uint32_t>(bpf_map__type(map))));
  m.key_size = info.key_size;
  m.value_size = info.value_size;
  m.max_entries = info.max_entries;
  m.binding = std::move(binding);
  m.pinned_path = std::move(pinned_path);
  return m;
}

std::expected<void, WriteError> write_json(json::Writer& w, const MapStats& s) {
  // Converted before the object is opened, so a time before the epoch leaves the writer untouched.
  auto now = to_system_time(s.now);
  if (!now) return std::unexpected(now.error());
  w.begin_object().field("event_count", s.event_count);
  // Both optional fields go between event_count and now, which keeps the names in alphabetical
  // order.
  if (s.held_records != 0) w.field("held_records", s.held_records);
  if (s.lost_bytes != 0) w.field("lost_bytes", s.lost_bytes);
  w.field("now", *now).field("period_ns", s.period_ns).end_object();
  return {};
}

std::expected<void, WriteError> write_json(json::Writer& w, const Map& m) {
  // Checked before anything is written, so a failure leaves the writer as it was.
  if (m.pinned_path && !common::text::is_valid_utf8(m.pinned_path->native()))
    return std::unexpected(WriteError::PathNotUtf8);
  // This is the one error the statistics writer can return, which is why its result can be dropped
  // further down.
  if (m.stats && m.stats->now.time_since_epoch().count() < 0)
    return std::unexpected(WriteError::TimeBeforeEpoch);
  w.begin_object()
      .field("id", m.id)
      .field("name", m.name)
      .field("map_type", m.map_type)
      .field("key_size", m.key_size)
      .field("value_size", m.value_size)
      .field("max_entries", m.max_entries)
      .key("binding");
  if (m.binding) {
    common::objects::blob::write_json(w, *m.binding);
  } else {
    w.null();
  }
  w.key("pinned_path");
  detail::write_path(w, m.pinned_path);
  w.key("stats");
  if (m.stats) {
    (void)write_json(w, *m.stats);
  } else {
    w.null();
  }
  w.key("schema");
  if (m.schema) {
    schema::write_json(w, *m.schema);
  } else {
    w.null();
  }
  w.end_object();
  return {};
}

std::expected<MapStats, json::Error> read_map_stats(const json::Value& v) {
  MapStats s;
  // The order of the names is also the order of the array form: [1,[1,2],3] is one event, a time
  // of 1 s and 2 ns, and a period of 3 ns.
  json::RecordReader reader("MapStats", {"event_count", "now", "period_ns"},
                            json::KeyOrder::Ascending);
  auto ok = reader.read(
      v, [&](std::size_t field, const json::Value& x) -> std::expected<void, json::Error> {
        switch (field) {
          case 0:
            return json::assign(json::read_u64(x), s.event_count);
          case 1:
            return json::assign(detail::read_wall_time(x), s.now);
          default:
            return json::assign(json::read_u128(x), s.period_ns);
        }
      });
  if (!ok) return std::unexpected(ok.error());
  if (auto r = reader.require({0, 1, 2}); !r) return std::unexpected(r.error());
  // A ring's troubles come in the object form alone, and only when not 0: the array form keeps
  // its three fields.
  if (v.is_object()) {
    // A second pass over the same object, looking for these two names alone. Neither is required,
    // so an absent one keeps its 0.
    json::RecordReader troubles("MapStats", {"held_records", "lost_bytes"},
                                json::KeyOrder::Ascending);
    auto read = troubles.read(
        v, [&](std::size_t field, const json::Value& x) -> std::expected<void, json::Error> {
          return json::assign(json::read_u64(x), field == 0 ? s.held_records : s.lost_bytes);
        });
    if (!read) return std::unexpected(read.error());
  }
  return s;
}

std::expected<Map, json::Error> read_map(const json::Value& v, schema::ExtraKeys extra) {
  Map m;
  json::RecordReader reader("Map",
                            {"id", "name", "map_type", "key_size", "value_size", "max_entries",
                             "binding", "pinned_path", "stats", "schema"},
                            json::KeyOrder::Ascending);
  auto ok = reader.read(
      v, [&](std::size_t field, const json::Value& x) -> std::expected<void, json::Error> {
        switch (field) {
          case 0:
            return json::assign(json::read_u32(x), m.id);
          case 1:
            return json::assign(json::read_string(x), m.name);
          case 2:
            return json::assign(json::read_string(x), m.map_type);
          case 3:
            return json::assign(json::read_u32(x), m.key_size);
          case 4:
            return json::assign(json::read_u32(x), m.value_size);
          case 5:
            return json::assign(json::read_u32(x), m.max_entries);
          case 6:
            return json::assign(json::read_optional<common::objects::blob::Binding>(
                                    x, common::objects::blob::read_binding),
                                m.binding);
          case 7:
            return json::assign(detail::read_optional_path(x), m.pinned_path);
          case 8:
            return json::assign(json::read_optional<MapStats>(x, read_map_stats), m.stats);
          // Takes the last position, 9. A name added to the list needs a case of its own, or its
          // value would be read as a schema.
          default:
            return json::assign(
                json::read_optional<schema::Schema>(
                    x, [extra](const json::Value& s) { return schema::read_schema(s, extra); }),
                m.schema);
        }
      });
  if (!ok) return std::unexpected(ok.error());
  // The last four fields may be missing from an object and then stay empty, the same as when they
  // are null.
  if (auto r = reader.require({0, 1, 2, 3, 4, 5}); !r) return std::unexpected(r.error());
  return m;
}

}  // namespace common::objects::bpf
