#pragma once
// The host's identity with the remote service: owner, host id, the token pair and the access
// token's lifetime. The daemon keeps one in its identity file and serves it on "/whoami"; the
// client builds one at login and reads the daemon's back. Printing a record never shows its tokens.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace common::objects::whoami {

struct WhoAmI {
  using Clock = std::chrono::system_clock;

  std::string owner_id;
  std::string host_id;
  std::string access_token;
  std::string refresh_token;
  // Lifetime of the access token in seconds, counted from `timestamp`.
  std::uint64_t expires_in = 0;
  // When the tokens were obtained.
  Clock::time_point timestamp{};

  // Seconds the access token has left at `now` (whole elapsed seconds only); zero or negative once
  // it ran out, none when `timestamp` lies after `now`. Saturates instead of wrapping for huge
  // lifetimes.
  std::optional<std::int64_t> seconds_until_expiration(Clock::time_point now) const;
  std::optional<std::int64_t> seconds_until_expiration() const {
    return seconds_until_expiration(Clock::now());
  }

  // Compact JSON in field order. Fails only when `timestamp` lies before the Unix epoch.
  std::expected<std::string, common::json::Error> to_json() const;
  std::expected<void, common::json::Error> write_json(common::json::Writer& out) const;

  bool operator==(const WhoAmI&) const = default;
};

// Reads the record from an object (all six keys required, unknown keys skipped) or from an array of
// its six values in field order.
std::expected<WhoAmI, common::json::Error> read_whoami(const common::json::Value& v);
// Parses a whole document (strictly: a repeated key is an error) and reads the record from it.
std::expected<WhoAmI, common::json::Error> read_whoami_json(std::string_view text);
std::expected<WhoAmI, common::json::Error> read_whoami_json(std::span<const std::byte> bytes);

// Debug form with both tokens redacted, so a logged or printed identity leaks no secret.
std::ostream& operator<<(std::ostream& out, const WhoAmI& whoami);

}  // namespace common::objects::whoami
