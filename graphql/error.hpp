#pragma once
// Errors of a GraphQL response: a message, where in the document it arose and, for field errors,
// the path of response keys and list indexes that leads to the field.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "graphql/ast.hpp"

namespace graphql {

using Json = nlohmann::ordered_json;
using PathSegment = std::variant<std::string, std::size_t>;

struct Error {
  std::string message;
  std::vector<ast::Location> locations;
  std::vector<PathSegment> path;
  Json extensions = Json::object();

  // {"message", "locations", "path", "extensions"}, each of the last three only when not empty.
  Json to_json() const;
  // One line for logs: message, locations, path and extensions.
  std::string debug() const;
};

std::string debug(const std::vector<Error>& errors);

}  // namespace graphql
