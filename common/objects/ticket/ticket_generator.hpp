#pragma once
// Tickets: the random names under which the gateway and the daemon refer to long-running work
// (package installs, system-graph subscriptions). A generator is a plain value; `generate` only
// reads it, so one generator can hand out tickets from any task.

#include <cstddef>
#include <string>
#include <string_view>

namespace common::objects::ticket {

inline constexpr char kSeparator = '_';

// `prefix`, the separator and `length` random characters over the shared 62-character alphabet;
// just the random characters when `with_prefix` is false.
std::string make_ticket(std::size_t length, bool with_prefix, std::string_view prefix);

template <std::size_t Length>
class BasicTicketGenerator {
 public:
  static constexpr std::size_t kLength = Length;

  // Replaces any earlier prefix; returns the generator so it can be chained after creation.
  BasicTicketGenerator& prefix(std::string_view text) & {
    prefix_ = std::string(text);
    has_prefix_ = true;
    return *this;
  }
  // On a temporary the generator comes back by value, so a reference to the result cannot dangle.
  BasicTicketGenerator prefix(std::string_view text) && { return std::move(prefix(text)); }

  std::string generate() const { return make_ticket(Length, has_prefix_, prefix_); }

 private:
  // An empty prefix is still a prefix: the ticket then starts with the separator.
  bool has_prefix_ = false;
  std::string prefix_;
};

// Both users (package installs and system-graph subscriptions) use 12 random characters.
using TicketGenerator = BasicTicketGenerator<12>;

}  // namespace common::objects::ticket
