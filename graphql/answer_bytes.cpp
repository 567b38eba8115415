#include "graphql/answer_bytes.hpp"

#include <variant>

namespace graphql::internal::answer_bytes {

namespace {

thread_local std::size_t values_here = 0;

void walk_into(const Json& v, LeafCount& count) {
  ++count.values;
  switch (v.type()) {
    case Json::value_t::string:
      count.bytes += block(sizeof(Json::string_t)) + text(v.get_ref<const std::string&>().size());
      return;
    case Json::value_t::array:
      count.bytes += array(v.size());
      for (const auto& item : v) walk_into(item, count);
      return;
    case Json::value_t::object:
      count.bytes += object(v.size());
      for (const auto& [key, item] : v.items()) {
        count.bytes += text(key.size());
        walk_into(item, count);
      }
      return;
    case Json::value_t::binary:
      count.bytes += block(sizeof(Json::binary_t)) + block(v.get_binary().size());
      return;
    default:
      return;
  }
}

}  // namespace

LeafCount walk(const Json& v) {
  LeafCount count;
  walk_into(v, count);
  values_here += count.values;
  return count;
}

std::size_t values_on_this_thread() { return values_here; }
void note_values_on_this_thread(std::size_t n) { values_here += n; }

std::size_t error(const Error& e) {
  std::size_t bytes = sizeof(Error) + text(e.message.size()) +
                      block(e.locations.size() * sizeof(ast::Location)) +
                      block(e.path.size() * sizeof(PathSegment)) + value(e.extensions);
  for (const auto& segment : e.path) {
    if (const auto* key = std::get_if<std::string>(&segment)) bytes += text(key->size());
  }
  return bytes;
}

}  // namespace graphql::internal::answer_bytes

namespace graphql {

Resolved Resolved::counted_leaf(Json v) {
  const LeafCount count = internal::answer_bytes::walk(v);
  Resolved r = leaf(std::move(v));
  r.counted_ = count;
  return r;
}

}  // namespace graphql
