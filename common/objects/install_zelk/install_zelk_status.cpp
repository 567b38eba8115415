#include "common/objects/install_zelk/install_zelk_status.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>

namespace common::objects::install_zelk {

namespace {

using common::json::Error;
using common::json::Value;
constexpr std::int64_t kNanosPerSec = 1'000'000'000;

std::int64_t nanos_since_epoch(InstallZelkStatus::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::expected<InstallZelkStatus::Clock::time_point, Error> to_time_point(
    const common::json::SystemTime& t) {
  // Checked: a far-future time must be refused, not wrapped into the past.
  const __int128 total =
      static_cast<__int128>(t.secs_since_epoch) * kNanosPerSec + t.nanos_since_epoch;
  if (total > std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(common::json::custom("overflow deserializing SystemTime"));
  }
  const std::chrono::nanoseconds since_epoch(static_cast<std::int64_t>(total));
  return InstallZelkStatus::Clock::time_point(
      std::chrono::duration_cast<InstallZelkStatus::Clock::duration>(since_epoch));
}

}  // namespace

std::string InstallZelkStatus::debug_string() const {
  const std::int64_t ns = nanos_since_epoch(timestamp_);
  // Magnitude in unsigned arithmetic so the most negative value does not overflow.
  const std::uint64_t magnitude =
      ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llu.%09llu", ns < 0 ? "-" : "",
                static_cast<unsigned long long>(magnitude / kNanosPerSec),
                static_cast<unsigned long long>(magnitude % kNanosPerSec));
  return "InstallZelkStatus { timestamp: " + std::string(buf) +
         ", state: " + state_.debug_string() + " }";
}

std::expected<void, Error> InstallZelkStatus::write_json(common::json::Writer& out) const {
  const std::int64_t ns = nanos_since_epoch(timestamp_);
  if (ns < 0)
    return std::unexpected(common::json::custom("SystemTime must be later than UNIX_EPOCH"));
  const common::json::SystemTime time{static_cast<std::uint64_t>(ns / kNanosPerSec),
                                      static_cast<std::uint32_t>(ns % kNanosPerSec)};
  out.begin_object().key("state");
  state_.write_json(out);
  out.field("timestamp", time).end_object();
  return {};
}

std::expected<std::string, Error> InstallZelkStatus::to_json() const {
  common::json::Writer out;
  if (auto r = write_json(out); !r) return std::unexpected(r.error());
  return out.take();
}

std::expected<InstallZelkStatus, Error> InstallZelkStatus::read_json(const Value& v) {
  common::json::RecordReader reader("InstallZelkStatus", {"state", "timestamp"});
  InstallZelkState state;
  Clock::time_point timestamp;
  auto visited =
      reader.read(v, [&](std::size_t field, const Value& x) -> std::expected<void, Error> {
        if (field == 0) {
          auto s = InstallZelkState::read_json(x);
          if (!s) return std::unexpected(s.error());
          state = std::move(*s);
          return {};
        }
        auto t = common::json::read_system_time(x);
        if (!t) return std::unexpected(t.error());
        auto tp = to_time_point(*t);
        if (!tp) return std::unexpected(tp.error());
        timestamp = *tp;
        return {};
      });
  if (!visited) return std::unexpected(visited.error());
  if (auto r = reader.require_all(); !r) return std::unexpected(r.error());
  return InstallZelkStatus(std::move(state), timestamp);
}

}  // namespace common::objects::install_zelk
