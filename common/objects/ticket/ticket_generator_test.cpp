/*
 * Checks the tickets' shape, length and alphabet, the by-value result of chaining on a temporary,
 * and that repeated calls on one generator differ. The random part cannot be predicted, so the
 * tests compare the fixed head exactly and the rest only by size and character set.
 */
#include "common/objects/ticket/ticket_generator.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/random/random.hpp"

namespace common::objects::ticket {
namespace {

// Also true for an empty string, so callers check the length separately.
bool all_in_alphabet(std::string_view s) {
  return s.find_first_not_of(common::random::kAlphabet62) == std::string_view::npos;
}

TEST(TicketGenerator, TicketShapes) {
  struct Case {
    const char* name;
    TicketGenerator generator;
    std::string expected_head;
  };
  const Case cases[] = {
      {"no prefix", TicketGenerator{}, ""},
      {"install", TicketGenerator{}.prefix("inst"), "inst_"},
      {"subscription", TicketGenerator{}.prefix("sys_graph_sub"), "sys_graph_sub_"},
      {"second prefix wins", TicketGenerator{}.prefix("first").prefix("inst"), "inst_"},
      {"empty prefix keeps the separator", TicketGenerator{}.prefix(""), "_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = c.generator.generate();
    // This has to stop the test on failure: substr below throws when its start lies past the end
    // of a short ticket.
    ASSERT_EQ(t.size(), c.expected_head.size() + 12);
    EXPECT_EQ(t.substr(0, c.expected_head.size()), c.expected_head);
    EXPECT_TRUE(all_in_alphabet(t.substr(c.expected_head.size()))) << t;
  }
}

TEST(TicketGenerator, InstallTicketIsSeventeenCharacters) {
  EXPECT_EQ(TicketGenerator{}.prefix("inst").generate().size(), 17u);
}

TEST(TicketGenerator, AChainedGeneratorCanBeHeldByReference) {
  // The chain on a temporary must hand back a value, or this reference would dangle.
  const auto& generator = TicketGenerator{}.prefix("sys_graph_sub");
  const std::string t = generator.generate();
  EXPECT_EQ(t.substr(0, 14), "sys_graph_sub_");
  EXPECT_EQ(t.size(), 26u);
}

TEST(TicketGenerator, OneGeneratorMakesDistinctTickets) {
  auto generator = TicketGenerator{}.prefix("inst");
  std::set<std::string> seen;
  // The set drops duplicates, so its final size counts the distinct tickets.
  for (int i = 0; i < 1000; ++i) seen.insert(generator.generate());
  // 62^12 possibilities: a repeat means the random part is not being redrawn.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace common::objects::ticket
