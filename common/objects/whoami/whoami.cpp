/*
 * Converts an identity record to and from JSON, computes how long its access token still lasts,
 * and prints it without the tokens. Reading goes from text or bytes to a parsed document, then
 * field by field into a record that is returned only once every key has been read. Timestamps
 * cross between the clock's signed nanosecond count and JSON's seconds and nanoseconds; both
 * directions can fail, and errors return to the caller as values.
 */
#include "common/objects/whoami/whoami.hpp"

#include <limits>
#include <type_traits>

namespace common::objects::whoami {
namespace json = common::json;
namespace {

using Clock = WhoAmI::Clock;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Positions in the key list given to the record reader in read_whoami; the two orders must match,
// or values land in the wrong member.
enum Field : std::size_t { kOwnerId, kHostId, kAccessToken, kRefreshToken, kExpiresIn, kTimestamp };

// The reader already carried whole seconds out of the nanoseconds; what is left is whether the
// clock's own range holds the point.
std::expected<Clock::time_point, json::Error> to_time_point(const json::SystemTime& t) {
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>,
                "identity times keep nanoseconds; the system clock must count them");
  using Rep = Clock::duration::rep;
  constexpr auto kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<Rep>::max() / kNanosPerSecond);
  // Checked before the cast and the multiplication below, so neither can overflow. With 64-bit
  // nanoseconds the limit is 9223372036 seconds.
  if (t.secs_since_epoch > kMaxSecs)
    return std::unexpected(json::custom("overflow deserializing SystemTime"));
  const auto secs = static_cast<Rep>(t.secs_since_epoch);
  // At exactly 9223372036 seconds only 854775807 nanoseconds still fit. Subtracting on the right
  // keeps the comparison itself from overflowing.
  if (secs * kNanosPerSecond > std::numeric_limits<Rep>::max() - t.nanos_since_epoch) {
    return std::unexpected(json::custom("overflow deserializing SystemTime"));
  }
  return Clock::time_point(Clock::duration(secs * kNanosPerSecond + t.nanos_since_epoch));
}

std::expected<json::SystemTime, json::Error> to_system_time(Clock::time_point p) {
  const auto ns = p.time_since_epoch().count();
  // The JSON form has unsigned parts, so a negative count cannot be written. Past this check,
  // 1700000000123456789 splits into 1700000000 seconds and 123456789 nanoseconds.
  if (ns < 0) return std::unexpected(json::custom("SystemTime must be later than UNIX_EPOCH"));
  return json::SystemTime{static_cast<std::uint64_t>(ns / kNanosPerSecond),
                          static_cast<std::uint32_t>(ns % kNanosPerSecond)};
}

}  // namespace

std::optional<std::int64_t> WhoAmI::seconds_until_expiration(Clock::time_point now) const {
  // Equal times pass and count as zero elapsed. Rejecting later timestamps also keeps the elapsed
  // time below non-negative.
  if (timestamp > now) return std::nullopt;
  // 128 bits hold the difference of any two 64-bit points, so an odd creator-set timestamp cannot
  // wrap.
  const __int128 elapsed_ns =
      static_cast<__int128>(now.time_since_epoch().count()) - timestamp.time_since_epoch().count();
  // The widest gap, about 2^64 nanoseconds, is some 18446744073 seconds, so the narrowing cast
  // loses nothing. Division drops the fraction: 1.9 seconds elapsed counts as 1.
  const auto elapsed_secs = static_cast<std::int64_t>(elapsed_ns / kNanosPerSecond);
  // A lifetime beyond the signed range means "practically forever", never a negative one.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto lifetime = static_cast<std::int64_t>(expires_in > kMax ? kMax : expires_in);
  // Both are non-negative, so the difference stays in range.
  return lifetime - elapsed_secs;
}

std::expected<void, json::Error> WhoAmI::write_json(json::Writer& out) const {
  // Converted before the object is opened, so a failure here leaves the writer untouched.
  auto time = to_system_time(timestamp);
  if (!time) return std::unexpected(time.error());
  out.begin_object()
      .field("owner_id", owner_id)
      .field("host_id", host_id)
      .field("access_token", access_token)
      .field("refresh_token", refresh_token)
      .field("expires_in", expires_in)
      .field("timestamp", *time)
      .end_object();
  return {};
}

std::expected<std::string, json::Error> WhoAmI::to_json() const {
  json::Writer out;
  if (auto r = write_json(out); !r) return std::unexpected(r.error());
  return out.take();
}

std::expected<WhoAmI, json::Error> read_whoami(const json::Value& v) {
  // Keys in byte order, as the client's other readers visit them: which of several bad keys gets
  // reported must not depend on the order the writer chose.
  json::RecordReader reader(
      "WhoAmI", {"owner_id", "host_id", "access_token", "refresh_token", "expires_in", "timestamp"},
      json::KeyOrder::Ascending);
  // Filled by the callback below. On an error this partly filled record is dropped and only the
  // error is returned.
  WhoAmI w;
  auto ok = reader.read(
      v, [&](std::size_t field, const json::Value& x) -> std::expected<void, json::Error> {
        switch (field) {
          case kOwnerId:
            return json::assign(json::read_string(x), w.owner_id);
          case kHostId:
            return json::assign(json::read_string(x), w.host_id);
          case kAccessToken:
            return json::assign(json::read_string(x), w.access_token);
          case kRefreshToken:
            return json::assign(json::read_string(x), w.refresh_token);
          case kExpiresIn:
            return json::assign(json::read_u64(x), w.expires_in);
          // Stands for kTimestamp, the one field left. It takes two steps, as a time that is well
          // formed in JSON may still lie outside the clock's range.
          default: {
            auto t = json::read_system_time(x);
            if (!t) return std::unexpected(t.error());
            return json::assign(to_time_point(*t), w.timestamp);
          }
        }
      });
  if (!ok) return std::unexpected(ok.error());
  // Runs after the values are read, so a bad value is reported ahead of a missing key.
  if (auto r = reader.require_all(); !r) return std::unexpected(r.error());
  return w;
}

std::expected<WhoAmI, json::Error> read_whoami_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return read_whoami(*doc);
}

// Views the bytes as characters without copying; the explicit size means no terminator is needed.
std::expected<WhoAmI, json::Error> read_whoami_json(std::span<const std::byte> bytes) {
  return read_whoami_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::ostream& operator<<(std::ostream& out, const WhoAmI& w) {
  // The raw count is printed, so a time before the epoch shows as a negative number here, although
  // write_json refuses it.
  const auto ns = w.timestamp.time_since_epoch().count();
  return out << "WhoAmI { owner_id: \"" << w.owner_id << "\", host_id: \"" << w.host_id
             << "\", access_token: <redacted>, refresh_token: <redacted>, expires_in: "
             << w.expires_in << ", timestamp: " << ns << "ns }";
}

}  // namespace common::objects::whoami
