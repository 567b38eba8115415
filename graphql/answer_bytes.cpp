#include "graphql/answer_bytes.hpp"

#include <variant>

namespace graphql::internal::answer_bytes {

std::size_t value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return block(sizeof(Json::string_t)) + text(v.get_ref<const std::string&>().size());
    case Json::value_t::array: {
      std::size_t bytes = array(v.size());
      for (const auto& item : v) bytes += value(item);
      return bytes;
    }
    case Json::value_t::object: {
      std::size_t bytes = object(v.size());
      for (const auto& [key, item] : v.items()) bytes += text(key.size()) + value(item);
      return bytes;
    }
    case Json::value_t::binary:
      return block(sizeof(Json::binary_t)) + block(v.get_binary().size());
    default:
      return 0;
  }
}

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
