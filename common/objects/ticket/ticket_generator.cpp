/*
 * Draws the random characters first, then puts the prefix and separator before them if asked:
 * "inst" with length 12 gives 4 + 1 + 12 = 17 characters.
 */
#include "common/objects/ticket/ticket_generator.hpp"

#include "common/random/random.hpp"

namespace common::objects::ticket {

std::string make_ticket(std::size_t length, bool with_prefix, std::string_view prefix) {
  std::string random_part = common::random::random_string(length);
  if (!with_prefix) return random_part;
  std::string ticket;
  ticket.reserve(prefix.size() + 1 + length);
  ticket.append(prefix);
  ticket.push_back(kSeparator);
  ticket.append(random_part);
  return ticket;
}

}  // namespace common::objects::ticket
