#include "graphql/answer_bytes.hpp"

#include <variant>

namespace graphql::internal::answer_bytes {

std::size_t value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return block(sizeof(Json::string_t)) + text(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      const auto& items = v.get_ref<const Json::array_t&>();
      std::size_t bytes = block(sizeof(Json::array_t)) + block(items.capacity() * sizeof(Json));
      for (const auto& item : items) bytes += value(item);
      return bytes;
    }
    case Json::value_t::object: {
      const auto& members =
          static_cast<const Json::object_t::Container&>(v.get_ref<const Json::object_t&>());
      std::size_t bytes = block(sizeof(Json::object_t)) +
                          block(members.capacity() * sizeof(Json::object_t::value_type));
      for (const auto& [key, item] : members) bytes += text(key) + value(item);
      return bytes;
    }
    case Json::value_t::binary:
      return block(sizeof(Json::binary_t)) + block(v.get_binary().capacity());
    default:
      return 0;
  }
}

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
