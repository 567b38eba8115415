#pragma once
// The thread filter of a process's `tasks`: a one-of input with the one member `tids`, parsed from
// the argument's constant value with the texts clients see for a wrong value.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "daemon/core/sys_graph/roots/sorted_set.hpp"
#include "graphql/error.hpp"

namespace zelkd::core::sys_graph::objects::proc {

struct TasksBy {
  // In the order and with the repetitions the client gave.
  std::vector<std::int32_t> tids;
  // The same ids, looked up for each thread listed: a filter of many ids costs a thread one
  // binary search, however the ids were chosen.
  SortedSet<std::int32_t> lookup;

  bool selects(std::int32_t tid) const { return lookup.contains(tid); }
};

// `value` as the engine hands it over (null for a missing value); the error is the message of
// the field's error.
std::expected<TasksBy, std::string> parse_tasks_by(const graphql::Json& value);

// One integer by the rule of a 32-bit GraphQL Int: the message when it is refused.
std::expected<std::int32_t, std::string> parse_int32(const graphql::Json& value);

// A constant value written in GraphQL syntax (5, "a", [1, 2], {tids: null}).
std::string graphql_text(const graphql::Json& value);

}  // namespace zelkd::core::sys_graph::objects::proc
