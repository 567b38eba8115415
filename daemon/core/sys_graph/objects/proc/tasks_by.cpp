/*
 * Turns a GraphQL argument value into a list of 32-bit ids, or into the message for a wrong value.
 * parse_tasks_by checks the object's shape, then passes each id to parse_int32; the first refusal
 * ends the parse, and its text gains a trail of the enclosing types. graphql_text renders the
 * offending value for the type mismatch messages.
 */
#include "daemon/core/sys_graph/objects/proc/tasks_by.hpp"

#include <fmt/format.h>

#include <limits>

namespace zelkd::core::sys_graph::objects::proc {

namespace {

std::string expected_found(const char* type, const graphql::Json& value) {
  return fmt::format("Expected input type \"{}\", found {}.", type, graphql_text(value));
}

constexpr const char* kOutOfRange = "Only integers from -2147483648 to 2147483647 are accepted.";

}  // namespace

std::string graphql_text(const graphql::Json& value) {
  switch (value.type()) {
    case graphql::Json::value_t::null:
    case graphql::Json::value_t::discarded:
      return "null";
    case graphql::Json::value_t::string:
      // JSON's string escapes are GraphQL's.
      return value.dump();
    case graphql::Json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out += ", ";
        out += graphql_text(value[i]);
      }
      return out + "]";
    }
    case graphql::Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      // Keys are written bare, unlike in JSON: {"tids":[1,2]} becomes {tids: [1, 2]}.
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += k + ": " + graphql_text(v);
      }
      return out + "}";
    }
    default:
      return value.dump();
  }
}

std::expected<std::int32_t, std::string> parse_int32(const graphql::Json& value) {
  // Tested before is_number_integer, which also holds for unsigned values: read as signed, a value
  // past the 64-bit range would turn negative. 3000000000 gets kOutOfRange, 9223372036854775808
  // gets "Invalid number".
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // Beyond the signed 64-bit range is no integer GraphQL reads at all.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected("Invalid number");
    }
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::unexpected(kOutOfRange);
    }
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max()) {
      return std::unexpected(kOutOfRange);
    }
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_float()) return std::unexpected("Invalid number");
  return std::unexpected(expected_found("Int", value));
}

std::expected<TasksBy, std::string> parse_tasks_by(const graphql::Json& value) {
  if (!value.is_object()) return std::unexpected(expected_found("TasksBy", value));
  // Guards the lookup below: on a const object, operator[] needs the key to exist. Both {} and
  // {tids: [1], x: 2} stop here.
  if (value.size() != 1 || !value.contains("tids")) {
    return std::unexpected(expected_found("TasksBy", value));
  }
  const graphql::Json& tids = value["tids"];
  TasksBy by;
  auto fail = [](const std::string& message) {
    return std::unexpected(message + " (occurred while parsing \"[Int!]\")" +
                           " (occurred while parsing \"TasksBy\")");
  };
  if (tids.is_array()) {
    by.tids.reserve(tids.size());
    for (const auto& item : tids) {
      auto id = parse_int32(item);
      if (!id) return fail(id.error());
      by.tids.push_back(*id);
    }
  } else {
    // A lone value counts as a list of one, so {tids: 5} gives [5]. {tids: null} also lands here
    // and yields: Expected input type "Int", found null. (occurred while parsing "[Int!]")
    // (occurred while parsing "TasksBy")
    auto id = parse_int32(tids);
    if (!id) return fail(id.error());
    by.tids.push_back(*id);
  }
  by.lookup = SortedSet<std::int32_t>(by.tids);
  return by;
}

}  // namespace zelkd::core::sys_graph::objects::proc
