/*
 * Estimates the heap an answer's values and errors take. `walk` recurses through a JSON value,
 * adding up bytes and values together, and adds the value count to a per-thread tally.
 * `counted_leaf` stores that count with the leaf it builds.
 */
#include "graphql/answer_bytes.hpp"

#include <variant>

namespace graphql::internal::answer_bytes {

namespace {

thread_local std::size_t values_here = 0;

void walk_into(const Json& v, LeafCount& count) {
  // Containers count as values too: `[1, 2]` makes three.
  ++count.values;
  switch (v.type()) {
    case Json::value_t::string:
      count.bytes += block(sizeof(Json::string_t)) + text(v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      const auto& items = v.get_ref<const Json::array_t&>();
      // Spare room is counted as well: three items in an array with capacity for four are charged
      // four slots.
      count.bytes += block(sizeof(Json::array_t)) + block(items.capacity() * sizeof(Json));
      for (const auto& item : items) walk_into(item, count);
      return;
    }
    case Json::value_t::object: {
      // The cast reaches the container beneath the object type, whose `capacity()` tells how many
      // member slots are allocated.
      const auto& members =
          static_cast<const Json::object_t::Container&>(v.get_ref<const Json::object_t&>());
      count.bytes += block(sizeof(Json::object_t)) +
                     block(members.capacity() * sizeof(Json::object_t::value_type));
      for (const auto& [key, item] : members) {
        count.bytes += text(key);
        walk_into(item, count);
      }
      return;
    }
    case Json::value_t::binary:
      count.bytes += block(sizeof(Json::binary_t)) + block(v.get_binary().capacity());
      return;
    // Numbers, booleans and null live in the slot their parent already paid for, so they add a
    // value but no bytes.
    default:
      return;
  }
}

}  // namespace

LeafCount walk(const Json& v) {
  LeafCount count;
  walk_into(v, count);
  // Added once per outer walk, not in the recursion, so nested values are not tallied twice.
  values_here += count.values;
  return count;
}

std::size_t values_on_this_thread() { return values_here; }
void note_values_on_this_thread(std::size_t n) { values_here += n; }

std::size_t error(const Error& e) {
  // Twice the error itself: the list of errors it joins doubles its room as it grows.
  std::size_t bytes = 2 * sizeof(Error) + text(e.message) +
                      block(e.locations.capacity() * sizeof(ast::Location)) +
                      block(e.path.capacity() * sizeof(PathSegment)) + value(e.extensions);
  for (const auto& segment : e.path) {
    if (const auto* key = std::get_if<std::string>(&segment)) bytes += text(*key);
  }
  return bytes;
}

}  // namespace graphql::internal::answer_bytes

namespace graphql {

Resolved Resolved::counted_leaf(Json v) {
  // Counted before the move, which may leave `v` without its contents.
  const LeafCount count = internal::answer_bytes::walk(v);
  Resolved r = leaf(std::move(v));
  r.counted_ = count;
  return r;
}

}  // namespace graphql
