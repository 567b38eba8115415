#pragma once
// Fresh message ids for envelopes the daemon starts itself (events, its own pings): 10 characters
// drawn uniformly from the shared 62-character alphabet. Uniqueness rests on the 62^10 possible
// ids.

#include <cstddef>
#include <string>

namespace common::protocol::message_id {

inline constexpr std::size_t kLength = 10;

// Keeps no state between calls; safe on any number of threads at once.
std::string generate();

}  // namespace common::protocol::message_id
